#include "probe/vsix_installer.h"

#include "probe/registry.h"
#include "run_log.h"

#include <windows.h>

#include <cstdlib>
#include <cwchar>

namespace {

constexpr wchar_t kUserConfigKeyFormat[] = L"Software\\Microsoft\\VisualStudio\\%d.0_Config";
constexpr wchar_t kMachineKeyFormat[] = L"Software\\Microsoft\\VisualStudio\\%d.0";
constexpr wchar_t kInstallDirValue[] = L"InstallDir";
constexpr wchar_t kCommonToolsFormat[] = L"VS%d0COMNTOOLS";
constexpr wchar_t kInstallerName[] = L"VSIXInstaller.exe";
constexpr wchar_t kFromCommonTools[] = L"..\\IDE\\VSIXInstaller.exe";

std::wstring Format(const wchar_t* format, int major) {
    wchar_t text[64] = {};
    // user32's formatter: the C library's swprintf adds about 28 KiB to the bundle.
    wsprintfW(text, format, major);
    return text;
}

// A path of MAX_PATH characters or more is never the installer: Windows'
// path functions refuse such a path in a program without long-path support,
// as this one is. Wine finds the file all the same, and its shell then
// overruns a buffer when asked to start it (from about 1 040 characters).
bool IsFile(const std::wstring& path) {
    if (path.size() >= MAX_PATH) return false;
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The base joined with the appended text unchanged (no separator added),
// when the base is not empty and the result is an existing file.
std::wstring Candidate(const std::wstring& base, const wchar_t* appended) {
    if (base.empty()) return {};
    std::wstring path = base + appended;
    return IsFile(path) ? path : std::wstring();
}

// The registry's two places in the order they are tried: the user's config
// key, then the machine key.
struct RegistryPlace {
    HKEY root;
    const char* rootName;
    const wchar_t* keyFormat;
};
const RegistryPlace kRegistryPlaces[] = {
    {HKEY_CURRENT_USER, "HKCU", kUserConfigKeyFormat},
    {HKEY_LOCAL_MACHINE, "HKLM", kMachineKeyFormat},
};

// The lookup's last logged answer per version (10 and 11): it runs before
// every launch, and the log shows its answer when it first answers and
// whenever that changes.
unsigned g_logged[2];

}  // namespace

std::wstring FindVsixInstaller(int major) {
    // The log names the place that gave the installer, or every place tried.
    unsigned& logged = g_logged[major & 1];
    for (const RegistryPlace& place : kRegistryPlaces) {
        const std::wstring key = Format(place.keyFormat, major);
        const std::wstring path = Candidate(
            ReadRegistryString(place.root, key.c_str(), kInstallDirValue), kInstallerName);
        if (!path.empty()) {
            LogChange(logged, kLogVsix, "%d.0: %s from %S\\%s \"InstallDir\"", major, path.c_str(),
                      place.rootName, key.c_str());
            return path;
        }
    }

    const std::wstring variable = Format(kCommonToolsFormat, major);
    const wchar_t* commonTools = _wgetenv(variable.c_str());
    std::wstring path = Candidate(commonTools ? commonTools : L"", kFromCommonTools);
    if (!path.empty())
        LogChange(logged, kLogVsix, "%d.0: %s from %%%s%%", major, path.c_str(), variable.c_str());
    else
        LogChange(logged, kLogVsix,
                  "%d.0: not found; tried HKCU\\%s \"InstallDir\", HKLM\\%s \"InstallDir\", "
                  "%%%s%%%s",
                  major, Format(kUserConfigKeyFormat, major).c_str(),
                  Format(kMachineKeyFormat, major).c_str(), variable.c_str(), kFromCommonTools);
    return path;
}
