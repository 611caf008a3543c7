// Paths in the user's temporary directory.
#pragma once

#include <string>

inline constexpr wchar_t kVsixFileName[] = L"CvLSetup.vsix";
inline constexpr wchar_t kLegacySetupFileName[] = L"CVLSetup.exe";

// The temporary directory in the system's form (ending in a backslash), or
// empty when there is none or it is longer than 260 characters.
[[nodiscard]] std::wstring GetTempDirectory();

// The temporary directory followed directly by `name`, or empty.
[[nodiscard]] std::wstring MakeTempFilePath(const wchar_t* name);

// The extension package's temporary path in double quotes, or empty.
[[nodiscard]] std::wstring QuoteVsixPath();
