// The bundle's run modes, end to end: the real exe started from this process
// on a machine without any Visual Studio, every window it shows recorded.
#include "fixtures/test_paths.h"
#include "fixtures/test_registry.h"
#include "fixtures/window_driver.h"

#include <gtest/gtest.h>

namespace {

constexpr wchar_t kNotInstallable[] =
    L"Corvala Installer|This extension is not installable on any currently installed versions of "
    L"Visual Studio.";

struct RunModeCase {
    const char* name;
    std::wstring commandLine;
    std::vector<std::wstring> expectedMessages;
};

class RunModesTest : public ::testing::TestWithParam<RunModeCase> {};

TEST_P(RunModesTest, ShowsExactlyTheExpectedMessagesAndExitsZero) {
    const RunModeCase& row = GetParam();
    CleanRegistry clean;
    ScratchDirectory temp(L"runmodes");

    DriveOptions options;
    options.program = TestBinPath(L"CVSetupBundle.exe");
    options.commandLine = row.commandLine;
    options.environment = {{L"TMP", temp.path()},
                           {L"TEMP", temp.path()},
                           {L"VS100COMNTOOLS", std::nullopt},
                           {L"VS110COMNTOOLS", std::nullopt}};
    const DriveResult result = DriveProgram(options);

    ASSERT_TRUE(result.started);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_EQ(MessageBoxTexts(result), row.expectedMessages);
    for (const WindowSnapshot& window : result.windows)
        EXPECT_TRUE(window.IsMessageBox()) << "unexpected window: " << Utf8(window.caption);
}

const RunModeCase kRunModeCases[] = {
    {"Empty", L"", {kNotInstallable}},
    {"WhiteSpaceOnlyCountsAsEmpty", L" \t  \t ", {kNotInstallable}},
    // The C runtime's startup skips every character up to a space (CR and LF
    // among them) before the first argument; the bundle's own trim of such a
    // line is the consent gate test's.
    {"LineEndsOnlyCountAsEmpty", L"\r\n", {kNotInstallable}},
    {"AnyArgumentIsSilent", L"/S", {}},
    {"DebugSwitchIsInteractive", L"/Debug", {kNotInstallable}},
    {"DebugSwitchWithWhiteSpaceAround", L"  \t/Debug \t ", {kNotInstallable}},
    {"DebugSwitchDropsWhatFollows", L"/Debug /S", {kNotInstallable}},
    {"LongerWordStartingWithDebugSwitch", L"/Debugger", {kNotInstallable}},
    {"LowerCaseSwitchIsSilent", L"/debug", {}},
    {"SwitchAfterAnotherArgumentIsSilent", L"/S /Debug", {}},
};

INSTANTIATE_TEST_SUITE_P(NoTargetPresent, RunModesTest, ::testing::ValuesIn(kRunModeCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
