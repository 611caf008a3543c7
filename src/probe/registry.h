// Small registry readers. Keys are opened for querying only and closed
// before every return; every failure reads as absence.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

// The machine-root value "Install" under `key` as a little-endian number of at
// most 4 bytes, whatever its type; 0 when the key or value is missing or longer.
[[nodiscard]] std::uint32_t ReadInstallFlag(const wchar_t* key);

// Whether the machine-root `key` can be opened.
[[nodiscard]] bool RegistryKeyExists(const wchar_t* key);

// The value's data read as UTF-16 text up to its first zero character (or,
// when the data starts with a zero character, the text after it); empty when
// the key or value is missing or the data is empty.
[[nodiscard]] std::wstring ReadRegistryString(HKEY root, const wchar_t* key,
                                              const wchar_t* valueName);
