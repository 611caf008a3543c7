// CVIconProbe.dll: a message hook that the dialog test sets on the bundle's
// GUI thread. Wine answers WM_GETICON only inside the window's own process,
// so the hook asks there and leaves the answers as window properties, which
// any process can read. Windows answers it from any process too, and the
// hook works the same there: the bundle and the test are both 32-bit
// programs of one integrity level, so SetWindowsHookExW can load the DLL
// into the bundle's process
// (https://learn.microsoft.com/windows/win32/api/winuser/nf-winuser-setwindowshookexw).
#include <windows.h>

#include "dialog/icon_probe.h"

extern "C" __declspec(dllexport) LRESULT CALLBACK
    IconProbeHook(int code, WPARAM wParam, LPARAM lParam) {
    const MSG* message = reinterpret_cast<const MSG*>(lParam);
    if (code == HC_ACTION && message->message == RegisterWindowMessageW(kIconProbeMessage)) {
        const HWND window = message->hwnd;
        SetPropW(window, kIconProbeBig,
                 reinterpret_cast<HANDLE>(SendMessageW(window, WM_GETICON, ICON_BIG, 0)));
        SetPropW(window, kIconProbeSmall,
                 reinterpret_cast<HANDLE>(SendMessageW(window, WM_GETICON, ICON_SMALL, 0)));
        SetPropW(window, kIconProbeDone, reinterpret_cast<HANDLE>(1));
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}
