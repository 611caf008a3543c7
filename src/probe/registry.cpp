#include "probe/registry.h"

#include "handles.h"

#include <vector>

namespace {

UniqueKey OpenQueryKey(HKEY root, const wchar_t* key) {
    HKEY opened = nullptr;
    if (RegOpenKeyExW(root, key, 0, KEY_QUERY_VALUE, &opened) != ERROR_SUCCESS) return {};
    return UniqueKey(opened);
}

}  // namespace

std::uint32_t ReadInstallFlag(const wchar_t* key) {
    const UniqueKey opened = OpenQueryKey(HKEY_LOCAL_MACHINE, key);
    if (!opened) return 0;
    // Four bytes at most: a longer value fails the query and reads as 0.
    std::uint32_t flag = 0;
    DWORD size = sizeof(flag);
    if (RegQueryValueExW(opened.get(), L"Install", nullptr, nullptr, reinterpret_cast<BYTE*>(&flag),
                         &size) != ERROR_SUCCESS)
        return 0;
    return flag;
}

bool RegistryKeyExists(const wchar_t* key) {
    return static_cast<bool>(OpenQueryKey(HKEY_LOCAL_MACHINE, key));
}

std::wstring ReadRegistryString(HKEY root, const wchar_t* key, const wchar_t* valueName) {
    const UniqueKey opened = OpenQueryKey(root, key);
    if (!opened) return {};

    DWORD size = 0;
    if (RegQueryValueExW(opened.get(), valueName, nullptr, nullptr, nullptr, &size) !=
            ERROR_SUCCESS ||
        size == 0)
        return {};

    // Room for the data plus two spare bytes, and zero characters at wide
    // indexes h - 1 and h, so the text ends even when the stored data has no
    // terminator (or an odd byte count). The buffer starts zeroed, which
    // places both.
    const DWORD n = size + 2;
    const DWORD h = n / 2;
    std::vector<wchar_t> buffer(h + 1 + (n + 2) % 2, L'\0');
    DWORD m = n;
    if (RegQueryValueExW(opened.get(), valueName, nullptr, nullptr,
                         reinterpret_cast<BYTE*>(buffer.data()), &m) != ERROR_SUCCESS)
        return {};

    if (buffer[0] == L'\0') {
        if (m > 2) return std::wstring(buffer.data() + 1);
        if (m == 2) return {};
    }
    return std::wstring(buffer.data());
}
