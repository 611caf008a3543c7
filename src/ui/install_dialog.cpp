#include "ui/install_dialog.h"

#include "driver/bundle_state.h"
#include "payload/payloads.h"
#include "probe/detectors.h"
#include "resource_ids.h"
#include "run_log.h"

#include <string>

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

// The licence payload's bytes, exactly its size, as 8-bit text with a
// terminator added (the payload has none); empty when the build has none.
std::string LoadLicenceText() {
    const HMODULE module = GetModuleHandleW(nullptr);
    const HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(LicenceTextPayload), L"BINARY");
    if (!resource) return {};
    const HGLOBAL loaded = LoadResource(module, resource);
    const char* data = loaded ? static_cast<const char*>(LockResource(loaded)) : nullptr;
    if (!data) return {};
    return std::string(data, SizeofResource(module, resource));
}

void OnInitDialog(HWND window) {
    // The status window has no edit box or check boxes; only the icon shows there.
    const std::string licence = LoadLicenceText();
    if (const HWND edit = GetDlgItem(window, IDC_LICENCE_TEXT))
        SendMessageA(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(licence.c_str()));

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
