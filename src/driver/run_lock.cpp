#include "driver/run_lock.h"

#include "payload/temp_paths.h"
#include "run_log.h"

#include <windows.h>

#include <cstdint>

namespace {

constexpr wchar_t kLockPrefix[] = L"Global\\CorvalaSetupBundle.";

// 64-bit FNV-1a over the UTF-16 units: runs that share the directory get
// the same name, and a rare collision only makes two runs take turns.
std::uint64_t HashText(const std::wstring& text) {
    std::uint64_t hash = 14695981039346656037ull;
    for (const wchar_t unit : text) {
        hash ^= static_cast<std::uint16_t>(unit);
        hash *= 1099511628211ull;
    }
    return hash;
}

// The long form (a user's TEMP often names the profile by its short 8.3
// name), upper-cased without regard to the user's language, as the file
// system compares names. A path that cannot be lengthened stays as it is.
std::wstring NormalisedDirectory(const std::wstring& directory) {
    std::wstring path = directory;
    const DWORD needed = GetLongPathNameW(directory.c_str(), nullptr, 0);
    if (needed > 0) {
        std::wstring longPath(needed, L'\0');
        const DWORD length = GetLongPathNameW(directory.c_str(), longPath.data(), needed);
        if (length > 0 && length < needed) path.assign(longPath, 0, length);
    }
    const int size = LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, path.c_str(),
                                  static_cast<int>(path.size()), nullptr, 0);
    if (size <= 0) return path;
    std::wstring upper(static_cast<std::size_t>(size), L'\0');
    LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, path.c_str(), static_cast<int>(path.size()),
                 upper.data(), size);
    return upper;
}

}  // namespace

std::wstring RunLockName(const std::wstring& tempDirectory) {
    if (tempDirectory.empty()) return {};
    // user32's formatter: the C library's swprintf adds about 27 KiB to the bundle.
    const std::uint64_t hash = HashText(NormalisedDirectory(tempDirectory));
    wchar_t digits[17] = {};
    wsprintfW(digits, L"%08lx%08lx", static_cast<unsigned long>(hash >> 32),
              static_cast<unsigned long>(hash & 0xFFFFFFFFu));
    return std::wstring(kLockPrefix) + digits;
}

bool TakeRunLock(DWORD waitLimitSeconds, HeldMutex& held) {
    held.reset();
    const std::wstring name = RunLockName(GetTempDirectory());
    UniqueHandle mutex;
    if (!name.empty()) {
        mutex.reset(CreateMutexW(nullptr, FALSE, name.c_str()));
        if (!mutex) mutex.reset(OpenMutexW(SYNCHRONIZE, FALSE, name.c_str()));
    }
    if (!mutex) {
        LogLine(kLogLock, "none, the run goes on unguarded");
        return true;
    }
    // WAIT_ABANDONED: the run before ended without letting go (it was
    // killed); this run owns the mutex now all the same. A first try that
    // does not wait tells a free lock from one that another run holds, so
    // that the log shows a run that waits while it waits.
    const DWORD start = GetTickCount();
    DWORD waited = WaitForSingleObject(mutex.get(), 0);
    if (waited == WAIT_TIMEOUT) {
        const bool bounded = waitLimitSeconds != kNoWaitLimit;
        LogLine(kLogLock,
                bounded ? "waiting for another run, at most %u s" : "waiting for another run",
                waitLimitSeconds);
        waited = WaitForSingleObject(mutex.get(), bounded ? waitLimitSeconds * 1000 : INFINITE);
        if (waited == WAIT_TIMEOUT) {
            LogLine(kLogLock, "gave up after %u s, another run holds it", waitLimitSeconds);
            return false;
        }
    }
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) return true;
    // 0 ms: taken at once.
    LogLine(kLogLock, "taken after %u ms%S", static_cast<unsigned long>(GetTickCount() - start),
            waited == WAIT_ABANDONED ? ", after a killed run" : "");
    held.reset(mutex.release());
    return true;
}
