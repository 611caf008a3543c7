// Bundles built with odd payloads, run for real on a machine with Visual
// Studio 2010 and an IDE before 2010: a 0-byte extension package or legacy
// setup makes no file, starts nothing for its branch and gives that
// branch's failure line; a stale file from an earlier run is never started
// in its place. A bundle without a licence shows an empty licence box and
// installs as usual.
#include "fault/fault_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr char kStaleBytes[] = "a file from an earlier run";

struct VariantCase {
    const char* name;
    const wchar_t* bundle;
    const wchar_t* staleFile;  // left in the temporary directory before the run, or null
    std::size_t versionLaunches;
    std::size_t setupLaunches;
    std::vector<std::wstring> messages;
    std::vector<std::wstring> leftovers;
};

const VariantCase kVariantCases[] = {
    {"EmptyPackage", L"CVFaultEmptyPackage.exe", nullptr, 0, 1, {FailureMessage({"2010"})}, {}},
    // The failed extraction keeps the package's path, so the clean-up
    // deletes the stale file; no installer was given it.
    {"EmptyPackageOverAStaleOne",
     L"CVFaultEmptyPackage.exe",
     L"CvLSetup.vsix",
     0,
     1,
     {FailureMessage({"2010"})},
     {}},
    {"EmptySetup", L"CVFaultEmptySetup.exe", nullptr, 6, 0, {FailureMessage({"pre-2010"})}, {}},
    // A failed extraction deletes nothing: the stale setup stays, unstarted.
    {"EmptySetupOverAStaleOne",
     L"CVFaultEmptySetup.exe",
     L"CVLSetup.exe",
     6,
     0,
     {FailureMessage({"pre-2010"})},
     {L"CVLSetup.exe"}},
};

class PayloadVariant : public testing::TestWithParam<VariantCase> {};

TEST_P(PayloadVariant, FailsOnlyTheBranchOfTheEmptyPayload) {
    const VariantCase& row = GetParam();
    FaultMachine machine(L"variant");
    machine.AddVisualStudio(10);
    machine.AddPre2010();
    if (row.staleFile) {
        ASSERT_TRUE(WriteFileBytes(machine.Temp() + L"\\" + row.staleFile, kStaleBytes));
    }
    BundleRun run;
    run.bundle = row.bundle;

    const BundleOutcome outcome = RunBundleOn(machine, run);

    ASSERT_TRUE(outcome.drive.started);
    ASSERT_FALSE(outcome.drive.timedOut);
    EXPECT_EQ(outcome.drive.exitCode, 0u);
    std::size_t versionLaunches = 0, setupLaunches = 0;
    for (const RecordedLaunch& launch : outcome.launches) {
        versionLaunches += LaunchedFile(launch, L"VSIXInstaller.exe");
        setupLaunches += LaunchedFile(launch, L"CVLSetup.exe");
        // No installer was handed a package that this run did not write.
        if (LaunchedFile(launch, L"VSIXInstaller.exe")) {
            EXPECT_NE(launch.vsix, Sha256Hex(kStaleBytes));
        }
    }
    EXPECT_EQ(versionLaunches, row.versionLaunches);
    EXPECT_EQ(setupLaunches, row.setupLaunches);
    EXPECT_EQ(outcome.messages, row.messages);
    EXPECT_EQ(outcome.tempFiles, row.leftovers);
    if (row.staleFile && !row.leftovers.empty()) {
        EXPECT_EQ(ReadFileBytes(machine.Temp() + L"\\" + row.staleFile), kStaleBytes);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, PayloadVariant, testing::ValuesIn(kVariantCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NoLicence, TheLicenceBoxIsEmptyAndTheRunInstalls) {
    FaultMachine machine(L"nolicence");
    machine.AddVisualStudio(10);
    machine.AddPre2010();
    BundleRun run;
    run.bundle = L"CVFaultNoLicence.exe";

    const BundleOutcome outcome = RunBundleOn(machine, run);

    ASSERT_TRUE(outcome.drive.started);
    ASSERT_FALSE(outcome.drive.timedOut);
    EXPECT_EQ(outcome.drive.exitCode, 0u);
    std::size_t dialogs = 0;
    for (const WindowSnapshot& window : outcome.drive.windows) {
        if (!window.IsLicenceDialog()) continue;
        ++dialogs;
        EXPECT_EQ(window.editText, L"");
        ASSERT_NE(window.Control(1004), nullptr);
        EXPECT_TRUE(window.Control(1004)->enabled);
        EXPECT_EQ(window.Control(1004)->check, BST_CHECKED);
        ASSERT_NE(window.Control(1005), nullptr);
        EXPECT_EQ(window.Control(1005)->check, BST_CHECKED);
    }
    EXPECT_EQ(dialogs, 1u);
    std::size_t versionLaunches = 0, setupLaunches = 0;
    for (const RecordedLaunch& launch : outcome.launches) {
        versionLaunches += LaunchedFile(launch, L"VSIXInstaller.exe");
        setupLaunches += LaunchedFile(launch, L"CVLSetup.exe");
    }
    EXPECT_EQ(versionLaunches, 6u);
    EXPECT_EQ(setupLaunches, 1u);
    EXPECT_EQ(outcome.messages, std::vector<std::wstring>{});
    EXPECT_EQ(outcome.tempFiles, std::vector<std::wstring>{});
}

}  // namespace
