// The process-wide run state: one instance, set up before the run starts.
#pragma once

#include <windows.h>

struct BundleState {
    HWND ownerWindow = nullptr;  // owns every dialog and message box of the run
    bool debugMode = false;      // "/Debug": a trace before every launch
    // The bundle's settings (ReadBundleSettings), set before the run starts.
    // With exit codes the legacy setup's exit code counts, and the run's
    // outcome is the process's exit code instead of 0.
    bool exitCodes = false;
    bool logEveryRun = false;    // a new log in the temporary folder for every run
    DWORD waitLimitSeconds = 0;  // with exit codes: a silent run's wait for another run
    // The extension build it installs, which the installed build is compared
    // with; the identifier its package declares, which the uninstall names;
    // the maker's support page, named in the failure message. The texts are
    // the settings resource's own.
    int currentBuild = 0;
    const wchar_t* packageIdentifier = L"";
    const wchar_t* supportUrl = L"";
    // Target selections: 1 checked, 0 unchecked. Only the licence dialog changes them.
    DWORD wantVs2012 = 1;
    DWORD wantVs2010 = 1;
    DWORD wantPre2010 = 1;
};

extern BundleState g_bundle;
