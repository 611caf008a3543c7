// Starting one test program of the kit in a job object of its own, so that it
// and everything it starts end together when it is done or out of time.
#pragma once

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

using EnvironmentSettings = std::vector<std::pair<std::wstring, std::wstring>>;

// This process's environment without the variables that CTest or an earlier
// run might have left (CORVALA_*, TMP, TEMP), with `settings` added, as a
// block for CreateProcessW.
std::wstring EnvironmentBlock(const EnvironmentSettings& settings);

enum class ProgramEnd { Exited, TimedOut, NotStarted };

struct ProgramRun {
    ProgramEnd end = ProgramEnd::NotStarted;
    DWORD exitCode = 0;
    double seconds = 0;
    std::wstring problem;  // why it did not start, or what could not be limited
};

// Runs `commandLine` in `folder` with the environment block, its output and
// errors into the file `logPath`, for at most `timeLimitSeconds`; at the end,
// or at the limit, every process of its job is ended.
ProgramRun RunProgram(const std::wstring& commandLine, const std::wstring& folder,
                      const std::wstring& environment, const std::wstring& logPath,
                      unsigned timeLimitSeconds);
