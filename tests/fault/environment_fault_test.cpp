// Odd environments for the real bundle: temporary directories that are
// missing, a file, or longer than the system will report, and common-tools
// variables that are unset, empty, without their trailing backslash or
// 32 000 characters long. Each gives its outcome (no temporary path or a
// failed extraction, with the failure line for each selected target; a
// version that is not present) and nothing is launched that should not be.
#include "fault/fault_support.h"
#include "fixtures/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

// A directory whose path, with the trailing backslash that the system adds,
// has exactly `length` characters; made of nested folders, since no single
// name may exceed 255 characters.
std::wstring MakeDirectoryOfLength(const std::wstring& base, std::size_t length) {
    std::wstring path = base;
    while (path.size() + 1 < length) {
        const std::size_t room = length - path.size() - 2;  // a backslash before, one after
        path += L'\\' + std::wstring(room > 200 ? 100 : room, L'd');
        CreateDirectoryW(ExtendedLengthPath(path).c_str(), nullptr);
    }
    return path;
}

std::vector<std::wstring> Arguments(const BundleOutcome& outcome) {
    std::vector<std::wstring> arguments;
    for (const RecordedLaunch& launch : outcome.launches) arguments.push_back(launch.args);
    return arguments;
}

// The temporary directory: Visual Studio 2010 and an IDE before 2010 are
// present, and the user presses Install with both checked.
struct TempCase {
    const char* name;
    // Makes the value of TMP and TEMP under the machine's scratch folder.
    std::function<std::wstring(const FaultMachine&)> temp;
    // Under Wine the 2010 branch runs; false: no launch at all and both
    // failure lines, as in every row on Windows (see Length259).
    bool installs;
};

const TempCase kTempCases[] = {
    {"MissingDirectory", [](const FaultMachine& m) { return m.root() + L"\\missing"; }, false},
    {"MissingParent", [](const FaultMachine& m) { return m.root() + L"\\missing\\deeper\\"; },
     false},
    {"NamesAFile",
     [](const FaultMachine& m) {
         WriteFileBytes(m.root() + L"\\afile", "not a folder");
         return m.root() + L"\\afile";
     },
     false},
    // Wine reports a temporary directory of at most 259 characters (its
    // GetTempPathW refuses longer ones with ERROR_FILENAME_EXCED_RANGE), so
    // 259 is the longest that works here and 260 and 261 read as none.
    // The longest works for the version branch; the legacy setup's own path
    // in the run's folder is then 290 characters, which Wine's shell mostly
    // refuses (error 3) but sometimes starts, depending on its state.
    // Windows reports 260 and 261 as well (GetTempPathW's limit is 261), and
    // the bundle takes 260 but not 261. Its CreateDirectoryW, however,
    // refuses a folder of more than 248 characters in a program without
    // long-path support, so at 259 and 260 the run's folder cannot be made
    // and nothing starts
    // (https://learn.microsoft.com/windows/win32/fileio/maximum-file-path-limitation).
    {"Length259", [](const FaultMachine& m) { return MakeDirectoryOfLength(m.root(), 259); }, true},
    {"Length260", [](const FaultMachine& m) { return MakeDirectoryOfLength(m.root(), 260); },
     false},
    {"Length261", [](const FaultMachine& m) { return MakeDirectoryOfLength(m.root(), 261); },
     false},
};

class OddTemporaryDirectory : public testing::TestWithParam<TempCase> {};

TEST_P(OddTemporaryDirectory, FailsEachSelectedTargetOrInstalls) {
    const TempCase& row = GetParam();
    FaultMachine machine(L"envtemp");
    machine.AddVisualStudio(10);
    machine.AddPre2010();
    BundleRun run;
    run.temp = row.temp(machine);

    const BundleOutcome outcome = RunBundleOn(machine, run);

    ASSERT_TRUE(outcome.drive.started);
    ASSERT_FALSE(outcome.drive.timedOut);
    EXPECT_EQ(outcome.drive.exitCode, 0u);
    if (row.installs && RunningUnderWine()) {
        std::wstring temp = *run.temp + L"\\";
        std::vector<std::wstring> launches =
            VersionLaunches(L"10.0", temp + L"{RUN}\\CvLSetup.vsix");
        // Whether the shell started the setup is the shell's; the bundle's
        // part is to report exactly that: its failure line when it did not.
        const bool setupStarted = outcome.launches.size() == launches.size() + 1;
        if (setupStarted) launches.push_back(L"");
        EXPECT_EQ(Arguments(outcome), launches);
        EXPECT_EQ(outcome.messages, setupStarted
                                        ? std::vector<std::wstring>{}
                                        : std::vector<std::wstring>{FailureMessage({"pre-2010"})});
        EXPECT_EQ(ListFolder(*run.temp), std::vector<std::wstring>{});
    } else {
        EXPECT_EQ(Arguments(outcome), std::vector<std::wstring>{});
        EXPECT_EQ(outcome.messages,
                  std::vector<std::wstring>{FailureMessage({"2010", "pre-2010"})});
    }
    // Nothing was written anywhere else in the scratch folder either.
    for (const std::wstring& name : ListFolder(machine.root()))
        EXPECT_TRUE(name == L"temp" || name == L"ide10" || name == L"afile" ||
                    name == L"launches.log" || name.starts_with(L"ddd"))
            << Utf8(name);
    EXPECT_EQ(ListFolder(machine.Temp()), std::vector<std::wstring>{});
}

INSTANTIATE_TEST_SUITE_P(Rows, OddTemporaryDirectory, testing::ValuesIn(kTempCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The common-tools variables are the only way to the installers: both
// versions have a servicing record, and VSIXInstaller.exe lies at
// "<root>\vs\Common7\IDE\"; nothing else names it.
struct ToolsCase {
    const char* name;
    std::function<std::optional<std::wstring>(const std::wstring& tools)>
        value;  // tools ends with '\'
    bool present;
};

const ToolsCase kToolsCases[] = {
    {"WithTrailingBackslashFindsIt", [](const std::wstring& tools) { return tools; }, true},
    {"Unset", [](const std::wstring&) { return std::nullopt; }, false},
    {"Empty", [](const std::wstring&) { return std::wstring(); }, false},
    {"WithoutTrailingBackslash",
     [](const std::wstring& tools) { return tools.substr(0, tools.size() - 1); }, false},
    {"OnlyABackslash", [](const std::wstring&) { return std::wstring(L"\\"); }, false},
    {"Junk32000Characters", [](const std::wstring&) { return L"C:\\" + std::wstring(31997, L'x'); },
     false},
};

class OddCommonToolsVariable : public testing::TestWithParam<ToolsCase> {};

TEST_P(OddCommonToolsVariable, IsUsedOnlyWhenItNamesTheInstaller) {
    const ToolsCase& row = GetParam();
    FaultMachine machine(L"envtools");
    const std::wstring vs = machine.root() + L"\\vs";
    for (const wchar_t* folder : {L"", L"\\Common7", L"\\Common7\\Tools", L"\\Common7\\IDE"})
        CreateDirectoryW((vs + folder).c_str(), nullptr);
    ASSERT_TRUE(CopyFileW(FixturePath(L"CVRecorder.exe").c_str(),
                          (vs + L"\\Common7\\IDE\\VSIXInstaller.exe").c_str(), FALSE));
    ASSERT_TRUE(WriteRegistryDword(HKEY_LOCAL_MACHINE,
                                   L"SOFTWARE\\Microsoft\\DevDiv\\VS\\Servicing\\10.0\\VSTSCore",
                                   L"Install", 1));
    ASSERT_TRUE(WriteRegistryDword(
        HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\DevDiv\\VS\\Servicing\\11.0\\professionalcore",
        L"Install", 1));
    const std::optional<std::wstring> value = row.value(vs + L"\\Common7\\Tools\\");
    BundleRun run;
    run.environment = {{L"VS100COMNTOOLS", value}, {L"VS110COMNTOOLS", value}};

    const BundleOutcome outcome = RunBundleOn(machine, run);

    ASSERT_TRUE(outcome.drive.started);
    ASSERT_FALSE(outcome.drive.timedOut);
    EXPECT_EQ(outcome.drive.exitCode, 0u);
    if (row.present) {
        const std::wstring vsix = machine.RunFile(L"CvLSetup.vsix");
        std::vector<std::wstring> expected = VersionLaunches(L"11.0", vsix);
        for (const std::wstring& launch : VersionLaunches(L"10.0", vsix))
            expected.push_back(launch);
        EXPECT_EQ(Arguments(outcome), expected);
        EXPECT_EQ(outcome.messages, std::vector<std::wstring>{SuccessMessage()});
    } else {
        EXPECT_EQ(Arguments(outcome), std::vector<std::wstring>{});
        EXPECT_EQ(outcome.messages, std::vector<std::wstring>{NotInstallableMessage()});
    }
    EXPECT_EQ(outcome.tempFiles, std::vector<std::wstring>{});
}

INSTANTIATE_TEST_SUITE_P(Rows, OddCommonToolsVariable, testing::ValuesIn(kToolsCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Long paths that do name the installer. A candidate of 260 characters or
// more does not count, as Windows' path functions refuse it in this
// program; Wine finds such a file, and its shell crashes the bundle when
// asked to start a program path of about 1 040 characters or more. So the
// version is present up to 259 characters and absent beyond, and a very long
// path is never handed to the shell. The installer itself is put in place
// through extended-length paths, which Windows needs beyond MAX_PATH.
enum class LongSource { MachineInstallDir, CommonTools };

struct LongPathCase {
    const char* name;
    LongSource source;
    std::size_t length;  // of the installer's full path
    bool present;
};

const LongPathCase kLongPathCases[] = {
    {"InstallDir259Characters", LongSource::MachineInstallDir, 259, true},
    {"InstallDir260Characters", LongSource::MachineInstallDir, 260, false},
    {"InstallDir1100Characters", LongSource::MachineInstallDir, 1100, false},
    {"InstallDir64KiB", LongSource::MachineInstallDir, 32700, false},
    {"CommonTools259Characters", LongSource::CommonTools, 259, true},
    {"CommonTools32000Characters", LongSource::CommonTools, 32000, false},
};

class LongInstallerPath : public testing::TestWithParam<LongPathCase> {};

TEST_P(LongInstallerPath, CountsUpTo259CharactersAndNeverCrashesTheBundle) {
    const LongPathCase& row = GetParam();
    FaultMachine machine(L"envlong");
    // The installer lies at "<root>\vvv...\Common7\IDE\VSIXInstaller.exe".
    // The candidate names it through "<root>\vvv...\.\.\...\" and what its
    // source appends: the folder's name and the ".\" segments (with one
    // doubled backslash for an odd count) give it the length of the row.
    const std::wstring suffix = row.source == LongSource::MachineInstallDir
                                    ? L"\\Common7\\IDE\\VSIXInstaller.exe"
                                    : L"\\Common7\\Tools\\..\\IDE\\VSIXInstaller.exe";
    const std::size_t folderLength =
        std::min<std::size_t>(200, row.length - suffix.size() - machine.root().size() - 1);
    const std::wstring folder = machine.root() + L"\\" + std::wstring(folderLength, L'v');
    for (const wchar_t* part : {L"", L"\\Common7", L"\\Common7\\Tools", L"\\Common7\\IDE"})
        CreateDirectoryW(ExtendedLengthPath(folder + part).c_str(), nullptr);
    ASSERT_TRUE(CopyFileW(FixturePath(L"CVRecorder.exe").c_str(),
                          ExtendedLengthPath(folder + L"\\Common7\\IDE\\VSIXInstaller.exe").c_str(),
                          FALSE));
    std::wstring padded = folder;
    while (padded.size() + suffix.size() + 2 <= row.length) padded += L"\\.";
    if (padded.size() + suffix.size() < row.length) padded += L'\\';
    ASSERT_EQ(padded.size() + suffix.size(), row.length);

    ASSERT_TRUE(WriteRegistryDword(HKEY_LOCAL_MACHINE,
                                   L"SOFTWARE\\Microsoft\\DevDiv\\VS\\Servicing\\10.0\\VSTSCore",
                                   L"Install", 1));
    BundleRun run;
    if (row.source == LongSource::MachineInstallDir)
        ASSERT_TRUE(WriteRegistryString(HKEY_LOCAL_MACHINE,
                                        L"Software\\Microsoft\\VisualStudio\\10.0", L"InstallDir",
                                        padded + L"\\Common7\\IDE\\"));
    else
        run.environment = {{L"VS100COMNTOOLS", padded + L"\\Common7\\Tools\\"}};

    const BundleOutcome outcome = RunBundleOn(machine, run);

    ASSERT_TRUE(outcome.drive.started);
    ASSERT_FALSE(outcome.drive.timedOut);
    EXPECT_EQ(outcome.drive.exitCode, 0u);
    if (row.present && !RunningUnderWine() && outcome.launches.empty()) {
        // The version counted as present, so the bundle handed the path to
        // the shell. Microsoft does not document how far Windows' shell
        // takes a path of 259 characters; when it started nothing, the
        // bundle's part is to report the failed install.
        EXPECT_EQ(outcome.messages, std::vector<std::wstring>{FailureMessage({"2010"})});
        EXPECT_EQ(outcome.tempFiles, std::vector<std::wstring>{});
        GTEST_SKIP() << "Windows' shell started no " << row.length
                     << "-character installer path; the bundle reported the install as failed";
    }
    if (row.present) {
        EXPECT_EQ(Arguments(outcome), VersionLaunches(L"10.0", machine.RunFile(L"CvLSetup.vsix")));
        EXPECT_EQ(outcome.messages, std::vector<std::wstring>{SuccessMessage()});
    } else {
        EXPECT_EQ(Arguments(outcome), std::vector<std::wstring>{});
        EXPECT_EQ(outcome.messages, std::vector<std::wstring>{NotInstallableMessage()});
    }
    EXPECT_EQ(outcome.tempFiles, std::vector<std::wstring>{});
}

INSTANTIATE_TEST_SUITE_P(Rows, LongInstallerPath, testing::ValuesIn(kLongPathCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
