// Start-up and steering of a run: the owner window, the run modes and the
// consent gate before the install sequence.
#pragma once

#include <windows.h>

#include <string>

inline constexpr wchar_t kInstallerCaption[] = L"Corvala Installer";

// Creates the hidden owner window and stores it in the bundle state.
[[nodiscard]] bool CreateOwnerWindow(HINSTANCE instance);

// The text without the white space at its end and at its start.
[[nodiscard]] std::wstring TrimCommandLine(std::wstring text);

// Whether the command line makes a silent run: not empty once trimmed, and
// not beginning with the diagnostic switch "/Debug".
[[nodiscard]] bool IsSilentRun(const wchar_t* commandLine);

// Chooses the run mode from the command line, gates an interactive run on the
// licence dialog and hands the run to the install sequence. Returns the run's
// outcome in Windows Installer's codes: the install sequence's, or
// ERROR_INSTALL_USEREXIT when the user cancelled the licence dialog, or
// ERROR_PATCH_TARGET_NOT_FOUND when no target is present.
[[nodiscard]] DWORD RunBundle(const wchar_t* commandLine);
