#include "bundle_install.h"

#include "fixtures/platform.h"
#include "fixtures/recorder_log.h"
#include "fixtures/test_paths.h"
#include "fixtures/test_registry.h"
#include "handles.h"

#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <cwctype>
#include <vector>

namespace {

constexpr DWORD kTimeoutMs = 10 * 60 * 1000;
constexpr wchar_t kInstallArgument[] = L"/quiet \"";  // only the installs name the package

// Sets an environment variable for the children of one scope.
class ScopedVariable {
public:
    ScopedVariable(const wchar_t* name, const wchar_t* value) : name_(name) {
        SetEnvironmentVariableW(name, value);
    }
    ~ScopedVariable() { SetEnvironmentVariableW(name_, nullptr); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const wchar_t* name_;
};

PROCESS_MEMORY_COUNTERS_EX CountersOf(HANDLE process) {
    PROCESS_MEMORY_COUNTERS_EX counters = {};
    counters.cb = sizeof(counters);
    GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                         sizeof(counters));
    return counters;
}

}  // namespace

BundleInstall InstallBundle(const std::wstring& bundle, const std::wstring& recorder,
                            const std::string& packageSha256) {
    BundleInstall result;
    const ScratchDirectory machine(L"bench-bundle");
    const std::wstring temp = machine / L"temp";
    const std::wstring ide = machine / L"ide10\\";
    const std::wstring log = machine / L"launches.log";
    CreateDirectoryW(temp.c_str(), nullptr);
    CreateDirectoryW(ide.c_str(), nullptr);
    if (!CopyFileW(recorder.c_str(), (ide + L"VSIXInstaller.exe").c_str(), FALSE)) return result;
    const CleanRegistry clean;
    AddVisualStudio(10, L"VSTSCore", ide);
    const ScopedVariable tmp(L"TMP", temp.c_str());
    const ScopedVariable tempVariable(L"TEMP", temp.c_str());
    const ScopedVariable recordLog(L"CORVALA_RECORD_LOG", log.c_str());

    std::wstring commandLine = L"\"" + bundle + L"\" /S";
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION started = {};
    const ULONGLONG start = GetTickCount64();
    if (!CreateProcessW(bundle.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &started))
        return result;
    const UniqueHandle process(started.hProcess);
    const UniqueHandle thread(started.hThread);

    result.pagefileFirst = CountersOf(process.get()).PagefileUsage;
    result.pagefileHighest = result.pagefileFirst;
    // Sampled every millisecond, since Wine keeps no peak of PagefileUsage, and
    // the peak working set too, since a process that has ended reports none.
    while (WaitForSingleObject(process.get(), 1) == WAIT_TIMEOUT) {
        const PROCESS_MEMORY_COUNTERS_EX now = CountersOf(process.get());
        result.pagefileHighest =
            std::max<unsigned long long>(result.pagefileHighest, now.PagefileUsage);
        result.peakWorkingSet =
            std::max<unsigned long long>(result.peakWorkingSet, now.PeakWorkingSetSize);
        if (GetTickCount64() - start > kTimeoutMs) {
            TerminateProcess(process.get(), 1);
            return result;
        }
    }
    const ULONGLONG end = GetTickCount64();
    result.ran = true;
    result.seconds = static_cast<double>(end - start) / 1000;

    const std::vector<RecordedLaunch> launches = ReadRecorderLog(log);
    if (!launches.empty())
        result.secondsToFirstLaunch = static_cast<double>(launches[0].start - start) / 1000;
    for (const RecordedLaunch& launch : launches) {
        if (launch.args.find(kInstallArgument) == std::wstring::npos) continue;
        ++result.installs;
        result.installsWithPackage += launch.vsix == packageSha256;
    }
    result.tempEmpty = ListFolder(temp).empty();
    return result;
}

// The processor time of the Linux process that runs the Windows program
// `name` under Wine, in seconds, from /proc/<pid>/stat through drive Z:, or
// -1 when there is none. Wine 8's GetProcessTimes answers for the calling
// process whatever process it is asked about, so the bench reads it here.
double WineProcessorSeconds(const std::wstring& name) {
    WIN32_FIND_DATAW entry;
    const HANDLE search = FindFirstFileW(L"Z:\\proc\\*", &entry);
    if (search == INVALID_HANDLE_VALUE) return -1;
    double seconds = -1;
    do {
        const std::wstring folder = std::wstring(L"Z:\\proc\\") + entry.cFileName;
        if (!std::iswdigit(entry.cFileName[0])) continue;
        const std::string command = ReadFileBytes(folder + L"\\cmdline");
        const std::string program = command.substr(0, command.find('\0'));
        if (program.size() < name.size() ||
            Wide(program.substr(program.size() - name.size())) != name)
            continue;
        // Fields 14 and 15, after the parenthesised name: user and system ticks.
        const std::string stat = ReadFileBytes(folder + L"\\stat");
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        unsigned long long user = 0, system = 0;
        if (std::sscanf(stat.c_str() + close + 1,
                        " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user,
                        &system) == 2)
            seconds = static_cast<double>(user + system) / 100;  // USER_HZ
    } while (FindNextFileW(search, &entry));
    FindClose(search);
    return seconds;
}

double ProcessorSecondsOfSilentRun(const std::wstring& bundle, unsigned setupMs) {
    const ScratchDirectory machine(L"bench-wait");
    const std::wstring temp = machine / L"temp";
    CreateDirectoryW(temp.c_str(), nullptr);
    const CleanRegistry clean;
    AddPre2010Ide(L"9.0");
    const ScopedVariable tmp(L"TMP", temp.c_str());
    const ScopedVariable tempVariable(L"TEMP", temp.c_str());
    // A copy under a name of its own, so that its process is told apart by name.
    const std::wstring copy = machine / L"CVBenchWaitingBundle.exe";
    if (!CopyFileW(bundle.c_str(), copy.c_str(), FALSE)) return -1;
    const std::wstring sleep = std::to_wstring(setupMs);
    const ScopedVariable setupTime(L"CORVALA_RECORD_SLEEP_MS", sleep.c_str());

    std::wstring commandLine = L"\"" + copy + L"\" /S";
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION started = {};
    if (!CreateProcessW(copy.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &started))
        return -1;
    const UniqueHandle process(started.hProcess);
    const UniqueHandle thread(started.hThread);
    const std::wstring name = L"CVBenchWaitingBundle.exe";
    // Under Wine the last reading before the end, every 20 ms; the figure
    // misses at most what the bundle spends in its last 20 ms.
    double seconds = -1;
    const ULONGLONG start = GetTickCount64();
    while (WaitForSingleObject(process.get(), 20) == WAIT_TIMEOUT) {
        if (RunningUnderWine()) seconds = std::max(seconds, WineProcessorSeconds(name));
        if (GetTickCount64() - start > kTimeoutMs) {
            TerminateProcess(process.get(), 1);
            return -1;
        }
    }
    if (RunningUnderWine()) return seconds;
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) return -1;
    const auto ticks = [](const FILETIME& time) {
        return (static_cast<unsigned long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    };
    return static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;  // 100 ns ticks
}
