// Bundles started while another runs, as a user double-clicking twice, a
// deployment tool retrying or a script starting it again would: every run
// uses the same two files in the temporary directory, so a later run waits
// until the one before it has ended, then runs in full. The installers are
// made slow, so that runs that did not wait would overlap.
#include "driver/run_lock.h"
#include "fault/fault_payload_ids.h"
#include "fault/fault_support.h"
#include "handles.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr wchar_t kBigPackageBundle[] = L"CVFaultBigPackage.exe";
constexpr wchar_t kSlowInstaller[] = L"300";  // CORVALA_RECORD_SLEEP_MS
constexpr DWORD kRunTimeoutMs = 180000;
constexpr int kConcurrentRuns = 6;
constexpr DWORD kKilledExitCode = 0xDEAD;
// Long enough for a run that does not wait to have launched by then.
constexpr DWORD kDialogHoldMs = 3000;
// A few of the six launches of the run that is killed.
constexpr DWORD kKillAfterMs = 1000;

// SHA-256 of the package that CVFaultBigPackage carries, read from this
// program's copy of the same payload.
std::string BigPackageHash() {
    const HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(IDR_FAULT_TOO_BIG), L"BINARY");
    const HGLOBAL loaded = found ? LoadResource(nullptr, found) : nullptr;
    if (!loaded) return {};
    return Sha256Hex(std::string(static_cast<const char*>(LockResource(loaded)),
                                 SizeofResource(nullptr, found)));
}

// The launches of a run on a machine with the given versions and no
// installed build, in order.
std::vector<std::wstring> VersionArguments(const FaultMachine& machine,
                                           std::initializer_list<const wchar_t*> versions) {
    std::vector<std::wstring> arguments;
    for (const wchar_t* version : versions) {
        const std::vector<std::wstring> branch =
            VersionLaunches(version, machine.Temp() + L"\\CvLSetup.vsix");
        arguments.insert(arguments.end(), branch.begin(), branch.end());
    }
    return arguments;
}

bool IsInstallLaunch(const RecordedLaunch& launch) {
    return launch.args.find(L"CvLSetup.vsix") != std::wstring::npos;
}

// A silent run of the big-package bundle with slow installers and a log of
// its own.
BundleRun SilentRun(const FaultMachine& machine, int index) {
    BundleRun run;
    run.bundle = kBigPackageBundle;
    run.commandLine = L"/S";
    run.log = machine.root() + L"\\run" + std::to_wstring(index) + L".log";
    run.environment = {{L"CORVALA_RECORD_SLEEP_MS", kSlowInstaller}};
    run.timeoutMs = kRunTimeoutMs;
    return run;
}

// A run in a thread of its own, so that several go at once.
class BackgroundRun {
public:
    BackgroundRun(const FaultMachine& machine, BundleRun run)
        : thread_([this, &machine, run] { outcome_ = RunBundleOn(machine, run); }) {}
    ~BackgroundRun() {
        if (thread_.joinable()) thread_.join();
    }
    const BundleOutcome& Wait() {
        if (thread_.joinable()) thread_.join();
        return outcome_;
    }

private:
    BundleOutcome outcome_;
    std::thread thread_;
};

// What a run did, as the checks need it.
struct RunTally {
    std::size_t launches = 0;
    std::size_t installs = 0;
    std::size_t installsWithPackage = 0;
};

RunTally Tally(const BundleOutcome& outcome, const std::string& packageHash) {
    RunTally tally;
    tally.launches = outcome.launches.size();
    for (const RecordedLaunch& launch : outcome.launches) {
        if (!IsInstallLaunch(launch)) continue;
        ++tally.installs;
        if (launch.vsix == packageHash) ++tally.installsWithPackage;
    }
    return tally;
}

// A run that ended by itself after every launch it should make, each install
// finding the whole package.
void ExpectFullRun(const BundleOutcome& outcome, const std::vector<std::wstring>& expected,
                   const std::string& packageHash) {
    ASSERT_TRUE(outcome.drive.started);
    EXPECT_FALSE(outcome.drive.timedOut);
    EXPECT_EQ(outcome.drive.exitCode, 0u);
    std::vector<std::wstring> arguments;
    for (const RecordedLaunch& launch : outcome.launches) arguments.push_back(launch.args);
    EXPECT_EQ(arguments, expected);
    for (const RecordedLaunch& launch : outcome.launches) {
        if (!IsInstallLaunch(launch)) continue;
        EXPECT_EQ(launch.vsix, packageHash) << "package at " << Utf8(launch.args);
    }
}

TEST(ConcurrentRuns, SixSilentRunsAtOnceEachRunInFullOneAfterTheOther) {
    FaultMachine machine(L"concurrent");
    machine.AddVisualStudio(11);
    machine.AddVisualStudio(10);
    const std::string packageHash = BigPackageHash();
    ASSERT_FALSE(packageHash.empty());

    std::vector<std::unique_ptr<BackgroundRun>> runs;
    for (int i = 0; i < kConcurrentRuns; ++i)
        runs.push_back(std::make_unique<BackgroundRun>(machine, SilentRun(machine, i)));
    std::vector<BundleOutcome> outcomes;
    for (const auto& run : runs) outcomes.push_back(run->Wait());

    RunTally total;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        SCOPED_TRACE("run " + std::to_string(i));
        ExpectFullRun(outcomes[i], VersionArguments(machine, {L"11.0", L"10.0"}), packageHash);
        EXPECT_EQ(outcomes[i].messages, std::vector<std::wstring>{});
        const RunTally tally = Tally(outcomes[i], packageHash);
        total.launches += tally.launches;
        total.installs += tally.installs;
        total.installsWithPackage += tally.installsWithPackage;
    }
    // No launch of one run between the first and the last launch of another.
    int overlapping = 0;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        for (std::size_t j = i + 1; j < outcomes.size(); ++j) {
            const auto& a = outcomes[i].launches;
            const auto& b = outcomes[j].launches;
            if (a.empty() || b.empty()) continue;
            const bool apart = a.back().end <= b.front().start || b.back().end <= a.front().start;
            EXPECT_TRUE(apart) << "runs " << i << " and " << j << " overlapped";
            overlapping += apart ? 0 : 1;
        }
    }
    std::printf(
        "%d runs: %zu of %d launches, %zu of %zu install launches with the whole "
        "package, %d pairs of runs overlapping\n",
        kConcurrentRuns, total.launches, kConcurrentRuns * 12, total.installsWithPackage,
        total.installs, overlapping);
    EXPECT_EQ(ListFolder(machine.Temp()), std::vector<std::wstring>{});
}

// Whether a run holds the mutex named after the machine's temporary
// directory, in the form the bundle reads it.
bool LockHeld(const FaultMachine& machine) {
    const UniqueHandle mutex(
        OpenMutexW(SYNCHRONIZE, FALSE, RunLockName(machine.Temp() + L"\\").c_str()));
    if (!mutex) return false;
    const DWORD waited = WaitForSingleObject(mutex.get(), 0);
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) ReleaseMutex(mutex.get());
    return waited == WAIT_TIMEOUT;
}

// The process that shows a window.
DWORD ProcessOf(HWND window) {
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    return process;
}

// A silent run started while an interactive one waits for its user at the
// licence dialog launches nothing and shows nothing until that run has
// ended, then runs in full.
TEST(ConcurrentRuns, SilentRunWaitsWhileTheLicenceDialogIsUp) {
    FaultMachine machine(L"waiting");
    machine.AddVisualStudio(10);
    const std::string packageHash = BigPackageHash();
    ASSERT_FALSE(packageHash.empty());

    const BundleRun silent = SilentRun(machine, 1);
    std::optional<BackgroundRun> second;
    std::size_t launchedDuringDialog = 0;
    bool lockHeldDuringDialog = false;
    ULONGLONG firstEnded = 0;

    BundleRun interactive = SilentRun(machine, 0);
    interactive.commandLine.clear();
    interactive.handler = [&](const WindowSnapshot& window) {
        if (window.IsLicenceDialog()) {
            second.emplace(machine, silent);
            Sleep(kDialogHoldMs);
            launchedDuringDialog = ReadRecorderLog(*silent.log).size();
            lockHeldDuringDialog = LockHeld(machine);
            window_actions::PressButton(window.window, IDOK);
        } else if (window.IsMessageBox()) {
            // The summary is the run's last step: it ends once this is answered.
            firstEnded = GetTickCount64();
            window_actions::PressButton(window.window, IDOK);
        }
    };
    const BundleOutcome first = RunBundleOn(machine, interactive);
    ASSERT_TRUE(second.has_value()) << "the licence dialog was not shown";
    const BundleOutcome& later = second->Wait();

    ExpectFullRun(first, VersionArguments(machine, {L"10.0"}), packageHash);
    EXPECT_EQ(first.messages, std::vector<std::wstring>{SuccessMessage()});
    EXPECT_EQ(launchedDuringDialog, 0u);
    EXPECT_TRUE(lockHeldDuringDialog) << "no mutex named after the temporary directory was held";
    ExpectFullRun(later, VersionArguments(machine, {L"10.0"}), packageHash);
    EXPECT_EQ(later.messages, std::vector<std::wstring>{});
    ASSERT_FALSE(later.launches.empty());
    EXPECT_GE(later.launches.front().start, firstEnded);
    for (const WindowSnapshot& window : later.drive.windows)
        EXPECT_GE(window.tick, firstEnded) << "window shown while the first run went on";
    EXPECT_EQ(ListFolder(machine.Temp()), std::vector<std::wstring>{});
}

// A run killed in the middle of its installs never lets go of the mutex:
// the run waiting for it goes on once it is gone, and completes.
TEST(ConcurrentRuns, RunWaitingForAKilledRunGoesOn) {
    FaultMachine machine(L"killed");
    machine.AddVisualStudio(10);
    const std::string packageHash = BigPackageHash();
    ASSERT_FALSE(packageHash.empty());

    const BundleRun waiting = SilentRun(machine, 1);
    std::optional<BackgroundRun> second;
    ULONGLONG killed = 0;

    BundleRun doomed = SilentRun(machine, 0);
    doomed.handler = [&](const WindowSnapshot& window) {
        if (!window.IsStatusWindow() || second) return;
        second.emplace(machine, waiting);
        Sleep(kKillAfterMs);
        const UniqueHandle process(OpenProcess(PROCESS_TERMINATE, FALSE, ProcessOf(window.window)));
        ASSERT_TRUE(process);
        killed = GetTickCount64();
        ASSERT_TRUE(TerminateProcess(process.get(), kKilledExitCode));
    };
    const BundleOutcome first = RunBundleOn(machine, doomed);
    ASSERT_TRUE(second.has_value()) << "the status window was not shown";
    const BundleOutcome& later = second->Wait();

    EXPECT_EQ(first.drive.exitCode, kKilledExitCode);
    EXPECT_LT(first.launches.size(), 6u);
    ExpectFullRun(later, VersionArguments(machine, {L"10.0"}), packageHash);
    ASSERT_FALSE(later.launches.empty());
    EXPECT_GE(later.launches.front().start, killed);
    for (const WindowSnapshot& window : later.drive.windows)
        EXPECT_GE(window.tick, killed) << "window shown before the first run was killed";
    EXPECT_EQ(ListFolder(machine.Temp()), std::vector<std::wstring>{});
}

// Where the mutex cannot be had (here its name is taken by an event; for
// another user's mutex the system refuses access), the run goes on as one
// on its own would.
TEST(ConcurrentRuns, RunGoesOnWhenTheMutexCannotBeHad) {
    FaultMachine machine(L"nolock");
    machine.AddVisualStudio(10);
    const std::string packageHash = BigPackageHash();
    ASSERT_FALSE(packageHash.empty());
    const std::wstring name = RunLockName(machine.Temp() + L"\\");
    const UniqueHandle squatter(CreateEventW(nullptr, TRUE, FALSE, name.c_str()));
    ASSERT_TRUE(squatter);
    ASSERT_FALSE(UniqueHandle(CreateMutexW(nullptr, FALSE, name.c_str())));

    const BundleOutcome outcome = RunBundleOn(machine, SilentRun(machine, 0));

    ExpectFullRun(outcome, VersionArguments(machine, {L"10.0"}), packageHash);
    EXPECT_EQ(outcome.messages, std::vector<std::wstring>{});
    EXPECT_EQ(outcome.tempFiles, std::vector<std::wstring>{});
}

}  // namespace
