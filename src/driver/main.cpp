// The process entry: a wide-character GUI program whose exit code is 0, or the
// run's outcome in a bundle built with CORVALA_EXIT_CODES.
#include "bundle_identity.h"
#include "driver/bundle_state.h"
#include "driver/run_bundle.h"
#include "driver/run_header.h"
#include "driver/run_lock.h"
#include "payload/temp_paths.h"
#include "run_log.h"
#include "system_function.h"

#include <windows.h>

namespace {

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
    // Set per bundle by its build (corvala_add_bundle's LOG): every run logs
    // to a new file in the temporary folder; CORVALA_LOG_FILE in any build,
    // and a file it names that cannot be opened falls back to that folder.
    OpenRunLog(GetTempDirectory(), CORVALA_LOG != 0);
    LogRunHeader();
    // Set per bundle by its build (corvala_add_bundle's EXIT_CODES and
    // WAIT_LIMIT). A deployment's silent run waits for another run a bounded
    // time, then ends with Windows Installer's 1618, which deployment tools
    // retry; interactive and diagnostic runs wait for the run before them
    // however long it takes, and so does a bundle that always exits 0, whose
    // 1618 no tool could see.
    g_bundle.exitCodes = CORVALA_EXIT_CODES != 0;
    g_bundle.currentBuild = kCurrentBuild;
    g_bundle.packageIdentifier = kPackageIdentifier;
    const DWORD waitLimit =
        g_bundle.exitCodes && IsSilentRun(commandLine) ? CORVALA_WAIT_LIMIT : kNoWaitLimit;
    HeldMutex runLock;  // taken before any window, which would go unpumped
    DWORD outcome = ERROR_INSTALL_ALREADY_RUNNING;
    if (TakeRunLock(waitLimit, runLock))
        outcome = CreateOwnerWindow(instance) ? RunBundle(commandLine) : ERROR_INSTALL_FAILURE;
    const int exitCode = g_bundle.exitCodes ? static_cast<int>(outcome) : 0;
    LogLine(kLogExit, "%d (outcome %u)", exitCode, outcome);
    return exitCode;
}
