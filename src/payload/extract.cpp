#include "payload/extract.h"

#include "handles.h"
#include "payload/payloads.h"
#include "run_log.h"
#include "ui/message_pump.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

// Very large single writes fail on some network redirectors, so a payload
// goes out in pieces of at most this size (1 MiB pieces also wrote faster
// than 4 MiB ones or one single write under Wine).
constexpr DWORD kMaxWrite = 1u << 20;
// What the check reads back at a time.
constexpr DWORD kReadBack = 64u << 10;

// The bytes of payload `id`; empty when it is missing or has size 0.
std::string_view FindPayload(unsigned id) { return ResourceBytes(id, L"BINARY"); }

// `path` created afresh for writing, shared with nobody.
UniqueFile CreateTarget(const wchar_t* path) {
    return UniqueFile(CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
}

}  // namespace

bool ExtractResourceToFile(unsigned id, const wchar_t* path) {
    std::string_view payload = FindPayload(id);
    const auto size = static_cast<unsigned long>(payload.size());
    // No payload: the error is ERROR_RESOURCE_TYPE_NOT_FOUND or the like.
    UniqueFile file = payload.empty() ? UniqueFile() : CreateTarget(path);
    if (!file) {
        LogLine(kLogExtract, "%s, %u bytes: failed, error %e", path, size, GetLastError());
        return false;
    }
    // Straight from the locked resource: an I/O error, a full disk among
    // them, is a failed write here. A short write goes on where it ended.
    while (!payload.empty()) {
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(payload.size(), kMaxWrite));
        DWORD written = 0;
        if (!WriteFile(file.get(), payload.data(), piece, &written, nullptr) || written == 0) {
            LogLine(kLogExtract, "%s, %u bytes: failed, error %e", path, size, GetLastError());
            // A partial file is never left behind.
            file.reset();
            DeleteFileW(path);
            return false;
        }
        payload.remove_prefix(written);
        PumpMessagesWhenDue();
    }
    LogLine(kLogExtract, "%s, %u bytes: written", path, size);
    return true;
}

bool FileHoldsPayload(HANDLE file, unsigned id) {
    std::string_view payload = FindPayload(id);
    LARGE_INTEGER size = {};
    if (payload.empty() || !GetFileSizeEx(file, &size) ||
        static_cast<unsigned long long>(size.QuadPart) != payload.size())
        return false;
    char buffer[kReadBack];
    while (!payload.empty()) {
        const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(payload.size(), kReadBack));
        DWORD read = 0;
        if (!ReadFile(file, buffer, wanted, &read, nullptr) || read == 0 ||
            std::memcmp(buffer, payload.data(), read) != 0)
            return false;
        payload.remove_prefix(read);
        PumpMessagesWhenDue();
    }
    return true;
}
