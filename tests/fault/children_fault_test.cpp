// Installers that misbehave, met by the real bundle: ones that crash, run
// for seconds, or exit at once with each kind of exit code. The bundle waits
// for every child before it starts the next, carries on after a crash, and
// counts an install launch only when VSIXInstaller exited with 0 (installed)
// or 1001 (already installed); the legacy setup counts once it has started.
#include "fault/fault_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::wstring kUninstallArguments = L"/quiet /uninstall:7b2e91c4-3d58-4f0a-a6c2e0d9f4715b3e";

std::vector<std::wstring> VersionArguments(const FaultMachine& machine) {
    std::vector<std::wstring> arguments;
    for (const wchar_t* edition : {L"Ultimate", L"Premium", L"Pro"})
        arguments.push_back(std::wstring(L"/skuName:") + edition + L" /skuVersion:10.0 " +
                            kUninstallArguments);
    for (const wchar_t* edition : {L"Ultimate", L"Premium", L"Pro"})
        arguments.push_back(std::wstring(L"/skuName:") + edition + L" /skuVersion:10.0 /quiet \"" +
                            machine.RunFile(L"CvLSetup.vsix") + L"\"");
    return arguments;
}

// Every launch began after the one before it had ended.
void ExpectOneAtATime(const std::vector<RecordedLaunch>& launches) {
    for (std::size_t i = 1; i < launches.size(); ++i)
        EXPECT_GE(launches[i].start, launches[i - 1].end)
            << "launch " << i << " overlapped the one before";
}

// Visual Studio 2010 only, no installed build: three uninstall launches,
// then three install launches, each answered by the recorder's rules.
struct InstallerCase {
    const char* name;
    std::wstring exitRules;          // CORVALA_RECORD_EXIT
    std::vector<std::string> exits;  // what each of the six launches reported
    bool installed;
};

const InstallerCase kInstallerCases[] = {
    {"Exit0", L"/uninstall:=1002;*=0", {"1002", "1002", "1002", "0", "0", "0"}, true},
    {"Exit1001AlreadyInstalled",
     L"/uninstall:=0;*=1001",
     {"0", "0", "0", "1001", "1001", "1001"},
     true},
    {"Exit1002NotInstalled", L"*=1002", {"1002", "1002", "1002", "1002", "1002", "1002"}, false},
    {"Exit2003NoApplicableEdition",
     L"/uninstall:=1002;*=2003",
     {"1002", "1002", "1002", "2003", "2003", "2003"},
     false},
    {"Exit1", L"/uninstall:=1002;*=1", {"1002", "1002", "1002", "1", "1", "1"}, false},
    {"Exit259LooksStillActive",
     L"/uninstall:=1002;*=259",
     {"1002", "1002", "1002", "259", "259", "259"},
     false},
    {"ExitMinusOne",
     L"/uninstall:=1002;*=4294967295",
     {"1002", "1002", "1002", "4294967295", "4294967295", "4294967295"},
     false},
    {"UninstallsCrash", L"/uninstall:=crash;*=0", {"crash", "crash", "crash", "0", "0", "0"}, true},
    {"InstallsCrashButPro",
     L"/uninstall:=1002;/skuName:Pro =0;*=crash",
     {"1002", "1002", "1002", "crash", "crash", "0"},
     true},
    {"EverythingCrashes",
     L"*=crash",
     {"crash", "crash", "crash", "crash", "crash", "crash"},
     false},
};

class MisbehavingInstaller : public testing::TestWithParam<InstallerCase> {};

TEST_P(MisbehavingInstaller, EveryLaunchIsWaitedForAndTheOutcomeReported) {
    const InstallerCase& row = GetParam();
    FaultMachine machine(L"children");
    machine.AddVisualStudio(10);
    BundleRun run;
    run.environment = {{L"CORVALA_RECORD_EXIT", row.exitRules}};

    const BundleOutcome outcome = RunBundleOn(machine, run);

    ASSERT_TRUE(outcome.drive.started);
    ASSERT_FALSE(outcome.drive.timedOut);
    EXPECT_EQ(outcome.drive.exitCode, 0u);
    std::vector<std::wstring> arguments;
    std::vector<std::string> exits;
    for (const RecordedLaunch& launch : outcome.launches) {
        arguments.push_back(launch.args);
        exits.push_back(launch.exit);
    }
    EXPECT_EQ(arguments, VersionArguments(machine));
    EXPECT_EQ(exits, row.exits);
    ExpectOneAtATime(outcome.launches);
    EXPECT_EQ(outcome.messages, std::vector<std::wstring>{
                                    row.installed ? SuccessMessage() : FailureMessage({"2010"})});
    EXPECT_EQ(outcome.tempFiles, std::vector<std::wstring>{});
}

INSTANTIATE_TEST_SUITE_P(Rows, MisbehavingInstaller, testing::ValuesIn(kInstallerCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Installers that take their time: each of the six runs 700 ms, and the
// bundle starts none before the previous one ended.
TEST(SlowInstaller, IsWaitedForBeforeTheNextLaunch) {
    FaultMachine machine(L"slow");
    machine.AddVisualStudio(10);
    BundleRun run;
    run.environment = {{L"CORVALA_RECORD_SLEEP_MS", L"700"}};

    const BundleOutcome outcome = RunBundleOn(machine, run);

    ASSERT_TRUE(outcome.drive.started);
    ASSERT_FALSE(outcome.drive.timedOut);
    ASSERT_EQ(outcome.launches.size(), 6u);
    for (const RecordedLaunch& launch : outcome.launches)
        EXPECT_GE(launch.end - launch.start, 690u);
    ExpectOneAtATime(outcome.launches);
    EXPECT_GE(outcome.elapsedMs, 6u * 700u);
    EXPECT_EQ(outcome.messages, std::vector<std::wstring>{SuccessMessage()});
    EXPECT_EQ(outcome.tempFiles, std::vector<std::wstring>{});
}

// The legacy setup, an IDE before 2010 only: whether it runs for seconds,
// fails or crashes, it started, so no failure is reported (and a run with
// the pre-2010 target never shows the success message); its file exists
// while it runs and is deleted when it has ended.
struct SetupCase {
    const char* name;
    EnvironmentChanges environment;
    std::string exit;
    unsigned long long minimumMs;
};

const SetupCase kSetupCases[] = {
    {"RunsFourSeconds", {{L"CORVALA_RECORD_SLEEP_MS", L"4000"}}, "0", 4000},
    {"Exits1603", {{L"CORVALA_RECORD_EXIT", L"*=1603"}}, "1603", 0},
    {"Crashes", {{L"CORVALA_RECORD_EXIT", L"*=crash"}}, "crash", 0},
};

class MisbehavingLegacySetup : public testing::TestWithParam<SetupCase> {};

TEST_P(MisbehavingLegacySetup, IsWaitedForThenDeleted) {
    const SetupCase& row = GetParam();
    FaultMachine machine(L"legacy");
    machine.AddPre2010();
    BundleRun run;
    run.environment = row.environment;

    const BundleOutcome outcome = RunBundleOn(machine, run);

    ASSERT_TRUE(outcome.drive.started);
    ASSERT_FALSE(outcome.drive.timedOut);
    EXPECT_EQ(outcome.drive.exitCode, 0u);
    ASSERT_EQ(outcome.launches.size(), 1u);
    const RecordedLaunch& setup = outcome.launches[0];
    EXPECT_EQ(Utf8(setup.exe), Utf8(machine.RunFile(L"CVLSetup.exe")));
    EXPECT_EQ(setup.exit, row.exit);
    EXPECT_TRUE(setup.selfRead);
    EXPECT_GE(setup.end - setup.start, row.minimumMs);
    EXPECT_GE(outcome.elapsedMs, row.minimumMs);
    EXPECT_EQ(outcome.messages, std::vector<std::wstring>{});
    EXPECT_EQ(outcome.tempFiles, std::vector<std::wstring>{});
}

INSTANTIATE_TEST_SUITE_P(Rows, MisbehavingLegacySetup, testing::ValuesIn(kSetupCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
