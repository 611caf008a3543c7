// The run log met by the real bundle: a new log per run in the temporary
// folder in a bundle built with CORVALA_LOG, runs appended to the file that
// CORVALA_LOG_FILE names in any build, two runs at once in one file told
// apart by their process ids, no trace at all without either, a run that is
// the same whether its log can be written or not, the log of a killed run,
// the cause of every failed run, and a command line's secrets masked. In
// this process: the opener of a new log next to planted files and links,
// the lines as written, the masking rule's table, the system's words for
// error codes and an owner window that cannot be created.
#include "run_log.h"
#include "driver/run_bundle.h"
#include "driver/run_lock.h"
#include "fault/fault_support.h"
#include "fixtures/import_hook.h"
#include "fixtures/run_log_reader.h"
#include "handles.h"

#include <gtest/gtest.h>

#include <lmcons.h>

#include <algorithm>
#include <cwctype>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr wchar_t kLogBundle[] = L"CVFaultLogBundle.exe";    // CORVALA_LOG and exit codes
constexpr wchar_t kPlainBundle[] = L"CVFaultExitCodes.exe";  // exit codes only

// A log's lines without their time and process id, whose ids go to `pids`
// when given; empty when the file is missing. The file must start with one
// UTF-8 byte-order mark and hold no other, and no line may end with a blank.
std::vector<std::wstring> LogLines(const std::wstring& path,
                                   std::vector<std::wstring>* pids = nullptr) {
    const std::string bytes = ReadFileBytes(path);
    if (bytes.empty()) return {};
    EXPECT_EQ(bytes.substr(0, 3), "\xEF\xBB\xBF") << "no byte-order mark";
    const std::wstring text = Wide(bytes.substr(3));
    EXPECT_EQ(text.find(L'\xFEFF'), std::wstring::npos) << "a second byte-order mark";
    std::vector<std::wstring> lines;
    for (std::size_t start = 0, end; start < text.size(); start = end + 2) {
        end = text.find(L"\r\n", start);
        if (end == std::wstring::npos) {
            ADD_FAILURE() << "an unfinished line: " << Utf8(text.substr(start));
            break;
        }
        RunLogLine split;
        EXPECT_TRUE(SplitRunLogLine(text.substr(start, end - start), split))
            << "no time and process id: " << Utf8(text.substr(start, end - start));
        EXPECT_TRUE(end == start || (text[end - 1] != L' ' && text[end - 1] != L'\t'))
            << "a blank at the end: " << Utf8(text.substr(start, end - start));
        lines.push_back(split.text);
        if (pids) pids->push_back(split.pid);
    }
    return lines;
}

std::size_t CountTag(const std::vector<std::wstring>& lines, const std::wstring& tag) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::wstring& line) { return line.starts_with(tag); });
}

// The files named like a log in a folder.
std::vector<std::wstring> LogFiles(const std::wstring& folder) {
    std::vector<std::wstring> logs;
    for (const std::wstring& name : ListFolder(folder))
        if (name.ends_with(L".log")) logs.push_back(name);
    return logs;
}

// A run of `bundle` with `commandLine` and the environment changes.
BundleRun BundleCall(const wchar_t* bundle, const wchar_t* commandLine,
                     EnvironmentChanges changes = {}) {
    BundleRun run;
    run.bundle = bundle;
    run.commandLine = commandLine;
    run.environment = std::move(changes);
    return run;
}

// Installers that hold the package and wait, up to `sleepMs`, until the test
// lets them go; the first one signals once it holds it: the run is then in
// its first launch. (The package being held proves less: the bundle's own
// handle holds it while it writes it out.)
struct HeldInstallers {
    explicit HeldInstallers(const wchar_t* tag)
        : releaseName(L"CorvalaTest" + std::wstring(tag) + L"Release." +
                      std::to_wstring(GetCurrentProcessId())),
          heldName(L"CorvalaTest" + std::wstring(tag) + L"Held." +
                   std::to_wstring(GetCurrentProcessId())),
          release(CreateEventW(nullptr, TRUE, FALSE, releaseName.c_str())),
          held(CreateEventW(nullptr, TRUE, FALSE, heldName.c_str())) {}
    // A silent run logging to `logFile` with such installers.
    BundleRun Run(const std::wstring& logFile, const wchar_t* sleepMs) const {
        return BundleCall(kPlainBundle, L"/S",
                          {{L"CORVALA_LOG_FILE", logFile},
                           {L"CORVALA_RECORD_SLEEP_MS", sleepMs},
                           {L"CORVALA_RECORD_HOLD_PACKAGE", L"1"},
                           {L"CORVALA_RECORD_RELEASE", releaseName},
                           {L"CORVALA_RECORD_HELD", heldName}});
    }
    bool WaitUntilHeld(DWORD ms) const {
        return WaitForSingleObject(held.get(), ms) == WAIT_OBJECT_0;
    }
    void LetGo() const { SetEvent(release.get()); }
    explicit operator bool() const { return release && held; }

    std::wstring releaseName;
    std::wstring heldName;
    UniqueHandle release;
    UniqueHandle held;
};

// A machine with Visual Studio 2010 and an IDE before 2010: six installer
// launches and the legacy setup.
struct LoggedMachine {
    explicit LoggedMachine(const std::wstring& tag) : machine(tag) {
        machine.AddVisualStudio(10);
        machine.AddPre2010();
    }
    FaultMachine machine;
};

// What a run showed and started, and its exit code: the same with and
// without a log.
std::vector<std::wstring> Outcome(const BundleOutcome& outcome) {
    std::vector<std::wstring> lines = outcome.messages;
    for (const RecordedLaunch& launch : outcome.launches)
        lines.push_back(L"run " + launch.exe + L" " + launch.args + L" -> " + Wide(launch.exit));
    lines.push_back(L"exit " + std::to_wstring(outcome.drive.exitCode));
    return lines;
}

// Every run of a bundle built with CORVALA_LOG leaves a new log of its own in
// the temporary folder, CVSetupBundle_YYYYMMDD_HHMMSS_PID.log, which starts
// with the BUNDLE line and names that process on every line.
TEST(RunLog, BuildSettingWritesANewLogForEachRunInTheTemporaryFolder) {
    LoggedMachine logged(L"runlog-new");
    const FaultMachine& machine = logged.machine;
    const BundleOutcome first = RunBundleOn(machine, BundleCall(kLogBundle, L"/S"));
    const BundleOutcome second = RunBundleOn(machine, BundleCall(kLogBundle, L"/S"));
    const BundleOutcome plain = RunBundleOn(machine, BundleCall(kPlainBundle, L"/S"));
    EXPECT_EQ(Outcome(first), Outcome(plain));
    EXPECT_EQ(Outcome(second), Outcome(plain));

    const std::vector<std::wstring> logs = LogFiles(machine.Temp());
    ASSERT_EQ(logs.size(), 2u) << "expected one log per run of the bundle with CORVALA_LOG";
    EXPECT_EQ(ListFolder(machine.Temp()), logs) << "the run left other files";
    for (const std::wstring& name : logs) {
        SCOPED_TRACE(Utf8(name));
        // CVSetupBundle_ + 8 digits + _ + 6 digits + _ + the process id.
        ASSERT_TRUE(name.starts_with(L"CVSetupBundle_"));
        const std::wstring stamp = name.substr(14, 15);
        for (std::size_t i = 0; i < stamp.size(); ++i)
            EXPECT_TRUE(i == 8 ? stamp[i] == L'_' : std::iswdigit(stamp[i]) != 0) << i;
        const std::wstring pid = name.substr(30, name.size() - 30 - 4);
        ASSERT_EQ(name[29], L'_');

        std::vector<std::wstring> pids;
        const std::vector<std::wstring> lines = LogLines(machine.Temp() + L"\\" + name, &pids);
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(lines.front().starts_with(
            L"BUNDLE  " + TestBinPath(L"tests\\fault\\CVFaultLogBundle.exe") + L", file version "))
            << Utf8(lines.front());
        EXPECT_EQ(pids, std::vector<std::wstring>(lines.size(), pid));
        EXPECT_EQ(CountTag(lines, L"LAUNCH  "), 7u);
        EXPECT_EQ(CountTag(lines, L"ENDED   exit code 0 (0x0) after "), 7u);
        EXPECT_EQ(lines.back(), L"EXIT    0 (outcome 0)");
    }
}

// Two runs appending to one CORVALA_LOG_FILE, in a bundle built without
// CORVALA_LOG: one byte-order mark, then each run from its BUNDLE line to its
// EXIT line; the temporary folder holds no log. The first run makes the
// file, or finds it empty; the second appends to an existing log.
TEST(RunLog, TwoRunsAppendToTheLogFileEachFromItsHeader) {
    for (const bool empty : {false, true}) {
        SCOPED_TRACE(empty ? "an empty file" : "no file");
        LoggedMachine logged(L"runlog-append");
        const FaultMachine& machine = logged.machine;
        const std::wstring path = machine.root() + L"\\deploy.log";
        if (empty) {
            ASSERT_TRUE(WriteFileBytes(path, ""));
        }
        const BundleRun run = BundleCall(kPlainBundle, L"/S", {{L"CORVALA_LOG_FILE", path}});
        RunBundleOn(machine, run);
        const std::size_t firstRun = LogLines(path).size();
        ASSERT_GE(firstRun, 3u);
        RunBundleOn(machine, run);

        const std::vector<std::wstring> lines = LogLines(path);
        ASSERT_EQ(lines.size(), 2 * firstRun) << "the second run did not log as the first";
        for (const std::size_t start : {std::size_t{0}, firstRun}) {
            EXPECT_TRUE(lines[start].starts_with(L"BUNDLE  ")) << Utf8(lines[start]);
            EXPECT_TRUE(lines[start + 1].starts_with(L"SYSTEM  Windows "))
                << Utf8(lines[start + 1]);
            EXPECT_EQ(lines[start + firstRun - 1], L"EXIT    0 (outcome 0)");
        }
        EXPECT_EQ(CountTag(lines, L"BUNDLE  "), 2u);
        EXPECT_EQ(LogFiles(machine.Temp()), std::vector<std::wstring>{});
    }
}

// The process that shows a window.
std::wstring ProcessOf(const WindowSnapshot& window) {
    DWORD process = 0;
    GetWindowThreadProcessId(window.window, &process);
    return std::to_wstring(process);
}

// Two runs at once, each with a temporary folder of its own as two machines
// have, appending to one CORVALA_LOG_FILE: the second runs whole while the
// first is held in its first launch, so that their lines interleave. Every
// line names its run's process; each run's lines are a whole log of it, from
// its BUNDLE line to its EXIT line, whose header names the computer and the
// user.
TEST(RunLog, TwoRunsAtOnceInOneFileNameTheirProcessOnEveryLine) {
    LoggedMachine logged(L"runlog-shared");
    const FaultMachine& machine = logged.machine;
    const std::wstring path = machine.root() + L"\\shared.log";
    const HeldInstallers installers(L"Shared");
    ASSERT_TRUE(installers);

    std::set<std::wstring> processes;  // of the two runs' status windows
    std::mutex processesLock;
    const auto noteProcess = [&](const WindowSnapshot& window) {
        if (window.IsStatusWindow()) {
            const std::lock_guard hold(processesLock);
            processes.insert(ProcessOf(window));
        }
        DefaultWindowHandler(window);
    };
    BundleRun first = installers.Run(path, L"60000");
    first.log = machine.root() + L"\\first-launches.log";
    first.handler = noteProcess;
    BundleRun second = BundleCall(kPlainBundle, L"/S", {{L"CORVALA_LOG_FILE", path}});
    second.temp = machine.root() + L"\\temp-second";
    second.log = machine.root() + L"\\second-launches.log";
    second.handler = noteProcess;
    ASSERT_TRUE(CreateDirectoryW(second.temp->c_str(), nullptr));

    BundleOutcome firstOutcome;
    std::thread firstRun([&] { firstOutcome = RunBundleOn(machine, first); });
    const bool firstHeld = installers.WaitUntilHeld(60000);
    const BundleOutcome secondOutcome = firstHeld ? RunBundleOn(machine, second) : BundleOutcome{};
    installers.LetGo();
    firstRun.join();
    ASSERT_TRUE(firstHeld) << "the first run's installer did not hold the package";
    EXPECT_EQ(firstOutcome.drive.exitCode, 0u);
    EXPECT_EQ(secondOutcome.drive.exitCode, 0u);

    std::vector<std::wstring> pids;
    const std::vector<std::wstring> lines = LogLines(path, &pids);
    std::map<std::wstring, std::vector<std::wstring>> runs;
    for (std::size_t i = 0; i < lines.size(); ++i) runs[pids[i]].push_back(lines[i]);
    std::set<std::wstring> named;
    for (const auto& [pid, run] : runs) named.insert(pid);
    EXPECT_EQ(named, processes) << "the lines name other processes than the two runs'";
    ASSERT_EQ(runs.size(), 2u);

    wchar_t computer[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD computerSize = MAX_COMPUTERNAME_LENGTH + 1;
    ASSERT_TRUE(GetComputerNameW(computer, &computerSize));
    wchar_t user[UNLEN + 1] = {};
    DWORD userSize = UNLEN + 1;
    ASSERT_TRUE(GetUserNameW(user, &userSize));
    for (const auto& [pid, run] : runs) {
        SCOPED_TRACE("process " + Utf8(pid));
        ASSERT_GE(run.size(), 3u);
        EXPECT_TRUE(run[0].starts_with(L"BUNDLE  ")) << Utf8(run[0]);
        EXPECT_TRUE(run[1].starts_with(L"SYSTEM  Windows ")) << Utf8(run[1]);
        EXPECT_TRUE(run[1].ends_with(L", computer " + std::wstring(computer) + L", user " + user))
            << Utf8(run[1]);
        EXPECT_EQ(CountTag(run, L"BUNDLE  "), 1u);
        EXPECT_EQ(CountTag(run, L"LAUNCH  "), 7u);
        EXPECT_EQ(CountTag(run, L"ENDED   exit code 0 (0x0) after "), 7u);
        EXPECT_EQ(run.back(), L"EXIT    0 (outcome 0)");
    }
    // The second run's lines, whole, among the first's.
    EXPECT_EQ(pids.front(), pids.back()) << "the runs' lines do not interleave";
}

// Whether `line` matches `pattern`, in which "*" stands for any text.
bool Matches(const std::wstring& line, const std::wstring& pattern) {
    const std::size_t star = pattern.find(L'*');
    if (star == std::wstring::npos) return line == pattern;
    if (line.compare(0, star, pattern, 0, star) != 0) return false;
    for (std::size_t at = star; at <= line.size(); ++at)
        if (Matches(line.substr(at), pattern.substr(star + 1))) return true;
    return false;
}

// Every way a run fails (1603) has a line that names its cause before the
// EXIT line: the lines of `causes`, in order ("{TEMP}" the temporary folder,
// "{ROOT}" the machine's scratch folder, "{ERROR n}" error n with the
// system's words, "*" any text).
struct CauseCase {
    const char* name;
    std::function<void(const FaultMachine&, BundleRun&, std::vector<UniqueFile>&)> arrange;
    std::vector<std::wstring> causes;
};

// The other two ways, a licence dialog and an owner window that cannot be
// created, are in payload_variants_test.cpp and below, in this process. The
// payloads are written to the run's own folder, which no other program can
// hold: their writing fails when the temporary directory is missing, or
// for a payload of no bytes (a bundle without exit codes, which exits 0).
const CauseCase kCauseCases[] = {
    {"NoFolderForThePayloads",
     [](const FaultMachine& machine, BundleRun& run, std::vector<UniqueFile>&) {
         run.temp = machine.root() + L"\\missing";
     },
     {L"EXTRACT no folder of the run's own in the temporary directory {ROOT}\\missing\\, "
      L"{ERROR 3}",
      L"TARGET  outcome: * Visual Studio 2010 failed, IDEs before 2010 failed"}},
    {"PackageNotWritten",
     [](const FaultMachine&, BundleRun& run, std::vector<UniqueFile>&) {
         run.bundle = L"CVFaultEmptyPackage.exe";
     },
     {L"EXTRACT {TEMP}{RUN}\\CvLSetup.vsix, 0 bytes: failed, error *",
      L"TARGET  outcome: * Visual Studio 2010 failed, *"}},
    // ERROR_BAD_EXE_FORMAT: the installer is not a program.
    {"InstallerNotAProgram",
     [](const FaultMachine& machine, BundleRun&, std::vector<UniqueFile>&) {
         ASSERT_TRUE(WriteFileBytes(machine.InstallerDirectory(10) + L"VSIXInstaller.exe",
                                    "not a program"));
     },
     {L"ENDED   not started, {ERROR 193}", L"TARGET  outcome: * Visual Studio 2010 failed, *"}},
    {"InstallsFail",
     [](const FaultMachine&, BundleRun& run, std::vector<UniqueFile>&) {
         run.environment.push_back({L"CORVALA_RECORD_EXIT", L"CvLSetup.vsix=2003"});
     },
     {L"ENDED   exit code 2003 (0x7d3) after *",
      L"TARGET  outcome: * Visual Studio 2010 failed, *"}},
    {"LegacySetupFails",
     [](const FaultMachine&, BundleRun& run, std::vector<UniqueFile>&) {
         run.commandLine = L"/S /FAIL";
         run.environment.push_back({L"CORVALA_RECORD_EXIT", L"/FAIL=1603"});
     },
     {L"ENDED   exit code 1603 (0x643) after *", L"TARGET  outcome: * IDEs before 2010 failed"}},
};

// A failing row is named by its name, not by its bytes.
void PrintTo(const CauseCase& row, std::ostream* out) { *out << row.name; }

class FailedRunCauseTest : public ::testing::TestWithParam<CauseCase> {};

TEST_P(FailedRunCauseTest, LogNamesTheCauseBeforeTheExit) {
    const CauseCase& row = GetParam();
    LoggedMachine logged(L"runlog-cause");
    const FaultMachine& machine = logged.machine;
    const std::wstring path = machine.root() + L"\\failed.log";
    BundleRun run = BundleCall(kPlainBundle, L"/S", {{L"CORVALA_LOG_FILE", path}});
    std::vector<UniqueFile> held;
    row.arrange(machine, run, held);
    if (HasFatalFailure()) return;
    const BundleOutcome outcome = RunBundleOn(machine, run);
    const bool exitCodes = run.bundle == kPlainBundle;
    EXPECT_EQ(outcome.drive.exitCode, exitCodes ? 1603u : 0u);

    std::vector<std::wstring> lines = LogLines(path);
    for (std::wstring& line : lines) line = MarkRunFolders(line);
    std::string all;
    for (const std::wstring& line : lines) all += Utf8(line) + "\n";
    SCOPED_TRACE("the log:\n" + all);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(),
              exitCodes ? L"EXIT    1603 (outcome 1603)" : L"EXIT    0 (outcome 1603)");
    auto next = lines.begin();
    for (std::wstring cause : row.causes) {
        if (const std::size_t at = cause.find(L"{TEMP}"); at != std::wstring::npos)
            cause.replace(at, 6, machine.Temp() + L"\\");
        if (const std::size_t at = cause.find(L"{ROOT}"); at != std::wstring::npos)
            cause.replace(at, 6, machine.root());
        cause = WithLoggedErrors(cause);
        next = std::find_if(next, lines.end() - 1,
                            [&](const std::wstring& line) { return Matches(line, cause); });
        ASSERT_NE(next, lines.end() - 1) << "missing, or out of order: " << Utf8(cause);
        ++next;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FailedRunCauseTest, ::testing::ValuesIn(kCauseCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A command line's secrets, met by the real bundle: the legacy setup gets
// the whole command line as given, and the MODE and LAUNCH lines show their
// values as "***".
struct MaskedRunCase {
    const char* name;
    const wchar_t* commandLine;
    const wchar_t* shown;
    std::vector<const char*> secrets;  // none of them may be in the log
};

const MaskedRunCase kMaskedRunCases[] = {
    {"ArgumentsWithValues",
     L"/S /PASSWORD=hunter2 \"/TOKEN=a b c\" /KEYBOARD=de /DIR=\"C:\\Program Files\\x\"",
     L"/S /PASSWORD=*** \"/TOKEN=***\" /KEYBOARD=*** /DIR=\"C:\\Program Files\\x\"",
     {"hunter2", "a b c", "=de"}},
    // Windows Installer properties handed through the setup in one group.
    {"PropertiesInAQuotedGroup",
     L"/s /v\"/qn /l*v C:\\setup.log PASSWORD=secret2 SERVICEPASSWORD=secret4\"",
     L"/s /v\"/qn /l*v C:\\setup.log PASSWORD=*** SERVICEPASSWORD=***\"",
     {"secret2", "secret4"}},
    {"QuotesInsideTheGroup",
     L"/s /v\"INSTALLDIR=\\\"C:\\Program Files\\Corvala\\\" DB_PASSWORD=\\\"hidden value\\\" /qn\"",
     L"/s /v\"INSTALLDIR=\\\"C:\\Program Files\\Corvala\\\" DB_PASSWORD=*** /qn\"",
     {"hidden", "value"}},
    {"ValuesAsTheNextArgument",
     L"/S -password secret3 /Password \"secret 5\" /Pwd:x /p:y",
     L"/S -password *** /Password *** /Pwd:*** /p:y",
     {"secret3", "secret 5", ":x"}},
    // The short forms and the longer names that begin with them.
    {"CommonShortForms",
     L"/S --passwd s3cr3t /pass=p4ss /PASS:p5ss /credential=abc123 /AUTH=tok99 /auth tok98 -p 8080",
     L"/S --passwd *** /pass=*** /PASS:*** /credential=*** /AUTH=*** /auth *** -p 8080",
     {"s3cr3t", "p4ss", "p5ss", "abc123", "tok99", "tok98"}},
    {"NothingSecretStaysWhole",
     L"/s /v\"/qn /l*v C:\\keys\\token.log INSTALLDIR=\\\"C:\\Program Files\\x\\\"\" /KEYBOARD de",
     L"/s /v\"/qn /l*v C:\\keys\\token.log INSTALLDIR=\\\"C:\\Program Files\\x\\\"\" /KEYBOARD de",
     {}},
};

void PrintTo(const MaskedRunCase& row, std::ostream* out) { *out << row.name; }

class MaskedRunTest : public ::testing::TestWithParam<MaskedRunCase> {};

TEST_P(MaskedRunTest, LegacySetupGetsTheWholeCommandLineTheLogMasksItsSecrets) {
    const MaskedRunCase& row = GetParam();
    LoggedMachine logged(L"runlog-masked");
    const FaultMachine& machine = logged.machine;
    const std::wstring path = machine.root() + L"\\masked.log";
    const std::wstring commandLine = row.commandLine;
    const std::wstring shown = row.shown;
    const BundleOutcome outcome = RunBundleOn(
        machine, BundleCall(kPlainBundle, commandLine.c_str(), {{L"CORVALA_LOG_FILE", path}}));
    EXPECT_EQ(outcome.drive.exitCode, 0u);
    std::size_t setups = 0;
    for (const RecordedLaunch& launch : outcome.launches) {
        if (!LaunchedFile(launch, L"CVLSetup.exe")) continue;
        ++setups;
        EXPECT_EQ(launch.args, commandLine) << "what the legacy setup received";
    }
    EXPECT_EQ(setups, 1u);

    const std::vector<std::wstring> lines = LogLines(path);
    EXPECT_EQ(CountTag(lines, L"MODE    silent, command line \"" + shown + L"\""), 1u);
    std::size_t launches = 0;
    for (const std::wstring& line : lines)
        launches += line.starts_with(L"LAUNCH  \"") && line.ends_with(L"CVLSetup.exe\" " + shown);
    EXPECT_EQ(launches, 1u);
    const std::string bytes = ReadFileBytes(path);
    for (const char* secret : row.secrets)
        EXPECT_EQ(bytes.find(secret), std::string::npos) << secret << " is in the log";
}

INSTANTIATE_TEST_SUITE_P(Cases, MaskedRunTest, ::testing::ValuesIn(kMaskedRunCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Built without CORVALA_LOG and with no variable set, a run writes no log:
// none in the temporary folder, the scratch folder or the bundle's folder.
TEST(RunLog, NoLogAnywhereWithoutTheSettingOrTheVariable) {
    LoggedMachine logged(L"runlog-off");
    const FaultMachine& machine = logged.machine;
    const std::wstring bundleFolder = TestBinPath(L"tests\\fault");
    const std::vector<std::wstring> before = LogFiles(bundleFolder);
    const std::vector<std::wstring> rootBefore = ListFolder(machine.root());
    const BundleOutcome outcome = RunBundleOn(
        machine, BundleCall(kPlainBundle, L"/S", {{L"CORVALA_LOG_FILE", std::nullopt}}));
    EXPECT_EQ(outcome.launches.size(), 7u);
    EXPECT_EQ(ListFolder(machine.Temp()), std::vector<std::wstring>{});
    // The recorder's own log is the one file the run adds.
    std::vector<std::wstring> rootAfter = ListFolder(machine.root());
    rootAfter.erase(std::remove(rootAfter.begin(), rootAfter.end(), L"launches.log"),
                    rootAfter.end());
    EXPECT_EQ(rootAfter, rootBefore);
    EXPECT_EQ(LogFiles(bundleFolder), before);
}

// A log that cannot be opened changes nothing in the run: it shows, starts
// and returns what the same run without a log does. A CORVALA_LOG_FILE that
// cannot be opened (a folder, a file in a missing folder, an invalid name,
// a file another program holds) or that begins as a program does ("MZ": the
// running bundle itself, another program) is replaced by a new log in the
// temporary folder, in any build, whose first line names that file and why;
// nothing appears anywhere else, and a program is left byte for byte.
struct UnwritableCase {
    const char* name;
    const wchar_t* bundle;
    const wchar_t* logFile;  // CORVALA_LOG_FILE under the machine's root; null: unset
    bool missingTemp;        // TMP and TEMP name a folder that does not exist
    bool holdLogFile;        // another program holds the named file, sharing nothing
    DWORD error;             // why the named file could not be opened
    // The named file as the run finds it: a copy of this build tree's file,
    // or these bytes; and whether the run is of that copy (the bundle names
    // itself). A program is refused for what it is, unless it cannot be
    // opened at all.
    const wchar_t* copyOf = nullptr;
    const char* planted = nullptr;
    bool runsTheCopy = false;
};

const UnwritableCase kUnwritableCases[] = {
    {"TemporaryFolderMissing", kLogBundle, nullptr, true, false, 0},
    {"LogFileNamesAFolder", kPlainBundle, L"ide10", false, false, ERROR_ACCESS_DENIED},
    {"LogFileInAMissingFolder", kPlainBundle, L"missing\\run.log", false, false,
     ERROR_PATH_NOT_FOUND},
    {"LogFileNameInvalid", kPlainBundle, L"bad|name?.log", false, false, ERROR_INVALID_NAME},
    {"LogFileHeldByAnotherProgram", kPlainBundle, L"held.log", false, true,
     ERROR_SHARING_VIOLATION},
    // The one new log in the temporary folder, as the setting would make.
    {"LogFileNamesAFolderInABundleWithTheSetting", kLogBundle, L"ide10", false, false,
     ERROR_ACCESS_DENIED},
    // Windows keeps a running program from being opened for writing (error
    // 32); Wine opens it, and the bundle then sees what it is.
    {"LogFileIsTheBundleItself", kPlainBundle, L"bundle.exe", false, false, ERROR_SHARING_VIOLATION,
     L"tests\\fault\\CVFaultExitCodes.exe", nullptr, true},
    {"LogFileIsAnotherProgram", kPlainBundle, L"recorder.exe", false, false, ERROR_SUCCESS,
     L"tests\\fixtures\\CVRecorder.exe"},
    // The two bytes and nothing else.
    {"LogFileBeginsWithMZ", kLogBundle, L"mz.log", false, false, ERROR_SUCCESS, nullptr, "MZ"},
};

void PrintTo(const UnwritableCase& row, std::ostream* out) { *out << row.name; }

class UnwritableLogTest : public ::testing::TestWithParam<UnwritableCase> {};

TEST_P(UnwritableLogTest, RunIsTheSameAsWithoutALogWhichGoesToTheTemporaryFolder) {
    const UnwritableCase& row = GetParam();
    LoggedMachine logged(L"runlog-unwritable");
    const FaultMachine& machine = logged.machine;
    BundleRun run = BundleCall(row.bundle, L"", {{L"CORVALA_LOG_FILE", std::nullopt}});
    if (row.missingTemp) run.temp = machine.root() + L"\\no-such-folder";
    BundleRun plain = run;
    plain.bundle = kPlainBundle;

    const std::wstring named = row.logFile ? machine.root() + L"\\" + row.logFile : L"";
    if (row.copyOf) {
        ASSERT_TRUE(CopyFileW(TestBinPath(row.copyOf).c_str(), named.c_str(), TRUE));
    }
    if (row.planted) {
        ASSERT_TRUE(WriteFileBytes(named, row.planted));
    }
    if (row.runsTheCopy) run.bundle = named;
    const std::string namedBefore = row.logFile ? ReadFileBytes(named) : std::string();
    const bool program = namedBefore.starts_with("MZ") && !(row.runsTheCopy && !RunningUnderWine());
    UniqueFile held;
    if (row.holdLogFile) {
        held.reset(CreateFileW(named.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(held);
    }
    if (row.logFile) run.environment = {{L"CORVALA_LOG_FILE", named}};
    const std::vector<std::wstring> rootBefore = ListFolder(machine.root());
    const BundleOutcome withLog = RunBundleOn(machine, run);
    const BundleOutcome without = RunBundleOn(machine, plain);

    EXPECT_EQ(Outcome(withLog), Outcome(without));
    // With the temporary folder missing, nothing starts and a failure message shows.
    EXPECT_EQ(withLog.launches.empty(), row.missingTemp);
    EXPECT_EQ(withLog.messages.empty(), !row.missingTemp);
    const std::vector<std::wstring> logs = LogFiles(machine.Temp());
    ASSERT_EQ(logs.size(), row.logFile ? 1u : 0u) << "logs in the temporary folder";
    if (row.logFile) {
        const std::vector<std::wstring> lines = LogLines(machine.Temp() + L"\\" + logs[0]);
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[0], L"LOG     " + named + L" (CORVALA_LOG_FILE): " +
                                (program ? L"a program (it begins with MZ), not written to"
                                         : L"not opened, " + LoggedError(row.error)) +
                                L"; this log instead");
        EXPECT_TRUE(lines[1].starts_with(L"BUNDLE  ")) << Utf8(lines[1]);
        EXPECT_EQ(lines.back(), L"EXIT    0 (outcome 0)");
    }
    std::vector<std::wstring> rootAfter = ListFolder(machine.root());
    rootAfter.erase(std::remove(rootAfter.begin(), rootAfter.end(), L"launches.log"),
                    rootAfter.end());
    EXPECT_EQ(rootAfter, rootBefore) << "a file or folder appeared";
    if (row.holdLogFile) {
        LARGE_INTEGER size = {};
        ASSERT_TRUE(GetFileSizeEx(held.get(), &size));
        EXPECT_EQ(size.QuadPart, 0) << "written through another program's exclusive handle";
    }
    if (row.copyOf || row.planted) {
        EXPECT_EQ(Sha256Hex(ReadFileBytes(named)), Sha256Hex(namedBefore)) << "the file changed";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, UnwritableLogTest, ::testing::ValuesIn(kUnwritableCases),
                         [](const auto& info) { return std::string(info.param.name); });

// CORVALA_LOG_FILE's %NAME% references are expanded as Windows expands a
// REG_EXPAND_SZ value, from the run's own environment, where nothing else
// expanded them (a scheduled task, PowerShell's single quotes): one file per
// computer, not one named "%COMPUTERNAME%.log"; a name that is not set stays
// as it is.
TEST(RunLog, LogFileNameIsExpandedFromTheRunsEnvironment) {
    FaultMachine machine(L"runlog-expand");
    wchar_t computer[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD computerSize = MAX_COMPUTERNAME_LENGTH + 1;
    ASSERT_TRUE(GetComputerNameW(computer, &computerSize));
    const std::wstring logs = machine.root() + L"\\logs";
    ASSERT_TRUE(CreateDirectoryW(logs.c_str(), nullptr));
    // clang-format off
    const struct { const char* name; std::wstring value; std::wstring file; } kCases[] = {
        {"computer name", logs + L"\\%COMPUTERNAME%.log", logs + L"\\" + computer + L".log"},
        {"a variable of the run", L"%CORVALA_TEST_LOGS%\\run.log", logs + L"\\run.log"},
        {"a name that is not set", logs + L"\\%CORVALA_TEST_NOT_SET%.log",
         logs + L"\\%CORVALA_TEST_NOT_SET%.log"},
    };
    // clang-format on
    for (const auto& row : kCases) {
        SCOPED_TRACE(row.name);
        const BundleOutcome outcome =
            RunBundleOn(machine, BundleCall(kPlainBundle, L"/S",
                                            {{L"CORVALA_LOG_FILE", row.value},
                                             {L"CORVALA_TEST_LOGS", logs},
                                             {L"CORVALA_TEST_NOT_SET", std::nullopt}}));
        EXPECT_EQ(outcome.drive.exitCode, ERROR_PATCH_TARGET_NOT_FOUND);
        const std::vector<std::wstring> lines = LogLines(row.file);
        ASSERT_FALSE(lines.empty()) << "no log at " << Utf8(row.file);
        EXPECT_TRUE(lines.front().starts_with(L"BUNDLE  ")) << Utf8(lines.front());
        EXPECT_EQ(lines.back(), L"EXIT    1642 (outcome 1642)");
        EXPECT_EQ(ListFolder(logs), std::vector<std::wstring>{row.file.substr(logs.size() + 1)});
        EXPECT_EQ(LogFiles(machine.Temp()), std::vector<std::wstring>{});
        ASSERT_TRUE(DeleteFileW(row.file.c_str()));
    }
}

// Killed while an installer runs, a run's log holds every line up to that
// launch, each complete: the same lines as a whole run's log up to its first
// launch.
TEST(RunLog, KilledRunsLogHoldsEveryLineUpToTheLaunch) {
    FaultMachine machine(L"runlog-killed");
    machine.AddVisualStudio(10);
    const HeldInstallers installers(L"Killed");
    ASSERT_TRUE(installers);
    const std::wstring killedLog = machine.root() + L"\\killed.log";
    const std::wstring wholeLog = machine.root() + L"\\whole.log";

    // The killed run's installer records elsewhere: it ends after the kill,
    // when the next run may have begun.
    BundleRun doomed = installers.Run(killedLog, L"120000");
    doomed.log = machine.root() + L"\\doomed-launches.log";
    bool killed = false;
    // Held over the kill, so that the killed run's lock is still there,
    // abandoned, for the next run to take.
    UniqueHandle lock;
    doomed.handler = [&](const WindowSnapshot& window) {
        if (!window.IsStatusWindow() || killed) return;
        lock.reset(OpenMutexW(SYNCHRONIZE, FALSE, RunLockName(machine.Temp() + L"\\").c_str()));
        EXPECT_TRUE(lock) << "the run's lock cannot be opened";
        // Bounded, so that a run that never launches fails below instead of
        // hanging.
        EXPECT_TRUE(installers.WaitUntilHeld(30000)) << "no installer held the package";
        DWORD process = 0;
        GetWindowThreadProcessId(window.window, &process);
        const UniqueHandle bundle(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, process));
        ASSERT_TRUE(bundle);
        ASSERT_TRUE(TerminateProcess(bundle.get(), 0xDEAD));
        WaitForSingleObject(bundle.get(), INFINITE);
        killed = true;
        installers.LetGo();
    };
    const BundleOutcome first = RunBundleOn(machine, doomed);
    ASSERT_TRUE(killed) << "the status window was not shown";
    EXPECT_EQ(first.drive.exitCode, 0xDEADu);
    // The killed run's installer, let go, records its end: then nothing of
    // the killed run is left running.
    for (int tries = 0; tries < 1200 && ReadRecorderLog(*doomed.log).empty(); ++tries) Sleep(25);
    EXPECT_EQ(ReadRecorderLog(*doomed.log).size(), 1u) << "the killed run's installer did not end";

    const BundleOutcome whole =
        RunBundleOn(machine, BundleCall(kPlainBundle, L"/S", {{L"CORVALA_LOG_FILE", wholeLog}}));
    EXPECT_EQ(whole.launches.size(), 6u);
    lock.reset();

    std::vector<std::wstring> expected = LogLines(wholeLog);
    const auto launch = std::find_if(expected.begin(), expected.end(), [](const std::wstring& l) {
        return l.starts_with(L"LAUNCH  ");
    });
    ASSERT_NE(launch, expected.end());
    expected.erase(launch + 1, expected.end());
    const auto lockLine = std::find_if(expected.begin(), expected.end(), [](const std::wstring& l) {
        return l.starts_with(L"LOCK    taken after ");
    });
    ASSERT_NE(lockLine, expected.end());
    EXPECT_TRUE(lockLine->ends_with(L" ms, after a killed run")) << Utf8(*lockLine);
    std::vector<std::wstring> lines = LogLines(killedLog);
    // The LOCK lines differ in the time the lock took and the killed run
    // before the later one, and the payloads' paths in the name of each
    // run's folder.
    ASSERT_FALSE(lines.empty());
    for (std::vector<std::wstring>* log : {&lines, &expected})
        for (std::wstring& line : *log) {
            if (line.starts_with(L"LOCK    taken after ")) line = L"LOCK    taken";
            line = MarkRunFolders(line);
        }
    EXPECT_EQ(lines, expected);
}

// ---------------------------------------------------------------------------
// In this process.

// The opener of a new log neither opens, follows nor truncates what is at a
// taken name (a file, a hard link to a file elsewhere, a folder, a symbolic
// link to a file that does not exist yet): it takes the next free name.
TEST(RunLogFile, NewLogTakesTheNextNameAndLeavesPlantedFilesAndLinksAlone) {
    ScratchDirectory scratch(L"runlog-planted");
    const std::wstring folder = scratch.path() + L"\\";
    const std::wstring stem = L"CVSetupBundle_20261219_143005_4120";
    const auto name = [&](int index) {
        return folder + stem + (index > 1 ? L"_" + std::to_wstring(index) : L"") + L".log";
    };
    ASSERT_TRUE(WriteFileBytes(name(1), "planted"));
    const std::wstring hardTarget = folder + L"hard-target.txt";
    ASSERT_TRUE(WriteFileBytes(hardTarget, "target"));
    ASSERT_TRUE(CreateHardLinkW(name(2).c_str(), hardTarget.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(name(3).c_str(), nullptr));
    const std::wstring symbolicTarget = folder + L"symbolic-target.txt";
    // Wine 8's CreateSymbolicLinkW reports success and makes nothing, so the
    // link counts only when it is there.
    const bool symbolic = CreateSymbolicLinkW(name(4).c_str(), symbolicTarget.c_str(), 0) &&
                          GetFileAttributesW(name(4).c_str()) != INVALID_FILE_ATTRIBUTES;
    if (!symbolic) {
        ASSERT_TRUE(WriteFileBytes(name(4), "planted 4"));
    }

    UniqueFile log = CreateNewLogFile(folder.c_str(), stem.c_str());
    ASSERT_TRUE(log);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(log.get(), "new", 3, &written, nullptr));
    log.reset();

    EXPECT_EQ(ReadFileBytes(name(1)), "planted");
    EXPECT_EQ(ReadFileBytes(hardTarget), "target");
    if (symbolic)
        EXPECT_FALSE(FileExists(symbolicTarget)) << "the symbolic link was followed";
    else
        EXPECT_EQ(ReadFileBytes(name(4)), "planted 4");
    std::wstring listing;
    for (const std::wstring& entry : ListFolder(scratch.path())) listing += entry + L" ";
    EXPECT_EQ(ReadFileBytes(name(5)), "new") << "the folder holds " << Utf8(listing);
    RecordProperty("symbolic_link", symbolic ? "planted" : "could not be made; a file instead");
}

TEST(RunLogFile, NoLogWhenEveryNameIsTaken) {
    ScratchDirectory scratch(L"runlog-taken");
    const std::wstring folder = scratch.path() + L"\\";
    ASSERT_TRUE(WriteFileBytes(folder + L"stem.log", ""));
    for (int i = 2; i <= 16; ++i)
        ASSERT_TRUE(WriteFileBytes(folder + L"stem_" + std::to_wstring(i) + L".log", ""));
    EXPECT_FALSE(CreateNewLogFile(folder.c_str(), L"stem"));
    EXPECT_EQ(ListFolder(scratch.path()).size(), 16u);
}

// Lines as written: whole however long (wsprintfW would stop at 1024
// characters), line breaks shown as "\n", non-ASCII text exact, no blanks at
// the end, and an answer asked for again logged only when it changes. Opening the same file
// again appends without a second byte-order mark.
TEST(RunLogFile, LinesAreWholeAndRepeatedAnswersAreLoggedOnce) {
    ScratchDirectory scratch(L"runlog-lines");
    const std::wstring path = scratch / L"lines.log";
    ASSERT_TRUE(SetEnvironmentVariableW(L"CORVALA_LOG_FILE", path.c_str()));
    OpenRunLog(L"", false);
    ASSERT_TRUE(RunLogOpen());
    const std::wstring longText(3000, L'x');
    LogLine(kLogMessage, "%s|%S|%u|%d|%x|100%%", longText.c_str(), "word", 4294967295u, -5,
            0xBEEFu);
    LogLine(kLogMessage, "%s", L"first\nsecond \x00fc\x4e2d \xd83d\xde00");
    LogLine(kLogMessage, "lone %s", L"\xd800");
    LogLine(kLogMessage, "%s", L"Installation complete.              ");
    LogLine(kLogMessage, "[%s] %s", L" inside ", L"tab\t \t");
    unsigned last = 0;
    for (const wchar_t* answer : {L"a", L"a", L"b", L"b", L"a"})
        LogChange(last, kLogDetect, "answer %s", answer);
    OpenRunLog(L"", false);  // the same file again, appended to
    LogLine(kLogExit, "%d", 0);
    ASSERT_TRUE(SetEnvironmentVariableW(L"CORVALA_LOG_FILE", nullptr));
    OpenRunLog(L"", false);  // no log now: this closes the file
    EXPECT_FALSE(RunLogOpen());
    LogLine(kLogExit, "not written");

    const std::vector<std::wstring> expected = {
        L"MESSAGE " + longText + L"|word|4294967295|-5|0xbeef|100%",
        L"MESSAGE first\\nsecond \x00fc\x4e2d \xd83d\xde00",
        // However the test's decoder reads a lone surrogate's three bytes.
        L"MESSAGE " + Wide("lone \xED\xA0\x80"),
        // A quoted text's blanks at the line's end are dropped, none inside it.
        L"MESSAGE Installation complete.",
        L"MESSAGE [ inside ] tab",
        L"DETECT  answer a",
        L"DETECT  answer b",
        L"DETECT  answer a",
        L"EXIT    0",
    };
    EXPECT_EQ(LogLines(path), expected);
    // UTF-8 for the letters outside ASCII (U+00FC, U+4E2D, U+1F600 from its
    // surrogate pair); a lone surrogate keeps its three bytes.
    const std::string bytes = ReadFileBytes(path);
    EXPECT_NE(bytes.find("\xC3\xBC\xE4\xB8\xAD \xF0\x9F\x98\x80\r\n"), std::string::npos);
    EXPECT_NE(bytes.find("lone \xED\xA0\x80\r\n"), std::string::npos);
}

// Opens this process's run log at `path`, as CORVALA_LOG_FILE names it.
bool OpenRunLogAt(const std::wstring& path) {
    const bool set = SetEnvironmentVariableW(L"CORVALA_LOG_FILE", path.c_str());
    OpenRunLog(L"", false);
    SetEnvironmentVariableW(L"CORVALA_LOG_FILE", nullptr);
    return set && RunLogOpen();
}

// An account that may append to CORVALA_LOG_FILE but not read it (a share
// that collects many machines' logs) still appends: the open that asks to
// read as well is refused, the one that only appends is not. Wine keeps no
// such rights, so the refusal is the test's own.
HANDLE(WINAPI* g_createFile)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
std::vector<DWORD> g_openAccess;

HANDLE WINAPI CreateFileRefusingReads(LPCWSTR name, DWORD access, DWORD sharing,
                                      LPSECURITY_ATTRIBUTES security, DWORD disposition,
                                      DWORD flags, HANDLE model) {
    g_openAccess.push_back(access);
    if (access & (FILE_READ_DATA | GENERIC_READ)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    return g_createFile(name, access, sharing, security, disposition, flags, model);
}

TEST(RunLogFile, FileThatMayOnlyBeAppendedToIsAppendedTo) {
    ScratchDirectory scratch(L"runlog-append-only");
    const std::wstring path = scratch / L"collected.log";
    ASSERT_TRUE(OpenRunLogAt(path));
    LogLine(kLogExit, "%d", 1);
    OpenRunLog(L"", false);
    g_openAccess.clear();
    {
        const ImportHook hook("kernel32.dll", "CreateFileW",
                              reinterpret_cast<void*>(&CreateFileRefusingReads));
        ASSERT_TRUE(hook);
        g_createFile = hook.original<decltype(g_createFile)>();
        EXPECT_TRUE(OpenRunLogAt(path));
        LogLine(kLogExit, "%d", 2);
        OpenRunLog(L"", false);
    }
    ASSERT_EQ(g_openAccess.size(), 2u);
    EXPECT_NE(g_openAccess[0] & FILE_READ_DATA, 0u) << "the first open does not ask to read";
    EXPECT_EQ(g_openAccess[1] & FILE_READ_DATA, 0u);
    EXPECT_EQ(LogLines(path), (std::vector<std::wstring>{L"EXIT    1", L"EXIT    2"}));
}

// Which parts of a command line the log masks: the value of NAME=value or
// NAME:value anywhere, inside quoted groups too, whose NAME (letters, digits,
// "_", "-", ".") holds PASSWORD, PWD, SECRET, TOKEN, KEY, PASS, CRED or AUTH
// in any case; and the next argument after a switch whose whole name is one
// of the first five words or begins with one of the last three.
struct MaskCase {
    const wchar_t* commandLine;
    const wchar_t* shown;
};

const MaskCase kMaskCases[] = {
    {L"/PASSWORD=hunter2", L"/PASSWORD=***"},
    {L"/password:hunter2", L"/password:***"},
    {L"-Pwd=x", L"-Pwd=***"},
    {L"/CLIENT_SECRET=s3cr3t", L"/CLIENT_SECRET=***"},
    {L"/token:abc", L"/token:***"},
    {L"/LicenseKey=AAAA-BBBB", L"/LicenseKey=***"},
    {L"/Db.Password=x /my-token:y", L"/Db.Password=*** /my-token:***"},
    {L"/PASSWORD=", L"/PASSWORD=***"},
    // A name that merely holds a word is masked too: hiding a keyboard layout
    // costs less than showing a secret.
    {L"/KEYBOARD=de", L"/KEYBOARD=***"},
    // Quoted values, whole; a group that the name begins is its value.
    {L"/PASSWORD=\"two words\"", L"/PASSWORD=***"},
    {L"\"/PASSWORD=two words\" /S", L"\"/PASSWORD=***\" /S"},
    {L"/PASSWORD=\"a \\\" b\" /S", L"/PASSWORD=*** /S"},
    {L"/PASSWORD=\"a\\\\\" /S", L"/PASSWORD=*** /S"},
    {L"/v\"PASSWORD=a b\" /S", L"/v\"PASSWORD=***\" /S"},
    // A NAME after another separator.
    {L"/PROPS:API_KEY=abc", L"/PROPS:API_KEY=***"},
    // Several arguments, the blanks between them kept.
    {L"/S  /PWD=x\t/LOG=setup.log /Token=y", L"/S  /PWD=***\t/LOG=setup.log /Token=***"},
    // Windows Installer properties in a /v"..." group: each one word,
    // ending at a blank or the group's closing quote.
    {L"/s /v\"/qn /l*v C:\\setup.log PASSWORD=secret2 SERVICEPASSWORD=secret4\"",
     L"/s /v\"/qn /l*v C:\\setup.log PASSWORD=*** SERVICEPASSWORD=***\""},
    {L"/v\"/qn PASSWORD=x\" /PWD=y", L"/v\"/qn PASSWORD=***\" /PWD=***"},
    // Quotes inside the group (\"): a value that begins with one runs past
    // the next.
    {L"/v\"/qn DB_PASSWORD=\\\"two words\\\" INSTALLDIR=\\\"C:\\Program Files\\x\\\"\"",
     L"/v\"/qn DB_PASSWORD=*** INSTALLDIR=\\\"C:\\Program Files\\x\\\"\""},
    // The value as the next argument, after a switch whose whole name is a word.
    {L"-password secret3", L"-password ***"},
    {L"/Password secret5 /S", L"/Password *** /S"},
    {L"/PASSWORD hunter2", L"/PASSWORD ***"},
    {L"--token \"two words\" /S", L"--token *** /S"},
    {L"/Pwd x\t/KEY y", L"/Pwd ***\t/KEY ***"},
    {L"/v\"-password x /qn\"", L"/v\"-password *** /qn\""},
    {L"\"/secret\" x", L"\"/secret\" ***"},
    // The short forms, each with "=", ":" and as a switch before its value.
    {L"/pass=s3cr3t /PASS:s3cr3t /pass s3cr3t", L"/pass=*** /PASS:*** /pass ***"},
    {L"/cred=abc123 /CRED:abc123 /Cred abc123", L"/cred=*** /CRED:*** /Cred ***"},
    {L"/auth=tok99 /AUTH:tok99 /auth tok99", L"/auth=*** /AUTH:*** /auth ***"},
    // Longer names: held, and a switch that begins with a short form.
    {L"--passwd s3cr3t /credential abc123 /AuthToken \"t 1\" /PassPhrase x",
     L"--passwd *** /credential *** /AuthToken *** /PassPhrase ***"},
    {L"/PassPhrase=a /PASS_WORD=b /Passwort=c /credentials:d /OAUTH_TOKEN=e",
     L"/PassPhrase=*** /PASS_WORD=*** /Passwort=*** /credentials:*** /OAUTH_TOKEN=***"},
    {L"/v\"/qn AUTH_KEY=x DBCRED=y\" /S", L"/v\"/qn AUTH_KEY=*** DBCRED=***\" /S"},
    // Masked though harmless, the accepted cost of the short forms.
    {L"/BYPASS=1 /AUTHOR=x /AUTHOR y /Compass:n",
     L"/BYPASS=*** /AUTHOR=*** /AUTHOR *** /Compass:***"},
    // Not masked: no word in the name, no switch, a name that only holds a
    // word, or no "=" or ":" after the name.
    {L"/S", L"/S"},
    {L"", L""},
    {L"/p:x /p x", L"/p:x /p x"},
    {L"/KEYBOARD de", L"/KEYBOARD de"},
    {L"/BYPASS x /OAUTH y", L"/BYPASS x /OAUTH y"},
    // One-letter switches: setups take paths and ports so.
    {L"-p x /P:x /P x", L"-p x /P:x /P x"},
    {L"password x", L"password x"},
    {L"/DIR=\"C:\\Program Files\\Corvala\"", L"/DIR=\"C:\\Program Files\\Corvala\""},
    {L"/LOG:C:\\keys\\token.log", L"/LOG:C:\\keys\\token.log"},
    {L"C:\\secret\\answers.ini", L"C:\\secret\\answers.ini"},
    {L"/v\"/qn /l*v C:\\setup.log\"", L"/v\"/qn /l*v C:\\setup.log\""},
    {L"/v\"INSTALLDIR=\\\"C:\\Program Files\\x\\\" /qn\"",
     L"/v\"INSTALLDIR=\\\"C:\\Program Files\\x\\\" /qn\""},
    {L"/MONKEYS", L"/MONKEYS"},
};

// The MODE and LAUNCH lines' "%a" as written: each command line of the table
// as shown.
TEST(RunLogFile, CommandLinesShowTheirSecretsMasked) {
    ScratchDirectory scratch(L"runlog-mask");
    const std::wstring path = scratch / L"mask.log";
    ASSERT_TRUE(OpenRunLogAt(path));
    std::vector<std::wstring> expected;
    for (const MaskCase& row : kMaskCases) {
        LogLine(kLogMode, "[%a]", row.commandLine);
        expected.push_back(L"MODE    [" + std::wstring(row.shown) + L"]");
    }
    OpenRunLog(L"", false);  // closes the file
    const std::vector<std::wstring> lines = LogLines(path);
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i], expected[i]) << "given " << Utf8(kMaskCases[i].commandLine);
}

// An error code's line carries the system's words for it, without their
// line break and full stop; a code the system has no words for, and 0,
// stay a number.
TEST(RunLogFile, ErrorCodesCarryTheSystemsWords) {
    ScratchDirectory scratch(L"runlog-errors");
    const std::wstring path = scratch / L"errors.log";
    ASSERT_TRUE(OpenRunLogAt(path));
    for (const DWORD code : {2ul, 5ul, 32ul, 193ul, 0x20001234ul, 0ul})
        LogLine(kLogEnded, "error %e.", code);
    OpenRunLog(L"", false);
    const std::vector<std::wstring> lines = LogLines(path);
    ASSERT_EQ(lines.size(), 6u);
    for (const std::wstring& line : lines) {
        EXPECT_EQ(line.find(L"\\n"), std::wstring::npos) << Utf8(line);
        EXPECT_FALSE(line.ends_with(L"..")) << Utf8(line);
    }
    EXPECT_EQ(lines[0], L"ENDED   " + LoggedError(2) + L".");
    EXPECT_TRUE(lines[0].starts_with(L"ENDED   error 2 (") && lines[0].ends_with(L")."))
        << Utf8(lines[0]);
    EXPECT_EQ(lines[3], L"ENDED   " + LoggedError(193) + L".");
    EXPECT_EQ(lines[4], L"ENDED   error 536875572.");
    EXPECT_EQ(lines[5], L"ENDED   error 0.");  // no error: no "(Success)"
}

// The owner window, the run's first, cannot be created (Wine without a
// display fails it, with error 0): the run ends with 1603 after a WINDOW
// line that says so, with the system's words for the error.
DWORD g_createWindowError = 0;

HWND WINAPI FailToCreateWindow(DWORD, LPCWSTR, LPCWSTR, DWORD, int, int, int, int, HWND, HMENU,
                               HINSTANCE, LPVOID) {
    SetLastError(g_createWindowError);
    return nullptr;
}

TEST(RunLogFile, OwnerWindowThatCannotBeCreatedIsLoggedWithItsCause) {
    ScratchDirectory scratch(L"runlog-owner");
    const std::wstring path = scratch / L"owner.log";
    ASSERT_TRUE(OpenRunLogAt(path));
    for (const DWORD error : {DWORD{ERROR_NOT_ENOUGH_MEMORY}, DWORD{0}}) {
        g_createWindowError = error;
        const ImportHook hook("user32.dll", "CreateWindowExW",
                              reinterpret_cast<void*>(&FailToCreateWindow));
        ASSERT_TRUE(hook);
        EXPECT_FALSE(CreateOwnerWindow(GetModuleHandleW(nullptr)));
    }
    OpenRunLog(L"", false);
    const std::vector<std::wstring> expected = {
        L"WINDOW  not created, " + LoggedError(ERROR_NOT_ENOUGH_MEMORY),
        L"WINDOW  not created, error 0"};
    EXPECT_EQ(LogLines(path), expected);
}

}  // namespace
