#include "driver/run_lock.h"

#include "payload/temp_paths.h"
#include "run_log.h"

#include <windows.h>

#include <iterator>

namespace {

constexpr wchar_t kLockPrefix[] = L"Global\\CorvalaSetupBundle.";

}  // namespace

std::wstring RunLockName(const std::wstring& tempDirectory) {
    // The folder itself, not its spelling: every spelling of it (case, its
    // short 8.3 form, "\\?\", a second drive letter that subst gives it, a
    // link) opens the same folder, on the same volume, with the same file
    // index. FILE_FLAG_BACKUP_SEMANTICS opens a folder; FILE_READ_ATTRIBUTES
    // is all that GetFileInformationByHandle reads. Shared with every other
    // opener, and closed again at once.
    const UniqueFile folder(CreateFileW(tempDirectory.c_str(), FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                        nullptr));
    BY_HANDLE_FILE_INFORMATION identity;
    if (!folder || !GetFileInformationByHandle(folder.get(), &identity)) return {};
    // user32's formatter: the C library's swprintf adds about 27 KiB to the bundle.
    wchar_t name[std::size(kLockPrefix) + 24];
    wsprintfW(name, L"%s%08lx%08lx%08lx", kLockPrefix, identity.dwVolumeSerialNumber,
              identity.nFileIndexHigh, identity.nFileIndexLow);
    return name;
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
