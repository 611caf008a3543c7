// Extraction throughput: ExtractResourceToFile against CopyFileW of the same
// bytes from a file, a plain 64 KiB ReadFile/WriteFile loop and one WriteFile
// from the resource, and the private memory of a process that extracts a
// 1 MiB or a 64 MiB payload. The memory figures come from child copies of
// this program, one per payload, so that each process holds nothing but its
// own extraction. Last, a bundle around a 900 MiB package installs end to end.
#include <windows.h>
#include <psapi.h>

#include "bench_payloads.h"
#include "bundle_install.h"
#include "fixtures/test_paths.h"
#include "handles.h"
#include "payload/extract.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kRuns = 21;
constexpr DWORD kChunk = 64 * 1024;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr unsigned long long kLargeSize = 64ull << 20;
constexpr double kGoalToCopy = 0.8;      // at most this times CopyFileW
constexpr double kGoalToOneWrite = 1.2;  // at most this times one WriteFile
constexpr SIZE_T kProbeBytes = 32u << 20;

constexpr wchar_t kMemorySwitch[] = L"--memory";
constexpr wchar_t kProbeSwitch[] = L"--probe";

// What a memory child reports. Wine fills PrivateUsage with 0, reports the
// resident anonymous memory as PagefileUsage and the same current value as
// PeakPagefileUsage, so the peak is sampled here while the extraction runs.
struct Memory {
    unsigned long long privateUsage = 0;     // PrivateUsage after the extraction
    unsigned long long pagefileBefore = 0;   // PagefileUsage before it
    unsigned long long pagefileSampled = 0;  // highest PagefileUsage seen during it
    unsigned long long peakPagefile = 0;     // PeakPagefileUsage after it
    unsigned long long peakWorkingSet = 0;   // PeakWorkingSetSize after it
};

PROCESS_MEMORY_COUNTERS_EX Counters() {
    PROCESS_MEMORY_COUNTERS_EX counters = {};
    counters.cb = sizeof(counters);
    GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                         sizeof(counters));
    return counters;
}

std::wstring TempDirectory() {
    wchar_t temp[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH + 1, temp);
    return temp;
}

// This program's folder, ending in a backslash.
std::wstring OwnFolder() {
    wchar_t self[MAX_PATH * 4] = {};
    GetModuleFileNameW(nullptr, self, static_cast<DWORD>(std::size(self)));
    std::wstring folder(self);
    folder.resize(folder.find_last_of(L'\\') + 1);
    return folder;
}

unsigned long long FileSize(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
    return (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::vector<char> ReadAll(const std::wstring& path) {
    const UniqueFile file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    std::vector<char> bytes(file ? static_cast<std::size_t>(FileSize(path)) : 0);
    DWORD read = 0;
    if (!bytes.empty() &&
        (!ReadFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr) ||
         read != bytes.size()))
        bytes.clear();
    return bytes;
}

// The plain loop: 64 KiB at a time from one file into a new one.
bool CopyLoop(const std::wstring& from, const std::wstring& to) {
    const UniqueFile in(CreateFileW(from.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    const UniqueFile out(CreateFileW(to.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!in || !out) return false;
    static char buffer[kChunk];
    DWORD read = 0;
    while (ReadFile(in.get(), buffer, kChunk, &read, nullptr) && read > 0) {
        DWORD written = 0;
        if (!WriteFile(out.get(), buffer, read, &written, nullptr) || written != read) return false;
    }
    return true;
}

// For comparison only: the same payload written from its resource with one
// WriteFile call instead of through a mapped view.
bool WriteResource(unsigned id, const std::wstring& to) {
    const HMODULE module = GetModuleHandleW(nullptr);
    const HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(id), L"BINARY");
    const HGLOBAL loaded = resource ? LoadResource(module, resource) : nullptr;
    const void* data = loaded ? LockResource(loaded) : nullptr;
    if (!data) return false;
    const DWORD size = SizeofResource(module, resource);
    const UniqueFile out(CreateFileW(to.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    return out && WriteFile(out.get(), data, size, &written, nullptr) && written == size;
}

struct Method {
    const char* name;
    std::function<bool(const std::wstring& target)> run;
    std::vector<double> seconds;
};

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// One child: extracts payload `id` once while a second thread samples the
// memory every millisecond, and reports what it saw.
int MeasureExtraction(unsigned id) {
    const std::wstring target =
        TempDirectory() + L"cvbench-memory-" + std::to_wstring(GetCurrentProcessId()) + L".bin";
    // The sampler runs before the first figure is taken, so that its own
    // stack is not counted as the extraction's.
    std::atomic<bool> sampling = false;
    std::atomic<bool> done = false;
    std::atomic<unsigned long long> highest = 0;
    std::thread sampler([&] {
        while (!done) {
            const unsigned long long now = Counters().PagefileUsage;
            if (now > highest) highest = now;
            sampling = true;
            Sleep(1);
        }
    });
    while (!sampling) Sleep(1);
    Sleep(20);
    Memory memory;
    memory.pagefileBefore = Counters().PagefileUsage;
    highest = memory.pagefileBefore;
    const bool ok = ExtractResourceToFile(id, target.c_str());
    const PROCESS_MEMORY_COUNTERS_EX after = Counters();
    done = true;
    sampler.join();
    DeleteFileW(target.c_str());
    if (!ok) return 1;
    memory.pagefileSampled = std::max<unsigned long long>(highest, after.PagefileUsage);
    std::printf("%llu %llu %llu %llu %llu\n", static_cast<unsigned long long>(after.PrivateUsage),
                memory.pagefileBefore, memory.pagefileSampled,
                static_cast<unsigned long long>(after.PeakPagefileUsage),
                static_cast<unsigned long long>(after.PeakWorkingSetSize));
    return 0;
}

// One child: whether PeakPagefileUsage remembers 32 MiB that were touched
// and freed again, which tells whether it is a peak on this system.
int ProbePeak() {
    const unsigned long long before = Counters().PagefileUsage;
    void* block = VirtualAlloc(nullptr, kProbeBytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (!block) return 1;
    std::memset(block, 1, kProbeBytes);
    const unsigned long long during = Counters().PagefileUsage;
    VirtualFree(block, 0, MEM_RELEASE);
    const PROCESS_MEMORY_COUNTERS_EX after = Counters();
    std::printf("%llu %llu %llu %llu %llu\n", before, during,
                static_cast<unsigned long long>(after.PagefileUsage),
                static_cast<unsigned long long>(after.PeakPagefileUsage),
                static_cast<unsigned long long>(after.PrivateUsage));
    return 0;
}

// Runs a child copy of this program with `arguments` and returns its output.
std::string RunChild(const std::wstring& arguments) {
    wchar_t self[MAX_PATH * 4] = {};
    GetModuleFileNameW(nullptr, self, static_cast<DWORD>(std::size(self)));
    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return {};
    const UniqueHandle reader(readEnd);
    UniqueHandle writer(writeEnd);
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);

    std::wstring commandLine = L"\"" + std::wstring(self) + L"\" " + arguments;
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &process))
        return {};
    const UniqueHandle processHandle(process.hProcess);
    const UniqueHandle thread(process.hThread);
    writer.reset();

    std::string output;
    char chunk[256];
    DWORD read = 0;
    while (ReadFile(reader.get(), chunk, sizeof(chunk), &read, nullptr) && read > 0)
        output.append(chunk, read);
    WaitForSingleObject(processHandle.get(), INFINITE);
    return output;
}

double ToMiB(unsigned long long bytes) { return static_cast<double>(bytes) / kMiB; }

int RunBenchmark() {
    const std::wstring folder =
        TempDirectory() + L"cvbench-" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(folder.c_str(), nullptr);
    const std::wstring source = folder + L"\\source.bin";
    const std::wstring target = folder + L"\\target.bin";
    if (!ExtractResourceToFile(IDR_BENCH_LARGE, source.c_str()) || FileSize(source) != kLargeSize) {
        std::fprintf(stderr, "cannot write the source file\n");
        return 1;
    }

    std::vector<Method> methods = {
        {"ExtractResourceToFile",
         [](const std::wstring& to) { return ExtractResourceToFile(IDR_BENCH_LARGE, to.c_str()); },
         {}},
        {"CopyFileW",
         [&source](const std::wstring& to) {
             return CopyFileW(source.c_str(), to.c_str(), FALSE) != FALSE;
         },
         {}},
        {"ReadFile/WriteFile, 64 KiB",
         [&source](const std::wstring& to) { return CopyLoop(source, to); },
         {}},
        {"(for comparison) one WriteFile from the resource",
         [](const std::wstring& to) { return WriteResource(IDR_BENCH_LARGE, to); },
         {}},
    };

    // One run of each first, not timed, that also checks the bytes.
    const std::vector<char> expected = ReadAll(source);
    for (Method& method : methods) {
        if (!method.run(target) || ReadAll(target) != expected) {
            std::fprintf(stderr, "%s did not write the payload's bytes\n", method.name);
            return 1;
        }
        DeleteFileW(target.c_str());
    }

    // Rounds of every method, in a rotating order, each onto a fresh file.
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    for (int round = 0; round < kRuns; ++round) {
        for (std::size_t i = 0; i < methods.size(); ++i) {
            Method& method = methods[(i + round) % methods.size()];
            LARGE_INTEGER start, end;
            QueryPerformanceCounter(&start);
            const bool ok = method.run(target);
            QueryPerformanceCounter(&end);
            if (!ok || FileSize(target) != kLargeSize) {
                std::fprintf(stderr, "%s failed in round %d\n", method.name, round);
                return 1;
            }
            method.seconds.push_back(static_cast<double>(end.QuadPart - start.QuadPart) /
                                     static_cast<double>(frequency.QuadPart));
            DeleteFileW(target.c_str());
        }
    }
    // The check RunResourceFile makes under its lock: the file just written,
    // so in the cache, read back through a read-only handle and compared.
    struct Check {
        unsigned id;
        std::vector<double> seconds;
    };
    Check checks[] = {{IDR_BENCH_LARGE, {}}, {IDR_BENCH_SMALL, {}}};
    std::vector<double> checkMedians;
    for (Check& check : checks) {
        if (!ExtractResourceToFile(check.id, target.c_str())) return 1;
        for (int round = 0; round < kRuns; ++round) {
            const UniqueFile lock(CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ,
                                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                              nullptr));
            LARGE_INTEGER start, end;
            QueryPerformanceCounter(&start);
            const bool same = lock && FileHoldsPayload(lock.get(), check.id);
            QueryPerformanceCounter(&end);
            if (!same) {
                std::fprintf(stderr, "the check failed on an unchanged file\n");
                return 1;
            }
            check.seconds.push_back(static_cast<double>(end.QuadPart - start.QuadPart) /
                                    static_cast<double>(frequency.QuadPart));
        }
        DeleteFileW(target.c_str());
        checkMedians.push_back(Median(check.seconds));
    }
    DeleteFileW(source.c_str());
    RemoveDirectoryW(folder.c_str());

    std::printf("64 MiB payload, %d runs of each, in rotating order, each onto a new file\n\n",
                kRuns);
    const double extraction = Median(methods[0].seconds);
    std::printf(
        "| Method | Median ms | MiB/s (median) | Fastest ms | Slowest ms | ExtractResourceToFile "
        "/ this, median time |\n");
    std::printf("|---|---:|---:|---:|---:|---:|\n");
    for (const Method& method : methods) {
        const double median = Median(method.seconds);
        std::printf("| %s | %.1f | %.0f | %.1f | %.1f | %.2fx |\n", method.name, median * 1000,
                    ToMiB(kLargeSize) / median,
                    *std::min_element(method.seconds.begin(), method.seconds.end()) * 1000,
                    *std::max_element(method.seconds.begin(), method.seconds.end()) * 1000,
                    extraction / median);
    }
    const double toCopy = extraction / Median(methods[1].seconds);
    const double toOneWrite = extraction / Median(methods[3].seconds);
    std::printf(
        "\nExtractResourceToFile / CopyFileW, median time: %.2fx (goal: at most %.2fx: %s)\n",
        toCopy, kGoalToCopy, toCopy <= kGoalToCopy ? "met" : "not met");
    std::printf(
        "ExtractResourceToFile / one WriteFile, median time: %.2fx (goal: at most %.2fx: %s)\n\n",
        toOneWrite, kGoalToOneWrite, toOneWrite <= kGoalToOneWrite ? "met" : "not met");
    std::printf(
        "Check under the lock (ReadFile back in 64 KiB pieces and compare, file in the cache), "
        "median of %d: 64 MiB %.1f ms (%.2fx the extraction), 1 MiB %.2f ms\n\n",
        kRuns, checkMedians[0] * 1000, checkMedians[0] / extraction, checkMedians[1] * 1000);

    std::printf("Memory of a process extracting one payload (GetProcessMemoryInfo):\n\n");
    std::printf(
        "| Payload | PrivateUsage | PagefileUsage before | PagefileUsage, highest sampled "
        "during | PeakPagefileUsage after | PeakWorkingSetSize after |\n");
    std::printf("|---|---:|---:|---:|---:|---:|\n");
    const struct {
        const char* name;
        unsigned id;
    } payloads[] = {{"1 MiB", IDR_BENCH_SMALL}, {"64 MiB", IDR_BENCH_LARGE}};
    for (const auto& payload : payloads) {
        Memory memory;
        const std::string output =
            RunChild(std::wstring(kMemorySwitch) + L" " + std::to_wstring(payload.id));
        if (std::sscanf(output.c_str(), "%llu %llu %llu %llu %llu", &memory.privateUsage,
                        &memory.pagefileBefore, &memory.pagefileSampled, &memory.peakPagefile,
                        &memory.peakWorkingSet) != 5) {
            std::fprintf(stderr, "the memory child for %s failed\n", payload.name);
            return 1;
        }
        std::printf("| %s | %.1f MiB | %.1f MiB | %.1f MiB | %.1f MiB | %.1f MiB |\n", payload.name,
                    ToMiB(memory.privateUsage), ToMiB(memory.pagefileBefore),
                    ToMiB(memory.pagefileSampled), ToMiB(memory.peakPagefile),
                    ToMiB(memory.peakWorkingSet));
    }
    const std::wstring here = OwnFolder();
    const std::string hugeSha256 = Sha256HexOfFile(here + L"payloads\\huge.bin");
    const BundleInstall huge = InstallBundle(
        here + L"CVBenchHugeBundle.exe", here + L"..\\tests\\fixtures\\CVRecorder.exe", hugeSha256);
    std::printf(
        "| 900 MiB, the whole bundle (sampled from outside) | - | %.1f MiB (first sample) "
        "| %.1f MiB | - | %.1f MiB |\n",
        ToMiB(huge.pagefileFirst), ToMiB(huge.pagefileHighest), ToMiB(huge.peakWorkingSet));

    unsigned long long before = 0, during = 0, after = 0, peak = 0, privateUsage = 0;
    if (std::sscanf(RunChild(kProbeSwitch).c_str(), "%llu %llu %llu %llu %llu", &before, &during,
                    &after, &peak, &privateUsage) == 5) {
        std::printf(
            "\nWhat this system reports: PagefileUsage %.1f MiB, with 32 MiB touched "
            "%.1f MiB, after freeing it %.1f MiB; PeakPagefileUsage then %.1f MiB (%s); "
            "PrivateUsage %.1f MiB\n",
            ToMiB(before), ToMiB(during), ToMiB(after), ToMiB(peak),
            peak + kProbeBytes / 2 < during ? "no peak is kept, it is the current value"
                                            : "the peak is kept",
            ToMiB(privateUsage));
    }

    char firstLaunch[64] = "no VSIXInstaller run";
    if (huge.secondsToFirstLaunch >= 0)
        std::snprintf(firstLaunch, sizeof(firstLaunch),
                      "the first VSIXInstaller run %.1f s after its start",
                      huge.secondsToFirstLaunch);
    std::printf(
        "\n900 MiB bundle, silent run with Visual Studio 2010: %s in %.1f s, %s; %d of %d installs "
        "found the whole package; temporary directory left empty: %s\n",
        huge.ran ? "ended" : "did not end", huge.seconds, firstLaunch, huge.installsWithPackage,
        huge.installs, huge.tempEmpty ? "yes" : "no");
    // What the wait for a launched program costs the bundle's processor: the
    // same silent run of the fault suite's small bundle with a legacy setup
    // that runs 5 s and one that ends at once, side by side, the median of
    // three each.
    constexpr unsigned kSetupMs = 5000;
    const std::wstring small = here + L"..\\tests\\fault\\CVFaultBundle.exe";
    std::vector<double> waiting, quick;
    for (int round = 0; round < 3; ++round) {
        waiting.push_back(ProcessorSecondsOfSilentRun(small, kSetupMs));
        quick.push_back(ProcessorSecondsOfSilentRun(small, 0));
    }
    std::sort(waiting.begin(), waiting.end());
    std::sort(quick.begin(), quick.end());
    if (waiting.front() >= 0 && quick.front() >= 0)
        std::printf(
            "\nThe bundle's processor time in a silent run whose legacy setup runs 5 s: %.1f ms; "
            "with one that ends at once: %.1f ms; the 5 s wait took %.1f ms of it, %.3f%% of the "
            "wait\n",
            waiting[1] * 1000, quick[1] * 1000, (waiting[1] - quick[1]) * 1000,
            (waiting[1] - quick[1]) * 100 / (kSetupMs / 1000.0));
    std::printf("900 MiB bundle installs: %s\n",
                huge.ran && huge.installs == 3 && huge.installsWithPackage == 3 && huge.tempEmpty
                    ? "yes"
                    : "no");
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc >= 3 && std::wcscmp(argv[1], kMemorySwitch) == 0)
        return MeasureExtraction(static_cast<unsigned>(std::wcstoul(argv[2], nullptr, 10)));
    if (argc >= 2 && std::wcscmp(argv[1], kProbeSwitch) == 0) return ProbePeak();
    return RunBenchmark();
}
