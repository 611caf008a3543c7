#include "bundle_install.h"

#include "fixtures/recorder_log.h"
#include "fixtures/test_paths.h"
#include "fixtures/test_registry.h"
#include "handles.h"

#include <windows.h>
#include <psapi.h>

#include <algorithm>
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

double ProcessorSecondsOfSilentRun(const std::wstring& bundle, unsigned setupMs) {
    const ScratchDirectory machine(L"bench-wait");
    const std::wstring temp = machine / L"temp";
    CreateDirectoryW(temp.c_str(), nullptr);
    const CleanRegistry clean;
    AddPre2010Ide(L"9.0");
    const ScopedVariable tmp(L"TMP", temp.c_str());
    const ScopedVariable tempVariable(L"TEMP", temp.c_str());
    const std::wstring sleep = std::to_wstring(setupMs);
    const ScopedVariable setupTime(L"CORVALA_RECORD_SLEEP_MS", sleep.c_str());

    std::wstring commandLine = L"\"" + bundle + L"\" /S";
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION started = {};
    if (!CreateProcessW(bundle.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &started))
        return -1;
    const UniqueHandle process(started.hProcess);
    const UniqueHandle thread(started.hThread);
    if (WaitForSingleObject(process.get(), kTimeoutMs) != WAIT_OBJECT_0) {
        TerminateProcess(process.get(), 1);
        return -1;
    }
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) return -1;
    const auto ticks = [](const FILETIME& time) {
        return (static_cast<unsigned long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    };
    return static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;  // 100 ns ticks
}
