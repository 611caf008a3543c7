// Bundles built with odd payloads, run for real on a machine with Visual
// Studio 2010 and an IDE before 2010: a 0-byte extension package or legacy
// setup makes no file, starts nothing for its branch and gives that
// branch's failure line; a stale file from an earlier run is neither started
// in its place nor deleted. A bundle without a licence shows an empty licence box and
// installs as usual. A bundle whose licence dialog cannot be created installs
// nothing.
#include "fault/fault_support.h"
#include "fixtures/run_log_reader.h"
#include "resource_ids.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

constexpr char kStaleBytes[] = "a file from an earlier run";

struct VariantCase {
    const char* name;
    const wchar_t* bundle;
    const wchar_t* staleFile;  // left in the temporary directory before the run, or null
    std::size_t versionLaunches;
    std::size_t setupLaunches;
    std::vector<std::wstring> messages;
    std::vector<std::wstring> leftovers;
};

const VariantCase kVariantCases[] = {
    {"EmptyPackage", L"CVFaultEmptyPackage.exe", nullptr, 0, 1, {FailureMessage({"2010"})}, {}},
    // A file in the temporary directory under the package's name is not
    // this run's: it stays as it was, and no installer was given it.
    {"EmptyPackageOverAStaleOne",
     L"CVFaultEmptyPackage.exe",
     L"CvLSetup.vsix",
     0,
     1,
     {FailureMessage({"2010"})},
     {L"CvLSetup.vsix"}},
    {"EmptySetup", L"CVFaultEmptySetup.exe", nullptr, 6, 0, {FailureMessage({"pre-2010"})}, {}},
    // Nor is a setup there: it stays, unstarted.
    {"EmptySetupOverAStaleOne",
     L"CVFaultEmptySetup.exe",
     L"CVLSetup.exe",
     6,
     0,
     {FailureMessage({"pre-2010"})},
     {L"CVLSetup.exe"}},
};

class PayloadVariant : public testing::TestWithParam<VariantCase> {};

TEST_P(PayloadVariant, FailsOnlyTheBranchOfTheEmptyPayload) {
    const VariantCase& row = GetParam();
    FaultMachine machine(L"variant");
    machine.AddVisualStudio(10);
    machine.AddPre2010();
    if (row.staleFile) {
        ASSERT_TRUE(WriteFileBytes(machine.Temp() + L"\\" + row.staleFile, kStaleBytes));
    }
    BundleRun run;
    run.bundle = row.bundle;

    const BundleOutcome outcome = RunBundleOn(machine, run);

    ASSERT_TRUE(outcome.drive.started);
    ASSERT_FALSE(outcome.drive.timedOut);
    EXPECT_EQ(outcome.drive.exitCode, 0u);
    std::size_t versionLaunches = 0, setupLaunches = 0;
    for (const RecordedLaunch& launch : outcome.launches) {
        versionLaunches += LaunchedFile(launch, L"VSIXInstaller.exe");
        setupLaunches += LaunchedFile(launch, L"CVLSetup.exe");
        // No installer was handed a package that this run did not write.
        if (LaunchedFile(launch, L"VSIXInstaller.exe")) {
            EXPECT_NE(launch.vsix, Sha256Hex(kStaleBytes));
        }
    }
    EXPECT_EQ(versionLaunches, row.versionLaunches);
    EXPECT_EQ(setupLaunches, row.setupLaunches);
    EXPECT_EQ(outcome.messages, row.messages);
    EXPECT_EQ(outcome.tempFiles, row.leftovers);
    if (row.staleFile && !row.leftovers.empty()) {
        EXPECT_EQ(ReadFileBytes(machine.Temp() + L"\\" + row.staleFile), kStaleBytes);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, PayloadVariant, testing::ValuesIn(kVariantCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NoLicence, TheLicenceBoxIsEmptyAndTheRunInstalls) {
    FaultMachine machine(L"nolicence");
    machine.AddVisualStudio(10);
    machine.AddPre2010();
    BundleRun run;
    run.bundle = L"CVFaultNoLicence.exe";

    const BundleOutcome outcome = RunBundleOn(machine, run);

    ASSERT_TRUE(outcome.drive.started);
    ASSERT_FALSE(outcome.drive.timedOut);
    EXPECT_EQ(outcome.drive.exitCode, 0u);
    std::size_t dialogs = 0;
    for (const WindowSnapshot& window : outcome.drive.windows) {
        if (!window.IsLicenceDialog()) continue;
        ++dialogs;
        EXPECT_EQ(window.editText, L"");
        ASSERT_NE(window.Control(1004), nullptr);
        EXPECT_TRUE(window.Control(1004)->enabled);
        EXPECT_EQ(window.Control(1004)->check, BST_CHECKED);
        ASSERT_NE(window.Control(1005), nullptr);
        EXPECT_EQ(window.Control(1005)->check, BST_CHECKED);
    }
    EXPECT_EQ(dialogs, 1u);
    std::size_t versionLaunches = 0, setupLaunches = 0;
    for (const RecordedLaunch& launch : outcome.launches) {
        versionLaunches += LaunchedFile(launch, L"VSIXInstaller.exe");
        setupLaunches += LaunchedFile(launch, L"CVLSetup.exe");
    }
    EXPECT_EQ(versionLaunches, 6u);
    EXPECT_EQ(setupLaunches, 1u);
    EXPECT_EQ(outcome.messages, std::vector<std::wstring>{});
    EXPECT_EQ(outcome.tempFiles, std::vector<std::wstring>{});
}

// A licence dialog that cannot be created: its template names a window
// class that does not exist, for the dialog itself or for its one control.
enum class Broken { DialogClass, ControlClass };

constexpr wchar_t kNoSuchClass[] = L"CorvalaNoSuchClass";

void AppendWords(std::string& bytes, std::initializer_list<WORD> words) {
    for (const WORD word : words) bytes.append(reinterpret_cast<const char*>(&word), sizeof(word));
}
void AppendDword(std::string& bytes, DWORD value) {
    bytes.append(reinterpret_cast<const char*>(&value), sizeof(value));
}
void AppendText(std::string& bytes, const wchar_t* text) {
    bytes.append(reinterpret_cast<const char*>(text), (std::wcslen(text) + 1) * sizeof(wchar_t));
}

// An extended dialog template with one push button, one of them of a class
// that is not registered.
std::string BrokenTemplate(Broken broken) {
    std::string bytes;
    AppendWords(bytes, {1, 0xFFFF});  // version, extended signature
    AppendDword(bytes, 0);            // help id
    AppendDword(bytes, 0);            // extended style
    AppendDword(bytes, WS_POPUP | WS_CAPTION | WS_SYSMENU);
    AppendWords(bytes, {1, 0, 0, 100, 50, 0});  // one item, position and size, no menu
    if (broken == Broken::DialogClass)
        AppendText(bytes, kNoSuchClass);
    else
        AppendWords(bytes, {0});  // the system's dialog class
    AppendText(bytes, L"Installing Corvala");
    while (bytes.size() % 4) bytes.push_back('\0');
    AppendDword(bytes, 0);  // help id
    AppendDword(bytes, 0);  // extended style
    AppendDword(bytes, WS_CHILD | WS_VISIBLE);
    AppendWords(bytes, {7, 7, 50, 14});
    AppendDword(bytes, IDOK);
    if (broken == Broken::ControlClass)
        AppendText(bytes, kNoSuchClass);
    else
        AppendWords(bytes, {0xFFFF, 0x0080});  // a button
    AppendText(bytes, L"&Install");
    AppendWords(bytes, {0});  // no creation data
    return bytes;
}

// A copy of `bundle` at `copy` whose licence dialog template is broken, made
// with the system's resource updater.
bool CopyWithBrokenLicenceDialog(const std::wstring& bundle, const std::wstring& copy,
                                 Broken broken) {
    if (!CopyFileW(bundle.c_str(), copy.c_str(), FALSE)) return false;
    const HANDLE update = BeginUpdateResourceW(copy.c_str(), FALSE);
    if (!update) return false;
    std::string replacement = BrokenTemplate(broken);
    const bool updated =
        UpdateResourceW(update, RT_DIALOG, MAKEINTRESOURCEW(IDD_LICENCE),
                        MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), replacement.data(),
                        static_cast<DWORD>(replacement.size()));
    return EndUpdateResourceW(update, !updated) && updated;
}

struct NoDialogCase {
    const char* name;
    const wchar_t* bundle;
    Broken broken;
    DWORD exitCode;
};

const NoDialogCase kNoDialogCases[] = {
    {"DialogOfUnknownClass", L"CVFaultBundle.exe", Broken::DialogClass, 0},
    {"ControlOfUnknownClass", L"CVFaultBundle.exe", Broken::ControlClass, 0},
    // ERROR_INSTALL_FAILURE: the run ended without the user's consent.
    {"DialogOfUnknownClassWithExitCodes", L"CVFaultExitCodes.exe", Broken::DialogClass, 1603},
    {"ControlOfUnknownClassWithExitCodes", L"CVFaultExitCodes.exe", Broken::ControlClass, 1603},
};

class NoLicenceDialog : public testing::TestWithParam<NoDialogCase> {};

// An interactive run that cannot show the licence ends there, as a cancelled
// one does: no window, no message, nothing started or written; its log says
// why, with the system's words for the error, before its EXIT line.
TEST_P(NoLicenceDialog, InstallsNothingWithoutConsent) {
    const NoDialogCase& row = GetParam();
    FaultMachine machine(L"nodialog");
    machine.AddVisualStudio(11);
    machine.AddVisualStudio(10);
    machine.AddPre2010();
    BundleRun run;
    run.bundle = machine.root() + L"\\CVFaultNoDialog.exe";
    const std::wstring log = machine.root() + L"\\run.log";
    run.environment = {{L"CORVALA_LOG_FILE", log}};
    ASSERT_TRUE(CopyWithBrokenLicenceDialog(TestBinPath(L"tests\\fault\\") + row.bundle, run.bundle,
                                            row.broken))
        << "error " << GetLastError();

    const BundleOutcome outcome = RunBundleOn(machine, run);

    ASSERT_TRUE(outcome.drive.started);
    ASSERT_FALSE(outcome.drive.timedOut);
    EXPECT_EQ(outcome.drive.exitCode, row.exitCode);
    for (const WindowSnapshot& window : outcome.drive.windows)
        ADD_FAILURE() << "window shown: [" << Utf8(window.caption) << "] " << Utf8(window.text);
    EXPECT_EQ(outcome.launches.size(), 0u);
    EXPECT_EQ(outcome.tempFiles, std::vector<std::wstring>{});

    std::vector<std::wstring> lines;
    const std::wstring text = Wide(ReadFileBytes(log));
    for (std::size_t start = 0, end; (end = text.find(L"\r\n", start)) != std::wstring::npos;
         start = end + 2) {
        RunLogLine split;
        if (SplitRunLogLine(text.substr(start, end - start), split)) lines.push_back(split.text);
    }
    ASSERT_GE(lines.size(), 2u);
    // Wine gives no error code (0) for a control it cannot create.
    const std::wstring& cause = lines[lines.size() - 2];
    EXPECT_TRUE(cause.starts_with(L"DIALOG  not shown, error ")) << Utf8(cause);
    EXPECT_TRUE(cause.ends_with(L")") || cause == L"DIALOG  not shown, error 0")
        << "without the system's words: " << Utf8(cause);
    EXPECT_EQ(lines.back(), L"EXIT    " + std::to_wstring(row.exitCode) + L" (outcome 1603)");
}

INSTANTIATE_TEST_SUITE_P(Rows, NoLicenceDialog, testing::ValuesIn(kNoDialogCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
