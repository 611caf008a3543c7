// The temporary directory, and the paths of the payloads in the run's own
// folder inside it.
#pragma once

#include <string>

inline constexpr wchar_t kVsixFileName[] = L"CvLSetup.vsix";
inline constexpr wchar_t kLegacySetupFileName[] = L"CVLSetup.exe";

// The temporary directory in the system's form (ending in a backslash), or
// empty when there is none or it is longer than 260 characters. Where the
// system has GetTempPath2W it answers: for a process that runs as SYSTEM
// that is C:\Windows\SystemTemp, which only SYSTEM can use, instead of the
// C:\Windows\Temp that every user may write to; for any other process the
// same as GetTempPathW, which answers on older systems.
[[nodiscard]] std::wstring GetTempDirectory();

// `name` in the run's own folder, made inside the temporary directory the
// first time a path is asked for (see CreateRunFolder); empty when there is
// no such folder.
[[nodiscard]] std::wstring MakeTempFilePath(const wchar_t* name);

// The extension package's path in the run's folder in double quotes, or empty.
[[nodiscard]] std::wstring QuoteVsixPath();

// Removes the run's folder, once its files are gone; a folder that still
// holds one is left, and the CLEANUP line says so.
void RemoveRunFolder();
