// The licence and target dialog and the status window, both driven by one
// dialog procedure.
#pragma once

#include <windows.h>

// Serves dialog 133 (licence and targets) and dialog 135 (status).
INT_PTR CALLBACK InstallDialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Runs the licence dialog modally, owned by the owner window: IDOK for
// Install, IDCANCEL for Cancel, -1 when it cannot be created.
[[nodiscard]] INT_PTR RunLicenceDialog();

// Creates the status window owned by the owner window, shows it and paints it
// once; null when it cannot be created. The caller destroys it.
[[nodiscard]] HWND ShowStatusWindow();
