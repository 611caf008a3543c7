#include "payload/temp_paths.h"

#include "payload/run_folder.h"
#include "run_log.h"
#include "system_function.h"

#include <windows.h>

namespace {

// The run's own folder for its payloads (ending in a backslash), once made;
// empty before and after.
std::wstring g_runFolder;

}  // namespace

std::wstring GetTempDirectory() {
    // 260 characters of path and one more for the terminator.
    constexpr DWORD kMaxDirectory = MAX_PATH;
    wchar_t buffer[kMaxDirectory + 1] = {};
    auto getTempPath =
        SystemFunction<DWORD(WINAPI*)(DWORD, LPWSTR)>(L"kernel32.dll", "GetTempPath2W");
    if (!getTempPath) getTempPath = GetTempPathW;
    const DWORD length = getTempPath(kMaxDirectory + 1, buffer);
    if (length < 1 || length > kMaxDirectory) return {};
    return std::wstring(buffer, length);
}

std::wstring MakeTempFilePath(const wchar_t* name) {
    if (g_runFolder.empty()) {
        // Room for a temporary directory of MAX_PATH characters and the name.
        wchar_t folder[MAX_PATH + 24];
        const std::wstring tempDirectory = GetTempDirectory();
        if (!CreateRunFolder(tempDirectory.c_str(), folder)) {
            // The directory it tried: TMP, TEMP or the profile's, whichever
            // the system took.
            LogLine(kLogExtract,
                    "no folder of the run's own in the temporary directory %s, error %e",
                    tempDirectory.empty() ? L"(none)" : tempDirectory.c_str(), GetLastError());
            return {};
        }
        g_runFolder = folder;
    }
    return g_runFolder + name;
}

std::wstring QuoteVsixPath() {
    const std::wstring path = MakeTempFilePath(kVsixFileName);
    if (path.empty()) return {};
    return L'"' + path + L'"';
}

void RemoveRunFolder() {
    if (g_runFolder.empty()) return;
    const bool removed = RemoveDirectoryW(g_runFolder.c_str());
    LogCleanup(g_runFolder.c_str(), removed);
    if (removed) g_runFolder.clear();
}
