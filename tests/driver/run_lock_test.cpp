// The name of the run lock: one per temporary directory, whatever form the
// path was given in, and a name that the system takes for a mutex. Taking
// it while another run holds it waits without a time limit, or at most the
// limit it is given.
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
// go (unless told to keep it), so that a wait without a limit ends too; a
// look that does not wait (a time limit of 0) changes nothing. The original
// call is kept before the hook is in place, so that a wait of another thread
// that comes through the hook at any moment finds it.
class LockWaitObserver {
public:
    LockWaitObserver(HANDLE letGo, bool letGoAtTheWait)
        : letGo_(letGo),
          letGoAtTheWait_(letGoAtTheWait),
          thread_(GetCurrentThreadId()),
          registered_(this),
          hook_("kernel32.dll", "WaitForSingleObject", reinterpret_cast<void*>(&Wait)) {}
    LockWaitObserver(const LockWaitObserver&) = delete;
    LockWaitObserver& operator=(const LockWaitObserver&) = delete;

    explicit operator bool() const { return static_cast<bool>(hook_); }
    const std::vector<DWORD>& timeouts() const { return timeouts_; }
    bool heldByAnother() const { return heldByAnother_; }

private:
    // Sets the observer that the hook reports to before the hook exists, and
    // clears it only once the hook is gone (members go in reverse order).
    struct Registration {
        explicit Registration(LockWaitObserver* observer) {
            original_ = reinterpret_cast<decltype(&WaitForSingleObject)>(reinterpret_cast<void*>(
                GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "WaitForSingleObject")));
            active_ = observer;
        }
        ~Registration() { active_ = nullptr; }
    };

    static DWORD WINAPI Wait(HANDLE handle, DWORD timeout) {
        LockWaitObserver* self = active_;
        if (!self || GetCurrentThreadId() != self->thread_) return original_(handle, timeout);
        const bool firstThatMayBlock =
            timeout != 0 && std::none_of(self->timeouts_.begin(), self->timeouts_.end(),
                                         [](DWORD earlier) { return earlier != 0; });
        if (firstThatMayBlock) {
            const DWORD probe = original_(handle, 0);
            self->heldByAnother_ = probe == WAIT_TIMEOUT;
            if (probe == WAIT_OBJECT_0 || probe == WAIT_ABANDONED) ReleaseMutex(handle);
            if (self->letGoAtTheWait_) SetEvent(self->letGo_);
        }
        self->timeouts_.push_back(timeout);
        return original_(handle, timeout);
    }

    static inline LockWaitObserver* active_ = nullptr;
    static inline decltype(&WaitForSingleObject) original_ = nullptr;
    HANDLE letGo_;
    bool letGoAtTheWait_;
    DWORD thread_;
    Registration registered_;
    ImportHook hook_;
    std::vector<DWORD> timeouts_;
    bool heldByAnother_ = false;
};

// Another run holding the lock: a thread of this program that owns the
// mutex from the moment it signals `held` until `letGo` is set. It signals
// and begins to wait in one call, so that this test goes on only once the
// holder waits, and nothing in it depends on how fast a thread is
// scheduled. The destructor lets it go and joins it.
class LockHolder {
public:
    explicit LockHolder(const std::wstring& name)
        : held_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          letGo_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          thread_([this, name] {
              SetLastError(ERROR_SUCCESS);
              const UniqueHandle mutex(CreateMutexW(nullptr, TRUE, name.c_str()));
              owned_ = mutex && GetLastError() != ERROR_ALREADY_EXISTS;
              SignalObjectAndWait(held_.get(), letGo_.get(), INFINITE, FALSE);
              if (mutex) ReleaseMutex(mutex.get());
          }) {}
    ~LockHolder() {
        SetEvent(letGo_.get());
        thread_.join();
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    // Whether the holder owns the mutex and waits now.
    [[nodiscard]] bool Holds() const {
        return held_ && letGo_ && WaitForSingleObject(held_.get(), INFINITE) == WAIT_OBJECT_0 &&
               owned_;
    }
    HANDLE letGo() const { return letGo_.get(); }

private:
    UniqueHandle held_;
    UniqueHandle letGo_;
    bool owned_ = false;
    std::thread thread_;
};

// Another run holds the lock when this one takes it. Without a limit (an
// interactive or diagnostic run, or a bundle without exit codes) the wait
// has none, however long that run goes on, so a second run never goes ahead
// beside the first. With one (a silent run of a bundle with exit codes) it
// waits at most that long: taken when the holder lets go within it, given up
// when the holder keeps it (0: not waited for at all).
struct LockWaitCase {
    const char* name;
    DWORD waitLimitSeconds;
    bool holderLetsGo;              // at the first wait that may block
    std::vector<DWORD> blockingMs;  // the time limits of the waits that may block
    bool taken;
};

const LockWaitCase kLockWaitCases[] = {
    {"NoLimitWaitsUntilTheOtherRunLetsGo", kNoWaitLimit, true, {INFINITE}, true},
    {"LimitTakesTheLockLetGoWithinIt", 30, true, {30000}, true},
    {"LimitGivesUpWhileTheOtherRunHoldsIt", 1, false, {1000}, false},
    {"ZeroDoesNotWait", 0, false, {}, false},
};

void PrintTo(const LockWaitCase& row, std::ostream* out) { *out << row.name; }

class TakeRunLockTest : public testing::TestWithParam<LockWaitCase> {};

TEST_P(TakeRunLockTest, WaitsAsLongAsItsLimitWhileAnotherRunHoldsIt) {
    const LockWaitCase& row = GetParam();
    ScratchDirectory temp(L"runlockwait");
    const TempDirectoryOverride directory(temp.path() + L"\\");
    const std::wstring name = RunLockName(temp.path() + L"\\");
    ASSERT_FALSE(name.empty());
    const LockHolder firstRun(name);
    ASSERT_TRUE(firstRun.Holds()) << "the first run does not hold the lock";

    g_bundle = BundleState{};
    HeldMutex lock;
    bool taken = false;
    std::vector<DWORD> blocking;
    bool heldByAnother = false;
    {
        const LockWaitObserver observer(firstRun.letGo(), row.holderLetsGo);
        ASSERT_TRUE(observer) << "WaitForSingleObject is not among this program's imports";
        taken = TakeRunLock(row.waitLimitSeconds, lock);
        // Looks that do not wait may come first; then the one wait that does.
        for (const DWORD timeout : observer.timeouts())
            if (timeout != 0) blocking.push_back(timeout);
        heldByAnother = observer.heldByAnother();
    }

    EXPECT_EQ(blocking, row.blockingMs) << "the time limits of the lock's waits";
    // With no wait that may block there is no moment to look at.
    if (!row.blockingMs.empty()) {
        EXPECT_TRUE(heldByAnother) << "the first run did not hold the lock when the second waited";
    }
    EXPECT_EQ(taken, row.taken);
    EXPECT_EQ(static_cast<bool>(lock), row.taken) << "the lock is held by this run";
}

INSTANTIATE_TEST_SUITE_P(Limits, TakeRunLockTest, testing::ValuesIn(kLockWaitCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
