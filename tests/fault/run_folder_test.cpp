// The real bundle's payloads in a folder of the run's own, on machines made
// per test: one new folder per run directly inside the temporary directory,
// the legacy setup run from it (so a DLL that someone else left in the
// temporary directory is not loaded), and the folder removed on every way
// out of the install, or left with what another program holds in it.
#include "fault/fault_support.h"
#include "handles.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr wchar_t kPlantedDll[] = L"cvplant.dll";

// The run's log, read whole; its lines are checked by what they hold, so
// that the time and other columns before the tag do not matter.
std::wstring LogText(const std::wstring& path) { return Wide(ReadFileBytes(path)); }

// Whether the log has a line with `tag` followed by `text`.
bool LogHas(const std::wstring& log, const std::wstring& tag, const std::wstring& text) {
    for (std::size_t start = 0; start < log.size();) {
        std::size_t end = log.find(L"\r\n", start);
        if (end == std::wstring::npos) end = log.size();
        const std::wstring line = MarkRunFolders(log.substr(start, end - start));
        const std::size_t at = line.find(tag + L" ");
        if (at != std::wstring::npos && line.find(text, at) != std::wstring::npos) return true;
        start = end + 2;
    }
    return false;
}

BundleRun SilentLoggedRun(const FaultMachine& machine,
                          const wchar_t* bundle = L"CVFaultBundle.exe") {
    BundleRun run;
    run.bundle = bundle;
    run.commandLine = L"/S";
    run.environment = {{L"CORVALA_LOG_FILE", machine.root() + L"\\run.log"}};
    return run;
}

// Every launch of a silent run with Visual Studio 2010 and an IDE before 2010
// takes its payload from one folder directly inside the temporary directory,
// which is gone after the run; the next run gets a new one.
TEST(RunFolderRuns, EachRunHasANewFolderOfItsOwnThatIsGoneAfterIt) {
    FaultMachine machine(L"runfolder");
    machine.AddVisualStudio(10);
    machine.AddPre2010();
    std::set<std::wstring> folders;
    for (int run = 0; run < 2; ++run) {
        const BundleOutcome outcome = RunBundleOn(machine, SilentLoggedRun(machine));
        ASSERT_TRUE(outcome.drive.started);
        ASSERT_FALSE(outcome.drive.timedOut);
        ASSERT_EQ(outcome.launches.size(), 7u);
        std::set<std::wstring> thisRun;
        for (const RecordedLaunch& launch : outcome.launches) {
            if (LaunchedFile(launch, L"CVLSetup.exe")) {
                EXPECT_EQ(launch.exe, machine.RunFile(L"CVLSetup.exe"));
            } else if (launch.args.find(L"/uninstall:") == std::wstring::npos) {
                EXPECT_TRUE(
                    launch.args.ends_with(L"\"" + machine.RunFile(L"CvLSetup.vsix") + L"\""))
                    << Utf8(launch.args);
                EXPECT_NE(launch.vsix, "-") << "the install found no package in the run's folder";
            }
            if (!launch.runFolder.empty()) thisRun.insert(launch.runFolder);
        }
        ASSERT_EQ(thisRun.size(), 1u) << "the run's payloads were not in one folder of its own";
        folders.insert(*thisRun.begin());
        EXPECT_EQ(outcome.tempFiles, std::vector<std::wstring>{})
            << "left in the temporary directory";
        const std::wstring log = LogText(machine.root() + L"\\run.log");
        EXPECT_TRUE(LogHas(log, L"CLEANUP", machine.Temp() + L"\\{RUN}\\: deleted")) << Utf8(log);
    }
    EXPECT_EQ(folders.size(), 2u) << "two runs used the same folder";
}

// A DLL left in the temporary directory under a name that the legacy setup
// loads with LoadLibraryW: Windows looks in the program's own folder first,
// and the setup's folder is the run's own, so the setup does not get it. The
// same setup started from the temporary directory itself does.
TEST(RunFolderRuns, LegacySetupDoesNotLoadADllPlantedInTheTemporaryDirectory) {
    FaultMachine machine(L"planted");
    machine.AddPre2010();
    const std::wstring planted = machine.Temp() + L"\\" + kPlantedDll;
    const std::wstring notes = machine.root() + L"\\notes.log";
    ASSERT_TRUE(
        CopyFileW(TestBinPath(L"tests\\fixtures\\CVNoteDll.dll").c_str(), planted.c_str(), FALSE));
    BundleRun run = SilentLoggedRun(machine);
    run.environment.push_back({L"CORVALA_RECORD_LOAD", kPlantedDll});
    run.environment.push_back({L"CORVALA_NOTE_LOG", notes});
    const BundleOutcome outcome = RunBundleOn(machine, run);
    ASSERT_TRUE(outcome.drive.started);
    ASSERT_FALSE(outcome.drive.timedOut);
    ASSERT_EQ(outcome.launches.size(), 1u);
    EXPECT_EQ(outcome.launches[0].exe, machine.RunFile(L"CVLSetup.exe"));
    EXPECT_EQ(outcome.launches[0].load, L"-") << "the setup loaded the planted DLL";
    EXPECT_EQ(ReadFileBytes(notes), "") << "the planted DLL ran";

    // The control: the setup in the temporary directory itself loads it.
    const std::wstring inTemp = machine.Temp() + L"\\CVControlSetup.exe";
    ASSERT_TRUE(CopyFileW(FixturePath(L"CVRecorder.exe").c_str(), inTemp.c_str(), FALSE));
    DriveOptions control;
    control.program = inTemp;
    control.environment = {{L"CORVALA_RECORD_LOG", machine.root() + L"\\control.log"},
                           {L"CORVALA_RECORD_LOAD", kPlantedDll},
                           {L"CORVALA_NOTE_LOG", notes}};
    ASSERT_TRUE(DriveProgram(control).started);
    const std::vector<RecordedLaunch> controlRun =
        ReadRecorderLog(machine.root() + L"\\control.log");
    ASSERT_EQ(controlRun.size(), 1u);
    EXPECT_EQ(_wcsicmp(controlRun[0].load.c_str(), planted.c_str()), 0)
        << "the control did not load the planted DLL: " << Utf8(controlRun[0].load);
}

// Every way out of the install removes the run's folder: a failed
// extraction, launches that fail, a cancelled dialog (which makes none).
enum class Way { kFailedExtraction, kFailedLaunches, kCancelledDialog };

struct WayOutCase {
    const char* name;
    Way way;
    std::vector<std::wstring> logHolds;  // "TAG text" pieces, {TEMP} and {RUN} marked
    bool folderMade;
};

const WayOutCase kWayOutCases[] = {
    {"FailedExtraction",
     Way::kFailedExtraction,
     {L"CLEANUP|{TEMP}\\{RUN}\\CvLSetup.vsix: not there, nothing to delete",
      L"CLEANUP|{TEMP}\\{RUN}\\: deleted"},
     true},
    {"FailedLaunches",
     Way::kFailedLaunches,
     {L"ENDED|not started", L"CLEANUP|{TEMP}\\{RUN}\\CvLSetup.vsix: deleted",
      L"CLEANUP|{TEMP}\\{RUN}\\: deleted"},
     true},
    {"CancelledDialog", Way::kCancelledDialog, {L"DIALOG|Cancel"}, false},
};

class WayOut : public testing::TestWithParam<WayOutCase> {};

TEST_P(WayOut, LeavesNoFolderBehind) {
    const WayOutCase& row = GetParam();
    FaultMachine machine(L"wayout");
    machine.AddVisualStudio(10);
    BundleRun run = SilentLoggedRun(machine);
    if (row.way == Way::kFailedExtraction) run.bundle = L"CVFaultEmptyPackage.exe";
    if (row.way == Way::kFailedLaunches) {
        // The installer's file is there but is no program.
        ASSERT_TRUE(
            WriteFileBytes(machine.InstallerDirectory(10) + L"VSIXInstaller.exe", "not a program"));
    }
    if (row.way == Way::kCancelledDialog) {
        run.commandLine.clear();
        run.handler = [](const WindowSnapshot& window) {
            if (window.IsLicenceDialog())
                window_actions::PressButton(window.window, IDCANCEL);
            else
                DefaultWindowHandler(window);
        };
    }
    const BundleOutcome outcome = RunBundleOn(machine, run);
    ASSERT_TRUE(outcome.drive.started);
    ASSERT_FALSE(outcome.drive.timedOut);
    EXPECT_EQ(outcome.launches.size(), 0u);
    EXPECT_EQ(outcome.tempFiles, std::vector<std::wstring>{});
    const std::wstring log = LogText(machine.root() + L"\\run.log");
    for (const std::wstring& piece : row.logHolds) {
        const std::size_t bar = piece.find(L'|');
        std::wstring text = piece.substr(bar + 1);
        if (text.starts_with(L"{TEMP}")) text.replace(0, 6, machine.Temp());
        EXPECT_TRUE(LogHas(log, piece.substr(0, bar), text)) << Utf8(piece) << " in\n" << Utf8(log);
    }
    EXPECT_EQ(MarkRunFolders(log) != log, row.folderMade)
        << "the log names a run folder exactly when one was made";
}

INSTANTIATE_TEST_SUITE_P(Rows, WayOut, testing::ValuesIn(kWayOutCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Another program holds the extension package open, without sharing its
// deletion, past the run's end: the file and its folder stay, the log names
// both, and nothing else is left.
TEST(RunFolderRuns, PackageHeldByAnotherProgramKeepsItsFolderAndTheLogSaysSo) {
    FaultMachine machine(L"heldpackage");
    machine.AddVisualStudio(10);
    const UniqueHandle held(CreateEventW(nullptr, TRUE, FALSE, L"Local\\CorvalaRunFolderHeld"));
    const UniqueHandle release(
        CreateEventW(nullptr, TRUE, FALSE, L"Local\\CorvalaRunFolderRelease"));
    ASSERT_TRUE(held && release);
    BundleRun run = SilentLoggedRun(machine);
    // The first launch holds the package and waits for the test.
    run.environment.push_back({L"CORVALA_RECORD_SLEEP_MS", L"30000"});
    run.environment.push_back({L"CORVALA_RECORD_HOLD_PACKAGE", L"1"});
    run.environment.push_back({L"CORVALA_RECORD_HELD", L"Local\\CorvalaRunFolderHeld"});
    run.environment.push_back({L"CORVALA_RECORD_RELEASE", L"Local\\CorvalaRunFolderRelease"});

    UniqueFile holder;
    std::wstring package;
    BundleOutcome outcome;
    std::thread bundle([&] { outcome = RunBundleOn(machine, run); });
    if (WaitForSingleObject(held.get(), 30000) == WAIT_OBJECT_0) {
        const std::vector<std::wstring> folders = RunFoldersIn(machine.Temp());
        if (folders.size() == 1) {
            package = machine.Temp() + L"\\" + folders[0] + L"\\CvLSetup.vsix";
            holder.reset(CreateFileW(package.c_str(), GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
        }
    }
    SetEvent(release.get());
    bundle.join();
    ASSERT_TRUE(holder) << "the package was not found in one run folder";
    ASSERT_FALSE(outcome.drive.timedOut);
    EXPECT_EQ(outcome.launches.size(), 6u);
    EXPECT_TRUE(FileExists(package)) << "the held package is gone";
    EXPECT_EQ(outcome.tempFiles, RunFoldersIn(machine.Temp())) << "more than the held folder left";
    const std::wstring log = LogText(machine.root() + L"\\run.log");
    EXPECT_TRUE(LogHas(log, L"CLEANUP", machine.RunFile(L"CvLSetup.vsix") + L": left, error 32"))
        << Utf8(log);
    EXPECT_TRUE(LogHas(log, L"CLEANUP", machine.Temp() + L"\\{RUN}\\: left, error 145"))
        << Utf8(log);
}

}  // namespace
