#include "driver/run_header.h"

#include "handles.h"
#include "run_log.h"

#include <windows.h>

#include <cstring>

namespace {

// The file version from the bundle's own version resource, read as data:
// VS_VERSIONINFO's header and its key "VS_VERSION_INFO", padded to 4 bytes,
// then VS_FIXEDFILEINFO. Read without version.dll, which the bundle does not
// otherwise load. Zero when the resource is missing.
VS_FIXEDFILEINFO OwnFileVersion() {
    const HMODULE module = GetModuleHandleW(nullptr);
    const HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(VS_VERSION_INFO), RT_VERSION);
    const HGLOBAL loaded = resource ? LoadResource(module, resource) : nullptr;
    const auto* data = loaded ? static_cast<const BYTE*>(LockResource(loaded)) : nullptr;
    constexpr DWORD kFixedOffset = 40;
    VS_FIXEDFILEINFO fixed = {};
    if (data && SizeofResource(module, resource) >= kFixedOffset + sizeof(fixed))
        std::memcpy(&fixed, data + kFixedOffset, sizeof(fixed));
    if (fixed.dwSignature != 0xFEEF04BD) return {};
    return fixed;
}

// The version Windows itself reports: GetVersionExW answers as the manifest's
// newest supported system (Windows 7) on any later one, RtlGetVersion does not.
OSVERSIONINFOW WindowsVersion() {
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
    OSVERSIONINFOW info = {};
    info.dwOSVersionInfoSize = sizeof(info);
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    const auto getVersion = ntdll ? reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(
                                        GetProcAddress(ntdll, "RtlGetVersion")))
                                  : nullptr;
    if (getVersion) getVersion(&info);
    return info;
}

const char* Elevation() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "elevation unknown";
    const UniqueHandle owned(token);
    TOKEN_ELEVATION elevation = {};
    DWORD size = 0;
    if (!GetTokenInformation(token, TokenElevation, &elevation, sizeof(elevation), &size))
        return "elevation unknown";
    return elevation.TokenIsElevated ? "elevated" : "not elevated";
}

}  // namespace

void LogRunHeader() {
    if (!RunLogOpen()) return;
    wchar_t path[MAX_PATH + 1] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH + 1);
    const VS_FIXEDFILEINFO version = OwnFileVersion();
    LogLine(kLogBundle, "%s, file version %u.%u.%u.%u, process %u", path,
            HIWORD(version.dwFileVersionMS), LOWORD(version.dwFileVersionMS),
            HIWORD(version.dwFileVersionLS), LOWORD(version.dwFileVersionLS),
            GetCurrentProcessId());
    const OSVERSIONINFOW windows = WindowsVersion();
    BOOL wow64 = FALSE;
    const bool is64 = IsWow64Process(GetCurrentProcess(), &wow64) && wow64;
    LogLine(kLogSystem, "Windows %u.%u.%u, %S, %S", windows.dwMajorVersion, windows.dwMinorVersion,
            windows.dwBuildNumber, is64 ? "64-bit" : "32-bit", Elevation());
}
