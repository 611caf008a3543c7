// The bundle answers Windows while its installers run. Installers that tell
// every window of a change, that look at the bundle's windows after several
// seconds, that try to close the status window or that ask whether the
// session may end: the bundle's windows answer each of them, and the run's
// launches and outcome stay what they are without them.
#include "fault/fault_support.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

constexpr wchar_t kOwnerTitle[] = L"CVSetupBundle";
constexpr wchar_t kStatusTitle[] = L"Installing Corvala";
// The probes go to the first install of Visual Studio 2010 only, so that the
// branch's five other launches take no extra time.
constexpr wchar_t kFirstInstallOnly[] = L"/uninstall:=;/skuName:Ultimate=";

enum class Target { kPre2010, kVs2010 };

struct AnsweringCase {
    const char* name;
    Target target;
    std::wstring commandLine;  // empty: interactive
};

void AddTarget(FaultMachine& machine, Target target) {
    if (target == Target::kPre2010)
        machine.AddPre2010();
    else
        machine.AddVisualStudio(10);
}

std::vector<std::wstring> Arguments(const std::vector<RecordedLaunch>& launches) {
    std::vector<std::wstring> arguments;
    for (const RecordedLaunch& launch : launches) arguments.push_back(launch.args);
    return arguments;
}

// What the launches of a run must be: the legacy setup with the command line,
// or the 2010 branch's six.
std::vector<std::wstring> ExpectedArguments(const FaultMachine& machine, const AnsweringCase& row) {
    if (row.target == Target::kPre2010) return {row.commandLine};
    return VersionLaunches(L"10.0", machine.RunFile(L"CvLSetup.vsix"));
}

// The run ended by itself, exited with 0, made exactly these launches and
// showed exactly these messages, and left no file behind: the same as a run
// whose installers left the bundle's windows alone.
void ExpectWholeRun(const BundleOutcome& outcome, const std::vector<std::wstring>& arguments,
                    const std::vector<std::wstring>& messages) {
    EXPECT_TRUE(outcome.drive.started);
    EXPECT_FALSE(outcome.drive.timedOut) << "the run never ended: a window did not answer";
    EXPECT_EQ(outcome.drive.exitCode, 0u);
    EXPECT_EQ(Arguments(outcome.launches), arguments);
    EXPECT_EQ(outcome.messages, messages);
    EXPECT_EQ(outcome.tempFiles, std::vector<std::wstring>{});
}

// The windows a probe listed: caption -> the rest of its entry.
std::vector<std::pair<std::string, std::string>> ProbedWindows(const std::string& probe) {
    std::vector<std::pair<std::string, std::string>> windows;
    std::size_t begin = 0;
    for (std::size_t end; (end = probe.find(';', begin)) != std::string::npos; begin = end + 1) {
        const std::string entry = probe.substr(begin, end - begin);
        const std::size_t colon = entry.find(':');
        if (colon != std::string::npos)
            windows.emplace_back(entry.substr(0, colon), entry.substr(colon));
    }
    return windows;
}

// A setup that announces a changed environment sends WM_SETTINGCHANGE to
// every window with no time-out; its call returns only once each window,
// the bundle's hidden owner window and status window among them, has
// answered. A bundle blocked in its wait never answers, and then neither
// program ever ends (the run's time limit ends the test).
class BroadcastingInstaller : public testing::TestWithParam<AnsweringCase> {};

TEST_P(BroadcastingInstaller, TheBroadcastReturnsAndTheRunCompletes) {
    const AnsweringCase& row = GetParam();
    FaultMachine machine(L"broadcast");
    AddTarget(machine, row.target);
    BundleRun run;
    run.commandLine = row.commandLine;
    run.environment = {{L"CORVALA_RECORD_PROBE", L"*=broadcast"}};
    run.timeoutMs = 30000;

    const BundleOutcome outcome = RunBundleOn(machine, run);

    ExpectWholeRun(outcome, ExpectedArguments(machine, row), {});
    for (const RecordedLaunch& launch : outcome.launches)
        EXPECT_EQ(launch.probe, "broadcast returned;");
}

const AnsweringCase kBroadcastCases[] = {
    {"AsTheLegacySetup", Target::kPre2010, L"/S"},
    {"AsVsixInstallerWithTheStatusWindowUp", Target::kVs2010, L"/S"},
};

INSTANTIATE_TEST_SUITE_P(Rows, BroadcastingInstaller, testing::ValuesIn(kBroadcastCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An installer that has run for 6 s (beyond the 5 s after which Windows
// calls a window that takes no messages hung, and draws it as "Not
// Responding") asks each top-level window of the bundle: none is hung, each
// answers WM_NULL within 1 s, and the bundle refuses to let the session
// end. Once the launches are over, at the summary, it no longer refuses.
// The bundle also gives Windows the reason, "Installing Corvala", with
// ShutdownBlockReasonCreate; Wine 8 implements that call as a stub (it fails
// with error 120) and has no ShutdownBlockReasonQuery, so the reason cannot
// be seen here, only the refusal.
class ProbingInstaller : public testing::TestWithParam<AnsweringCase> {};

TEST_P(ProbingInstaller, EveryWindowAnswersAndTheSessionIsHeldOnlyDuringTheLaunch) {
    const AnsweringCase& row = GetParam();
    FaultMachine machine(L"probing");
    AddTarget(machine, row.target);
    BundleRun run;
    run.commandLine = row.commandLine;
    const std::wstring rule = row.target == Target::kPre2010 ? L"*=" : kFirstInstallOnly;
    run.environment = {{L"CORVALA_RECORD_PROBE", rule + L"windows+endsession"}};
    std::vector<LRESULT> answersAtTheSummary;
    run.handler = [&answersAtTheSummary](const WindowSnapshot& window) {
        if (window.IsMessageBox()) {
            DWORD_PTR answer = 0;
            if (SendMessageTimeoutW(GetWindow(window.window, GW_OWNER), WM_QUERYENDSESSION, 0,
                                    ENDSESSION_LOGOFF, SMTO_NORMAL, 5000, &answer))
                answersAtTheSummary.push_back(static_cast<LRESULT>(answer));
            else
                answersAtTheSummary.push_back(-1);
        }
        DefaultWindowHandler(window);
    };

    const BundleOutcome outcome = RunBundleOn(machine, run);

    // A run with the pre-2010 target shows no summary.
    const bool summary = row.target == Target::kVs2010;
    ExpectWholeRun(
        outcome, ExpectedArguments(machine, row),
        summary ? std::vector<std::wstring>{SuccessMessage()} : std::vector<std::wstring>{});
    std::string probe;
    for (const RecordedLaunch& launch : outcome.launches) probe += launch.probe;
    std::set<std::string> captions;
    for (const auto& [caption, answers] : ProbedWindows(probe)) {
        captions.insert(caption);
        EXPECT_NE(answers.find(":hung=0:"), std::string::npos) << caption << answers;
        EXPECT_EQ(answers.find(":null=none"), std::string::npos) << caption << answers;
        // The owner window holds the session for the bundle; the status
        // window leaves the answer to it.
        if (caption == Utf8(kOwnerTitle)) {
            EXPECT_NE(answers.find(":endsession=0"), std::string::npos) << caption << answers;
        }
    }
    EXPECT_TRUE(captions.count(Utf8(kOwnerTitle))) << probe;
    EXPECT_EQ(captions.count(Utf8(kStatusTitle)), summary ? 1u : 0u) << probe;
    EXPECT_EQ(answersAtTheSummary, summary ? std::vector<LRESULT>{TRUE} : std::vector<LRESULT>{});
}

const AnsweringCase kProbingCases[] = {
    {"AsTheLegacySetup", Target::kPre2010, L""},
    {"AsVsixInstaller", Target::kVs2010, L""},
};

INSTANTIATE_TEST_SUITE_P(Rows, ProbingInstaller, testing::ValuesIn(kProbingCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every launch of the 2010 branch sends the status window WM_CLOSE, Esc,
// Alt+F4 and the close box. The window stays up for the whole branch (each
// launch found it), and the launches and the summary are those of a run
// without them: the branch uninstalls before it installs, and must never end
// half way.
TEST(StatusWindowClosedDuringALaunch, StaysAndTheInstallGoesOn) {
    FaultMachine machine(L"closing");
    machine.AddVisualStudio(10);
    BundleRun run;
    run.environment = {{L"CORVALA_RECORD_PROBE", L"*=close"}, {L"CORVALA_RECORD_SLEEP_MS", L"300"}};

    const BundleOutcome outcome = RunBundleOn(machine, run);

    ExpectWholeRun(outcome, VersionLaunches(L"10.0", machine.RunFile(L"CvLSetup.vsix")),
                   {SuccessMessage()});
    for (const RecordedLaunch& launch : outcome.launches) {
        EXPECT_TRUE(launch.status) << Utf8(launch.args);
        EXPECT_EQ(launch.probe, "close sent;") << Utf8(launch.args);
    }
}

}  // namespace
