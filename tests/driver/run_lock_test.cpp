// The name of the run lock: one per temporary directory, whatever form the
// path was given in (a second drive letter for the folder too), and a name
// that the system takes for a mutex. Taking it while another run holds it,
// through that spelling or another, waits without a time limit, or at most
// the limit it is given.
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

std::wstring Environment(const wchar_t* name) {
    const wchar_t* value = _wgetenv(name);
    return value ? value : L"";
}

// A folder of this test's own that a second drive letter also reaches, as
// subst gives one on Windows: plain() is its path on its own drive,
// viaDrive() the same folder through the other letter, each ending with a
// backslash. Under Wine the letter is the one that the test's CTest fixture
// links in the prefix's dosdevices (CORVALA_SECOND_DRIVE, for the folder
// CORVALA_SECOND_DRIVE_FOLDER), since Wine's DefineDosDeviceW reports
// success and makes a drive that opens nothing. Elsewhere (the Windows kit)
// DefineDosDeviceW makes one on the last free letter for a scratch folder,
// and removes it again.
class SecondDrive {
public:
    SecondDrive() : folder_(L"seconddrive", Environment(L"CORVALA_SECOND_DRIVE_FOLDER")) {
        const std::wstring linked = Environment(L"CORVALA_SECOND_DRIVE");
        if (!linked.empty()) {
            viaDrive_ = linked + folder_.path().substr(folder_.path().rfind(L'\\')) + L"\\";
        } else {
            const DWORD used = GetLogicalDrives();
            for (wchar_t letter = L'Z'; letter > L'C' && defined_.empty(); --letter)
                if (!(used & (1u << (letter - L'A')))) defined_ = {letter, L':'};
            if (!defined_.empty() && !DefineDosDeviceW(0, defined_.c_str(), folder_.path().c_str()))
                defined_.clear();
            viaDrive_ = defined_ + L"\\";
        }
        // Made only when the folder opens through it.
        if (GetFileAttributesW(viaDrive_.c_str()) == INVALID_FILE_ATTRIBUTES) viaDrive_.clear();
    }
    ~SecondDrive() {
        if (!defined_.empty())
            DefineDosDeviceW(DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, defined_.c_str(),
                             folder_.path().c_str());
    }
    SecondDrive(const SecondDrive&) = delete;
    SecondDrive& operator=(const SecondDrive&) = delete;

    std::wstring plain() const { return folder_.path() + L"\\"; }
    // Empty when no second drive could be made.
    const std::wstring& viaDrive() const { return viaDrive_; }
    std::string missingReason() const {
        return RunningUnderWine() && Environment(L"CORVALA_SECOND_DRIVE").empty()
                   ? "no second drive: under Wine, CTest's fixture driver_second_drive links one"
                   : "no second drive letter could be made for " + Utf8(plain());
    }

private:
    ScratchDirectory folder_;
    std::wstring defined_;  // the letter DefineDosDeviceW made, "X:"
    std::wstring viaDrive_;
};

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

    const std::wstring withoutBackslash = directory.substr(0, directory.size() - 1);
    // clang-format off
    const struct { const char* form; std::wstring path; } kSameDirectory[] = {
        {"upper case", Upper(directory)},
        {"short form", shortForm},
        {"short form in lower case", CharLowerW(std::wstring(shortForm).data())},
        {"without its trailing backslash", withoutBackslash},
        {"with \\. after it", directory + L"."},
        {"extended-length form", L"\\\\?\\" + directory},
        {"extended-length form in upper case", L"\\\\?\\" + Upper(withoutBackslash)},
        {"extended-length short form", L"\\\\?\\" + shortForm},
    };
    // clang-format on
    for (const auto& row : kSameDirectory)
        EXPECT_EQ(RunLockName(row.path), name) << row.form << ": " << Utf8(row.path);
    EXPECT_NE(RunLockName(other), name);
    // A folder that cannot be opened has no name: the run goes on unguarded
    // and fails for want of a folder of its own, as it always did.
    EXPECT_EQ(RunLockName(scratch / L"missing\\"), L"");
    EXPECT_EQ(RunLockName(L"\\\\?\\" + scratch / L"missing\\"), L"");
    EXPECT_EQ(RunLockName(L""), L"");

    // The system takes it as the name of a mutex.
    const UniqueHandle mutex(CreateMutexW(nullptr, FALSE, name.c_str()));
    EXPECT_TRUE(mutex) << "error " << GetLastError();
    if (!hasShortForm)
        GTEST_SKIP() << "this volume makes no 8.3 names, so the short form was not compared (the "
                        "other forms were)";
}

// A second drive letter for a folder names the same lock as the folder's own
// path, in whatever form either is given.
TEST(RunLockName, IsOneNameForAFolderThroughASecondDriveLetter) {
    const SecondDrive drive;
    if (drive.viaDrive().empty()) GTEST_SKIP() << drive.missingReason();
    const std::wstring name = RunLockName(drive.plain());
    ASSERT_FALSE(name.empty());
    // clang-format off
    const struct { const char* form; std::wstring path; } kSameFolder[] = {
        {"second drive", drive.viaDrive()},
        {"second drive in lower case", CharLowerW(std::wstring(drive.viaDrive()).data())},
        {"second drive, extended-length form", L"\\\\?\\" + drive.viaDrive()},
    };
    // clang-format on
    for (const auto& row : kSameFolder)
        EXPECT_EQ(RunLockName(row.path), name) << row.form << ": " << Utf8(row.path);
    // Wine gives a folder the volume serial number of the drive letter it
    // finds the folder under (the longest dosdevices link that holds it), not
    // of its Unix file system: the same for both spellings here, and on
    // Windows a subst drive's folder is on its volume in any case.
    RecordProperty("second_drive", Utf8(drive.viaDrive()) + " for " + Utf8(drive.plain()));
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
// The other run may name the temporary folder otherwise: it takes the lock
// of the same folder all the same.
enum class Spelling { Plain, ExtendedLength, SecondDrive };

struct LockWaitCase {
    const char* name;
    DWORD waitLimitSeconds;
    bool holderLetsGo;              // at the first wait that may block
    std::vector<DWORD> blockingMs;  // the time limits of the waits that may block
    bool taken;
    Spelling holderSpelling = Spelling::Plain;  // the temporary folder as the other run names it
    Spelling runSpelling = Spelling::Plain;     // and as this run does
};

const LockWaitCase kLockWaitCases[] = {
    {"NoLimitWaitsUntilTheOtherRunLetsGo", kNoWaitLimit, true, {INFINITE}, true},
    {"LimitTakesTheLockLetGoWithinIt", 30, true, {30000}, true},
    {"LimitGivesUpWhileTheOtherRunHoldsIt", 1, false, {1000}, false},
    {"ZeroDoesNotWait", 0, false, {}, false},
    {"ExtendedLengthFormWaitsForThePlainOne",
     30,
     true,
     {30000},
     true,
     Spelling::Plain,
     Spelling::ExtendedLength},
    {"PlainFormWaitsForASecondDriveLetter",
     30,
     true,
     {30000},
     true,
     Spelling::SecondDrive,
     Spelling::Plain},
    {"SecondDriveLetterGivesUpWhileTheExtendedLengthFormHoldsIt",
     1,
     false,
     {1000},
     false,
     Spelling::ExtendedLength,
     Spelling::SecondDrive},
};

// The folder as `spelling` names it; empty when there is no second drive.
std::wstring Spell(Spelling spelling, const SecondDrive& drive) {
    switch (spelling) {
    case Spelling::ExtendedLength:
        return L"\\\\?\\" + drive.plain();
    case Spelling::SecondDrive:
        return drive.viaDrive();
    case Spelling::Plain:
        break;
    }
    return drive.plain();
}

void PrintTo(const LockWaitCase& row, std::ostream* out) { *out << row.name; }

class TakeRunLockTest : public testing::TestWithParam<LockWaitCase> {};

TEST_P(TakeRunLockTest, WaitsAsLongAsItsLimitWhileAnotherRunHoldsIt) {
    const LockWaitCase& row = GetParam();
    const SecondDrive temp;
    const std::wstring holderPath = Spell(row.holderSpelling, temp);
    const std::wstring runPath = Spell(row.runSpelling, temp);
    if (holderPath.empty() || runPath.empty()) GTEST_SKIP() << temp.missingReason();
    const TempDirectoryOverride directory(runPath);
    const std::wstring name = RunLockName(holderPath);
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
