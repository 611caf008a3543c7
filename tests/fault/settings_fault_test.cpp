// A bundle whose settings (resource 136) are missing or damaged installs
// nothing: a machine with every target present, and copies of a whole
// bundle with one entry of its settings changed in place, each run
// interactively (a message) and silently (no window), both exiting 1603 and
// logging why.
#include "fault/fault_support.h"
#include "fixtures/run_log_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using namespace std::literals;

constexpr wchar_t kDamaged[] =
    L"Corvala Installer|This installer is damaged and installs nothing: its settings are missing "
    L"or "
    L"unreadable.";

struct DamageCase {
    const char* name;
    // The settings' text to change in a copy of CVFaultBundle.exe, and its
    // replacement of the same length; none: the engine itself, with no settings.
    std::wstring_view from;
    std::wstring_view to;
};

const DamageCase kDamageCases[] = {
    {"NoSettingsAtAll", {}, {}},
    {"SwitchInAnotherCase", L"ExitCodes=OFF"sv, L"ExitCodes=Off"sv},
    {"EntryMisnamed", L"Log=OFF"sv, L"Lag=OFF"sv},
    {"NumberWithLetter", L"Build=1925"sv, L"Build=19x5"sv},
    {"NumberWithLeadingZero", L"WaitLimit=600"sv, L"WaitLimit=060"sv},
    {"NumberOverItsBound", L"WaitLimit=600\0Build=1925\0"sv, L"WaitLimit=90000\0Build=19\0"sv},
    {"EntriesOutOfOrder", L"ExitCodes=OFF\0Log=OFF"sv, L"Log=OFF\0ExitCodes=OFF"sv},
    {"EntryWithoutValue", L"PackageId="sv, L"PackageId\0"sv},
    {"LastEntryUnterminated", L"/contact\0"sv, L"/contactX"sv},
};

// A copy of the fault bundle (or the engine) in `folder`, with the row's change made.
std::wstring DamagedBundle(const DamageCase& row, const std::wstring& folder) {
    if (row.from.empty()) return TestBinPath(L"CVSetupEngine.exe");
    std::string bytes = ReadFileBytes(TestBinPath(L"tests\\fault\\CVFaultBundle.exe"));
    const std::string_view from(reinterpret_cast<const char*>(row.from.data()),
                                row.from.size() * 2);
    const std::string_view to(reinterpret_cast<const char*>(row.to.data()), row.to.size() * 2);
    const std::size_t at = bytes.find(from);
    EXPECT_NE(at, std::string::npos) << "the settings hold no " << Utf8(std::wstring(row.from));
    if (at != std::string::npos) bytes.replace(at, from.size(), to);
    const std::wstring path = folder + L"\\CVDamagedBundle.exe";
    EXPECT_TRUE(WriteFileBytes(path, bytes));
    return path;
}

class DamagedSettings : public testing::TestWithParam<DamageCase> {};

TEST_P(DamagedSettings, InstallNothingAndSaySo) {
    const DamageCase& row = GetParam();
    FaultMachine machine(L"settings");
    machine.AddVisualStudio(10);
    machine.AddVisualStudio(11);
    machine.AddPre2010();
    const std::wstring bundle = DamagedBundle(row, machine.root());
    for (const wchar_t* commandLine : {L"", L"/S"}) {
        SCOPED_TRACE(commandLine[0] ? "silent" : "interactive");
        const std::wstring log = machine.root() + L"\\run.log";
        DeleteFileW(log.c_str());
        BundleRun run;
        run.bundle = bundle;
        run.commandLine = commandLine;
        run.environment = {{L"CORVALA_LOG_FILE", log}};
        const BundleOutcome outcome = RunBundleOn(machine, run);
        ASSERT_TRUE(outcome.drive.started);
        EXPECT_EQ(outcome.drive.exitCode, 1603u);
        EXPECT_TRUE(outcome.launches.empty()) << "started " << Utf8(outcome.launches[0].exe);
        EXPECT_EQ(outcome.messages, commandLine[0] ? std::vector<std::wstring>{}
                                                   : std::vector<std::wstring>{kDamaged});
        EXPECT_TRUE(outcome.tempFiles.empty());
        const std::string text = ReadFileBytes(log);
        EXPECT_NE(text.find("SETTING This installer is damaged and installs nothing"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("EXIT    1603"), std::string::npos) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, DamagedSettings, testing::ValuesIn(kDamageCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
