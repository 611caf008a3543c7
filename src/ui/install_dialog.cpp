#include "ui/install_dialog.h"

#include "driver/bundle_state.h"
#include "payload/payloads.h"
#include "probe/detectors.h"
#include "resource_ids.h"
#include "run_log.h"

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace {

// Check boxes in the order they are set and read, with their target.
struct TargetCheckBox {
    int id;
    bool (*detect)();
    DWORD BundleState::*selection;
};

constexpr TargetCheckBox kTargetCheckBoxes[] = {
    {IDC_VS2012, DetectVs2012, &BundleState::wantVs2012},
    {IDC_VS2010, DetectVs2010, &BundleState::wantVs2010},
    {IDC_PRE2010, DetectPre2010Ide, &BundleState::wantPre2010},
};

// The licence payload (8-bit text without a terminator) in the edit box,
// decoded in the code page the build recorded for it and set with the wide
// call. Under ANSI (0, CP_ACP), or where this system cannot decode that code
// page, the 8-bit call sets it, decoded in the system's ANSI code page.
void SetLicenceText(HWND edit) {
    const std::string_view licence = ResourceBytes(LicenceTextPayload, L"BINARY");
    const std::string_view recorded = ResourceBytes(IDR_LICENCE_CODE_PAGE, RT_RCDATA);
    WORD codePage = CP_ACP;
    if (recorded.size() == sizeof codePage) memcpy(&codePage, recorded.data(), sizeof codePage);
    // One UTF-16 unit at most for each byte of an ANSI code page, and the terminator.
    const auto text = std::make_unique<wchar_t[]>(licence.size() + 1);
    const int length =
        codePage == CP_ACP
            ? 0
            : MultiByteToWideChar(codePage, 0, licence.data(), static_cast<int>(licence.size()),
                                  text.get(), static_cast<int>(licence.size()));
    if (length > 0)
        SendMessageW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.get()));
    else
        SendMessageA(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(std::string(licence).c_str()));
}

void OnInitDialog(HWND window) {
    // The status window has no edit box or check boxes; only the icon shows there.
    if (const HWND edit = GetDlgItem(window, IDC_LICENCE_TEXT)) SetLicenceText(edit);

    for (const TargetCheckBox& box : kTargetCheckBoxes) {
        const HWND control = GetDlgItem(window, box.id);
        if (!control) continue;
        if (box.detect())
            SendMessageW(control, BM_SETCHECK, g_bundle.*box.selection, 0);
        else
            EnableWindow(control, FALSE);
    }

    const HICON icon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDI_APP));
    SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
    SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
}

// Install and Cancel (also Esc and the close box) of the licence dialog:
// every check box's state is stored, Cancel included; a disabled box is
// unchecked, so its selection is 0.
void OnCommand(HWND window, int id) {
    for (const TargetCheckBox& box : kTargetCheckBoxes) {
        const HWND control = GetDlgItem(window, box.id);
        if (!control) continue;
        g_bundle.*box.selection = SendMessageW(control, BM_GETCHECK, 0, 0) == BST_CHECKED ? 1 : 0;
    }
    LogLine(kLogDialog, kLogTargetsFormat, id == IDOK ? "Install" : "Cancel",
            g_bundle.wantVs2012 ? "yes" : "no", g_bundle.wantVs2010 ? "yes" : "no",
            g_bundle.wantPre2010 ? "yes" : "no");
    EnableWindow(window, FALSE);
    EndDialog(window, id);
}

}  // namespace

INT_PTR CALLBACK InstallDialogProc(HWND window, UINT message, WPARAM wParam, LPARAM) {
    switch (message) {
    case WM_INITDIALOG:
        OnInitDialog(window);
        return TRUE;
    case WM_COMMAND:
        if (LOWORD(wParam) != IDOK && LOWORD(wParam) != IDCANCEL) return FALSE;
        // The status window, which has no buttons, ignores Cancel: its close
        // box, Alt+F4 and Esc send it while an installer runs. The branch
        // uninstalls before it installs, so ending it there would leave the
        // extension uninstalled.
        if (GetDlgItem(window, IDOK)) OnCommand(window, LOWORD(wParam));
        return TRUE;
    default:
        return FALSE;
    }
}

INT_PTR RunLicenceDialog() {
    return DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_LICENCE),
                           g_bundle.ownerWindow, InstallDialogProc, 0);
}

HWND ShowStatusWindow() {
    const HWND window = CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_STATUS),
                                           g_bundle.ownerWindow, InstallDialogProc, 0);
    if (!window) return nullptr;
    ShowWindow(window, SW_SHOWNORMAL);
    UpdateWindow(window);
    return window;
}
