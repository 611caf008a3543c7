// Starting installers as child processes and waiting for them.
#pragma once

#include <windows.h>
#include <shellapi.h>

// Starts `programPath` with `parameters` through the shell and waits without a
// time limit for it to end. True when it was started. When a process was
// waited for and `exitCode` is given, it receives the child's exit code.
// In diagnostic runs a trace is shown before the launch and on failure.
[[nodiscard]] bool ShellExecuteFile(const wchar_t* programPath, const wchar_t* parameters,
                                    DWORD* exitCode = nullptr);

// Writes the legacy setup payload to `extractPath`, locks it and checks that
// it still holds the payload, runs `programPath` with `parameters` (or,
// without a program path, the extracted file with none), waits, deletes the
// file and returns whether the launch happened; `exitCode` as for
// ShellExecuteFile. A file changed before the lock is deleted and nothing is
// started.
[[nodiscard]] bool RunResourceFile(const wchar_t* extractPath, const wchar_t* programPath,
                                   const wchar_t* parameters, DWORD* exitCode = nullptr);
