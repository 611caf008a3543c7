// The fatal end of the bundle's runtime (a failed allocation), in a GUI
// program built with that runtime: the process ends at once with exit code 3
// and shows no window, so an unattended silent install never hangs on a
// runtime error box. It holds on Windows as under Wine: the runtime ends the
// process through TerminateProcess, never through msvcrt's abort, whose
// "abnormal program termination" box Windows can show and Wine never does.
#include "fixtures/test_paths.h"
#include "fixtures/window_driver.h"

#include <gtest/gtest.h>

namespace {

constexpr DWORD kFatalExitCode = 3;

struct FatalCase {
    const char* name;
    std::wstring commandLine;
    DWORD exitCode;
};

const FatalCase kFatalCases[] = {
    {"AllocationFails", L"new", kFatalExitCode},
    {"StringTooLong", L"length", kFatalExitCode},
    {"NothingFailsExitsZero", L"", 0},
};

class FatalEndTest : public ::testing::TestWithParam<FatalCase> {};

TEST_P(FatalEndTest, EndsWithItsExitCodeAndNoWindow) {
    const FatalCase& row = GetParam();
    DriveOptions options;
    options.program = TestBinPath(L"tests\\driver\\CVFatalEnd.exe");
    options.commandLine = row.commandLine;
    options.handler = nullptr;  // a box left unanswered makes the run time out
    options.timeoutMs = 15000;

    const DriveResult result = DriveProgram(options);

    ASSERT_TRUE(result.started);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, row.exitCode);
    for (const WindowSnapshot& window : result.windows)
        ADD_FAILURE() << "window shown: [" << Utf8(window.caption) << "] " << Utf8(window.text);
}

INSTANTIATE_TEST_SUITE_P(Cases, FatalEndTest, ::testing::ValuesIn(kFatalCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
