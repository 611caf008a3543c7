// The temporary paths, formed from what GetTempPathW reports in a child copy
// of this program whose TMP and TEMP are set through its environment block
// (the Unix TMP/TEMP never reach a Windows program): the directory, and the
// payloads' paths in the run's own folder inside it.
#include "payload/temp_paths.h"
#include "fixtures/platform.h"
#include "fixtures/test_paths.h"
#include "fixtures/window_driver.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace {

constexpr char kChildSwitch[] = "--temp-paths-child";
constexpr char kWindowsLimitsSwitch[] = "--windows-limits";
constexpr wchar_t kReportedPathVariable[] = L"CORVALA_REPORTED_TEMP_PATH";

// What one child saw: the system's own answer and the three paths.
struct ChildReport {
    std::wstring system;      // GetTempPathW with a buffer of any size, "" on failure
    std::wstring directory;   // GetTempDirectory()
    std::wstring setupPath;   // MakeTempFilePath(L"CVLSetup.exe"), run folder marked
    std::wstring quotedVsix;  // QuoteVsixPath(), run folder marked
};

// Wine's GetTempPathW reports at most 259 characters and fails beyond. The
// child started with --windows-limits replaces it, in this program's import
// table, with the documented Windows behaviour for the path in
// CORVALA_REPORTED_TEMP_PATH: the length when the path and its terminator fit
// the buffer, otherwise the size the buffer would need. That is how the
// limits of 260 and 261 characters are reached.
DWORD WINAPI ReportedTempPath(DWORD size, LPWSTR buffer) {
    wchar_t path[1024] = {};
    const DWORD length =
        GetEnvironmentVariableW(kReportedPathVariable, path, static_cast<DWORD>(std::size(path)));
    if (length + 1 > size) return length + 1;
    std::wmemcpy(buffer, path, length + 1);
    return length;
}

bool ReplaceImport(const char* dll, const char* function, const void* replacement) {
    auto* base = reinterpret_cast<BYTE*>(GetModuleHandleW(nullptr));
    const auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto* entry = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
         entry->Name; ++entry) {
        if (_stricmp(reinterpret_cast<const char*>(base + entry->Name), dll) != 0) continue;
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->FirstThunk);
        for (; names->u1.AddressOfData; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            const auto* name =
                reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(name->Name), function) != 0) continue;
            DWORD protection = 0;
            if (!VirtualProtect(&slots->u1.Function, sizeof(slots->u1.Function), PAGE_READWRITE,
                                &protection))
                return false;
            slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
            VirtualProtect(&slots->u1.Function, sizeof(slots->u1.Function), protection,
                           &protection);
            return true;
        }
    }
    return false;
}

// The child: writes its report to `resultPath`, one line per field, UTF-8.
int RunChild(const std::wstring& resultPath, bool windowsLimits) {
    if (windowsLimits && !ReplaceImport("kernel32.dll", "GetTempPathW",
                                        reinterpret_cast<const void*>(&ReportedTempPath)))
        return 2;
    std::vector<wchar_t> system(32768, L'\0');
    const DWORD length = GetTempPathW(static_cast<DWORD>(system.size()), system.data());
    const std::wstring setup = MakeTempFilePath(kLegacySetupFileName);
    const std::wstring quoted = QuoteVsixPath();
    // Both paths in one folder, whose name the report marks.
    if (MarkRunFolders(setup).find(kRunFolderMark) != std::wstring::npos &&
        setup.substr(0, setup.rfind(L'\\')) != quoted.substr(1, quoted.rfind(L'\\') - 1))
        return 4;
    RemoveRunFolder();
    const std::wstring report = std::wstring(system.data(), length < system.size() ? length : 0) +
                                L"\n" + GetTempDirectory() + L"\n" + MarkRunFolders(setup) + L"\n" +
                                MarkRunFolders(quoted) + L"\n";
    return WriteFileBytes(resultPath, Utf8(report)) ? 0 : 3;
}

std::wstring OwnPath() {
    wchar_t path[MAX_PATH * 4] = {};
    GetModuleFileNameW(nullptr, path, static_cast<DWORD>(std::size(path)));
    return path;
}

// Runs the child with TMP and TEMP set to `tempValue` (or, with Windows
// limits, with the system reporting `tempValue`) and reads its report.
testing::AssertionResult RunReportingChild(const std::wstring& tempValue, bool windowsLimits,
                                           ChildReport& report) {
    ScratchDirectory scratch(L"temppaths");
    const std::wstring resultPath = scratch / L"report.txt";
    std::wstring commandLine =
        L"\"" + OwnPath() + L"\" " + Wide(kChildSwitch) + L" \"" + resultPath + L"\"";
    if (windowsLimits) commandLine += L" " + Wide(kWindowsLimitsSwitch);
    std::wstring environment = windowsLimits
                                   ? EnvironmentBlock({{kReportedPathVariable, tempValue}})
                                   : EnvironmentBlock({{L"TMP", tempValue}, {L"TEMP", tempValue}});

    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE,
                        CREATE_UNICODE_ENVIRONMENT, environment.data(), nullptr, &startup,
                        &process))
        return testing::AssertionFailure() << "CreateProcessW failed: " << GetLastError();
    CloseHandle(process.hThread);
    const DWORD waited = WaitForSingleObject(process.hProcess, 30000);
    DWORD exitCode = 0;
    GetExitCodeProcess(process.hProcess, &exitCode);
    if (waited != WAIT_OBJECT_0) TerminateProcess(process.hProcess, 1);
    CloseHandle(process.hProcess);
    if (waited != WAIT_OBJECT_0) return testing::AssertionFailure() << "child did not end in 30 s";
    if (exitCode != 0) return testing::AssertionFailure() << "child exit code " << exitCode;

    const std::wstring text = Wide(ReadFileBytes(resultPath));
    std::vector<std::wstring> lines;
    for (std::size_t begin = 0, end; (end = text.find(L'\n', begin)) != std::wstring::npos;
         begin = end + 1)
        lines.push_back(text.substr(begin, end - begin));
    if (lines.size() != 4)
        return testing::AssertionFailure() << "report has " << lines.size() << " lines";
    report = {lines[0], lines[1], lines[2], lines[3]};
    return testing::AssertionSuccess();
}

// A directory path of exactly `length` characters ending in a backslash:
// `start` followed by folders of 40 characters.
std::wstring DirectoryOfLength(std::size_t length, const std::wstring& start = L"C:\\cvtemp") {
    std::wstring path = start;
    while (path.size() + 1 < length) path += (path.size() % 41 == 40) ? L'\\' : L'x';
    if (path.back() == L'\\') path.back() = L'y';
    return path + L"\\";
}

struct TempPathCase {
    const char* name;
    std::wstring tempValue;  // TMP and TEMP, or what the system reports
    bool windowsLimits;      // the system behaves as Windows documents it
    std::size_t reported;    // characters the system reports, 0 when it fails
    std::wstring directory;  // expected GetTempDirectory(); empty: every path empty
    bool wineOnly = false;   // what Wine reports, which Windows does not document
};

// The folders of `path` that were missing, made for a scope; the outermost
// of them is removed with all it holds at the end.
class MadeDirectory {
public:
    explicit MadeDirectory(const std::wstring& path) {
        for (std::size_t at = path.find(L'\\', 3); at != std::wstring::npos;
             at = path.find(L'\\', at + 1)) {
            const std::wstring part = path.substr(0, at);
            if (CreateDirectoryW(ExtendedLengthPath(part).c_str(), nullptr) && outermost_.empty())
                outermost_ = part;
        }
    }
    ~MadeDirectory() {
        if (!outermost_.empty()) RemoveTree(outermost_);
    }
    MadeDirectory(const MadeDirectory&) = delete;
    MadeDirectory& operator=(const MadeDirectory&) = delete;

private:
    std::wstring outermost_;
};

// Windows' CreateDirectoryW takes at most 248 characters without the "\\?\"
// form, which the bundle does not use, so the run's folder cannot be made
// in a longer directory there; Wine makes it at any length.
bool RunFolderFits(const std::wstring& directory) {
    constexpr std::size_t kMaxCreatedDirectory = 248;
    constexpr std::size_t kRunFolderName = 18;
    return RunningUnderWine() || directory.size() + kRunFolderName <= kMaxCreatedDirectory;
}

class TempPaths : public ::testing::TestWithParam<TempPathCase> {};

TEST_P(TempPaths, FormsThePathsFromTheSystemsDirectory) {
    const TempPathCase& row = GetParam();
    const MadeDirectory made(row.directory.empty() ? row.tempValue : row.directory);
    ChildReport report;
    ASSERT_TRUE(RunReportingChild(row.tempValue, row.windowsLimits, report));
    SCOPED_TRACE("system reported \"" + Utf8(report.system) + "\" (" +
                 std::to_string(report.system.size()) + " characters)");

    if (row.wineOnly && !RunningUnderWine()) {
        // Windows' GetTempPathW returns at most MAX_PATH + 1 (261) characters
        // (https://learn.microsoft.com/windows/win32/api/fileapi/nf-fileapi-gettemppathw);
        // what it reports for a longer TMP is not documented. Whatever it
        // reports, the directory is the system's own up to 260 characters
        // and none beyond.
        EXPECT_LE(report.system.size(), static_cast<std::size_t>(MAX_PATH + 1));
        const bool fits = !report.system.empty() && report.system.size() <= MAX_PATH;
        EXPECT_EQ(report.directory, fits ? report.system : L"");
        std::printf("a TMP of %zu characters: Windows reported %zu\n", row.tempValue.size(),
                    report.system.size());
        return;
    }
    ASSERT_EQ(report.system.size(), row.reported);
    EXPECT_EQ(report.directory, row.directory);
    if (row.directory.empty()) {
        EXPECT_EQ(report.setupPath, L"");
        EXPECT_EQ(report.quotedVsix, L"");
        return;
    }
    EXPECT_EQ(report.directory, report.system) << "the system's own form is kept";
    if (!RunFolderFits(row.directory)) {
        EXPECT_EQ(report.setupPath, L"");
        EXPECT_EQ(report.quotedVsix, L"");
        return;
    }
    EXPECT_EQ(report.setupPath, row.directory + L"{RUN}\\CVLSetup.exe");
    EXPECT_EQ(report.quotedVsix, L"\"" + row.directory + L"{RUN}\\CvLSetup.vsix\"");
    EXPECT_EQ(RunFoldersIn(row.directory), std::vector<std::wstring>{})
        << "the run's folder was left";
}

// A temporary directory that does not exist: the system still reports it,
// but no folder can be made in it, so every payload path is empty.
TEST(TempPathsMissing, NoPathsInADirectoryThatDoesNotExist) {
    ScratchDirectory scratch(L"temppaths-missing");
    ChildReport report;
    ASSERT_TRUE(RunReportingChild(scratch / L"absent", false, report));
    EXPECT_EQ(report.directory, scratch / L"absent\\");
    EXPECT_EQ(report.setupPath, L"");
    EXPECT_EQ(report.quotedVsix, L"");
}

const std::wstring kSpaces = L"C:\\Documents and Settings\\Jo Doe\\Local Settings\\Temp";

const TempPathCase kTempPathCases[] = {
    // Through the system's own GetTempPathW.
    {"NoTrailingBackslash", L"C:\\cvtemp", false, 10, L"C:\\cvtemp\\"},
    {"TrailingBackslashNotDoubled", L"C:\\cvtemp\\", false, 10, L"C:\\cvtemp\\"},
    {"SpacesQuotedWhole", kSpaces, false, kSpaces.size() + 1, kSpaces + L"\\"},
    // Wine takes at most 258 characters before adding the backslash; Windows
    // reports the same, within its limit of 261. Longer, Wine reports none.
    {"LongestWineReports", DirectoryOfLength(259).substr(0, 258), false, 259,
     DirectoryOfLength(259)},
    {"WineRefusesLonger", DirectoryOfLength(300), false, 0, L"", true},
    // Through the documented Windows behaviour, which reaches 260 and beyond.
    {"Windows260Accepted", DirectoryOfLength(260), true, 260, DirectoryOfLength(260)},
    {"Windows261Refused", DirectoryOfLength(261), true, 261, L""},
    {"Windows262Refused", DirectoryOfLength(262), true, 262, L""},
    {"Windows260WithSpacesQuotedWhole", DirectoryOfLength(260, kSpaces), true, 260,
     DirectoryOfLength(260, kSpaces)},
    {"WindowsReportsNothing", L"", true, 0, L""},
};

INSTANTIATE_TEST_SUITE_P(Directories, TempPaths, ::testing::ValuesIn(kTempPathCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// The child mode runs before GoogleTest sees the command line.
int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], kChildSwitch) == 0)
        return RunChild(Wide(argv[2]),
                        argc >= 4 && std::strcmp(argv[3], kWindowsLimitsSwitch) == 0);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
