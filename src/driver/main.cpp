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
    // to a new file in the temporary folder; CORVALA_LOG_FILE in any build.
    OpenRunLog(CORVALA_LOG ? GetTempDirectory() : std::wstring());
    LogRunHeader();
    const HeldMutex runLock = TakeRunLock();  // before any window, which would go unpumped
    // Set per bundle by its build (corvala_add_bundle's EXIT_CODES).
    g_bundle.exitCodes = CORVALA_EXIT_CODES != 0;
    g_bundle.currentBuild = kCurrentBuild;
    g_bundle.packageIdentifier = kPackageIdentifier;
    const DWORD outcome =
        CreateOwnerWindow(instance) ? RunBundle(commandLine) : ERROR_INSTALL_FAILURE;
    const int exitCode = g_bundle.exitCodes ? static_cast<int>(outcome) : 0;
    LogLine(kLogExit, "%d (outcome %u)", exitCode, outcome);
    return exitCode;
}
