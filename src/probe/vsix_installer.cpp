#include "probe/vsix_installer.h"

#include "probe/registry.h"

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

}  // namespace

std::wstring FindVsixInstaller(int major) {
    std::wstring path =
        Candidate(ReadRegistryString(HKEY_CURRENT_USER, Format(kUserConfigKeyFormat, major).c_str(),
                                     kInstallDirValue),
                  kInstallerName);
    if (!path.empty()) return path;

    path = Candidate(ReadRegistryString(HKEY_LOCAL_MACHINE,
                                        Format(kMachineKeyFormat, major).c_str(), kInstallDirValue),
                     kInstallerName);
    if (!path.empty()) return path;

    const wchar_t* commonTools = _wgetenv(Format(kCommonToolsFormat, major).c_str());
    return Candidate(commonTools ? commonTools : L"", kFromCommonTools);
}
