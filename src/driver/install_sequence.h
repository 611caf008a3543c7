// The install sequence: Visual Studio 2012, then 2010, then the IDEs before
// 2010, then the summary for an interactive user and the clean-up.
#pragma once

#include <windows.h>

#include <string>

// Installs into every selected and present target. `commandLine` is the
// trimmed command line: empty in interactive and diagnostic runs, which
// alone get a summary message; passed on to the legacy setup. Returns the
// run's outcome in Windows Installer's codes: ERROR_INSTALL_FAILURE when a
// target failed, ERROR_SUCCESS_REBOOT_INITIATED when the legacy setup started
// a restart, ERROR_SUCCESS_REBOOT_REQUIRED when it asked for one, and
// ERROR_SUCCESS otherwise.
[[nodiscard]] DWORD InstallSelectedTargets(const std::wstring& commandLine);
