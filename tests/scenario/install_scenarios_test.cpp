// Whole install runs, end to end: the real bundle started from this process on
// a machine made per row (servicing records, install directories, installed
// builds, files, environment), its windows answered as a user would, and every
// launch recorded by the recording stand-in, which plays VSIXInstaller.exe (a
// copy in each IDE's folder) and the legacy setup (the bundle's payload).
//
// Each row's outcome is one transcript in time order: the licence dialog as it
// was shown, every message box (caption, text, buttons, owner) at the moment
// it was answered, every launch (program, arguments, whether the status window
// was up, whether the package in the temporary directory had the payload's
// bytes, show command) at the moment it started, the files left in the
// temporary directory and the bundle's exit code. Ordering by time proves that
// a diagnostic trace was confirmed before its launch started.
//
// Every row runs against two bundles: the default one, which always exits 0,
// and one built with CORVALA_EXIT_CODES, which exits with the row's code.
//
// Every run also logs to a file named by CORVALA_LOG_FILE: each log starts
// with a byte-order mark and the BUNDLE line and ends with the EXIT line, and
// a row may name lines that its log must hold, in that order, and kinds of
// line it must not hold.
#include "build_config.h"
#include "fixtures/platform.h"
#include "fixtures/recorder_log.h"
#include "fixtures/run_log_reader.h"
#include "fixtures/test_paths.h"
#include "fixtures/test_registry.h"
#include "fixtures/window_driver.h"
#include "handles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

namespace {

using Transcript = std::vector<std::wstring>;

// ---------------------------------------------------------------------------
// The machine of a row.

// Where a Visual Studio version's installer is registered: the user's
// configuration key, the machine's install directory, or the common-tools
// environment variable (whose "..\IDE\" path the bundle keeps unnormalised).
enum class Lookup { kUserConfig, kMachineInstallDir, kCommonTools };

struct Ide {
    const wchar_t* servicingRecord = nullptr;  // "Install"=1 under this record; null: not installed
    Lookup lookup = Lookup::kMachineInstallDir;
    std::optional<std::wstring> installedBuild{};  // "InstalledBuildNo"; nullopt: no value at all
    bool wow6432Node = false;  // the record under "SOFTWARE\Wow6432Node\..." instead
};

enum class DialogAction { kInstall, kCancel, kEscape, kCloseBox };

// How a row takes the 2010 installer away after the detectors have seen it:
// just before Install is pressed (the 2010 branch's own detector then skips
// it), or while the trace of its first launch is up (every 2010 launch then
// finds no installer).
enum class Removal { kNone, kVs2010InstallerBeforeInstall, kVs2010InstallerAtFirstTrace };

// Files in the temporary directory before the run.
enum class TempFiles { kNone, kStaleFromEarlierRun, kLegacySetupHeldOpen, kPackageHeldOpen };

struct Scenario {
    const char* name = "";
    Ide vs2012{};
    Ide vs2010{};
    const wchar_t* pre2010Key = nullptr;  // machine key that marks an IDE before 2010
    std::wstring commandLine{};
    std::vector<int> uncheck{};  // check boxes the user clicks before the dialog action
    DialogAction dialog = DialogAction::kInstall;
    std::wstring exitCodes{};  // the stand-ins' exit code rules (CORVALA_RECORD_EXIT)
    bool longTemp = false;     // TMP and TEMP longer than 260 characters
    TempFiles tempFiles = TempFiles::kNone;
    Removal removal = Removal::kNone;
    // With {TEMP}, the temporary directory, {VS11} and {VS10}, the installer
    // folders, and {VS110TOOLS} and {VS100TOOLS}, the common-tools folders.
    Transcript transcript{};
    // The exit code of the bundle built with exit codes.
    DWORD bundleExitCode = ERROR_SUCCESS;
    // What that bundle shows instead of `transcript` where reading the legacy
    // setup's exit code changes it; empty: the same.
    Transcript transcriptWithExitCodes{};
    // Lines the run's log holds in this order among others, without their
    // time, placeholders as in `transcript`, {PACKAGE} and {SETUP} for the
    // payloads' sizes and {EXIT} for the bundle's exit code. A line ending in "*" matches any line
    // it begins.
    Transcript log{};
    // What the log of the bundle built with exit codes holds instead of
    // `log`, where reading the legacy setup's exit code changes it; empty: the same.
    Transcript logWithExitCodes{};
    // Tags (as "LAUNCH  ") that begin no line of the log.
    std::vector<std::wstring> logNever{};
};

// The bundle a row runs against: the default one, the one built with exit
// codes, and the next release (built as version 1.0.1926 around a package
// with an identifier of its own).
enum class Bundle { kDefault, kExitCodes, kNextRelease };

// What a bundle was built from: its file, the package it carries, and the
// identifier that package's manifest declares.
struct BundleBuild {
    const wchar_t* program;
    const wchar_t* package;
    const wchar_t* identifier;
};

BundleBuild BuildOf(Bundle bundle) {
    switch (bundle) {
    case Bundle::kExitCodes:
        return {L"tests\\scenario\\CVScenarioExitCodesBundle.exe", L"samples\\CorvalaSample.vsix",
                L"7b2e91c4-3d58-4f0a-a6c2e0d9f4715b3e"};
    case Bundle::kNextRelease:
        // tests/scenario/next_release/extension.vsixmanifest's Identity Id.
        return {L"tests\\scenario\\CVScenarioNextReleaseBundle.exe",
                L"tests\\scenario\\CorvalaNextRelease.vsix",
                L"Brightmoor.Corvala.NextRelease.5c1d"};
    case Bundle::kDefault:
        break;
    }
    return {L"tests\\scenario\\CVScenarioBundle.exe", L"samples\\CorvalaSample.vsix",
            L"7b2e91c4-3d58-4f0a-a6c2e0d9f4715b3e"};
}

// ---------------------------------------------------------------------------
// Expected transcript lines.

constexpr wchar_t kInstallerCaption[] = L"Corvala Installer";
constexpr wchar_t kDebugCaption[] = L"Corvala [debug]";
// {ID} stands for the identifier that the bundle's package declares.
constexpr wchar_t kUninstall[] = L"/quiet /uninstall:{ID}";
constexpr const wchar_t* kEditions[] = {L"Ultimate", L"Premium", L"Pro"};
// The payloads are in the run's own folder inside the temporary directory,
// whose random name stands as {RUN}.
constexpr wchar_t kLegacySetup[] = L"{TEMP}{RUN}\\CVLSetup.exe";
constexpr wchar_t kTempEmpty[] = L"temp: (empty)";
// Longer than a child process takes to start under Wine.
constexpr DWORD kTraceHoldMs = 400;

std::wstring Vsix(int major) {
    return major == 11 ? L"{VS11}VSIXInstaller.exe" : L"{VS10}VSIXInstaller.exe";
}

std::wstring UninstallArguments(int major, const wchar_t* edition) {
    return L"/skuName:" + std::wstring(edition) + L" /skuVersion:" + std::to_wstring(major) +
           L".0 " + kUninstall;
}

std::wstring InstallArguments(int major, const wchar_t* edition) {
    return L"/skuName:" + std::wstring(edition) + L" /skuVersion:" + std::to_wstring(major) +
           L".0 /quiet \"{TEMP}{RUN}\\CvLSetup.vsix\"";
}

// The licence dialog's check boxes 1006, 1004, 1005 as shown: "x" enabled and
// checked, "o" enabled and unchecked, "-" disabled and unchecked.
std::wstring Dialog(const wchar_t* vs2012, const wchar_t* vs2010, const wchar_t* pre2010) {
    return L"dialog 1006=" + std::wstring(vs2012) + L" 1004=" + vs2010 + L" 1005=" + pre2010;
}

std::wstring Box(const std::wstring& caption, const std::wstring& text) {
    std::wstring line = L"box [" + caption + L"] \"";
    for (const wchar_t ch : text) line += ch == L'\n' ? std::wstring(L"\\n") : std::wstring(1, ch);
    return line + L"\" [OK] owner=CVSetupBundle";
}

const std::wstring kDone = Box(kInstallerCaption, L"Installation complete.              ");
const std::wstring kFailed2012 = L"Installation into Visual Studio 2012 failed.\n";
const std::wstring kFailed2010 = L"Installation into Visual Studio 2010 failed.\n";
const std::wstring kFailedPre2010 = L"Installation into pre-Visual Studio 2010 IDEs failed.\n";
const std::wstring kNotInstallable =
    Box(kInstallerCaption,
        L"This extension is not installable on any currently installed versions of Visual Studio.");

std::wstring Failure(const std::wstring& lines) {
    return Box(kInstallerCaption, lines + L"\nPlease contact us at " + kSupportUrl + L" for help.");
}

// One launch: the program, its argument text, whether the status window was
// up, and whether the package file held the payload's bytes while it ran.
std::wstring Run(const std::wstring& program, const std::wstring& arguments, bool status,
                 bool package) {
    return L"run " + program + L" | " + arguments + L" | " + (status ? L"status" : L"no status") +
           L", " + (package ? L"package" : L"no package") + L", show 5";
}

std::wstring Legacy(const std::wstring& arguments, bool package) {
    return Run(kLegacySetup, arguments, false, package);
}

std::wstring ShellTrace(const std::wstring& program, const std::wstring& arguments) {
    return Box(kDebugCaption, L"ShellExecuteFile" + program + L", " + arguments);
}

std::wstring LegacyTrace(const std::wstring& arguments) {
    return Box(kDebugCaption, L"RunResourceFile " + std::wstring(kLegacySetup) + L", " +
                                  kLegacySetup + L", " + arguments);
}

std::wstring LaunchError(const wchar_t* code) {
    return Box(kDebugCaption, L"ShellExecuteEx error: 0x" + std::wstring(code));
}

enum class Uninstall { kNo, kYes };

// ---------------------------------------------------------------------------
// Expected log lines: the tag padded to eight characters, then the text.

std::wstring LogDetected(int major, const wchar_t* record) {
    return L"DETECT  Visual Studio " + std::wstring(major == 11 ? L"2012" : L"2010") +
           L": found, HKLM\\SOFTWARE\\Microsoft\\DevDiv\\VS\\Servicing\\" + std::to_wstring(major) +
           L".0\\" + record + L" \"Install\"";
}

std::wstring LogFoundInMachineKey(int major) {
    return L"VSIX    " + std::to_wstring(major) + L".0: " + Vsix(major) +
           L" from HKLM\\Software\\Microsoft\\VisualStudio\\" + std::to_wstring(major) +
           L".0 \"InstallDir\"";
}

std::wstring LogNoBuild(int major) {
    return L"BUILD   HKCU\\Software\\Brightmoor\\Corvala\\CVNet" + std::to_wstring(major) +
           L" \"InstalledBuildNo\" = \"\", read as 0";
}

const std::wstring kLogPackageWritten =
    L"EXTRACT {TEMP}{RUN}\\CvLSetup.vsix, {PACKAGE} bytes: written";
const std::wstring kLogPackageDeleted = L"CLEANUP {TEMP}{RUN}\\CvLSetup.vsix: deleted";
const std::wstring kLogFolderRemoved = L"CLEANUP {TEMP}{RUN}\\: deleted";
const std::wstring kLogPre2010Found =
    L"DETECT  IDE before 2010: found, HKLM\\Software\\Microsoft\\VisualStudio\\9.0\\Editors";

std::wstring LogLaunch(const std::wstring& program, const std::wstring& arguments) {
    return L"LAUNCH  \"" + program + L"\"" + (arguments.empty() ? L"" : L" ") + arguments;
}

// A version branch's launches, each followed by its exit code.
Transcript LogBranch(int major, Uninstall uninstall, const wchar_t* code = L"0 (0x0)") {
    Transcript lines;
    const auto launch = [&](const std::wstring& arguments) {
        lines.push_back(LogLaunch(Vsix(major), arguments));
        lines.push_back(L"ENDED   exit code " + std::wstring(code) + L" after *");
    };
    if (uninstall == Uninstall::kYes)
        for (const wchar_t* edition : kEditions) launch(UninstallArguments(major, edition));
    for (const wchar_t* edition : kEditions) launch(InstallArguments(major, edition));
    return lines;
}

// The legacy setup's extraction, launch and clean-up.
Transcript LogLegacy(const std::wstring& arguments) {
    return {L"EXTRACT {TEMP}{RUN}\\CVLSetup.exe, {SETUP} bytes: written",
            LogLaunch(kLegacySetup, arguments), L"ENDED   exit code 0 (0x0) after *",
            L"CLEANUP {TEMP}{RUN}\\CVLSetup.exe: deleted"};
}

std::wstring LogTargets(const wchar_t* vs2012, const wchar_t* vs2010, const wchar_t* pre2010) {
    return L"TARGET  outcome: Visual Studio 2012 " + std::wstring(vs2012) +
           L", Visual Studio 2010 " + vs2010 + L", IDEs before 2010 " + pre2010;
}

std::wstring LogDialog(const wchar_t* button, const wchar_t* vs2012, const wchar_t* vs2010,
                       const wchar_t* pre2010) {
    return L"DIALOG  " + std::wstring(button) + L": Visual Studio 2012 " + vs2012 +
           L", Visual Studio 2010 " + vs2010 + L", IDEs before 2010 " + pre2010;
}

// A version branch: the uninstall loop when asked for, then the install loop,
// Ultimate, Premium, Pro; in a diagnostic run each launch after its trace,
// which names the installer as the lookup found it.
Transcript Branch(int major, Uninstall uninstall, bool traced = false,
                  const std::wstring& found = {}) {
    Transcript lines;
    const auto launch = [&](const std::wstring& arguments) {
        if (traced) lines.push_back(ShellTrace(found.empty() ? Vsix(major) : found, arguments));
        lines.push_back(Run(Vsix(major), arguments, true, true));
    };
    if (uninstall == Uninstall::kYes)
        for (const wchar_t* edition : kEditions) launch(UninstallArguments(major, edition));
    for (const wchar_t* edition : kEditions) launch(InstallArguments(major, edition));
    return lines;
}

Transcript DebugBranch(int major, Uninstall uninstall, const std::wstring& found = {}) {
    return Branch(major, uninstall, true, found);
}

// The installer as found through VS100COMNTOOLS: its "..\" is kept.
constexpr wchar_t kVs2010FromCommonTools[] = L"{VS100TOOLS}..\\IDE\\VSIXInstaller.exe";

void Append(Transcript&) {}

template <class First, class... Rest>
void Append(Transcript& out, const First& first, const Rest&... rest) {
    if constexpr (std::is_same_v<First, Transcript>)
        out.insert(out.end(), first.begin(), first.end());
    else
        out.push_back(first);
    Append(out, rest...);
}

template <class... Parts>
Transcript Lines(const Parts&... parts) {
    Transcript lines;
    Append(lines, parts...);
    return lines;
}

// ---------------------------------------------------------------------------
// Setting up the machine and running the bundle.

void ReplaceAll(std::wstring& text, const std::wstring& from, const std::wstring& to) {
    if (from.empty()) return;
    for (std::size_t at = text.find(from); at != std::wstring::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

bool CreateDirectories(const std::wstring& path) {
    for (std::size_t at = path.find(L'\\', 3); at != std::wstring::npos;
         at = path.find(L'\\', at + 1))
        CreateDirectoryW(path.substr(0, at).c_str(), nullptr);
    CreateDirectoryW(path.c_str(), nullptr);
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::wstring ServicingKey(int major, const Ide& ide) {
    return std::wstring(ide.wow6432Node ? L"SOFTWARE\\Wow6432Node\\" : L"SOFTWARE\\") +
           L"Microsoft\\DevDiv\\VS\\Servicing\\" + std::to_wstring(major) + L".0\\" +
           ide.servicingRecord;
}

struct TimedLine {
    ULONGLONG tick;
    int order;  // at the same tick an answered window comes before a launch
    std::wstring line;
};

// A failing row is named by its name, not by its bytes.
void PrintTo(const Scenario& row, std::ostream* out) { *out << row.name; }
void PrintTo(Bundle bundle, std::ostream* out) {
    *out << (bundle == Bundle::kExitCodes     ? "bundle with exit codes"
             : bundle == Bundle::kNextRelease ? "next release bundle"
                                              : "default bundle");
}

class InstallScenarioTest : public ::testing::TestWithParam<std::tuple<Bundle, Scenario>> {
protected:
    // The run's log: UTF-8 after a byte-order mark, every line with its
    // time and the run's process id, the first a BUNDLE line, the last the EXIT line with the exit
    // code; then the row's lines in order and none of its absent tags.
    void ExpectRunLog(const std::wstring& path, const Scenario& row, DWORD exitCode) const {
        const std::string bytes = ReadFileBytes(path);
        ASSERT_GE(bytes.size(), 2u) << "no log";
        ASSERT_EQ(bytes.substr(0, 3), "\xEF\xBB\xBF") << "no UTF-8 byte-order mark";
        const std::wstring text = Wide(bytes.substr(3));
        ASSERT_TRUE(text.ends_with(L"\r\n")) << "the last line is not complete";

        std::vector<std::wstring> lines;
        std::wstring pid;  // the run's, on every line
        for (std::size_t start = 0, end; start < text.size(); start = end + 2) {
            end = text.find(L"\r\n", start);
            std::wstring line = text.substr(start, end - start);
            RunLogLine split;
            EXPECT_TRUE(SplitRunLogLine(line, split))
                << "line without its time and process id: " << Utf8(line);
            EXPECT_EQ(split.pid, lines.empty() ? split.pid : pid) << Utf8(line);
            if (lines.empty()) pid = split.pid;
            line = MarkRunFolders(split.text);
            for (const auto& [folder, placeholder] : placeholders_)
                ReplaceAll(line, folder, placeholder);
            lines.push_back(line);
        }
        std::wstring all;
        for (const std::wstring& line : lines) all += line + L"\n";
        SCOPED_TRACE("the log:\n" + Utf8(all));

        ASSERT_GE(lines.size(), 2u);
        const BundleBuild build = BuildOf(std::get<Bundle>(GetParam()));
        EXPECT_TRUE(lines.front().starts_with(L"BUNDLE  " + TestBinPath(build.program) +
                                              L", file version "));
        EXPECT_TRUE(
            lines.back().starts_with(L"EXIT    " + std::to_wstring(exitCode) + L" (outcome "))
            << Utf8(lines.back());

        const std::wstring packageBytes =
            std::to_wstring(ReadFileBytes(TestBinPath(build.package)).size());
        const std::wstring setupBytes =
            std::to_wstring(ReadFileBytes(FixturePath(L"CVRecorder.exe")).size());
        auto next = lines.begin();
        const bool exitCodes = std::get<Bundle>(GetParam()) == Bundle::kExitCodes;
        for (std::wstring wanted :
             exitCodes && !row.logWithExitCodes.empty() ? row.logWithExitCodes : row.log) {
            ReplaceAll(wanted, L"{EXIT}", std::to_wstring(exitCode));
            ReplaceAll(wanted, L"{PACKAGE}", packageBytes);
            ReplaceAll(wanted, L"{SETUP}", setupBytes);
            wanted = WithLoggedErrors(wanted);
            const bool prefix = wanted.ends_with(L"*");
            if (prefix) wanted.pop_back();
            next = std::find_if(next, lines.end(), [&](const std::wstring& line) {
                return prefix ? line.starts_with(wanted) : line == wanted;
            });
            ASSERT_NE(next, lines.end()) << "missing, or out of order: " << Utf8(wanted);
            ++next;
        }
        for (const std::wstring& tag : row.logNever)
            for (const std::wstring& line : lines)
                EXPECT_FALSE(line.starts_with(tag)) << Utf8(line);
    }

    // Registers one Visual Studio version with a stand-in installer and
    // returns the installer's path as the bundle's lookup names it.
    std::wstring AddIde(int major, const Ide& ide) {
        if (!ide.servicingRecord) return {};
        const std::wstring version = std::to_wstring(major) + L".0";
        EXPECT_TRUE(
            WriteRegistryDword(HKEY_LOCAL_MACHINE, ServicingKey(major, ide), L"Install", 1));
        const std::wstring root = IdeRoot(major);
        const std::wstring folder = root + L"\\Common7\\IDE\\";
        std::wstring named = folder + L"VSIXInstaller.exe";
        placeholders_.push_back({folder, L"{VS" + std::to_wstring(major) + L"}"});
        switch (ide.lookup) {
        case Lookup::kUserConfig:
            EXPECT_TRUE(WriteRegistryString(
                HKEY_CURRENT_USER, L"Software\\Microsoft\\VisualStudio\\" + version + L"_Config",
                L"InstallDir", folder));
            break;
        case Lookup::kMachineInstallDir:
            EXPECT_TRUE(WriteRegistryString(HKEY_LOCAL_MACHINE,
                                            L"Software\\Microsoft\\VisualStudio\\" + version,
                                            L"InstallDir", folder));
            break;
        case Lookup::kCommonTools: {
            const std::wstring tools = root + L"\\Common7\\Tools\\";
            EXPECT_TRUE(CreateDirectories(tools.substr(0, tools.size() - 1)));
            environment_.push_back({L"VS" + std::to_wstring(major) + L"0COMNTOOLS", tools});
            named = tools + L"..\\IDE\\VSIXInstaller.exe";
            placeholders_.push_back({tools, L"{VS" + std::to_wstring(major) + L"0TOOLS}"});
            break;
        }
        }
        EXPECT_TRUE(CreateDirectories(folder.substr(0, folder.size() - 1)));
        EXPECT_TRUE(CopyFileW(FixturePath(L"CVRecorder.exe").c_str(),
                              (folder + L"VSIXInstaller.exe").c_str(), FALSE))
            << "copying the recorder as VSIXInstaller.exe";
        if (ide.installedBuild) {
            EXPECT_TRUE(WriteRegistryString(
                HKEY_CURRENT_USER, L"Software\\Brightmoor\\Corvala\\CVNet" + std::to_wstring(major),
                L"InstalledBuildNo", *ide.installedBuild));
        }
        return named;
    }

    // Where the IDE is installed: under Program Files, as on a real machine.
    std::wstring IdeRoot(int major) const {
        return ides_ / (L"Microsoft Visual Studio " + std::to_wstring(major) + L".0");
    }

    ScratchDirectory scratch_{L"scenario"};
    ScratchDirectory ides_{L"scenario", ProgramFilesFolder()};
    std::vector<std::pair<std::wstring, std::wstring>> placeholders_;
    std::vector<std::pair<std::wstring, std::optional<std::wstring>>> environment_;
};

TEST_P(InstallScenarioTest, RunsExactlyTheExpectedLaunchesAndMessages) {
    const auto& [bundle, row] = GetParam();
    const bool exitCodes = bundle == Bundle::kExitCodes;
    SCOPED_TRACE(row.name);
    // With its installer gone, the 2010 branch hands the shell empty paths.
    if (row.removal == Removal::kVs2010InstallerAtFirstTrace && !EmptyShellPathUnknown().empty()) {
        GTEST_SKIP() << EmptyShellPathUnknown();
    }
    CleanRegistry clean;

    const BundleBuild build = BuildOf(bundle);
    placeholders_.push_back({build.identifier, L"{ID}"});
    const std::string packageHash = Sha256Hex(ReadFileBytes(TestBinPath(build.package)));
    ASSERT_NE(packageHash, Sha256Hex("")) << "the scenario package payload is missing";

    // The temporary directory, long or short, made for real. Wine reports no
    // temporary directory beyond 259 characters; Windows' GetTempPathW
    // returns at most 261 and documents nothing for a longer TMP
    // (https://learn.microsoft.com/windows/win32/api/fileapi/nf-fileapi-gettemppathw).
    if (row.longTemp && !RunningUnderWine()) {
        GTEST_SKIP() << "Windows documents no temporary directory for a TMP of over 300 "
                        "characters";
    }
    std::wstring temp = scratch_ / L"temp";
    if (row.longTemp) {
        for (int level = 0; level < 3; ++level)
            temp += L"\\" + std::wstring(100, static_cast<wchar_t>(L'a' + level));
        ASSERT_GT(temp.size(), 260u);
    }
    ASSERT_TRUE(CreateDirectories(temp));
    const std::wstring log = scratch_ / L"record.log";
    const std::wstring runLog = scratch_ / L"run.log";

    environment_ = {{L"TMP", temp},
                    {L"TEMP", temp},
                    {L"CORVALA_RECORD_LOG", log},
                    {L"CORVALA_LOG_FILE", runLog},
                    {L"CORVALA_RECORD_SLEEP_MS", std::nullopt},
                    {L"VS100COMNTOOLS", std::nullopt},
                    {L"VS110COMNTOOLS", std::nullopt}};
    if (row.exitCodes.empty())
        environment_.push_back({L"CORVALA_RECORD_EXIT", std::nullopt});
    else
        environment_.push_back({L"CORVALA_RECORD_EXIT", row.exitCodes});

    AddIde(11, row.vs2012);
    const std::wstring vs10Found = AddIde(10, row.vs2010);
    if (row.pre2010Key) {
        ASSERT_TRUE(CreateRegistryKey(HKEY_LOCAL_MACHINE, row.pre2010Key));
    }

    // Files an earlier run left, or that another program holds open.
    UniqueFile held;
    if (row.tempFiles == TempFiles::kStaleFromEarlierRun) {
        ASSERT_TRUE(WriteFileBytes(temp + L"\\CvLSetup.vsix", std::string(100000, 's')));
        ASSERT_TRUE(WriteFileBytes(temp + L"\\CVLSetup.exe", "stale"));
    } else if (row.tempFiles != TempFiles::kNone) {
        const wchar_t* name =
            row.tempFiles == TempFiles::kPackageHeldOpen ? L"\\CvLSetup.vsix" : L"\\CVLSetup.exe";
        held.reset(CreateFileW((temp + name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(held) << "holding a temporary file open";
    }

    // The 2010 installer file, for the rows that take it away.
    const std::wstring vs10Installer = IdeRoot(10) + L"\\Common7\\IDE\\VSIXInstaller.exe";
    std::vector<TimedLine> timeline;
    bool removed = false;
    const auto remove2010Installer = [&] {
        removed = true;
        EXPECT_TRUE(DeleteFileW(vs10Installer.c_str())) << "removing the 2010 installer";
    };

    DriveOptions options;
    options.program = TestBinPath(build.program);
    options.commandLine = row.commandLine;
    options.environment = environment_;
    options.handler = [&](const WindowSnapshot& window) {
        if (window.IsStatusWindow()) return;  // the recorder reports whether it was up
        std::wstring line;
        if (window.IsLicenceDialog()) {
            line = L"dialog";
            for (const int id : {1006, 1004, 1005}) {
                const ControlSnapshot* box = window.Control(id);
                const wchar_t* state = !box                               ? L"missing"
                                       : !box->enabled && box->check == 0 ? L"-"
                                       : box->enabled && box->check == 1  ? L"x"
                                       : box->enabled && box->check == 0  ? L"o"
                                                                          : L"?";
                line += L" " + std::to_wstring(id) + L"=" + state;
            }
            for (const int id : row.uncheck) window_actions::ClickCheckBox(window.window, id);
            if (row.removal == Removal::kVs2010InstallerBeforeInstall) remove2010Installer();
            const ULONGLONG tick = GetTickCount64();
            switch (row.dialog) {
            case DialogAction::kInstall:
                window_actions::PressButton(window.window, IDOK);
                break;
            case DialogAction::kCancel:
                window_actions::PressButton(window.window, IDCANCEL);
                break;
            case DialogAction::kEscape:
                window_actions::PressEscape(window.window);
                break;
            case DialogAction::kCloseBox:
                window_actions::PressCloseBox(window.window);
                break;
            }
            timeline.push_back({tick, 0, line});
            return;
        }
        if (window.IsMessageBox()) {
            line = L"box [" + window.caption + L"] \"";
            for (const wchar_t ch : window.text)
                line += ch == L'\n' ? std::wstring(L"\\n") : std::wstring(1, ch);
            line += L"\"";
            for (const ControlSnapshot& control : window.controls)
                if (control.visible && _wcsicmp(control.className.c_str(), L"Button") == 0)
                    line += L" [" + control.text + L"]";
            wchar_t owner[100] = {};
            GetWindowTextW(GetWindow(window.window, GW_OWNER), owner, 100);
            line += L" owner=" + std::wstring(owner);
            if (row.removal == Removal::kVs2010InstallerAtFirstTrace && !removed &&
                window.text.starts_with(L"ShellExecuteFile" + vs10Found + L","))
                remove2010Installer();
            // A trace stays up for a while before OK: a launch that did not
            // wait for it has started (and recorded its start) by then, so it
            // sorts before the trace instead of passing as started after it.
            if (window.caption == kDebugCaption) Sleep(kTraceHoldMs);
            const ULONGLONG tick = GetTickCount64();
            window_actions::PressButton(window.window, IDOK);
            timeline.push_back({tick, 0, line});
            return;
        }
        timeline.push_back(
            {window.tick, 0, L"window [" + window.caption + L"] class " + window.className});
    };
    const DriveResult result = DriveProgram(options);
    held.reset();

    ASSERT_TRUE(result.started);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(row.removal != Removal::kNone, removed) << "the row's removal did not happen";

    for (const RecordedLaunch& launch : ReadRecorderLog(log)) {
        const std::wstring package = launch.vsix == packageHash ? L"package"
                                     : launch.vsix == "-"       ? L"no package"
                                                                : L"package " + Wide(launch.vsix);
        timeline.push_back({launch.start, 1,
                            L"run " + launch.exe + L" | " + launch.args + L" | " +
                                (launch.status ? L"status" : L"no status") + L", " + package +
                                L", show " + std::to_wstring(launch.show)});
    }
    std::stable_sort(timeline.begin(), timeline.end(), [](const TimedLine& a, const TimedLine& b) {
        return a.tick != b.tick ? a.tick < b.tick : a.order < b.order;
    });

    // The run's folders written as placeholders, so that rows read the same
    // in every run and a path the bundle got wrong stands out in full.
    placeholders_.push_back({temp + L"\\", L"{TEMP}"});
    std::wstring actual;
    for (TimedLine& entry : timeline) {
        entry.line = MarkRunFolders(entry.line);
        for (const auto& [folder, placeholder] : placeholders_)
            ReplaceAll(entry.line, folder, placeholder);
        actual += entry.line + L"\n";
    }
    const std::vector<std::wstring> left = ListFolder(temp);
    std::wstring files;
    for (const std::wstring& name : left) files += L" " + name;
    actual += L"temp:" + (left.empty() ? std::wstring(L" (empty)") : files) + L"\n";
    actual += L"exit " + std::to_wstring(result.exitCode) + L"\n";

    const Transcript& transcript = exitCodes && !row.transcriptWithExitCodes.empty()
                                       ? row.transcriptWithExitCodes
                                       : row.transcript;
    std::wstring expected;
    for (const std::wstring& line : transcript) expected += line + L"\n";
    expected += L"exit " + std::to_wstring(exitCodes ? row.bundleExitCode : 0) + L"\n";
    EXPECT_EQ(Utf8(expected), Utf8(actual));

    ExpectRunLog(runLog, row, result.exitCode);
}

// ---------------------------------------------------------------------------
// The rows.

constexpr wchar_t kPre2010Editors[] = L"Software\\Microsoft\\VisualStudio\\9.0\\Editors";
constexpr wchar_t kMsdevAppPath[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msdev.exe";

const Ide kVs2010{L"VSTSCore"};
const Ide kVs2012{L"professionalcore"};
Ide Vs2010WithBuild(const wchar_t* build) {
    return {L"VSTSCore", Lookup::kMachineInstallDir, build};
}

const Scenario kScenarios[] = {
    // The typical interactive run: Visual Studio 2010 only, no installed build.
    {.name = "TypicalRunVs2010Only",
     .vs2010 = kVs2010,
     .transcript = Lines(Dialog(L"-", L"x", L"-"), Branch(10, Uninstall::kYes), kDone, kTempEmpty)},

    // The installed build, parsed as the C library does.
    {.name = "InstalledBuild1925SkipsTheUninstall",
     .vs2010 = Vs2010WithBuild(L"1925"),
     .transcript = Lines(Dialog(L"-", L"x", L"-"), Branch(10, Uninstall::kNo), kDone, kTempEmpty)},
    {.name = "InstalledBuildEmptyUninstallsFirst",
     .vs2010 = Vs2010WithBuild(L""),
     .transcript = Lines(Dialog(L"-", L"x", L"-"), Branch(10, Uninstall::kYes), kDone, kTempEmpty)},
    {.name = "InstalledBuild1924UninstallsFirst",
     .vs2010 = Vs2010WithBuild(L"1924"),
     .transcript = Lines(Dialog(L"-", L"x", L"-"), Branch(10, Uninstall::kYes), kDone, kTempEmpty)},
    // Any build but the current one is removed first, a newer one too.
    {.name = "InstalledBuild1926UninstallsFirst",
     .vs2010 = Vs2010WithBuild(L"1926"),
     .transcript = Lines(Dialog(L"-", L"x", L"-"), Branch(10, Uninstall::kYes), kDone, kTempEmpty)},
    {.name = "InstalledBuild1925FollowedByLettersReads1925",
     .vs2010 = Vs2010WithBuild(L"1925abc"),
     .transcript = Lines(Dialog(L"-", L"x", L"-"), Branch(10, Uninstall::kNo), kDone, kTempEmpty)},
    {.name = "InstalledBuildWithLeadingSpaceAndSignReads1925",
     .vs2010 = Vs2010WithBuild(L" +1925"),
     .transcript = Lines(Dialog(L"-", L"x", L"-"), Branch(10, Uninstall::kNo), kDone, kTempEmpty)},

    // Visual Studio 2012, and both versions: 2012 first, twelve launches.
    {.name = "Vs2012OnlyThroughTheUserConfiguration",
     .vs2012 = {L"teamExplorerCore", Lookup::kUserConfig},
     .transcript = Lines(Dialog(L"x", L"-", L"-"), Branch(11, Uninstall::kYes), kDone, kTempEmpty)},
    {.name = "BothVersionsTwelveLaunches2012First",
     .vs2012 = kVs2012,
     .vs2010 = kVs2010,
     .transcript = Lines(Dialog(L"x", L"x", L"-"), Branch(11, Uninstall::kYes),
                         Branch(10, Uninstall::kYes), kDone, kTempEmpty)},
    // Records under the Wow6432Node paths only: on 32-bit Windows these are
    // keys of their own, read by the tables' Wow6432Node rows.
    {.name = "BothVersionsRecordedOnlyUnderWow6432Node",
     .vs2012 = {L"premiumcore", Lookup::kMachineInstallDir, std::nullopt, true},
     .vs2010 = {L"PROCore", Lookup::kMachineInstallDir, std::nullopt, true},
     .transcript = Lines(Dialog(L"x", L"x", L"-"), Branch(11, Uninstall::kYes),
                         Branch(10, Uninstall::kYes), kDone, kTempEmpty)},
    {.name = "BothVersionsEachReadItsOwnInstalledBuild",
     .vs2012 = {L"professionalcore", Lookup::kMachineInstallDir, L"1925"},
     .vs2010 = kVs2010,
     .transcript = Lines(Dialog(L"x", L"x", L"-"), Branch(11, Uninstall::kNo),
                         Branch(10, Uninstall::kYes), kDone, kTempEmpty)},
    // The 2010 installer is gone after the dialog's detection: its branch is
    // skipped, so 2012 started and 2010 did not, and the log says why.
    {.name = "Vs2012StartedVs2010InstallerGoneAfterTheDialog",
     .vs2012 = kVs2012,
     .vs2010 = {L"PROCore", Lookup::kCommonTools},
     .removal = Removal::kVs2010InstallerBeforeInstall,
     .transcript = Lines(Dialog(L"x", L"x", L"-"), Branch(11, Uninstall::kYes),
                         Failure(kFailed2010), kTempEmpty),
     .bundleExitCode = ERROR_INSTALL_FAILURE,
     .log = Lines(LogDialog(L"Install", L"yes", L"yes", L"no"),
                  L"DETECT  Visual Studio 2010: not found*",
                  LogTargets(L"installed", L"failed, gone since the dialog", L"not present"),
                  L"EXIT    {EXIT} (outcome 1603)")},

    // What the user chooses in the dialog.
    {.name = "NothingSelected",
     .vs2012 = kVs2012,
     .vs2010 = kVs2010,
     .pre2010Key = kPre2010Editors,
     .uncheck = {1006, 1004, 1005},
     .transcript = Lines(Dialog(L"x", L"x", L"x"), kTempEmpty)},
    {.name = "Vs2012UncheckedOnly2010Installs",
     .vs2012 = kVs2012,
     .vs2010 = kVs2010,
     .uncheck = {1006},
     .transcript = Lines(Dialog(L"x", L"x", L"-"), Branch(10, Uninstall::kYes), kDone, kTempEmpty)},
    {.name = "Vs2010UncheckedOnly2012Installs",
     .vs2012 = kVs2012,
     .vs2010 = kVs2010,
     .uncheck = {1004},
     .transcript = Lines(Dialog(L"x", L"x", L"-"), Branch(11, Uninstall::kYes), kDone, kTempEmpty)},
    {.name = "Pre2010OnlyNoMessage",
     .pre2010Key = kMsdevAppPath,
     .transcript = Lines(Dialog(L"-", L"-", L"x"), Legacy(L"", false), kTempEmpty)},
    {.name = "AllThreeTargetsNoMessage",
     .vs2012 = kVs2012,
     .vs2010 = kVs2010,
     .pre2010Key = kPre2010Editors,
     .transcript = Lines(Dialog(L"x", L"x", L"x"), Branch(11, Uninstall::kYes),
                         Branch(10, Uninstall::kYes), Legacy(L"", true), kTempEmpty),
     .log = Lines(L"LOCK    taken after *", L"MODE    interactive, command line \"\"",
                  kLogPre2010Found, LogFoundInMachineKey(11), LogDetected(11, L"professionalcore"),
                  LogFoundInMachineKey(10), LogDetected(10, L"VSTSCore"),
                  LogDialog(L"Install", L"yes", L"yes", L"yes"), kLogPackageWritten, LogNoBuild(11),
                  LogBranch(11, Uninstall::kYes), kLogPackageWritten, LogNoBuild(10),
                  LogBranch(10, Uninstall::kYes), LogLegacy(L""),
                  LogTargets(L"installed", L"installed", L"installed"), kLogPackageDeleted,
                  kLogFolderRemoved, L"EXIT    {EXIT} (outcome 0)"),
     .logNever = {L"MESSAGE "}},
    {.name = "AllThreeTargetsPre2010Unchecked",
     .vs2012 = kVs2012,
     .vs2010 = kVs2010,
     .pre2010Key = kPre2010Editors,
     .uncheck = {1005},
     .transcript = Lines(Dialog(L"x", L"x", L"x"), Branch(11, Uninstall::kYes),
                         Branch(10, Uninstall::kYes), kDone, kTempEmpty)},
    {.name = "CancelInstallsNothing",
     .vs2012 = kVs2012,
     .vs2010 = kVs2010,
     .pre2010Key = kPre2010Editors,
     .dialog = DialogAction::kCancel,
     .transcript = Lines(Dialog(L"x", L"x", L"x"), kTempEmpty),
     .bundleExitCode = ERROR_INSTALL_USEREXIT,
     .log = Lines(L"MODE    interactive, command line \"\"",
                  LogDialog(L"Cancel", L"yes", L"yes", L"yes"), L"EXIT    {EXIT} (outcome 1602)"),
     .logNever = {L"EXTRACT ", L"LAUNCH  ", L"TARGET  ", L"MESSAGE "}},
    {.name = "EscapeInstallsNothing",
     .vs2010 = kVs2010,
     .pre2010Key = kPre2010Editors,
     .dialog = DialogAction::kEscape,
     .transcript = Lines(Dialog(L"-", L"x", L"x"), kTempEmpty),
     .bundleExitCode = ERROR_INSTALL_USEREXIT},
    {.name = "CloseBoxInstallsNothing",
     .vs2012 = kVs2012,
     .pre2010Key = kPre2010Editors,
     .dialog = DialogAction::kCloseBox,
     .transcript = Lines(Dialog(L"x", L"-", L"x"), kTempEmpty),
     .bundleExitCode = ERROR_INSTALL_USEREXIT},

    // Temporary files. Files of others in the temporary directory under the
    // payloads' names (an earlier run's, one held open) are not the run's:
    // it neither runs, replaces nor deletes them.
    {.name = "TempDirectoryTooLongEveryTargetFails",
     .vs2012 = kVs2012,
     .vs2010 = kVs2010,
     .pre2010Key = kPre2010Editors,
     .longTemp = true,
     .transcript = Lines(Dialog(L"x", L"x", L"x"),
                         Failure(kFailed2012 + kFailed2010 + kFailedPre2010), kTempEmpty),
     .bundleExitCode = ERROR_INSTALL_FAILURE},
    {.name = "FilesOfAnEarlierRunAreLeftAlone",
     .vs2010 = Vs2010WithBuild(L"1925"),
     .pre2010Key = kPre2010Editors,
     .tempFiles = TempFiles::kStaleFromEarlierRun,
     .transcript = Lines(Dialog(L"-", L"x", L"x"), Branch(10, Uninstall::kNo), Legacy(L"", true),
                         L"temp: CVLSetup.exe CvLSetup.vsix")},
    {.name = "LegacySetupNameHeldOpenByAnotherProgramIsLeftAlone",
     .vs2010 = Vs2010WithBuild(L"1925"),
     .pre2010Key = kPre2010Editors,
     .tempFiles = TempFiles::kLegacySetupHeldOpen,
     .transcript = Lines(Dialog(L"-", L"x", L"x"), Branch(10, Uninstall::kNo), Legacy(L"", true),
                         L"temp: CVLSetup.exe")},
    {.name = "PackageNameHeldOpenByAnotherProgramIsLeftAlone",
     .vs2010 = kVs2010,
     .tempFiles = TempFiles::kPackageHeldOpen,
     .transcript = Lines(Dialog(L"-", L"x", L"-"), Branch(10, Uninstall::kYes), kDone,
                         L"temp: CvLSetup.vsix"),
     .log = Lines(LogDialog(L"Install", L"no", L"yes", L"no"), kLogPackageWritten,
                  LogTargets(L"not present", L"installed", L"not present"), kLogPackageDeleted,
                  kLogFolderRemoved, L"EXIT    {EXIT} (outcome 0)")},

    // An install counts when VSIXInstaller exited 0 or 1001; uninstall results
    // do not matter, and the legacy setup's exit code only in the bundle built
    // with exit codes (0 and 3010 succeed there).
    {.name = "AllThreeEditionsFail",
     .vs2010 = kVs2010,
     .exitCodes = L"/uninstall=1002;*=2003",
     .transcript = Lines(Dialog(L"-", L"x", L"-"), Branch(10, Uninstall::kYes),
                         Failure(kFailed2010), kTempEmpty),
     .bundleExitCode = ERROR_INSTALL_FAILURE},
    {.name = "OnlyProSucceeds",
     .vs2010 = kVs2010,
     .exitCodes = L"/uninstall=1002;/skuName:Pro=0;*=2003",
     .transcript = Lines(Dialog(L"-", L"x", L"-"), Branch(10, Uninstall::kYes), kDone, kTempEmpty)},
    {.name = "AlreadyInstalled1001Succeeds",
     .vs2010 = kVs2010,
     .exitCodes = L"/uninstall=1002;/skuName:Ultimate=1001;*=2003",
     .transcript = Lines(Dialog(L"-", L"x", L"-"), Branch(10, Uninstall::kYes), kDone, kTempEmpty)},
    {.name = "UninstallNotInstalled1002ChangesNothing",
     .vs2010 = kVs2010,
     .exitCodes = L"/uninstall=1002;*=0",
     .transcript = Lines(Dialog(L"-", L"x", L"-"), Branch(10, Uninstall::kYes), kDone, kTempEmpty)},
    {.name = "SuccessfulUninstallsDoNotCount",
     .vs2010 = kVs2010,
     .exitCodes = L"/uninstall=0;*=2003",
     .transcript = Lines(Dialog(L"-", L"x", L"-"), Branch(10, Uninstall::kYes),
                         Failure(kFailed2010), kTempEmpty),
     .bundleExitCode = ERROR_INSTALL_FAILURE},
    {.name = "CrashedInstallsDoNotCount",
     .vs2010 = Vs2010WithBuild(L"1925"),
     .exitCodes = L"*=crash",
     .transcript = Lines(Dialog(L"-", L"x", L"-"), Branch(10, Uninstall::kNo), Failure(kFailed2010),
                         kTempEmpty),
     .bundleExitCode = ERROR_INSTALL_FAILURE},
    {.name = "BothVersions2012InstallsFail",
     .vs2012 = kVs2012,
     .vs2010 = kVs2010,
     .exitCodes = L"/uninstall=1002;/skuVersion:11.0=2003;*=0",
     .transcript = Lines(Dialog(L"x", L"x", L"-"), Branch(11, Uninstall::kYes),
                         Branch(10, Uninstall::kYes), Failure(kFailed2012), kTempEmpty),
     .bundleExitCode = ERROR_INSTALL_FAILURE},
    {.name = "LegacySetupExitCodeIsItsOwn",
     .vs2010 = Vs2010WithBuild(L"1925"),
     .pre2010Key = kPre2010Editors,
     .exitCodes = L"/skuName=0;*=1603",
     .transcript =
         Lines(Dialog(L"-", L"x", L"x"), Branch(10, Uninstall::kNo), Legacy(L"", true), kTempEmpty),
     .bundleExitCode = ERROR_INSTALL_FAILURE,
     .transcriptWithExitCodes = Lines(Dialog(L"-", L"x", L"x"), Branch(10, Uninstall::kNo),
                                      Legacy(L"", true), Failure(kFailedPre2010), kTempEmpty)},
    {.name = "LegacySetupAlone1603",
     .pre2010Key = kPre2010Editors,
     .exitCodes = L"*=1603",
     .transcript = Lines(Dialog(L"-", L"-", L"x"), Legacy(L"", false), kTempEmpty),
     .bundleExitCode = ERROR_INSTALL_FAILURE,
     .transcriptWithExitCodes =
         Lines(Dialog(L"-", L"-", L"x"), Legacy(L"", false), Failure(kFailedPre2010), kTempEmpty)},
    {.name = "LegacySetupAloneAnyOtherCodeFails",
     .pre2010Key = kMsdevAppPath,
     .commandLine = L"/S",
     .exitCodes = L"*=1",
     .transcript = Lines(Legacy(L"/S", false), kTempEmpty),
     .bundleExitCode = ERROR_INSTALL_FAILURE},
    {.name = "LegacySetupCrashFails",
     .pre2010Key = kPre2010Editors,
     .commandLine = L"/S",
     .exitCodes = L"*=crash",
     .transcript = Lines(Legacy(L"/S", false), kTempEmpty),
     .bundleExitCode = ERROR_INSTALL_FAILURE},
    {.name = "LegacySetupAlone3010AsksForARestart",
     .pre2010Key = kPre2010Editors,
     .exitCodes = L"*=3010",
     .transcript = Lines(Dialog(L"-", L"-", L"x"), Legacy(L"", false), kTempEmpty),
     .bundleExitCode = ERROR_SUCCESS_REBOOT_REQUIRED},
    {.name = "LegacySetup3010NextToVs2010AsksForARestart",
     .vs2010 = Vs2010WithBuild(L"1925"),
     .pre2010Key = kPre2010Editors,
     .commandLine = L"/S",
     .exitCodes = L"/skuName=0;*=3010",
     .transcript = Lines(Branch(10, Uninstall::kNo), Legacy(L"/S", true), kTempEmpty),
     .bundleExitCode = ERROR_SUCCESS_REBOOT_REQUIRED},
    // 1641: the legacy setup has started a restart itself. It succeeds, and
    // outranks the 3010 that nothing else could give; a failure outranks it.
    {.name = "LegacySetupAlone1641StartsARestart",
     .pre2010Key = kPre2010Editors,
     .exitCodes = L"*=1641",
     .transcript = Lines(Dialog(L"-", L"-", L"x"), Legacy(L"", false), kTempEmpty),
     .bundleExitCode = ERROR_SUCCESS_REBOOT_INITIATED,
     .log = Lines(L"ENDED   exit code 1641 (0x669) after *",
                  LogTargets(L"not present", L"not present", L"installed, restart started"),
                  L"EXIT    {EXIT} (outcome 1641)"),
     .logNever = {L"MESSAGE "}},
    {.name = "LegacySetup1641NextToVs2010StartsARestart",
     .vs2010 = Vs2010WithBuild(L"1925"),
     .pre2010Key = kPre2010Editors,
     .commandLine = L"/S",
     .exitCodes = L"/skuName=0;*=1641",
     .transcript = Lines(Branch(10, Uninstall::kNo), Legacy(L"/S", true), kTempEmpty),
     .bundleExitCode = ERROR_SUCCESS_REBOOT_INITIATED,
     .log = Lines(LogTargets(L"not present", L"installed", L"installed, restart started"),
                  L"EXIT    {EXIT} (outcome 1641)")},
    {.name = "LegacySetup1641NextToAFailingVs2010",
     .vs2010 = Vs2010WithBuild(L"1925"),
     .pre2010Key = kPre2010Editors,
     .exitCodes = L"/skuName=2003;*=1641",
     .transcript = Lines(Dialog(L"-", L"x", L"x"), Branch(10, Uninstall::kNo), Legacy(L"", true),
                         Failure(kFailed2010), kTempEmpty),
     .bundleExitCode = ERROR_INSTALL_FAILURE,
     .log = Lines(LogTargets(L"not present", L"failed", L"installed, restart started"),
                  L"EXIT    {EXIT} (outcome 1603)")},
    // 1618: the legacy setup found another installation in progress. With
    // exit codes it is no failure but a retry, which the bundle passes on
    // unless another target failed; the interactive user is still told that
    // the IDEs before 2010 did not get the extension.
    {.name = "LegacySetupAlone1618AnotherInstallationInProgress",
     .pre2010Key = kPre2010Editors,
     .commandLine = L"/S",
     .exitCodes = L"*=1618",
     .transcript = Lines(Legacy(L"/S", false), kTempEmpty),
     .bundleExitCode = ERROR_INSTALL_ALREADY_RUNNING,
     // The default bundle counts a legacy setup that started.
     .log = Lines(L"ENDED   exit code 1618 (0x652) after *",
                  LogTargets(L"not present", L"not present", L"installed"),
                  L"EXIT    {EXIT} (outcome 0)"),
     .logWithExitCodes =
         Lines(L"ENDED   exit code 1618 (0x652) after *",
               LogTargets(L"not present", L"not present",
                          L"not installed, another installation in progress, to be run again"),
               L"EXIT    {EXIT} (outcome 1618)"),
     .logNever = {L"MESSAGE "}},
    {.name = "LegacySetup1618InteractiveTellsTheUser",
     .vs2010 = Vs2010WithBuild(L"1925"),
     .pre2010Key = kPre2010Editors,
     .exitCodes = L"/skuName=0;*=1618",
     .transcript =
         Lines(Dialog(L"-", L"x", L"x"), Branch(10, Uninstall::kNo), Legacy(L"", true), kTempEmpty),
     .bundleExitCode = ERROR_INSTALL_ALREADY_RUNNING,
     .transcriptWithExitCodes = Lines(Dialog(L"-", L"x", L"x"), Branch(10, Uninstall::kNo),
                                      Legacy(L"", true), Failure(kFailedPre2010), kTempEmpty)},
    {.name = "LegacySetup1618NextToAFailingVs2010",
     .vs2010 = Vs2010WithBuild(L"1925"),
     .pre2010Key = kPre2010Editors,
     .commandLine = L"/S",
     .exitCodes = L"/skuName=2003;*=1618",
     .transcript = Lines(Branch(10, Uninstall::kNo), Legacy(L"/S", true), kTempEmpty),
     .bundleExitCode = ERROR_INSTALL_FAILURE,
     .log = Lines(LogTargets(L"not present", L"failed", L"installed"),
                  L"EXIT    {EXIT} (outcome 1603)"),
     .logWithExitCodes =
         Lines(LogTargets(L"not present", L"failed",
                          L"not installed, another installation in progress, to be run again"),
               L"EXIT    {EXIT} (outcome 1603)")},
    // A failure outranks the restart.
    {.name = "LegacySetup3010NextToAFailingVs2010",
     .vs2010 = Vs2010WithBuild(L"1925"),
     .pre2010Key = kPre2010Editors,
     .exitCodes = L"/skuName=2003;*=3010",
     .transcript = Lines(Dialog(L"-", L"x", L"x"), Branch(10, Uninstall::kNo), Legacy(L"", true),
                         Failure(kFailed2010), kTempEmpty),
     .bundleExitCode = ERROR_INSTALL_FAILURE},
    {.name = "LegacySetup1603NextToVs2012Silent",
     .vs2012 = {L"professionalcore", Lookup::kMachineInstallDir, L"1925"},
     .pre2010Key = kPre2010Editors,
     .commandLine = L"/S",
     .exitCodes = L"/skuName=0;*=1603",
     .transcript = Lines(Branch(11, Uninstall::kNo), Legacy(L"/S", true), kTempEmpty),
     .bundleExitCode = ERROR_INSTALL_FAILURE},

    // Diagnostic runs: a trace before every launch, confirmed before it starts.
    {.name = "DebugVs2010Only",
     .vs2010 = kVs2010,
     .commandLine = L"/Debug",
     .transcript =
         Lines(Dialog(L"-", L"x", L"-"), DebugBranch(10, Uninstall::kYes), kDone, kTempEmpty)},
    {.name = "DebugPre2010Only",
     .pre2010Key = kPre2010Editors,
     .commandLine = L"/Debug",
     .transcript = Lines(Dialog(L"-", L"-", L"x"), LegacyTrace(L""), ShellTrace(kLegacySetup, L""),
                         Legacy(L"", false), kTempEmpty)},
    {.name = "DebugDropsWhatFollowsTheSwitch",
     .vs2010 = Vs2010WithBuild(L"1925"),
     .pre2010Key = kPre2010Editors,
     .commandLine = L" \t/Debug /S ",
     .transcript =
         Lines(Dialog(L"-", L"x", L"x"), DebugBranch(10, Uninstall::kNo), LegacyTrace(L""),
               ShellTrace(kLegacySetup, L""), Legacy(L"", true), kTempEmpty)},
    {.name = "DebugLongerWordIsTheSwitch",
     .vs2012 = {L"professionalcore", Lookup::kMachineInstallDir, L"1925"},
     .commandLine = L"/Debugger",
     .transcript =
         Lines(Dialog(L"x", L"-", L"-"), DebugBranch(11, Uninstall::kNo), kDone, kTempEmpty)},
    {.name = "DebugVs2010ThroughCommonToolsKeepsTheRelativePath",
     .vs2010 = {L"PROCore", Lookup::kCommonTools, L"1925"},
     .commandLine = L"/Debug",
     .transcript =
         Lines(Dialog(L"-", L"x", L"-"), DebugBranch(10, Uninstall::kNo, kVs2010FromCommonTools),
               kDone, kTempEmpty)},
    // The 2010 installer (found through VS100COMNTOOLS) is taken away while
    // the trace of its first launch is up: that launch fails with "file not
    // found", and the two after it, whose lookup now finds nothing, have an
    // empty program path, for which Wine reports "invalid parameter"; 2012
    // started and 2010 did not.
    {.name = "DebugVs2010InstallerGoneAtLaunchTime",
     .vs2012 = {L"ultimatecore", Lookup::kUserConfig},
     .vs2010 = {L"VSTDCore", Lookup::kCommonTools, L"1925"},
     .commandLine = L"/Debug",
     .removal = Removal::kVs2010InstallerAtFirstTrace,
     .transcript = Lines(Dialog(L"x", L"x", L"-"), DebugBranch(11, Uninstall::kYes),
                         ShellTrace(kVs2010FromCommonTools, InstallArguments(10, L"Ultimate")),
                         LaunchError(L"2"), ShellTrace(L"", InstallArguments(10, L"Premium")),
                         LaunchError(L"57"), ShellTrace(L"", InstallArguments(10, L"Pro")),
                         LaunchError(L"57"), Failure(kFailed2010), kTempEmpty),
     .bundleExitCode = ERROR_INSTALL_FAILURE,
     .log = Lines(
         L"MODE    diagnostic, command line \"/Debug\"",
         L"VSIX    10.0: {VS100TOOLS}..\\IDE\\VSIXInstaller.exe from %VS100COMNTOOLS%",
         LogDetected(10, L"VSTDCore"),
         L"VSIX    11.0: {VS11}VSIXInstaller.exe from "
         L"HKCU\\Software\\Microsoft\\VisualStudio\\11.0_Config \"InstallDir\"",
         LogDetected(11, L"ultimatecore"), LogDialog(L"Install", L"yes", L"yes", L"no"),
         LogBranch(11, Uninstall::kYes),
         L"BUILD   HKCU\\Software\\Brightmoor\\Corvala\\CVNet10 \"InstalledBuildNo\" = \"1925\", "
         L"read as 1925",
         LogLaunch(kVs2010FromCommonTools, InstallArguments(10, L"Ultimate")),
         L"ENDED   not started, {ERROR 2}",
         L"VSIX    10.0: not found; tried HKCU\\Software\\Microsoft\\VisualStudio\\10.0_Config "
         L"\"InstallDir\", HKLM\\Software\\Microsoft\\VisualStudio\\10.0 \"InstallDir\", "
         L"%VS100COMNTOOLS%..\\IDE\\VSIXInstaller.exe",
         // The log's error codes are decimal: 87 is the trace's 0x57.
         LogLaunch(L"", InstallArguments(10, L"Premium")), L"ENDED   not started, {ERROR 87}",
         LogLaunch(L"", InstallArguments(10, L"Pro")), L"ENDED   not started, {ERROR 87}",
         LogTargets(L"installed", L"failed", L"not present"),
         L"MESSAGE Installation into Visual Studio 2010 failed.\\n*",
         L"EXIT    {EXIT} (outcome 1603)")},

    // No target present: the message in an interactive run, nothing in a
    // silent one.
    {.name = "NoTargetInteractive",
     .transcript = Lines(kNotInstallable, kTempEmpty),
     .bundleExitCode = ERROR_PATCH_TARGET_NOT_FOUND,
     .log = Lines(L"MODE    interactive, command line \"\"",
                  L"MESSAGE This extension is not installable on any currently installed versions "
                  L"of Visual Studio.",
                  L"EXIT    {EXIT} (outcome 1642)"),
     .logNever = {L"DIALOG  ", L"EXTRACT ", L"LAUNCH  ", L"TARGET  "}},
    {.name = "NoTargetSilent",
     .commandLine = L"/S",
     .transcript = Lines(kTempEmpty),
     .bundleExitCode = ERROR_PATCH_TARGET_NOT_FOUND,
     .log = Lines(L"MODE    silent, command line \"/S\"", L"DETECT  IDE before 2010: not found",
                  L"DETECT  Visual Studio 2010: not found, no servicing record",
                  L"DETECT  Visual Studio 2012: not found, no servicing record",
                  LogTargets(L"not present", L"not present", L"not present"),
                  L"EXIT    {EXIT} (outcome 1642)"),
     .logNever = {L"DIALOG  ", L"EXTRACT ", L"LAUNCH  ", L"MESSAGE "}},

    // Silent runs: no dialog, no message; the legacy setup gets the trimmed
    // command line. A target that is not present is not a failure.
    {.name = "SilentAllThreeTargets",
     .vs2012 = kVs2012,
     .vs2010 = kVs2010,
     .pre2010Key = kPre2010Editors,
     .commandLine = L"/S",
     .transcript = Lines(Branch(11, Uninstall::kYes), Branch(10, Uninstall::kYes),
                         Legacy(L"/S", true), kTempEmpty),
     .log = Lines(L"MODE    silent, command line \"/S\"", kLogPre2010Found, kLogPackageWritten,
                  LogNoBuild(11), LogBranch(11, Uninstall::kYes), kLogPackageWritten,
                  LogNoBuild(10), LogBranch(10, Uninstall::kYes), LogLegacy(L"/S"),
                  LogTargets(L"installed", L"installed", L"installed"), kLogPackageDeleted,
                  kLogFolderRemoved, L"EXIT    {EXIT} (outcome 0)"),
     .logNever = {L"DIALOG  ", L"MESSAGE "}},
    {.name = "SilentLowerCaseDebugIsPassedOn",
     .vs2010 = Vs2010WithBuild(L"1925"),
     .pre2010Key = kPre2010Editors,
     .commandLine = L"/debug",
     .transcript = Lines(Branch(10, Uninstall::kNo), Legacy(L"/debug", true), kTempEmpty)},
    {.name = "SilentArgumentBeforeDebugKeepsBoth",
     .pre2010Key = kPre2010Editors,
     .commandLine = L"other /Debug",
     .transcript = Lines(Legacy(L"other /Debug", false), kTempEmpty)},
    {.name = "SilentCommandLineIsTrimmed",
     .pre2010Key = kMsdevAppPath,
     .commandLine = L" \t /S /v\"/qn\" \t ",
     .transcript = Lines(Legacy(L"/S /v\"/qn\"", false), kTempEmpty)},
    // A line end after the switch (a script's CR LF) is trimmed as white space is.
    {.name = "SilentCommandLineLosesItsLineEnd",
     .pre2010Key = kPre2010Editors,
     .commandLine = L"/S\r\n",
     .transcript = Lines(Legacy(L"/S", false), kTempEmpty)},
    {.name = "SilentFailuresShowNothing",
     .vs2010 = kVs2010,
     .commandLine = L"/S",
     .exitCodes = L"*=2003",
     .transcript = Lines(Branch(10, Uninstall::kYes), kTempEmpty),
     .bundleExitCode = ERROR_INSTALL_FAILURE},
    {.name = "SilentTempDirectoryTooLongShowsNothing",
     .vs2012 = kVs2012,
     .vs2010 = kVs2010,
     .pre2010Key = kPre2010Editors,
     .commandLine = L"/S",
     .longTemp = true,
     .transcript = Lines(kTempEmpty),
     .bundleExitCode = ERROR_INSTALL_FAILURE},
};

// The next release (build 1926, a package of its own) on a machine with
// Visual Studio 2010: the previous release's build is removed, its own is not.
const Scenario kNextReleaseScenarios[] = {
    {.name = "NextReleaseRemovesThePreviousBuild",
     .vs2010 = Vs2010WithBuild(L"1925"),
     .commandLine = L"/S",
     .transcript = Lines(Branch(10, Uninstall::kYes), kTempEmpty),
     .log = Lines(L"BUILD   HKCU\\Software\\Brightmoor\\Corvala\\CVNet10 \"InstalledBuildNo\" = "
                  L"\"1925\", read as 1925",
                  LogBranch(10, Uninstall::kYes))},
    {.name = "NextReleaseKeepsItsOwnBuild",
     .vs2010 = Vs2010WithBuild(L"1926"),
     .commandLine = L"/S",
     .transcript = Lines(Branch(10, Uninstall::kNo), kTempEmpty),
     .log = Lines(L"BUILD   HKCU\\Software\\Brightmoor\\Corvala\\CVNet10 \"InstalledBuildNo\" = "
                  L"\"1926\", read as 1926",
                  LogBranch(10, Uninstall::kNo))},
};

std::string RowName(const ::testing::TestParamInfo<InstallScenarioTest::ParamType>& info) {
    return std::get<Scenario>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, InstallScenarioTest,
                         ::testing::Combine(::testing::Values(Bundle::kDefault),
                                            ::testing::ValuesIn(kScenarios)),
                         RowName);
INSTANTIATE_TEST_SUITE_P(ScenariosWithExitCodes, InstallScenarioTest,
                         ::testing::Combine(::testing::Values(Bundle::kExitCodes),
                                            ::testing::ValuesIn(kScenarios)),
                         RowName);
INSTANTIATE_TEST_SUITE_P(NextRelease, InstallScenarioTest,
                         ::testing::Combine(::testing::Values(Bundle::kNextRelease),
                                            ::testing::ValuesIn(kNextReleaseScenarios)),
                         RowName);

}  // namespace
