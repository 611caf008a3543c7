#include "payload/launch.h"

#include "driver/bundle_state.h"
#include "handles.h"
#include "payload/extract.h"
#include "payload/payloads.h"
#include "run_log.h"
#include "system_function.h"
#include "ui/message_pump.h"

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

constexpr wchar_t kDebugCaption[] = L"Corvala [debug]";
constexpr wchar_t kRunResourceTrace[] = L"RunResourceFile ";
constexpr wchar_t kShellExecuteTrace[] = L"ShellExecuteFile";
constexpr wchar_t kLaunchErrorFormat[] = L"ShellExecuteEx error: 0x%x";
constexpr wchar_t kTraceSeparator[] = L", ";
constexpr wchar_t kEndSessionReason[] = L"Installing Corvala";

void ShowTrace(const std::wstring& text) {
    MessageBoxW(g_bundle.ownerWindow, text.c_str(), kDebugCaption, MB_OK);
}

std::wstring OrEmpty(const wchar_t* text) { return text ? text : L""; }

// The owner window's own procedure while a hold stands.
WNDPROC g_ownerProcedure = nullptr;

LRESULT CALLBACK RefuseEndSession(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_QUERYENDSESSION) return FALSE;
    return CallWindowProcW(g_ownerProcedure, window, message, wParam, lParam);
}

// For the life of one launched program, Windows is asked to hold a log-off or
// shutdown, as Windows Installer does during an install: the owner window
// refuses WM_QUERYENDSESSION and gives the reason. An installer ended half
// way could leave the extension uninstalled. Between launches the owner
// window is left as it was, so it never stands in the way then. Windows XP,
// where the IDEs before 2010 run, takes no reason.
class EndSessionHold {
public:
    explicit EndSessionHold(HWND owner) : owner_(owner) {
        g_ownerProcedure = reinterpret_cast<WNDPROC>(
            SetWindowLongPtrW(owner_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(RefuseEndSession)));
        if (const auto create = SystemFunction<BOOL(WINAPI*)(HWND, LPCWSTR)>(
                L"user32.dll", "ShutdownBlockReasonCreate"))
            create(owner_, kEndSessionReason);
    }
    ~EndSessionHold() {
        if (const auto destroy =
                SystemFunction<BOOL(WINAPI*)(HWND)>(L"user32.dll", "ShutdownBlockReasonDestroy"))
            destroy(owner_);
        // No owner window (or one that could not be taken over): nothing to give back.
        if (g_ownerProcedure)
            SetWindowLongPtrW(owner_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(g_ownerProcedure));
    }
    EndSessionHold(const EndSessionHold&) = delete;
    EndSessionHold& operator=(const EndSessionHold&) = delete;

private:
    HWND owner_;
};

// The ENDED line of a launch that started: the child's exit code (as a
// number and in hex, as installers document theirs) and how long it ran.
void LogEnded(HANDLE process, DWORD started) {
    const auto ms = static_cast<unsigned long>(GetTickCount() - started);
    DWORD code = 0;
    if (process && GetExitCodeProcess(process, &code))
        LogLine(kLogEnded, "exit code %u (%x) after %u ms", code, code, ms);
    else
        LogLine(kLogEnded, "started, no exit code, after %u ms", ms);
}

}  // namespace

bool ShellExecuteFile(const wchar_t* programPath, const wchar_t* parameters, DWORD* exitCode) {
    if (g_bundle.debugMode)
        ShowTrace(kShellExecuteTrace + OrEmpty(programPath) + kTraceSeparator +
                  OrEmpty(parameters));

    static_assert(sizeof(void*) != 4 || sizeof(SHELLEXECUTEINFOW) == 60);
    SHELLEXECUTEINFOW launch = {};
    launch.cbSize = sizeof(launch);
    launch.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
    launch.lpFile = programPath;
    launch.lpParameters = parameters;
    launch.nShow = SW_SHOW;
    // The program in quotes, then its parameters as they are passed, with
    // their secrets masked.
    LogLine(kLogLaunch, parameters && *parameters ? "\"%s\" %a" : "\"%s\"", programPath,
            parameters);
    const DWORD started = GetTickCount();
    if (!ShellExecuteExW(&launch)) {
        const DWORD error = GetLastError();
        LogLine(kLogEnded, "not started, error %e", error);
        if (g_bundle.debugMode) {
            wchar_t text[64] = {};
            // user32's formatter: the C library's swprintf adds about 28 KiB to the bundle.
            wsprintfW(text, kLaunchErrorFormat, static_cast<unsigned>(error));
            ShowTrace(text);
        }
        return false;
    }

    // The shell may start nothing that can be waited for; that still counts.
    const UniqueHandle process(launch.hProcess);
    if (process) {
        const EndSessionHold hold(g_bundle.ownerWindow);
        WaitPumpingMessages(process.get(), INFINITE);
        if (exitCode) GetExitCodeProcess(process.get(), exitCode);
    }
    LogEnded(process.get(), started);
    return true;
}

bool RunResourceFile(const wchar_t* extractPath, const wchar_t* programPath,
                     const wchar_t* parameters, DWORD* exitCode) {
    if (g_bundle.debugMode)
        ShowTrace(kRunResourceTrace + OrEmpty(extractPath) + kTraceSeparator +
                  OrEmpty(programPath) + kTraceSeparator + OrEmpty(parameters));

    if (!ExtractResourceToFile(LegacySetupPayload, extractPath)) return false;

    // Held from here until the child has ended: read access, read sharing
    // only, so nothing can rewrite, replace or delete the setup program while
    // the child can still load it.
    UniqueFile lock(CreateFileW(extractPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    // Another program could change the file between its extraction and the
    // lock, so what runs is checked under the lock first.
    bool result = false;
    if (lock && FileHoldsPayload(lock.get(), LegacySetupPayload))
        result = programPath ? ShellExecuteFile(programPath, parameters, exitCode)
                             : ShellExecuteFile(extractPath, nullptr, exitCode);
    else
        LogLine(kLogExtract, "%s: not the payload under the lock, not started", extractPath);
    lock.reset();
    LogCleanup(extractPath, _wremove(extractPath) == 0);
    return result;
}
