// The process entry: a wide-character GUI program whose exit code is 0, or the
// run's outcome in a bundle assembled with exit codes.
#include "driver/bundle_settings.h"
#include "driver/bundle_state.h"
#include "driver/run_bundle.h"
#include "driver/run_header.h"
#include "driver/run_lock.h"
#include "payload/temp_paths.h"
#include "run_log.h"
#include "system_function.h"

#include <windows.h>

namespace {

constexpr wchar_t kDamaged[] =
    L"This installer is damaged and installs nothing: its settings are missing or unreadable.";

// Loads DLLs from the system directory only, so that a DLL planted beside the
// bundle (a downloads folder) is never picked up. Looked up at run time: older
// systems lack the call and keep their default search order.
void RestrictDllSearchPath() {
    if (const auto setDirectories =
            SystemFunction<BOOL(WINAPI*)(DWORD)>(L"kernel32.dll", "SetDefaultDllDirectories"))
        setDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR commandLine, int) {
    RestrictDllSearchPath();
    // The engine without its settings (not assembled, or damaged since) runs
    // nothing: it says so and logs why, to a new file in the temporary
    // folder unless CORVALA_LOG_FILE names one.
    const bool settings = ReadBundleSettings(g_bundle);
    // With the LOG setting every run logs to a new file in the temporary
    // folder; CORVALA_LOG_FILE in any bundle, and a file it names that cannot
    // be opened falls back to that folder.
    OpenRunLog(GetTempDirectory(), g_bundle.logEveryRun || !settings);
    LogRunHeader();
    if (!settings) {
        LogLine(kLogSetting, "%s", kDamaged);
        if (!IsSilentRun(commandLine)) MessageBoxW(nullptr, kDamaged, kInstallerCaption, MB_OK);
        LogLine(kLogExit, "%u", ERROR_INSTALL_FAILURE);
        return ERROR_INSTALL_FAILURE;
    }
    // A deployment's silent run waits for another run a bounded time, then
    // ends with Windows Installer's 1618, which deployment tools retry;
    // interactive and diagnostic runs wait for the run before them however
    // long it takes, and so does a bundle that always exits 0, whose 1618 no
    // tool could see.
    const DWORD waitLimit =
        g_bundle.exitCodes && IsSilentRun(commandLine) ? g_bundle.waitLimitSeconds : kNoWaitLimit;
    HeldMutex runLock;  // taken before any window, which would go unpumped
    DWORD outcome = ERROR_INSTALL_ALREADY_RUNNING;
    if (TakeRunLock(waitLimit, runLock))
        outcome = CreateOwnerWindow(instance) ? RunBundle(commandLine) : ERROR_INSTALL_FAILURE;
    const int exitCode = g_bundle.exitCodes ? static_cast<int>(outcome) : 0;
    LogLine(kLogExit, "%d (outcome %u)", exitCode, outcome);
    return exitCode;
}
