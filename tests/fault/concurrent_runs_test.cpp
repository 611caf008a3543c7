// Bundles started while another runs, as a user double-clicking twice, a
// deployment tool retrying or a script starting it again would: two runs
// would drive the same installers at once, so a later run waits until the
// one before it has ended, then runs in full from a folder of its own. The installers are
// made slow, so that runs that did not wait would overlap. A silent run of a
// bundle with exit codes waits at most its wait limit and then ends 1618.
#include "driver/run_lock.h"
#include "fault/fault_payload_ids.h"
#include "fault/fault_support.h"
#include "fixtures/run_log_reader.h"
#include "handles.h"

#include <gtest/gtest.h>

#include <sddl.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr wchar_t kBigPackageBundle[] = L"CVFaultBigPackage.exe";
constexpr wchar_t kInstallerFile[] = L"VSIXInstaller.exe";
constexpr wchar_t kSlowInstaller[] = L"300";  // CORVALA_RECORD_SLEEP_MS
// An installer of a killed run goes on reading the package until the test
// lets it go (CORVALA_RECORD_RELEASE), a minute at most: much longer than a
// later run waits for the file (10 s).
constexpr wchar_t kHeldInstaller[] = L"60000";
// How long a later run finds the package held before the test lets it go:
// well inside that wait.
constexpr DWORD kHeldIntoTheLaterRunMs = 1000;
// Grants everyone SYNCHRONIZE only: a run may wait on such a mutex but
// neither create nor fully open it.
constexpr wchar_t kWaitOnlyMutex[] = L"D:(A;;0x100000;;;WD)";
constexpr DWORD kRunTimeoutMs = 180000;
constexpr int kConcurrentRuns = 6;
constexpr DWORD kKilledExitCode = 0xDEAD;
// Long enough for a run that does not wait to have launched by then.
constexpr DWORD kDialogHoldMs = 3000;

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
            VersionLaunches(version, machine.RunFile(L"CvLSetup.vsix"));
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

// The processes running the program `file`.
std::vector<DWORD> ProcessesNamed(const wchar_t* file) {
    std::vector<DWORD> found;
    // A snapshot's "none" is INVALID_HANDLE_VALUE, as a file's.
    const UniqueFile snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return found;
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
         more = Process32NextW(snapshot.get(), &entry)) {
        if (_wcsicmp(entry.szExeFile, file) == 0) found.push_back(entry.th32ProcessID);
    }
    return found;
}

BOOL CALLBACK CountWindowOf(HWND window, LPARAM search) {
    auto* const wanted = reinterpret_cast<std::pair<DWORD, std::size_t>*>(search);
    if (ProcessOf(window) == wanted->first) ++wanted->second;
    return TRUE;
}

// The top-level windows of a process, hidden ones included.
std::size_t TopLevelWindowsOf(DWORD process) {
    std::pair<DWORD, std::size_t> search{process, 0};
    EnumWindows(CountWindowOf, reinterpret_cast<LPARAM>(&search));
    return search.second;
}

// The one run of the program `file` other than `known`; 0 when there is not
// exactly one.
DWORD OtherRun(const wchar_t* file, DWORD known) {
    std::vector<DWORD> runs = ProcessesNamed(file);
    std::erase(runs, known);
    return runs.size() == 1 ? runs.front() : 0;
}

// A silent run started while an interactive one waits for its user at the
// licence dialog launches nothing and shows nothing until that run has
// ended, then runs in full. While it waits it owns no window at all, not
// even a hidden one: a window that nobody pumps would hang every program
// that sends a message to all top-level windows.
TEST(ConcurrentRuns, SilentRunWaitsWhileTheLicenceDialogIsUp) {
    FaultMachine machine(L"waiting");
    machine.AddVisualStudio(10);
    const std::string packageHash = BigPackageHash();
    ASSERT_FALSE(packageHash.empty());

    const BundleRun silent = SilentRun(machine, 1);
    std::optional<BackgroundRun> second;
    std::size_t launchedDuringDialog = 0;
    bool lockHeldDuringDialog = false;
    DWORD waitingRun = 0;
    std::size_t windowsOfWaitingRun = 0;
    ULONGLONG firstEnded = 0;

    BundleRun interactive = SilentRun(machine, 0);
    interactive.commandLine.clear();
    interactive.handler = [&](const WindowSnapshot& window) {
        if (window.IsLicenceDialog()) {
            second.emplace(machine, silent);
            Sleep(kDialogHoldMs);
            launchedDuringDialog = ReadRecorderLog(*silent.log).size();
            lockHeldDuringDialog = LockHeld(machine);
            waitingRun = OtherRun(kBigPackageBundle, ProcessOf(window.window));
            if (waitingRun) windowsOfWaitingRun = TopLevelWindowsOf(waitingRun);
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
    EXPECT_NE(waitingRun, 0u) << "the waiting run was not found";
    EXPECT_EQ(windowsOfWaitingRun, 0u) << "the waiting run owns a window";
    ExpectFullRun(later, VersionArguments(machine, {L"10.0"}), packageHash);
    EXPECT_EQ(later.messages, std::vector<std::wstring>{});
    ASSERT_FALSE(later.launches.empty());
    EXPECT_GE(later.launches.front().start, firstEnded);
    for (const WindowSnapshot& window : later.drive.windows)
        EXPECT_GE(window.tick, firstEnded) << "window shown while the first run went on";
    EXPECT_EQ(ListFolder(machine.Temp()), std::vector<std::wstring>{});
}

// The installer that a run started, once it holds the package (it sets the
// event `held`: its earlier read of the package for its hash is no hold, and
// a later run could take the file in between); null when none does in time.
UniqueHandle InstallerHoldingThePackage(HANDLE held) {
    if (WaitForSingleObject(held, kRunTimeoutMs) != WAIT_OBJECT_0) return {};
    const std::vector<DWORD> installers = ProcessesNamed(kInstallerFile);
    if (installers.size() != 1) return {};
    return UniqueHandle(OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, installers.front()));
}

// A run whose installers hold the package until the test lets them go,
// killed by the test while its first installer holds it: that installer
// lives on.
struct KilledRun {
    BundleRun run;
    UniqueHandle release;    // the event that lets the installers go
    UniqueHandle held;       // the event an installer sets once it holds the package
    UniqueHandle installer;  // the one left running
    ULONGLONG killed = 0;

    void LetTheInstallerGo() const { SetEvent(release.get()); }
};

KilledRun HoldingRun(const FaultMachine& machine) {
    const std::wstring unique =
        std::to_wstring(GetCurrentProcessId()) + L"." + std::to_wstring(GetTickCount64());
    const std::wstring release = L"CorvalaTestRelease." + unique;
    const std::wstring held = L"CorvalaTestHeld." + unique;
    KilledRun doomed{SilentRun(machine, 0),
                     UniqueHandle(CreateEventW(nullptr, TRUE, FALSE, release.c_str())),
                     UniqueHandle(CreateEventW(nullptr, TRUE, FALSE, held.c_str())),
                     {},
                     0};
    doomed.run.environment = {{L"CORVALA_RECORD_SLEEP_MS", kHeldInstaller},
                              {L"CORVALA_RECORD_HOLD_PACKAGE", L"1"},
                              {L"CORVALA_RECORD_RELEASE", release},
                              {L"CORVALA_RECORD_HELD", held}};
    return doomed;
}

// Kills the run that shows `window` while its installer holds the package.
void KillWhileTheInstallerHoldsThePackage(const WindowSnapshot& window, KilledRun& doomed) {
    doomed.installer = InstallerHoldingThePackage(doomed.held.get());
    ASSERT_TRUE(doomed.installer) << "no installer held the package";
    const UniqueHandle process(OpenProcess(PROCESS_TERMINATE, FALSE, ProcessOf(window.window)));
    ASSERT_TRUE(process);
    doomed.killed = GetTickCount64();
    ASSERT_TRUE(TerminateProcess(process.get(), kKilledExitCode));
}

// When the run after a killed one starts: while the killed run still goes
// (a run started twice), or once it has ended (a deployment tool that kills
// a run at its time limit and starts it again).
enum class Retry { WaitingDuringTheKill, StartedAfterTheKill };

// A run killed in the middle of its installs, while its installer holds
// the package (it lives on until it is let go, by the run's handler or once
// the later run has ended), and the run after it.
struct RunAfterAKill {
    BundleOutcome first;
    BundleOutcome later;
    KilledRun doomed;
    std::optional<bool> lockHeldByLater;  // seen at the later run's first window
};

void RunAfterAKilledRun(const FaultMachine& machine, Retry retry, BundleRun next,
                        RunAfterAKill& runs) {
    // Kept open over the kill, so that the abandoned mutex is still there
    // for the waiting run however late it comes to wait for it.
    UniqueHandle mutex;
    const WindowHandler answer = next.handler;
    next.handler = [&](const WindowSnapshot& window) {
        if ((window.IsStatusWindow() || window.IsLicenceDialog()) && !runs.lockHeldByLater) {
            // Only the later run's own handle keeps the mutex now.
            mutex.reset();
            runs.lockHeldByLater = LockHeld(machine);
        }
        answer(window);
    };
    std::optional<BackgroundRun> waiting;
    runs.doomed = HoldingRun(machine);
    ASSERT_TRUE(runs.doomed.release && runs.doomed.held);
    runs.doomed.run.handler = [&](const WindowSnapshot& window) {
        if (!window.IsStatusWindow() || runs.doomed.killed) return;
        if (retry == Retry::WaitingDuringTheKill) {
            mutex.reset(
                OpenMutexW(SYNCHRONIZE, FALSE, RunLockName(machine.Temp() + L"\\").c_str()));
            ASSERT_TRUE(mutex);
            waiting.emplace(machine, next);
        }
        KillWhileTheInstallerHoldsThePackage(window, runs.doomed);
    };
    runs.first = RunBundleOn(machine, runs.doomed.run);
    ASSERT_TRUE(runs.doomed.killed) << "the status window was not shown";
    if (retry == Retry::StartedAfterTheKill) waiting.emplace(machine, next);
    runs.later = waiting->Wait();
    runs.doomed.LetTheInstallerGo();
    ASSERT_TRUE(runs.doomed.installer);
    EXPECT_EQ(WaitForSingleObject(runs.doomed.installer.get(), kRunTimeoutMs), WAIT_OBJECT_0);
    EXPECT_EQ(runs.first.drive.exitCode, kKilledExitCode);
    EXPECT_EQ(runs.first.launches.size(), 0u) << "the killed run's first installer had ended";
    EXPECT_EQ(runs.lockHeldByLater, std::optional<bool>(true)) << "the later run went on unguarded";
    for (const WindowSnapshot& window : runs.later.drive.windows)
        EXPECT_GE(window.tick, runs.doomed.killed)
            << "window shown before the first run was killed";
}

// A run killed in the middle of its installs never lets go of the mutex.
// The run waiting for it takes the mutex over and completes from a folder of
// its own, while the killed run's installer still holds the package in the
// killed run's folder, which is left as a killed run leaves it.
TEST(ConcurrentRuns, RunWaitingForAKilledRunGoesOn) {
    FaultMachine machine(L"killed");
    machine.AddVisualStudio(10);
    const std::string packageHash = BigPackageHash();
    ASSERT_FALSE(packageHash.empty());

    RunAfterAKill runs;
    BundleRun next = SilentRun(machine, 1);
    bool heldMeanwhile = false;
    next.handler = [&](const WindowSnapshot& window) {
        if (window.IsStatusWindow())
            heldMeanwhile = runs.doomed.installer &&
                            WaitForSingleObject(runs.doomed.installer.get(), 0) == WAIT_TIMEOUT;
        DefaultWindowHandler(window);
    };
    RunAfterAKilledRun(machine, Retry::WaitingDuringTheKill, next, runs);

    ExpectFullRun(runs.later, VersionArguments(machine, {L"10.0"}), packageHash);
    EXPECT_TRUE(heldMeanwhile) << "the killed run's installer had ended before the later run";
    // The killed run's installer went on undisturbed and saw the whole package.
    const std::vector<RecordedLaunch> orphaned = ReadRecorderLog(*runs.doomed.run.log);
    ASSERT_EQ(orphaned.size(), 1u);
    EXPECT_EQ(orphaned.front().vsix, packageHash);
    // Only the killed run's folder is left, with its package.
    const std::vector<std::wstring> left = ListFolder(machine.Temp());
    ASSERT_EQ(left.size(), 1u);
    ASSERT_EQ(RunFoldersIn(machine.Temp()), left);
    EXPECT_EQ(ListFolder(machine.Temp() + L"\\" + left[0]),
              std::vector<std::wstring>{L"CvLSetup.vsix"});
    ASSERT_FALSE(runs.later.launches.empty());
    EXPECT_NE(runs.later.launches.back().runFolder, left[0]) << "the later run left its folder";
}

// An interactive run after a killed one, started while the killed run still
// went or once it had ended, while the killed run's installer holds its
// package to the end: the later run neither waits for it nor fails, and
// installs in full from its own folder.
class RunAfterAKilledRunTest : public testing::TestWithParam<Retry> {};

TEST_P(RunAfterAKilledRunTest, IsNotHeldUpByTheKilledRunsInstaller) {
    FaultMachine machine(L"restarted");
    machine.AddVisualStudio(10);

    BundleRun next = SilentRun(machine, 1);
    next.commandLine.clear();
    RunAfterAKill runs;
    RunAfterAKilledRun(machine, GetParam(), next, runs);

    ASSERT_TRUE(runs.later.drive.started);
    EXPECT_FALSE(runs.later.drive.timedOut);
    EXPECT_EQ(runs.later.launches.size(), 6u);
    EXPECT_EQ(runs.later.messages, std::vector<std::wstring>{SuccessMessage()});
}

INSTANTIATE_TEST_SUITE_P(Retries, RunAfterAKilledRunTest,
                         testing::Values(Retry::StartedAfterTheKill, Retry::WaitingDuringTheKill),
                         [](const auto& info) {
                             return std::string(info.param == Retry::StartedAfterTheKill
                                                    ? "StartedAfterTheKill"
                                                    : "WaitingDuringTheKill");
                         });

// A run that holds the lock (this test, as any program that creates the
// lock's name first could) while a bundle starts.
struct LockHolderRun {
    explicit LockHolderRun(const FaultMachine& machine)
        : held(CreateMutexW(nullptr, TRUE, RunLockName(machine.Temp() + L"\\").c_str())) {}
    HeldMutex held;
};

constexpr wchar_t kWaitLimitBundle[] = L"CVFaultWaitLimit.exe";  // exit codes, WAIT_LIMIT 2
constexpr ULONGLONG kWaitLimitMs = 2000;
// What a run takes under Wine from its start to the lock and from its end
// back to the test, generously: a run that waits much longer than its limit
// fails.
constexpr ULONGLONG kRunOverheadMs = 20000;

// The bundle's log lines without their time and process id.
std::vector<std::wstring> BundleLogLines(const std::wstring& path) {
    std::vector<std::wstring> lines;
    const std::string bytes = ReadFileBytes(path);
    const std::wstring text = Wide(bytes.size() >= 3 ? bytes.substr(3) : std::string());
    for (std::size_t start = 0, end; (end = text.find(L"\r\n", start)) != std::wstring::npos;
         start = end + 2) {
        RunLogLine split;
        if (SplitRunLogLine(text.substr(start, end - start), split)) lines.push_back(split.text);
    }
    return lines;
}

bool HasLineStarting(const std::vector<std::wstring>& lines, const std::wstring& start) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::wstring& line) { return line.starts_with(start); });
}

// A silent run of a bundle with exit codes, behind a run that holds the
// lock and keeps it: it waits at most its WAIT_LIMIT, then ends 1618, the
// code deployment tools retry, having shown, extracted and started nothing;
// its log says that it gave up, and why.
TEST(ConcurrentRuns, DeploymentRunGivesUpAfterItsWaitLimitWith1618) {
    FaultMachine machine(L"waitlimit");
    machine.AddVisualStudio(10);
    machine.AddPre2010();
    const LockHolderRun holder(machine);
    ASSERT_TRUE(holder.held);
    BundleRun silent = SilentRun(machine, 0);
    silent.bundle = kWaitLimitBundle;
    const std::wstring log = machine.root() + L"\\gave-up.log";
    silent.environment.push_back({L"CORVALA_LOG_FILE", log});

    const BundleOutcome outcome = RunBundleOn(machine, silent);

    ASSERT_TRUE(outcome.drive.started);
    EXPECT_FALSE(outcome.drive.timedOut);
    EXPECT_EQ(outcome.drive.exitCode, static_cast<DWORD>(ERROR_INSTALL_ALREADY_RUNNING));
    EXPECT_GE(outcome.elapsedMs, kWaitLimitMs);
    EXPECT_LT(outcome.elapsedMs, kWaitLimitMs + kRunOverheadMs);
    EXPECT_EQ(outcome.launches.size(), 0u);
    EXPECT_EQ(outcome.drive.windows.size(), 0u) << "the run showed a window";
    EXPECT_EQ(ListFolder(machine.Temp()), std::vector<std::wstring>{}) << "the run extracted";
    const std::vector<std::wstring> lines = BundleLogLines(log);
    std::string all;
    for (const std::wstring& line : lines) all += Utf8(line) + "\n";
    SCOPED_TRACE("the log:\n" + all);
    std::printf("the log of the run that gave up:\n%s", all.c_str());
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines.end()[-3], L"LOCK    waiting for another run, at most 2 s");
    EXPECT_EQ(lines.end()[-2], L"LOCK    gave up after 2 s, another run holds it");
    EXPECT_EQ(lines.back(), L"EXIT    1618 (outcome 1618)");
    for (const wchar_t* tag : {L"MODE    ", L"EXTRACT ", L"LAUNCH  ", L"WINDOW  "})
        EXPECT_FALSE(HasLineStarting(lines, tag)) << Utf8(tag);
}

// The runs that wait for the run before them however long it takes: a
// silent run of a bundle that always exits 0 (no tool could see its 1618),
// and interactive and diagnostic runs of the bundle with a wait limit. Each
// is held past that limit, then runs in full once the lock is let go.
struct WaitingRunCase {
    const char* name;
    const wchar_t* bundle;
    const wchar_t* commandLine;
};

const WaitingRunCase kWaitingRunCases[] = {
    {"SilentRunOfABundleWithoutExitCodes", L"CVFaultBundle.exe", L"/S"},
    {"InteractiveRun", kWaitLimitBundle, L""},
    {"DiagnosticRun", kWaitLimitBundle, L"/Debug"},
};

void PrintTo(const WaitingRunCase& row, std::ostream* out) { *out << row.name; }

class WaitingRunTest : public testing::TestWithParam<WaitingRunCase> {};

TEST_P(WaitingRunTest, WaitsWithoutALimitForTheRunBeforeIt) {
    const WaitingRunCase& row = GetParam();
    FaultMachine machine(L"waitsfully");
    machine.AddVisualStudio(10);
    LockHolderRun holder(machine);
    ASSERT_TRUE(holder.held);
    BundleRun run = SilentRun(machine, 0);
    run.bundle = row.bundle;
    run.commandLine = row.commandLine;
    run.environment.clear();
    const std::wstring log = machine.root() + L"\\waiting.log";
    run.environment.push_back({L"CORVALA_LOG_FILE", log});

    BackgroundRun background(machine, run);
    // The run says that it waits; then it is held well past the limit.
    bool waiting = false;
    for (int tries = 0; tries < 2400 && !waiting; ++tries) {
        waiting = HasLineStarting(BundleLogLines(log), L"LOCK    waiting for another run");
        if (!waiting) Sleep(25);
    }
    Sleep(static_cast<DWORD>(kWaitLimitMs) + 3000);
    const std::vector<std::wstring> whileHeld = BundleLogLines(log);
    const std::size_t launchedWhileHeld = ReadRecorderLog(*run.log).size();
    holder.held.reset();
    const BundleOutcome& outcome = background.Wait();

    EXPECT_TRUE(waiting) << "the run did not say that it waits";
    EXPECT_EQ(launchedWhileHeld, 0u);
    EXPECT_FALSE(HasLineStarting(whileHeld, L"LOCK    gave up")) << "the run gave up";
    ASSERT_FALSE(whileHeld.empty());
    EXPECT_EQ(whileHeld.back(), L"LOCK    waiting for another run");
    ASSERT_TRUE(outcome.drive.started);
    EXPECT_FALSE(outcome.drive.timedOut);
    EXPECT_EQ(outcome.drive.exitCode, 0u);
    EXPECT_EQ(outcome.launches.size(), 6u);
    EXPECT_TRUE(HasLineStarting(BundleLogLines(log), L"LOCK    taken after "));
}

INSTANTIATE_TEST_SUITE_P(Runs, WaitingRunTest, testing::ValuesIn(kWaitingRunCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Where this user may only wait on the run lock (its security grants
// SYNCHRONIZE alone, so CreateMutexW is refused), the run still waits for
// the run that holds it, then runs in full.
TEST(ConcurrentRuns, RunWaitsOnAMutexItMayOnlyWaitOn) {
    FaultMachine machine(L"waitonly");
    machine.AddVisualStudio(10);
    const std::string packageHash = BigPackageHash();
    ASSERT_FALSE(packageHash.empty());
    const std::wstring name = RunLockName(machine.Temp() + L"\\");
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        kWaitOnlyMutex, SDDL_REVISION_1, &descriptor, nullptr));
    const std::unique_ptr<void, decltype(&LocalFree)> ownedDescriptor(descriptor, LocalFree);
    SECURITY_ATTRIBUTES security = {sizeof(security), descriptor, FALSE};
    const HeldMutex held(CreateMutexW(&security, TRUE, name.c_str()));
    ASSERT_TRUE(held);
    ASSERT_FALSE(UniqueHandle(CreateMutexW(nullptr, FALSE, name.c_str())));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

    const BundleRun silent = SilentRun(machine, 0);
    BackgroundRun run(machine, silent);
    Sleep(kDialogHoldMs);
    const std::size_t launchedWhileHeld = ReadRecorderLog(*silent.log).size();
    const ULONGLONG released = GetTickCount64();
    ReleaseMutex(held.get());
    const BundleOutcome& outcome = run.Wait();

    EXPECT_EQ(launchedWhileHeld, 0u) << "the run did not wait for the mutex";
    ExpectFullRun(outcome, VersionArguments(machine, {L"10.0"}), packageHash);
    ASSERT_FALSE(outcome.launches.empty());
    EXPECT_GE(outcome.launches.front().start, released);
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
