// The fatal end of the bundle's runtime (a failed allocation), in a GUI
// program built with that runtime: the process ends at once with exit code 3
// and shows no window, so an unattended silent install never hangs on a
// runtime error box, and nothing else runs after it: no DLL's detach code
// (which ExitProcess would run in a process whose heap has just failed), no
// exit handler, and not the C runtime's abort, whose "abnormal program
// termination" box Windows can show and Wine never does. It holds on Windows
// as under Wine: the runtime ends the process through TerminateProcess.
#include "fixtures/test_paths.h"
#include "fixtures/window_driver.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr DWORD kFatalExitCode = 3;

// What the program notes on its way out (fatal_end_program.cpp).
enum class Notes { LoadOnly, WholeExit };

struct FatalCase {
    const char* name;
    std::wstring commandLine;
    DWORD exitCode;
    Notes notes;
};

const FatalCase kFatalCases[] = {
    {"AllocationFails", L"new", kFatalExitCode, Notes::LoadOnly},
    {"StringTooLong", L"length", kFatalExitCode, Notes::LoadOnly},
    // An ordinary end runs the exit handlers and the DLL's detach code: what
    // the fatal rows must not show is visible here.
    {"NothingFailsExitsZero", L"", 0, Notes::WholeExit},
};

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

class FatalEndTest : public ::testing::TestWithParam<FatalCase> {};

TEST_P(FatalEndTest, EndsWithItsExitCodeAndNothingElseRuns) {
    const FatalCase& row = GetParam();
    ScratchDirectory scratch(L"fatal");
    const std::wstring log = scratch / L"notes.log";
    const std::wstring dll = TestBinPath(L"tests\\fixtures\\CVNoteDll.dll");
    DriveOptions options;
    options.program = TestBinPath(L"tests\\driver\\CVFatalEnd.exe");
    options.commandLine = row.commandLine;
    options.environment = {{L"CORVALA_NOTE_LOG", log}, {L"CORVALA_NOTE_DLL", dll}};
    options.handler = nullptr;  // a box left unanswered makes the run time out
    options.timeoutMs = 15000;

    const DriveResult result = DriveProgram(options);

    ASSERT_TRUE(result.started);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, row.exitCode);
    for (const WindowSnapshot& window : result.windows)
        ADD_FAILURE() << "window shown: [" << Utf8(window.caption) << "] " << Utf8(window.text);
    std::vector<std::string> expected = {"attach " + Utf8(dll)};
    if (row.notes == Notes::WholeExit) {
        expected.push_back("exit handler");
        expected.push_back("detach " + Utf8(dll));
    }
    EXPECT_EQ(Lines(ReadFileBytes(log)), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, FatalEndTest, ::testing::ValuesIn(kFatalCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
