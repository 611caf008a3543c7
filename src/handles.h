// Owners for the Win32 handles the bundle opens. Each closes its handle when
// it goes out of scope, so a reader that returns early has closed it anyway.
#pragma once

#include <windows.h>

#include <memory>
#include <type_traits>
#include <utility>

namespace handles_detail {
struct KeyCloser {
    void operator()(HKEY key) const noexcept { RegCloseKey(key); }
};
struct HandleCloser {
    void operator()(HANDLE handle) const noexcept { CloseHandle(handle); }
};
struct MutexReleaser {
    void operator()(HANDLE mutex) const noexcept {
        ReleaseMutex(mutex);
        CloseHandle(mutex);
    }
};
struct LocalFreer {
    void operator()(void* memory) const noexcept { LocalFree(memory); }
};
struct WindowDestroyer {
    void operator()(HWND window) const noexcept { DestroyWindow(window); }
};
}  // namespace handles_detail

// Registry key from RegOpenKeyExW; empty is null.
using UniqueKey = std::unique_ptr<std::remove_pointer_t<HKEY>, handles_detail::KeyCloser>;
// Kernel handle whose "none" value is null: processes, mutexes.
using UniqueHandle = std::unique_ptr<void, handles_detail::HandleCloser>;
// Mutex that this thread owns: let go of, then closed; empty is null.
using HeldMutex = std::unique_ptr<void, handles_detail::MutexReleaser>;
// Memory the system allocated with LocalAlloc (a SID or security descriptor
// converted from text, and the like); empty is null.
using UniqueLocal = std::unique_ptr<void, handles_detail::LocalFreer>;
// Modeless window of our own (the status window); empty is null.
using UniqueWindow = std::unique_ptr<std::remove_pointer_t<HWND>, handles_detail::WindowDestroyer>;

// File handle from CreateFileW, whose "none" value is INVALID_HANDLE_VALUE.
class UniqueFile {
public:
    UniqueFile() = default;
    explicit UniqueFile(HANDLE handle) noexcept : handle_(handle) {}
    UniqueFile(UniqueFile&& other) noexcept : handle_(other.release()) {}
    UniqueFile& operator=(UniqueFile&& other) noexcept {
        reset(other.release());
        return *this;
    }
    ~UniqueFile() { reset(); }

    [[nodiscard]] HANDLE get() const noexcept { return handle_; }
    explicit operator bool() const noexcept { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE release() noexcept { return std::exchange(handle_, INVALID_HANDLE_VALUE); }
    void reset(HANDLE handle = INVALID_HANDLE_VALUE) noexcept {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
        handle_ = handle;
    }

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};
