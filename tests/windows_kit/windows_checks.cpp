// CVWindowsChecks.exe: runs the kit's test programs one after another on
// this machine, each with the environment CTest gives it under Wine but
// pointing at the kit's own folder, and sums up their GoogleTest reports.
// It refuses to run where it could do harm (see kit_guard.h).
//
//   CVWindowsChecks.exe [--list] [program...] [filter...]
//
// A program name runs that program only; a GoogleTest filter (Suite.Case,
// with * and ?, or --gtest_filter=...) runs the matching cases. Exit code: 0
// when everything run passed, 1 when something failed, 2 when it refused.
#include "fixtures/test_paths.h"
#include "kit_programs.h"
#include "windows_kit/gtest_report.h"
#include "windows_kit/kit_guard.h"
#include "windows_kit/kit_process.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

namespace {

constexpr int kExitPassed = 0;
constexpr int kExitFailed = 1;
constexpr int kExitRefused = 2;

// Room after a program's time limit for its end and the clean-up, in the
// run marker's time (kit_guard.h).
constexpr unsigned kMarkerSlackSeconds = 120;

void Print(const std::wstring& line) {
    std::fputs((Utf8(line) + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::wstring KitFolder() {
    wchar_t path[MAX_PATH * 2] = {};
    const DWORD length = GetModuleFileNameW(nullptr, path, static_cast<DWORD>(std::size(path)));
    std::wstring folder(path, length);
    return folder.substr(0, folder.find_last_of(L'\\'));
}

std::wstring InKit(const std::wstring& kit, std::wstring relative) {
    for (wchar_t& c : relative)
        if (c == L'/') c = L'\\';
    return kit + L"\\" + relative;
}

std::wstring RunTemp() {
    wchar_t temp[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH + 1, temp);
    return std::wstring(temp) + L"CVWindowsChecks.tmp";
}

struct Selection {
    std::vector<const KitProgram*> programs;
    std::wstring filter;  // GoogleTest's, empty for all cases
    bool list = false;
};

const KitProgram* FindProgram(const std::wstring& name) {
    for (const KitProgram& program : kKitPrograms)
        if (_wcsicmp(program.name, name.c_str()) == 0) return &program;
    return nullptr;
}

bool LooksLikeFilter(const std::wstring& argument) {
    return argument.find_first_of(L".*?:") != std::wstring::npos || argument.starts_with(L"-");
}

// The selection the arguments ask for; false, with the reason printed, for
// an argument that is neither a program nor a filter.
bool ParseArguments(int argc, wchar_t** argv, Selection& selection) {
    std::vector<std::wstring> filters;
    for (int at = 1; at < argc; ++at) {
        const std::wstring argument = argv[at];
        if (argument == L"--list") {
            selection.list = true;
        } else if (argument == L"--help" || argument == L"-h" || argument == L"/?") {
            Print(
                L"Usage: CVWindowsChecks.exe [--list] [program...] [filter...]\n"
                L"Runs the Corvala test programs of this kit (from an elevated command prompt).\n"
                L"  --list    lists the programs, their time limits and what is left out\n"
                L"  program   runs that program only (names from --list)\n"
                L"  filter    runs the matching test cases: a GoogleTest filter such as\n"
                L"            RegistryTest.* or --gtest_filter=Suite.Case:Other.*");
            std::exit(kExitPassed);
        } else if (argument.starts_with(L"--gtest_filter=")) {
            filters.push_back(argument.substr(15));
        } else if (const KitProgram* program = FindProgram(argument)) {
            selection.programs.push_back(program);
        } else if (LooksLikeFilter(argument) && !argument.starts_with(L"--")) {
            filters.push_back(argument);
        } else {
            Print(L"CVWindowsChecks: \"" + argument +
                  L"\" is neither a program of this kit (see --list) nor a GoogleTest filter "
                  L"(Suite.Case, with * and ?, or --gtest_filter=...)");
            return false;
        }
    }
    for (const std::wstring& filter : filters)
        selection.filter += (selection.filter.empty() ? L"" : L":") + filter;
    if (selection.programs.empty())
        for (const KitProgram& program : kKitPrograms) selection.programs.push_back(&program);
    return true;
}

void PrintLeftOut() {
    Print(L"Left out of the kit (they run on the Linux side of the build only):");
    for (const KitLeftOut& left : kKitLeftOut)
        Print(std::wstring(L"  ") + left.name + L": " + left.reason);
}

void PrintList() {
    for (const KitProgram& program : kKitPrograms) {
        wchar_t line[160];
        std::swprintf(line, std::size(line), L"%-32ls time limit %4u s", program.name,
                      program.timeLimitSeconds);
        Print(line);
    }
    PrintLeftOut();
}

void PrintState(const std::vector<FixtureState>& states) {
    for (const FixtureState& state : states) {
        Print(L"  " + state.name);
        constexpr std::size_t kShown = 12;
        for (std::size_t at = 0; at < state.keys.size() && at < kShown; ++at)
            Print(L"    " + state.keys[at]);
        if (state.keys.size() > kShown)
            Print(L"    ... and " + std::to_wstring(state.keys.size() - kShown) + L" more keys");
    }
}

// A run that was killed leaves its marker: what its programs wrote up to the
// marker's time is removed; anything written later is not the kit's, and the
// runner stops without touching it.
bool RecoverKilledRun(const std::wstring& runTemp) {
    FILETIME until = {};
    std::wstring kit;
    std::vector<ParentKey> parents;
    if (!ReadRunMarker(until, kit, parents)) return true;
    Print(L"An earlier run of the kit (" + (kit.empty() ? L"(unknown folder)" : kit) +
          L") did not finish; its marker " + RunMarkerName() + L" is still there.");
    std::vector<FixtureState> later;
    const std::vector<FixtureState> states = FindFixtureState(runTemp);
    for (const FixtureState& state : states)
        if (Later(state.newestWrite, until)) later.push_back(state);
    if (!later.empty()) {
        Print(L"These were written after that run had ended (" + FormatTime(until) +
              L"), so they are not the kit's; nothing was changed and nothing was run:");
        PrintState(later);
        Print(L"Remove them (or the marker, once you know what they are) and run the kit again.");
        return false;
    }
    if (!states.empty()) {
        Print(L"Removing what its test programs left:");
        PrintState(states);
    }
    RemoveFixtureState(runTemp);
    RemoveEmptyParentKeys(parents);
    RemoveRunMarker();
    return true;
}

struct Totals {
    std::size_t cases = 0;  // in the reports, whatever their outcome
    unsigned passed = 0;
    unsigned failed = 0;
    std::vector<std::wstring> skipped;  // "program: Suite.Case: reason"
};

// The reason of a skip without GoogleTest's "file:line" first line.
std::string SkipReason(const std::string& message) {
    std::string reason = message;
    const std::size_t newline = reason.find('\n');
    if (newline != std::string::npos && reason.find(':') < newline)
        reason = reason.substr(newline + 1);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
    for (char& c : reason)
        if (c == '\n') c = ' ';
    return reason.empty() ? "(no reason given)" : reason;
}

unsigned Count(const GtestReport& report, CaseOutcome outcome) {
    unsigned count = 0;
    for (const CaseResult& result : report.cases) count += result.outcome == outcome;
    return count;
}

// `reports` is the results folder as the programs are handed it
// (PathForPrograms).
void RunOne(const KitProgram& program, const std::wstring& kit, const std::wstring& results,
            const std::wstring& reports, const std::wstring& runTemp, const std::wstring& filter,
            unsigned timeLimit, Totals& totals) {
    const std::wstring report = results + L"\\" + program.name + L".xml";
    const std::wstring log = results + L"\\" + program.name + L".log";
    const std::wstring exe = InKit(kit, program.path);
    DeleteFileW(report.c_str());
    if (!WriteRunMarker(TimeFromNow(timeLimit + kMarkerSlackSeconds), kit))
        Print(L"(the run marker " + RunMarkerName() + L" could not be renewed)");
    RemoveTree(runTemp);
    CreateDirectoryW(runTemp.c_str(), nullptr);

    EnvironmentChanges settings = RigVariablesRemoved();
    settings.insert(settings.end(),
                    {
                        {L"CORVALA_TEST_BIN", kit},
                        {L"CORVALA_TEST_FIXTURES_BIN", kit + L"\\tests\\fixtures"},
                        {L"CORVALA_TEST_ARCH", OnThirtyTwoBitWindows() ? L"win32" : L"win64"},
                        {L"TMP", runTemp},
                        {L"TEMP", runTemp},
                    });
    std::wstring commandLine =
        L"\"" + exe + L"\" \"--gtest_output=xml:" + reports + L"\\" + program.name + L".xml\"";
    if (!filter.empty()) commandLine += L" \"--gtest_filter=" + filter + L"\"";
    const std::wstring folder = exe.substr(0, exe.find_last_of(L'\\'));
    const ProgramRun run =
        RunProgram(commandLine, folder, EnvironmentBlock(settings), log, timeLimit);
    // Whatever the program's fixtures left, also after a crash or at its limit.
    RemoveFixtureState(runTemp);

    const GtestReport parsed = ParseGtestReport(ReadFileBytes(report));
    unsigned passed = Count(parsed, CaseOutcome::Passed);
    unsigned failed = Count(parsed, CaseOutcome::Failed);
    const unsigned skipped = Count(parsed, CaseOutcome::Skipped);
    std::wstring note;
    if (run.end == ProgramEnd::NotStarted)
        note = L"not run: " + run.problem;
    else if (run.end == ProgramEnd::TimedOut)
        note = L"ended at its time limit of " + std::to_wstring(timeLimit) + L" s";
    else if (!parsed.read)
        note = L"exit code " + std::to_wstring(run.exitCode) + L", no report";
    else if (run.exitCode != 0 && failed == 0)
        note = L"exit code " + std::to_wstring(run.exitCode) + L" with no failed case";
    else if (!run.problem.empty())
        note = run.problem;
    // A program that did not finish its report counts as one failed case.
    if (run.end != ProgramEnd::Exited || !parsed.read || (run.exitCode != 0 && failed == 0))
        ++failed;
    wchar_t line[200];
    std::swprintf(line, std::size(line), L"%-32ls %4u passed %4u failed %4u skipped %7.1f s",
                  program.name, passed, failed, skipped, run.seconds);
    Print(line + (note.empty() ? L"" : L"  (" + note + L")"));
    for (const CaseResult& result : parsed.cases) {
        if (result.outcome == CaseOutcome::Failed) Print(L"    FAILED " + Wide(result.name));
        if (result.outcome == CaseOutcome::Skipped)
            totals.skipped.push_back(std::wstring(program.name) + L": " + Wide(result.name) +
                                     L": " + Wide(SkipReason(result.message)));
    }
    totals.cases += parsed.cases.size();
    totals.passed += passed;
    totals.failed += failed;
}

// The time limit every program gets instead of its own, for the kit's test of
// what happens at a limit (CORVALA_KIT_TIME_LIMIT, seconds); 0 when unset.
bool TimeLimitOverride(unsigned& seconds) {
    seconds = 0;
    const wchar_t* value = _wgetenv(L"CORVALA_KIT_TIME_LIMIT");
    if (!value || !*value) return true;
    wchar_t* end = nullptr;
    const unsigned long parsed = std::wcstoul(value, &end, 10);
    if (*end != L'\0' || parsed == 0 || parsed > 86400) {
        Print(std::wstring(L"CVWindowsChecks: CORVALA_KIT_TIME_LIMIT=") + value +
              L" is not a number of seconds from 1 to 86400");
        return false;
    }
    seconds = static_cast<unsigned>(parsed);
    return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    // A crashing program ends at once instead of waiting on an error box.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    Selection selection;
    unsigned timeLimitOverride = 0;
    if (!ParseArguments(argc, argv, selection) || !TimeLimitOverride(timeLimitOverride))
        return kExitRefused;
    if (selection.list) {
        PrintList();
        return kExitPassed;
    }
    const std::wstring kit = KitFolder();
    const std::wstring runTemp = RunTemp();
    if (!IsElevated()) {
        Print(
            L"CVWindowsChecks needs administrator rights: the test programs write under "
            L"HKEY_LOCAL_MACHINE. Run it from an elevated command prompt (Run as "
            L"administrator). Nothing was run and nothing was changed.");
        return kExitRefused;
    }
    // Before anything is read or removed: a run that is still going on keeps
    // its marker, its temporary folder and its results.
    const UniqueHandle runLock = TakeRunLock();
    if (!runLock) {
        Print(L"CVWindowsChecks is already running on this machine (its run holds " +
              RunLockName() +
              L"): wait until that run has ended. Nothing was run and nothing was changed.");
        return kExitRefused;
    }
    // GoogleTest opens its report through the ANSI code page.
    const std::wstring programKit = PathForPrograms(kit);
    if (programKit.empty()) {
        Print(L"CVWindowsChecks cannot hand its test programs a path to " + kit +
              L": the name has characters outside this system's ANSI code page and no short "
              L"(8.3) name. Copy the kit to a folder with another name. Nothing was run and "
              L"nothing was changed.");
        return kExitRefused;
    }
    if (!RecoverKilledRun(runTemp)) return kExitRefused;
    const std::vector<FixtureState> present = FindFixtureState(runTemp);
    if (!present.empty()) {
        Print(
            L"These registry keys or folders already exist on this machine. The test programs "
            L"write and delete them, so nothing was run and nothing was changed:");
        PrintState(present);
        Print(L"Run the kit on a machine without them (a clean virtual machine, say).");
        return kExitRefused;
    }

    // The results of an earlier run are replaced.
    const std::wstring results = kit + L"\\results";
    RemoveTree(results);
    if (!CreateDirectoryW(results.c_str(), nullptr)) {
        Print(L"CVWindowsChecks cannot make its results folder " + results + L" (error " +
              std::to_wstring(GetLastError()) +
              L"): copy the kit to a folder that you can write to. Nothing was run.");
        return kExitRefused;
    }
    const std::vector<ParentKey> parents = MissingParentKeys();
    if (!WriteRunMarker(TimeFromNow(kMarkerSlackSeconds), kit) || !WriteMarkedParentKeys(parents)) {
        Print(L"CVWindowsChecks cannot write its run marker " + RunMarkerName() +
              L". Nothing was run and nothing was changed.");
        return kExitRefused;
    }
    const std::size_t count = selection.programs.size();
    Print(L"Corvala Windows checks: " + std::to_wstring(count) +
          (count == 1 ? L" test program from " : L" test programs from ") + kit +
          (selection.filter.empty() ? L"" : L", cases " + selection.filter));
    Totals totals;
    for (const KitProgram* program : selection.programs)
        RunOne(*program, kit, results, programKit + L"\\results", runTemp, selection.filter,
               timeLimitOverride ? timeLimitOverride : program->timeLimitSeconds, totals);
    RemoveFixtureState(runTemp);
    RemoveEmptyParentKeys(parents);
    RemoveRunMarker();

    if (!totals.skipped.empty()) {
        Print(L"Skipped (" + std::to_wstring(totals.skipped.size()) + L"):");
        for (const std::wstring& skip : totals.skipped) Print(L"  " + skip);
    }
    PrintLeftOut();
    Print(L"Reports (GoogleTest XML and each program's output): " + results +
          L"\\ - send this folder back.");
    Print(std::to_wstring(totals.passed) + L" passed, " + std::to_wstring(totals.failed) +
          L" failed");
    // A program that ended without its report has counted as failed already.
    if (totals.cases == 0 && totals.failed == 0) {
        Print(selection.filter.empty()
                  ? std::wstring(L"No test case ran: the programs reported none.")
                  : L"No test case ran: no case of the programs run matches \"" + selection.filter +
                        L"\" (cases are named Suite.Case, table rows Rows/Suite.Case: see "
                        L"a program's report or its --gtest_list_tests).");
        return kExitFailed;
    }
    return totals.failed == 0 ? kExitPassed : kExitFailed;
}
