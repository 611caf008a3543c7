#include "payload/temp_paths.h"

#include <windows.h>

std::wstring GetTempDirectory() {
    // 260 characters of path and one more for the terminator.
    constexpr DWORD kMaxDirectory = MAX_PATH;
    wchar_t buffer[kMaxDirectory + 1] = {};
    const DWORD length = GetTempPathW(kMaxDirectory + 1, buffer);
    if (length < 1 || length > kMaxDirectory) return {};
    return std::wstring(buffer, length);
}

std::wstring MakeTempFilePath(const wchar_t* name) {
    std::wstring directory = GetTempDirectory();
    if (directory.empty()) return {};
    return directory + name;
}

std::wstring QuoteVsixPath() {
    const std::wstring path = MakeTempFilePath(kVsixFileName);
    if (path.empty()) return {};
    return L'"' + path + L'"';
}
