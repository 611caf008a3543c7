#include "payload/extract.h"

#include "handles.h"

#include <windows.h>

#include <cstring>
#include <string>

namespace {

// Whether the volume holding `path` has `bytes` free for this user. Writing
// through a mapped view onto a full disk faults instead of failing, so room
// is checked before the mapping is made. A volume that cannot tell is tried.
bool HasRoomFor(const wchar_t* path, DWORD bytes) {
    std::wstring directory(path);
    const auto slash = directory.find_last_of(L"\\/");
    directory.resize(slash == std::wstring::npos ? 0 : slash + 1);
    ULARGE_INTEGER available = {};
    if (!GetDiskFreeSpaceExW(directory.empty() ? nullptr : directory.c_str(), &available, nullptr,
                             nullptr))
        return true;
    return available.QuadPart >= bytes;
}

}  // namespace

bool ExtractResourceToFile(unsigned id, const wchar_t* path) {
    const HMODULE module = GetModuleHandleW(nullptr);
    const HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(id), L"BINARY");
    if (!resource) return false;
    const HGLOBAL loaded = LoadResource(module, resource);
    const void* data = loaded ? LockResource(loaded) : nullptr;
    if (!data) return false;
    const DWORD size = SizeofResource(module, resource);
    if (size == 0) return false;

    // Declared in acquisition order, so they release view, mapping, file.
    UniqueFile file(CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return false;
    if (!HasRoomFor(path, size)) {
        file.reset();
        DeleteFileW(path);
        return false;
    }
    // A mapping of exactly the payload's size also sets the file's length.
    const UniqueHandle mapping(
        CreateFileMappingW(file.get(), nullptr, PAGE_READWRITE, 0, size, nullptr));
    if (!mapping) return false;
    const UniqueView view(MapViewOfFile(mapping.get(), FILE_MAP_WRITE, 0, 0, size));
    if (!view) return false;

    // The one copy: from the mapped resource straight into the file's view.
    // The view is not flushed: the cache writes it back, and a child that
    // opens the file reads through the same cache.
    std::memcpy(view.get(), data, size);
    return true;
}
