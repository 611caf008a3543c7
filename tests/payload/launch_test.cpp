// Starting programs and running the legacy setup payload, with the recorder
// standing in for the installers: it logs its path, arguments, show command
// and times, and ends with the exit code the test asks for. This program's
// payload 130 is the recorder itself (payload_test.rc).
#include "payload/launch.h"
#include "fixtures/recorder_log.h"
#include "fixtures/test_paths.h"
#include "payload/extract.h"
#include "payload/payloads.h"

#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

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
};

class RunResourceFileRuns : public ::testing::TestWithParam<RunCase> {};

TEST_P(RunResourceFileRuns, RunsTheExtractedSetupAndDeletesIt) {
    const RunCase& row = GetParam();
    RecorderScope recorder(L"runres", row.exitRules);
    const std::wstring extracted = recorder.scratch() / L"CVLSetup.exe";

    EXPECT_TRUE(RunResourceFile(
        extracted.c_str(), row.programIsExtracted ? extracted.c_str() : nullptr, row.parameters));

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
    {"InteractiveRunPassesNoArguments", true, L"", std::nullopt, L""},
    {"SilentRunPassesTheCommandLine", true, L"/S /dir=\"C:\\Program Files\\x\"", std::nullopt,
     L"/S /dir=\"C:\\Program Files\\x\""},
    {"NoProgramPathRunsTheFileWithoutParameters", false, L"/ignored", std::nullopt, L""},
    {"FailingSetupStillCountsAsRun", true, L"/S", L"*=1603", L"/S"},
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

}  // namespace
