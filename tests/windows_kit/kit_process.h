// Starting one test program of the kit in a job object of its own, so that it
// and everything it starts end together when it is done or out of time.
#pragma once

#include "fixtures/window_driver.h"

#include <windows.h>

#include <string>

// The rig's variables (CORVALA_*) that this process has, from CTest or a
// caller, each marked for removal (for EnvironmentBlock), so that a program
// gets only those the kit sets.
EnvironmentChanges RigVariablesRemoved();

// The folder `path` in a form that a program reading its arguments through
// the ANSI code page (as GoogleTest reads --gtest_output) can open: as it is
// when that code page holds every character of it, else its short (8.3)
// form when that has none outside it; empty when neither works.
std::wstring PathForPrograms(const std::wstring& path);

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
