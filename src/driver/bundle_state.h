// The process-wide run state: one instance, set up before the run starts.
#pragma once

#include <windows.h>

struct BundleState {
    HWND ownerWindow = nullptr;  // owns every dialog and message box of the run
    bool debugMode = false;      // "/Debug": a trace before every launch
    // Built with CORVALA_EXIT_CODES: the legacy setup's exit code counts, and
    // the run's outcome is the process's exit code instead of 0.
    bool exitCodes = false;
    // Set per bundle by its build: the extension build it installs, which the
    // installed build is compared with, and the identifier its package
    // declares, which the uninstall names.
    int currentBuild = 0;
    const wchar_t* packageIdentifier = L"";
    // Target selections: 1 checked, 0 unchecked. Only the licence dialog changes them.
    DWORD wantVs2012 = 1;
    DWORD wantVs2010 = 1;
    DWORD wantPre2010 = 1;
};

extern BundleState g_bundle;
