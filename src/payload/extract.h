// Writing an embedded payload out to a file, and checking a file against it.
#pragma once

#include <windows.h>

// Writes payload `id` (type "BINARY", this program's module) to `path`,
// replacing any file there, straight from the resource with WriteFile. True
// only when every byte was written; a payload of size 0 makes no file, and a
// failed write deletes what it wrote.
[[nodiscard]] bool ExtractResourceToFile(unsigned id, const wchar_t* path);

// Whether the open `file`, read from where its pointer stands (the start of
// a new handle), holds exactly payload `id`: the same length and bytes.
[[nodiscard]] bool FileHoldsPayload(HANDLE file, unsigned id);
