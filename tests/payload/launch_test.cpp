// Starting programs and running the legacy setup payload, with the recorder
// standing in for the installers: it logs its path, arguments, show command
// and times, and ends with the exit code the test asks for. This program's
// payload 130 is the recorder itself (payload_test.rc).
#include "payload/launch.h"
#include "fixtures/import_hook.h"
#include "fixtures/platform.h"
#include "fixtures/recorder_log.h"
#include "fixtures/test_paths.h"
#include "payload/extract.h"
#include "payload/payloads.h"

#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr DWORD kUntouched = 0xDEADBEEF;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Sets an environment variable of this process (which the children inherit)
// for one scope, restoring what was there before.
class ScopedVariable {
public:
    ScopedVariable(const wchar_t* name, const std::optional<std::wstring>& value) : name_(name) {
        wchar_t old[4096];
        const DWORD length = GetEnvironmentVariableW(name, old, static_cast<DWORD>(std::size(old)));
        if (length > 0 && length < std::size(old)) old_ = std::wstring(old, length);
        SetEnvironmentVariableW(name, value ? value->c_str() : nullptr);
    }
    ~ScopedVariable() { SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const wchar_t* name_;
    std::optional<std::wstring> old_;
};

// A scratch folder with the recorder's log in it, and the recorder's
// settings for the children of one test.
class RecorderScope {
public:
    explicit RecorderScope(const wchar_t* tag,
                           const std::optional<std::wstring>& exitRules = std::nullopt,
                           const std::optional<std::wstring>& sleepMs = std::nullopt)
        : scratch_(tag),
          log_(L"CORVALA_RECORD_LOG", scratch_ / L"recorder.log"),
          exit_(L"CORVALA_RECORD_EXIT", exitRules),
          sleep_(L"CORVALA_RECORD_SLEEP_MS", sleepMs) {}

    const ScratchDirectory& scratch() const { return scratch_; }
    std::vector<RecordedLaunch> Launches() const {
        return ReadRecorderLog(scratch_ / L"recorder.log");
    }

private:
    ScratchDirectory scratch_;
    ScopedVariable log_;
    ScopedVariable exit_;
    ScopedVariable sleep_;
};

std::wstring Recorder() { return FixturePath(L"CVRecorder.exe"); }

bool SamePath(const std::wstring& a, const std::wstring& b) {
    return _wcsicmp(a.c_str(), b.c_str()) == 0;
}

struct ShellCase {
    const char* name;
    const wchar_t* parameters;
    std::optional<std::wstring> exitRules;
    std::wstring expectedArgs;
    DWORD expectedExitCode;
    const char* expectedExitField;
};

class ShellExecuteFileRuns : public ::testing::TestWithParam<ShellCase> {};

TEST_P(ShellExecuteFileRuns, StartsTheProgramShownAndHandsBackItsExitCode) {
    const ShellCase& row = GetParam();
    RecorderScope recorder(L"shell", row.exitRules);
    DWORD exitCode = kUntouched;

    EXPECT_TRUE(ShellExecuteFile(Recorder().c_str(), row.parameters, &exitCode));

    const std::vector<RecordedLaunch> launches = recorder.Launches();
    ASSERT_EQ(launches.size(), 1u);
    const RecordedLaunch& launch = launches[0];
    EXPECT_TRUE(SamePath(launch.exe, Recorder())) << Utf8(launch.exe);
    EXPECT_EQ(launch.args, row.expectedArgs);
    EXPECT_EQ(launch.show, SW_SHOW);
    EXPECT_EQ(launch.exit, row.expectedExitField);
    EXPECT_EQ(exitCode, row.expectedExitCode);
}

const ShellCase kShellCases[] = {
    {"NoParameters", nullptr, std::nullopt, L"", 0, "0"},
    {"EmptyParameters", L"", std::nullopt, L"", 0, "0"},
    {"ParametersPassedAsGiven", L"/q /a \"C:\\Some Dir\\CvLSetup.vsix\"", std::nullopt,
     L"/q /a \"C:\\Some Dir\\CvLSetup.vsix\"", 0, "0"},
    {"ExitCodeOfTheChild", L"/install", L"/uninstall=3;/install=42", L"/install", 42, "42"},
    {"ExitCodeWithEveryBitSet", L"/x", L"*=4294967295", L"/x", 0xFFFFFFFF, "4294967295"},
    // A child that fails still counts as started.
    {"CrashedChild", L"/x", L"*=crash", L"/x", EXCEPTION_ACCESS_VIOLATION, "crash"},
};

INSTANTIATE_TEST_SUITE_P(Recorder, ShellExecuteFileRuns, ::testing::ValuesIn(kShellCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The call returns only once the child has ended: the child logs just before
// its exit, so its line is there the moment the call returns, and the call
// took at least as long as the child slept.
TEST(ShellExecuteFileWaits, ReturnsAfterTheChildHasEnded) {
    RecorderScope recorder(L"wait", std::nullopt, L"1000");
    const ULONGLONG before = GetTickCount64();
    ASSERT_TRUE(ShellExecuteFile(Recorder().c_str(), L"/slow"));
    const ULONGLONG after = GetTickCount64();

    const std::vector<RecordedLaunch> launches = recorder.Launches();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_GE(launches[0].end - launches[0].start, 1000u);
    EXPECT_LE(before, launches[0].start);
    EXPECT_GE(after, launches[0].end);
}

TEST(ShellExecuteFileWaits, OneChildAtATime) {
    RecorderScope recorder(L"sequence", std::nullopt, L"300");
    ASSERT_TRUE(ShellExecuteFile(Recorder().c_str(), L"first"));
    ASSERT_TRUE(ShellExecuteFile(Recorder().c_str(), L"second"));

    const std::vector<RecordedLaunch> launches = recorder.Launches();
    ASSERT_EQ(launches.size(), 2u);
    EXPECT_EQ(launches[0].args, L"first");
    EXPECT_EQ(launches[1].args, L"second");
    EXPECT_GE(launches[1].start, launches[0].end);
}

struct FailedLaunchCase {
    const char* name;
    std::wstring programPath;
};

class ShellExecuteFileFails : public ::testing::TestWithParam<FailedLaunchCase> {};

TEST_P(ShellExecuteFileFails, ReturnsFalseStartsNothingAndLeavesTheExitCode) {
    if (GetParam().programPath.empty() && !EmptyShellPathUnknown().empty()) {
        GTEST_SKIP() << EmptyShellPathUnknown();
    }
    RecorderScope recorder(L"nolaunch");
    DWORD exitCode = kUntouched;

    EXPECT_FALSE(ShellExecuteFile(GetParam().programPath.c_str(), L"/x", &exitCode));

    EXPECT_EQ(exitCode, kUntouched);
    EXPECT_TRUE(recorder.Launches().empty());
}

const FailedLaunchCase kFailedLaunchCases[] = {
    {"EmptyPath", L""},
    {"MissingFile", FixturePath(L"NoSuchInstaller.exe")},
    {"MissingFolder", FixturePath(L"no-such-folder\\VSIXInstaller.exe")},
};

INSTANTIATE_TEST_SUITE_P(Paths, ShellExecuteFileFails, ::testing::ValuesIn(kFailedLaunchCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct RunCase {
    const char* name;
    bool programIsExtracted;  // false: no program path, the extracted file runs
    const wchar_t* parameters;
    std::optional<std::wstring> exitRules;
    std::wstring expectedArgs;
    DWORD expectedExitCode;
};

class RunResourceFileRuns : public ::testing::TestWithParam<RunCase> {};

TEST_P(RunResourceFileRuns, RunsTheExtractedSetupAndDeletesIt) {
    const RunCase& row = GetParam();
    RecorderScope recorder(L"runres", row.exitRules);
    const std::wstring extracted = recorder.scratch() / L"CVLSetup.exe";
    DWORD exitCode = kUntouched;

    EXPECT_TRUE(RunResourceFile(extracted.c_str(),
                                row.programIsExtracted ? extracted.c_str() : nullptr,
                                row.parameters, &exitCode));
    EXPECT_EQ(exitCode, row.expectedExitCode);

    const std::vector<RecordedLaunch> launches = recorder.Launches();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_TRUE(SamePath(launches[0].exe, extracted)) << Utf8(launches[0].exe);
    EXPECT_EQ(launches[0].args, row.expectedArgs);
    EXPECT_EQ(launches[0].show, SW_SHOW);
    // Held by the bundle for reading only while the setup runs.
    EXPECT_FALSE(launches[0].selfWrite);
    EXPECT_TRUE(launches[0].selfRead);
    EXPECT_FALSE(FileExists(extracted));
}

const RunCase kRunCases[] = {
    {"InteractiveRunPassesNoArguments", true, L"", std::nullopt, L"", 0},
    {"SilentRunPassesTheCommandLine", true, L"/S /dir=\"C:\\Program Files\\x\"", std::nullopt,
     L"/S /dir=\"C:\\Program Files\\x\"", 0},
    {"NoProgramPathRunsTheFileWithoutParameters", false, L"/ignored", L"*=3010", L"", 3010},
    {"FailingSetupStillCountsAsRun", true, L"/S", L"*=1603", L"/S", 1603},
};

INSTANTIATE_TEST_SUITE_P(LegacySetup, RunResourceFileRuns, ::testing::ValuesIn(kRunCases),
                         [](const auto& info) { return std::string(info.param.name); });

bool ProcessRunning(const wchar_t* exeName) {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return false;
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof(entry);
    bool found = false;
    for (BOOL more = Process32FirstW(snapshot, &entry); more && !found;
         more = Process32NextW(snapshot, &entry))
        found = _wcsicmp(entry.szExeFile, exeName) == 0;
    CloseHandle(snapshot);
    return found;
}

// While the setup runs, the extracted file can be read but not replaced,
// renamed, deleted or written: the bundle holds it from the extraction until
// the child ends. A running program alone would not stop the renaming or
// deleting under Wine.
TEST(RunResourceFileHolds, ExtractedFileIsReadOnlyWhileTheSetupRuns) {
    RecorderScope recorder(L"hold", std::nullopt, L"3000");
    const std::wstring extracted = recorder.scratch() / L"CVLSetup.exe";
    const std::wstring renamed = recorder.scratch() / L"renamed.exe";
    bool result = false;
    std::thread run(
        [&] { result = RunResourceFile(extracted.c_str(), extracted.c_str(), L"/held"); });

    const ULONGLONG deadline = GetTickCount64() + 10000;
    while (!ProcessRunning(L"CVLSetup.exe") && GetTickCount64() < deadline) Sleep(20);
    // The checks run while the setup's process exists: the bundle launched it,
    // so the extraction is over, and the hold lasts until the process ends.
    ASSERT_TRUE(ProcessRunning(L"CVLSetup.exe")) << "the setup was not started";
    const bool renamedWhileRunning = MoveFileW(extracted.c_str(), renamed.c_str());
    if (renamedWhileRunning) MoveFileW(renamed.c_str(), extracted.c_str());
    const bool deletedWhileRunning = DeleteFileW(extracted.c_str());
    const HANDLE writer = CreateFileW(extracted.c_str(), GENERIC_WRITE, kShareAll, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    const bool writable = writer != INVALID_HANDLE_VALUE;
    if (writable) CloseHandle(writer);
    const bool replaced = ExtractResourceToFile(LegacySetupPayload, extracted.c_str());
    const std::string bytes = ReadFileBytes(extracted);
    const ULONGLONG checkedEnd = GetTickCount64();
    run.join();

    EXPECT_TRUE(result);
    const std::vector<RecordedLaunch> launches = recorder.Launches();
    ASSERT_EQ(launches.size(), 1u);
    ASSERT_GE(launches[0].end, checkedEnd) << "the checks ran after the setup ended";
    EXPECT_FALSE(renamedWhileRunning);
    EXPECT_FALSE(deletedWhileRunning);
    EXPECT_FALSE(writable);
    EXPECT_FALSE(replaced);
    EXPECT_EQ(Sha256Hex(bytes), Sha256Hex(ReadFileBytes(Recorder())))
        << "payload 130 is the recorder";
    EXPECT_FALSE(FileExists(extracted));
}

struct NotRunCase {
    const char* name;
    bool holdTarget;      // another handle (sharing everything) holds a file at the target
    bool missingFolder;   // the target's folder does not exist
    bool missingProgram;  // extraction works, the program to start does not exist
};

class RunResourceFileFails : public ::testing::TestWithParam<NotRunCase> {};

TEST_P(RunResourceFileFails, ReturnsFalseAndStartsNothing) {
    const NotRunCase& row = GetParam();
    RecorderScope recorder(L"runfail");
    const std::wstring extracted = row.missingFolder ? recorder.scratch() / L"absent\\CVLSetup.exe"
                                                     : recorder.scratch() / L"CVLSetup.exe";
    const std::wstring program =
        row.missingProgram ? recorder.scratch() / L"NoSuchSetup.exe" : extracted;
    const std::string before = "another program's file";
    HANDLE holder = INVALID_HANDLE_VALUE;
    if (row.holdTarget) {
        ASSERT_TRUE(WriteFileBytes(extracted, before));
        holder = CreateFileW(extracted.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    }

    EXPECT_FALSE(RunResourceFile(extracted.c_str(), program.c_str(), L"/S"));
    if (holder != INVALID_HANDLE_VALUE) CloseHandle(holder);

    EXPECT_TRUE(recorder.Launches().empty());
    // A failed extraction deletes nothing; a failed launch still removes the file.
    if (row.holdTarget)
        EXPECT_EQ(ReadFileBytes(extracted), before);
    else
        EXPECT_FALSE(FileExists(extracted));
}

const NotRunCase kNotRunCases[] = {
    {"TargetHeldByAnotherHandle", true, false, false},
    {"TargetFolderMissing", false, true, false},
    {"ProgramMissingAfterExtraction", false, false, true},
};

INSTANTIATE_TEST_SUITE_P(LegacySetup, RunResourceFileFails, ::testing::ValuesIn(kNotRunCases),
                         [](const auto& info) { return std::string(info.param.name); });

// What the shell was asked to start, with the file's bytes at that moment.
// The bundle holds the file read-only from then until the child ends, so
// these are the bytes that run.
struct ShellCall {
    std::wstring file;
    std::string sha256;
};

// Records every ShellExecuteExW of the engine for one scope, then lets it
// start the program as usual.
class ShellObserver {
public:
    ShellObserver() : hook_("shell32.dll", "ShellExecuteExW", reinterpret_cast<void*>(&Observe)) {
        active_ = this;
    }
    ~ShellObserver() { active_ = nullptr; }
    ShellObserver(const ShellObserver&) = delete;
    ShellObserver& operator=(const ShellObserver&) = delete;

    explicit operator bool() const { return static_cast<bool>(hook_); }
    const std::vector<ShellCall>& calls() const { return calls_; }

private:
    static BOOL WINAPI Observe(SHELLEXECUTEINFOW* info) {
        const std::wstring file = info->lpFile ? info->lpFile : L"";
        active_->calls_.push_back({file, Sha256Hex(ReadFileBytes(file))});
        return active_->hook_.original<decltype(&ShellExecuteExW)>()(info);
    }

    static inline ShellObserver* active_ = nullptr;
    ImportHook hook_;
    std::vector<ShellCall> calls_;
};

// Changes the target file the moment the engine opens it for the second
// time, which is when RunResourceFile takes its lock after the extraction:
// another program of the same user winning the race on purpose.
class TamperBeforeLock {
public:
    TamperBeforeLock(std::wstring target, std::function<void(const std::wstring&)> change)
        : target_(std::move(target)),
          change_(std::move(change)),
          hook_("kernel32.dll", "CreateFileW", reinterpret_cast<void*>(&Open)) {
        active_ = this;
    }
    ~TamperBeforeLock() { active_ = nullptr; }
    TamperBeforeLock(const TamperBeforeLock&) = delete;
    TamperBeforeLock& operator=(const TamperBeforeLock&) = delete;

    explicit operator bool() const { return static_cast<bool>(hook_); }
    bool changed() const { return changed_; }

private:
    static HANDLE WINAPI Open(LPCWSTR name, DWORD access, DWORD share,
                              LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                              HANDLE templateFile) {
        TamperBeforeLock& self = *active_;
        if (!self.changing_ && name && _wcsicmp(name, self.target_.c_str()) == 0 &&
            ++self.opens_ == 2) {
            self.changing_ = true;
            self.change_(self.target_);
            self.changing_ = false;
            self.changed_ = true;
        }
        return self.hook_.original<decltype(&CreateFileW)>()(name, access, share, security,
                                                             disposition, flags, templateFile);
    }

    static inline TamperBeforeLock* active_ = nullptr;
    std::wstring target_;
    std::function<void(const std::wstring&)> change_;
    ImportHook hook_;
    int opens_ = 0;
    bool changing_ = false;
    bool changed_ = false;
};

// Appends one byte to an existing file; false when it cannot be opened.
bool AppendByte(const std::wstring& path) {
    const HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, kShareAll, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    WriteFile(file, "x", 1, &written, nullptr);
    CloseHandle(file);
    return true;
}

std::string RecorderBytes() { return ReadFileBytes(Recorder()); }

struct TamperCase {
    const char* name;
    std::function<void(const std::wstring&)> change;
    bool started;
};

class RunResourceFileChecks : public ::testing::TestWithParam<TamperCase> {};

// Whatever happens to the file between its extraction and the lock, the
// setup starts only when the locked file still holds the payload's bytes;
// otherwise nothing starts, the call fails and the file is removed.
TEST_P(RunResourceFileChecks, StartsTheSetupOnlyWhenTheLockedFileIsThePayload) {
    const TamperCase& row = GetParam();
    RecorderScope recorder(L"tamper");
    const std::wstring extracted = recorder.scratch() / L"CVLSetup.exe";
    const ShellObserver shell;
    ASSERT_TRUE(shell);
    bool result = false;
    {
        const TamperBeforeLock tamper(extracted, row.change);
        ASSERT_TRUE(tamper);
        result = RunResourceFile(extracted.c_str(), extracted.c_str(), L"/S");
        EXPECT_TRUE(tamper.changed()) << "the file was not opened a second time";
    }

    EXPECT_EQ(result, row.started);
    EXPECT_EQ(recorder.Launches().size(), row.started ? 1u : 0u);
    if (row.started) {
        ASSERT_EQ(shell.calls().size(), 1u);
        EXPECT_EQ(shell.calls()[0].sha256, Sha256Hex(RecorderBytes()));
    } else {
        EXPECT_TRUE(shell.calls().empty());
    }
    EXPECT_FALSE(FileExists(extracted));
}

const TamperCase kTamperCases[] = {
    {"Unchanged", [](const std::wstring&) {}, true},
    {"RewrittenWithTheSameBytes",
     [](const std::wstring& path) { WriteFileBytes(path, ReadFileBytes(path)); }, true},
    {"OneByteAppended", [](const std::wstring& path) { AppendByte(path); }, false},
    {"LastByteChanged",
     [](const std::wstring& path) {
         std::string bytes = ReadFileBytes(path);
         bytes.back() ^= 0x5A;
         WriteFileBytes(path, bytes);
     },
     false},
    {"TruncatedByOneByte",
     [](const std::wstring& path) {
         const std::string bytes = ReadFileBytes(path);
         WriteFileBytes(path, bytes.substr(0, bytes.size() - 1));
     },
     false},
    {"Emptied", [](const std::wstring& path) { WriteFileBytes(path, ""); }, false},
    {"ReplacedByAnotherProgram",
     [](const std::wstring& path) {
         const std::wstring other = path + L".other";
         CopyFileW(FixturePath(L"CVDriver.exe").c_str(), other.c_str(), FALSE);
         MoveFileExW(other.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
     },
     false},
    {"Deleted", [](const std::wstring& path) { DeleteFileW(path.c_str()); }, false},
};

INSTANTIATE_TEST_SUITE_P(LegacySetup, RunResourceFileChecks, ::testing::ValuesIn(kTamperCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Programs of the same user race the bundle for the setup file while it is
// extracted and run again and again: one appends a byte whenever it can open
// the file, two put a changed copy of the setup in its place by renaming
// (one step, so it lands the moment the extraction lets go). Whichever run
// they catch between the extraction and the lock must start nothing; the
// setup that starts is always the payload.
TEST(RunResourceFileRacing, AChangedSetupIsNeverStarted) {
    constexpr int kRuns = 1000;
    constexpr int kRenamers = 2;
    RecorderScope recorder(L"race");
    const std::wstring extracted = recorder.scratch() / L"CVLSetup.exe";
    const std::string payload = Sha256Hex(RecorderBytes());
    const std::string changedSetup = RecorderBytes() + "changed";
    const ShellObserver shell;
    ASSERT_TRUE(shell);

    std::atomic<bool> stop = false;
    std::vector<std::thread> writers;
    writers.emplace_back([&] {
        while (!stop)
            if (AppendByte(extracted)) Sleep(1);
    });
    for (int i = 0; i < kRenamers; ++i)
        writers.emplace_back([&, i] {
            const std::wstring own = extracted + L"." + std::to_wstring(i);
            while (!stop) {
                if (!FileExists(own)) WriteFileBytes(own, changedSetup);
                if (MoveFileExW(own.c_str(), extracted.c_str(), MOVEFILE_REPLACE_EXISTING))
                    Sleep(1);
            }
            DeleteFileW(own.c_str());
        });
    int succeeded = 0;
    for (int run = 0; run < kRuns; ++run)
        succeeded += RunResourceFile(extracted.c_str(), extracted.c_str(), L"/S");
    stop = true;
    for (std::thread& writer : writers) writer.join();

    int changed = 0;
    for (const ShellCall& call : shell.calls()) changed += call.sha256 != payload;
    std::printf("%d runs: %d started the payload, %d started a changed file, %d refused\n", kRuns,
                static_cast<int>(shell.calls().size()) - changed, changed,
                kRuns - static_cast<int>(shell.calls().size()));
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(succeeded, static_cast<int>(shell.calls().size()));
    DeleteFileW(extracted.c_str());
}

}  // namespace
