#include "driver/run_header.h"

#include "run_log.h"
#include "system_function.h"

#include <windows.h>
#include <lmcons.h>
#include <shlobj.h>

namespace {

// The fixed part of the bundle's own version resource, read as data:
// VS_VERSIONINFO's header and its key "VS_VERSION_INFO", padded to 4 bytes,
// then VS_FIXEDFILEINFO. Read without version.dll, which the bundle does not
// otherwise load. Null when the resource is missing.
const VS_FIXEDFILEINFO* OwnFileVersion() {
    constexpr DWORD kFixedOffset = 40;
    const HMODULE module = GetModuleHandleW(nullptr);
    const HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(VS_VERSION_INFO), RT_VERSION);
    const HGLOBAL loaded = resource ? LoadResource(module, resource) : nullptr;
    const auto* data = loaded ? static_cast<const BYTE*>(LockResource(loaded)) : nullptr;
    if (!data || SizeofResource(module, resource) < kFixedOffset + sizeof(VS_FIXEDFILEINFO))
        return nullptr;
    // Resource data is 4-byte aligned, and so is the offset.
    const auto* fixed = reinterpret_cast<const VS_FIXEDFILEINFO*>(data + kFixedOffset);
    return fixed->dwSignature == 0xFEEF04BD ? fixed : nullptr;
}

}  // namespace

void LogRunHeader() {
    if (!RunLogOpen()) return;
    wchar_t path[MAX_PATH + 1];
    path[GetModuleFileNameW(nullptr, path, MAX_PATH)] = L'\0';
    static VS_FIXEDFILEINFO none;  // all zero: version 0.0.0.0
    const VS_FIXEDFILEINFO* found = OwnFileVersion();
    const VS_FIXEDFILEINFO& version = found ? *found : none;
    LogLine(kLogBundle, "%s, file version %u.%u.%u.%u", path, HIWORD(version.dwFileVersionMS),
            LOWORD(version.dwFileVersionMS), HIWORD(version.dwFileVersionLS),
            LOWORD(version.dwFileVersionLS));

    // The version Windows itself reports: GetVersionExW answers as the
    // manifest's newest supported system (Windows 7) on any later one,
    // RtlGetVersion does not.
    OSVERSIONINFOW windows = {};
    windows.dwOSVersionInfoSize = sizeof(windows);
    if (const auto getVersion =
            SystemFunction<LONG(WINAPI*)(OSVERSIONINFOW*)>(L"ntdll.dll", "RtlGetVersion"))
        getVersion(&windows);
    BOOL wow64 = FALSE;
    const bool is64 = IsWow64Process(GetCurrentProcess(), &wow64) && wow64;
    // The computer's NetBIOS name and the user's logon name, without the
    // domain: the user is "SYSTEM" when a deployment tool runs the bundle as
    // SYSTEM. Either reads as empty when Windows does not give it.
    wchar_t computer[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD computerSize = MAX_COMPUTERNAME_LENGTH + 1;
    if (!GetComputerNameW(computer, &computerSize)) computer[0] = L'\0';
    wchar_t user[UNLEN + 1] = {};
    DWORD userSize = UNLEN + 1;
    if (!GetUserNameW(user, &userSize)) user[0] = L'\0';
    LogLine(kLogSystem, "Windows %u.%u.%u, %S, %S, computer %s, user %s", windows.dwMajorVersion,
            windows.dwMinorVersion, windows.dwBuildNumber, is64 ? "64-bit" : "32-bit",
            // Whether the Administrators group is in effect in the process's
            // token: with UAC, only once elevated.
            IsUserAnAdmin() ? "elevated" : "not elevated", computer, user);
}
