// The name of the run lock: one per temporary directory, whatever form the
// path was given in, and a name that the system takes for a mutex. Taking
// it while another run holds it waits without a time limit.
#include "driver/run_lock.h"
#include "driver/bundle_state.h"
#include "fixtures/import_hook.h"
#include "fixtures/platform.h"
#include "fixtures/test_paths.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr wchar_t kPrefix[] = L"Global\\";

std::wstring ShortForm(const std::wstring& path) {
    wchar_t buffer[MAX_PATH + 1] = {};
    const DWORD length = GetShortPathNameW(path.c_str(), buffer, MAX_PATH + 1);
    return length > 0 && length <= MAX_PATH ? std::wstring(buffer, length) : std::wstring();
}

std::wstring Upper(std::wstring text) {
    CharUpperBuffW(text.data(), static_cast<DWORD>(text.size()));
    return text;
}

TEST(RunLockName, IsOneNamePerDirectoryInWhateverFormItIsGiven) {
    ScratchDirectory scratch(L"runlock");
    const std::wstring directory = scratch / L"Temporary Files Of A User" + L"\\";
    const std::wstring other = scratch / L"Another Folder" + L"\\";
    ASSERT_TRUE(CreateDirectoryW(directory.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(other.c_str(), nullptr));
    const std::wstring shortForm = ShortForm(directory);
    ASSERT_FALSE(shortForm.empty());
    // Wine makes a short name for every long one. Windows makes none on a
    // volume where 8.3 names are turned off, and GetShortPathNameW then gives
    // the long path back
    // (https://learn.microsoft.com/windows-server/administration/windows-commands/fsutil-8dot3name).
    const bool hasShortForm = shortForm != directory;
    if (RunningUnderWine()) {
        ASSERT_TRUE(hasShortForm) << "no short form to compare with";
    }

    const std::wstring name = RunLockName(directory);
    EXPECT_TRUE(name.starts_with(kPrefix)) << Utf8(name);
    EXPECT_EQ(name.find(L'\\', std::size(kPrefix) - 1), std::wstring::npos) << Utf8(name);
    EXPECT_LT(name.size(), static_cast<std::size_t>(MAX_PATH));

    // clang-format off
    const struct { const char* form; std::wstring path; } kSameDirectory[] = {
        {"upper case", Upper(directory)},
        {"short form", shortForm},
        {"short form in lower case", CharLowerW(std::wstring(shortForm).data())},
    };
    // clang-format on
    for (const auto& row : kSameDirectory)
        EXPECT_EQ(RunLockName(row.path), name) << row.form << ": " << Utf8(row.path);
    EXPECT_NE(RunLockName(other), name);
    // A directory that does not exist cannot be lengthened, and keeps its own name.
    EXPECT_NE(RunLockName(scratch / L"missing\\"), name);
    EXPECT_EQ(RunLockName(L""), L"");

    // The system takes it as the name of a mutex.
    const UniqueHandle mutex(CreateMutexW(nullptr, FALSE, name.c_str()));
    EXPECT_TRUE(mutex) << "error " << GetLastError();
    if (!hasShortForm)
        GTEST_SKIP() << "this volume makes no 8.3 names, so the short form was not compared (the "
                        "other forms were)";
}

// This program's TMP and TEMP pointed at `directory` for a scope, so that
// the run lock is one of this test's own.
class TempDirectoryOverride {
public:
    explicit TempDirectoryOverride(const std::wstring& directory) {
        for (int i = 0; i < 2; ++i) {
            wchar_t buffer[MAX_PATH + 1] = {};
            const DWORD length = GetEnvironmentVariableW(kNames[i], buffer, MAX_PATH + 1);
            saved_[i] = length > 0 && length <= MAX_PATH ? buffer : L"";
            SetEnvironmentVariableW(kNames[i], directory.c_str());
        }
    }
    ~TempDirectoryOverride() {
        for (int i = 0; i < 2; ++i)
            SetEnvironmentVariableW(kNames[i], saved_[i].empty() ? nullptr : saved_[i].c_str());
    }
    TempDirectoryOverride(const TempDirectoryOverride&) = delete;
    TempDirectoryOverride& operator=(const TempDirectoryOverride&) = delete;

private:
    static constexpr const wchar_t* kNames[2] = {L"TMP", L"TEMP"};
    std::wstring saved_[2];
};

// The waits this thread asks WaitForSingleObject for while the owner lives:
// each one's time limit, and whether another owner still held the object
// when the first wait that may block began. That wait lets the other owner
// go, so that a wait without a limit ends too; a look that does not wait
// (a time limit of 0) changes nothing.
class LockWaitObserver {
public:
    explicit LockWaitObserver(HANDLE letGo)
        : letGo_(letGo),
          thread_(GetCurrentThreadId()),
          hook_("kernel32.dll", "WaitForSingleObject", reinterpret_cast<void*>(&Wait)) {
        active_ = this;
    }
    ~LockWaitObserver() { active_ = nullptr; }
    LockWaitObserver(const LockWaitObserver&) = delete;
    LockWaitObserver& operator=(const LockWaitObserver&) = delete;

    explicit operator bool() const { return static_cast<bool>(hook_); }
    const std::vector<DWORD>& timeouts() const { return timeouts_; }
    bool heldByAnother() const { return heldByAnother_; }

private:
    static DWORD WINAPI Wait(HANDLE handle, DWORD timeout) {
        LockWaitObserver& self = *active_;
        const auto original = self.hook_.original<decltype(&WaitForSingleObject)>();
        if (GetCurrentThreadId() != self.thread_) return original(handle, timeout);
        const bool firstThatMayBlock =
            timeout != 0 && std::none_of(self.timeouts_.begin(), self.timeouts_.end(),
                                         [](DWORD earlier) { return earlier != 0; });
        if (firstThatMayBlock) {
            const DWORD probe = original(handle, 0);
            self.heldByAnother_ = probe == WAIT_TIMEOUT;
            if (probe == WAIT_OBJECT_0 || probe == WAIT_ABANDONED) ReleaseMutex(handle);
            SetEvent(self.letGo_);
        }
        self.timeouts_.push_back(timeout);
        return original(handle, timeout);
    }

    static inline LockWaitObserver* active_ = nullptr;
    HANDLE letGo_;
    DWORD thread_;
    ImportHook hook_;
    std::vector<DWORD> timeouts_;
    bool heldByAnother_ = false;
};

// Another run holds the lock (a thread of this program owns the mutex) when
// this one takes it: the wait has no time limit, however long that run goes
// on, so a second run never goes ahead beside the first and writes the same
// temporary files. Once the first run lets go, the lock is this run's.
TEST(TakeRunLock, WaitsWithoutATimeLimitWhileAnotherRunHoldsIt) {
    ScratchDirectory temp(L"runlockwait");
    const TempDirectoryOverride directory(temp.path() + L"\\");
    const std::wstring name = RunLockName(temp.path() + L"\\");
    ASSERT_FALSE(name.empty());
    const UniqueHandle held(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    const UniqueHandle letGo(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(held && letGo);
    // The first run: it owns the mutex until the second run's wait lets it go
    // (or this test ends, which lets it go and joins it).
    struct FirstRun {
        HANDLE letGo;
        std::thread thread;
        ~FirstRun() {
            SetEvent(letGo);
            thread.join();
        }
    } firstRun{letGo.get(), std::thread([&] {
                   const UniqueHandle mutex(CreateMutexW(nullptr, TRUE, name.c_str()));
                   SetEvent(held.get());
                   WaitForSingleObject(letGo.get(), INFINITE);
                   if (mutex) ReleaseMutex(mutex.get());
               })};
    ASSERT_EQ(WaitForSingleObject(held.get(), INFINITE), WAIT_OBJECT_0);

    g_bundle = BundleState{};
    const LockWaitObserver observer(letGo.get());
    ASSERT_TRUE(observer) << "WaitForSingleObject is not among this program's imports";
    const HeldMutex lock = TakeRunLock();

    // Looks that do not wait may come first; the one wait that does has no limit.
    std::vector<DWORD> blocking;
    for (const DWORD timeout : observer.timeouts())
        if (timeout != 0) blocking.push_back(timeout);
    EXPECT_EQ(blocking, std::vector<DWORD>{INFINITE}) << "the time limits of the lock's waits";
    EXPECT_TRUE(observer.heldByAnother())
        << "the first run did not hold the lock when the second waited";
    EXPECT_TRUE(lock) << "the lock was not taken once the first run let go";
}

}  // namespace
