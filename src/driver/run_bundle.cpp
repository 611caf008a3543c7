#include "driver/run_bundle.h"

#include "driver/bundle_state.h"
#include "driver/install_sequence.h"
#include "probe/detectors.h"
#include "resource_ids.h"
#include "run_log.h"
#include "ui/install_dialog.h"

#include <cwctype>

namespace {

constexpr wchar_t kDebugSwitch[] = L"/Debug";
constexpr wchar_t kNotInstallable[] =
    L"This extension is not installable on any currently installed versions of Visual Studio.";
// No target present: Windows Installer's 1642, "the program to be upgraded
// may be missing": there is no Visual Studio to add the extension to.
constexpr DWORD kNothingInstallable = ERROR_PATCH_TARGET_NOT_FOUND;

// Asked in the order pre-2010, 2010, 2012, stopping at the first present one.
bool AnyTargetPresent() { return DetectPre2010Ide() || DetectVs2010() || DetectVs2012(); }

}  // namespace

bool CreateOwnerWindow(HINSTANCE instance) {
    wchar_t title[100] = {};
    LoadStringW(instance, IDS_OWNER_TITLE, title, static_cast<int>(std::size(title)));

    const HWND window = CreateWindowExW(0, L"STATIC", title, WS_OVERLAPPEDWINDOW, 0, 0, 10, 10,
                                        nullptr, nullptr, instance, nullptr);
    if (!window) {
        // Wine without a display gives no error code: "error 0".
        LogLine(kLogWindow, "not created, error %e", GetLastError());
        return false;
    }
    const HICON icon = LoadIconW(instance, MAKEINTRESOURCEW(IDI_APP));
    SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
    SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
    ShowWindow(window, SW_HIDE);
    UpdateWindow(window);
    g_bundle.ownerWindow = window;
    return true;
}

std::wstring TrimCommandLine(std::wstring text) {
    while (!text.empty() && std::iswspace(text.back())) text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && std::iswspace(text[start])) ++start;
    text.erase(0, start);
    return text;
}

bool IsSilentRun(const wchar_t* commandLine) {
    const std::wstring trimmed = TrimCommandLine(commandLine ? commandLine : L"");
    return !trimmed.empty() && !trimmed.starts_with(kDebugSwitch);
}

DWORD RunBundle(const wchar_t* commandLine) {
    std::wstring trimmed = TrimCommandLine(commandLine ? commandLine : L"");

    // "/Debug" at the first character, case-sensitive; whatever follows is dropped.
    // The command line is logged as given, so that a deployer sees what
    // reached the legacy setup, with its secrets masked.
    const bool debug = trimmed.starts_with(kDebugSwitch);
    const char* mode = debug ? "diagnostic" : trimmed.empty() ? "interactive" : "silent";
    LogLine(kLogMode, "%S, command line \"%a\"", mode, trimmed.c_str());
    if (debug) {
        g_bundle.debugMode = true;
        trimmed.clear();
    }

    if (AnyTargetPresent() && trimmed.empty()) {
        const INT_PTR choice = RunLicenceDialog();
        if (choice == IDCANCEL) return ERROR_INSTALL_USEREXIT;
        if (choice != IDOK) {  // the dialog could not be created
            LogLine(kLogDialog, "not shown, error %e", GetLastError());
            return ERROR_INSTALL_FAILURE;
        }
    }

    // A silent run goes ahead with no target present too; it installs nothing.
    const bool present = AnyTargetPresent();
    if (present || !trimmed.empty()) {
        const DWORD outcome = InstallSelectedTargets(trimmed);
        return present ? outcome : kNothingInstallable;
    }
    LogLine(kLogMessage, "%s", kNotInstallable);
    MessageBoxW(g_bundle.ownerWindow, kNotInstallable, kInstallerCaption, MB_OK);
    return kNothingInstallable;
}
