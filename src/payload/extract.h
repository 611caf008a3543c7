// Writing an embedded payload out to a file.
#pragma once

// Writes payload `id` (type "BINARY", this program's module) to `path`,
// replacing any file there, in one copy through a mapped view. True only when
// every byte was written; a payload of size 0 makes no file.
[[nodiscard]] bool ExtractResourceToFile(unsigned id, const wchar_t* path);
