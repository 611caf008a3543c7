// The licence and target dialog and the status window as real windows: a
// bundle whose legacy setup is the recorder is started on a machine with the
// chosen targets, its windows are driven from this process, and the recorder
// log shows what the run then launched.
#include "dialog/icon_probe.h"
#include "fixtures/recorder_log.h"
#include "fixtures/test_paths.h"
#include "fixtures/test_registry.h"
#include "fixtures/window_driver.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

namespace {

constexpr int kVs2012Box = 1006;
constexpr int kVs2010Box = 1004;
constexpr int kPre2010Box = 1005;
constexpr int kLicenceBox = 1002;

constexpr wchar_t kComplete[] = L"Corvala Installer|Installation complete.              ";
constexpr wchar_t kStatusText[] = L"Extracting files....";

enum class Bundle { WithLicence, WithoutLicence };

std::wstring BundlePath(Bundle bundle) {
    return TestBinPath(bundle == Bundle::WithLicence
                           ? L"tests\\dialog\\CVDialogBundle.exe"
                           : L"tests\\dialog\\CVDialogBundleNoLicence.exe");
}

// A file's 8-bit bytes in the system's ANSI code page, CRLF line ends kept:
// what the 8-bit WM_SETTEXT shows of them.
std::wstring InAnsiCodePage(const std::wstring& path) {
    const std::string bytes = ReadFileBytes(path);
    std::wstring text(bytes.size(), L'\0');
    text.resize(static_cast<std::size_t>(
        MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), text.data(),
                            static_cast<int>(text.size()))));
    return text;
}

// The sample licence text as the box should show it (it is ASCII).
std::wstring SampleLicence() { return InAnsiCodePage(TestBinPath(CORVALA_DIALOG_LICENCE)); }

// Lines as an edit control counts them: one more than the line ends.
int LineCount(const std::wstring& text) {
    int lines = 1;
    for (std::size_t at = text.find(L"\r\n"); at != std::wstring::npos;
         at = text.find(L"\r\n", at + 2))
        ++lines;
    return lines;
}

struct Targets {
    bool vs2012 = false;
    bool vs2010 = false;
    bool pre2010 = false;
};

// A machine with the chosen targets: VS2010 and VS2012 get a recorder named
// VSIXInstaller.exe in an install directory of their own, the pre-2010 IDE an
// editors key. The registry is cleaned before and after.
class Machine {
public:
    explicit Machine(Targets targets) : scratch_(L"dialog") {
        CreateDirectoryW(TempDir().c_str(), nullptr);
        if (targets.vs2012) AddInstaller(11, L"professionalcore", Vs2012Dir());
        if (targets.vs2010) AddInstaller(10, L"VSTSCore", Vs2010Dir());
        if (targets.pre2010) AddPre2010Ide(L"9.0");
    }

    DriveOptions Options(Bundle bundle, const std::wstring& commandLine) const {
        DriveOptions options;
        options.program = BundlePath(bundle);
        options.commandLine = commandLine;
        options.environment = {{L"TMP", TempDir()},
                               {L"TEMP", TempDir()},
                               {L"VS100COMNTOOLS", std::nullopt},
                               {L"VS110COMNTOOLS", std::nullopt},
                               {L"CORVALA_RECORD_LOG", LogPath()},
                               {L"CORVALA_RECORD_EXIT", std::nullopt},
                               {L"CORVALA_RECORD_SLEEP_MS", std::nullopt}};
        return options;
    }

    // Each recorded launch as "<target> <kind>", e.g. "VS2010 uninstall" or
    // "legacy", in the order they ran.
    std::vector<std::string> Launches() const {
        std::vector<std::string> launches;
        for (const RecordedLaunch& launch : ReadRecorderLog(LogPath()))
            launches.push_back(Describe(launch));
        return launches;
    }

    std::vector<RecordedLaunch> Records() const { return ReadRecorderLog(LogPath()); }

    static bool IsVersionLaunch(const std::string& described) {
        return described.starts_with("VS20");
    }

    std::string Describe(const RecordedLaunch& launch) const {
        const char* kind =
            launch.args.find(L"/uninstall:") != std::wstring::npos ? " uninstall" : " install";
        if (_wcsicmp(launch.exe.c_str(), (Vs2012Dir() + L"\\VSIXInstaller.exe").c_str()) == 0)
            return std::string("VS2012") + kind;
        if (_wcsicmp(launch.exe.c_str(), (Vs2010Dir() + L"\\VSIXInstaller.exe").c_str()) == 0)
            return std::string("VS2010") + kind;
        if (_wcsicmp(launch.exe.c_str(), (TempDir() + L"\\{RUN}\\CVLSetup.exe").c_str()) == 0)
            return "legacy";
        return "unknown " + Utf8(launch.exe);
    }

private:
    std::wstring TempDir() const { return scratch_ / L"temp"; }
    std::wstring Vs2012Dir() const { return scratch_ / L"vs2012"; }
    std::wstring Vs2010Dir() const { return scratch_ / L"vs2010"; }
    std::wstring LogPath() const { return scratch_ / L"launches.log"; }

    static void AddInstaller(int major, const wchar_t* servicingKey, const std::wstring& dir) {
        CreateDirectoryW(dir.c_str(), nullptr);
        ASSERT_TRUE(CopyFileW(FixturePath(L"CVRecorder.exe").c_str(),
                              (dir + L"\\VSIXInstaller.exe").c_str(), FALSE));
        AddVisualStudio(major, servicingKey, dir + L"\\");
    }

    CleanRegistry clean_;
    ScratchDirectory scratch_;
};

// One version branch with no build installed yet: three removals, then three
// installs (Ultimate, Premium, Pro).
std::vector<std::string> Branch(const std::string& target) {
    std::vector<std::string> launches(3, target + " uninstall");
    launches.insert(launches.end(), 3, target + " install");
    return launches;
}

std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

const std::vector<std::string> kNothing;
const std::vector<std::string> kVs2012 = Branch("VS2012");
const std::vector<std::string> kVs2010 = Branch("VS2010");
const std::vector<std::string> kLegacy = {"legacy"};

// A check box as the dialog first shows it.
struct Box {
    bool enabled;
    int check;
};
constexpr Box kOn = {true, BST_CHECKED};
constexpr Box kOff = {false, BST_UNCHECKED};

enum class Action { Install, Cancel, Escape, CloseBox };

struct DialogCase {
    const char* name;
    Bundle bundle;
    Targets targets;
    Box vs2012, vs2010, pre2010;  // 1006, 1004, 1005 as first shown
    std::vector<int> clicks;      // check boxes toggled by the user
    std::wstring typed;           // typed into the licence box
    Action action;
    std::vector<std::string> launches;
    std::vector<std::wstring> messages;
};

std::string Describe(const ControlSnapshot& control) {
    return Utf8(control.className) + " " + std::to_string(control.id) + " \"" + Utf8(control.text) +
           "\" enabled=" + std::to_string(control.enabled) +
           " visible=" + std::to_string(control.visible) +
           " check=" + std::to_string(control.check);
}

void ExpectBox(const WindowSnapshot& dialog, int id, Box expected) {
    SCOPED_TRACE("check box " + std::to_string(id));
    const ControlSnapshot* box = dialog.Control(id);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->enabled, expected.enabled);
    EXPECT_EQ(box->check, expected.check);
}

void PrintTo(const DialogCase& row, std::ostream* out) { *out << row.name; }

class LicenceDialogTest : public ::testing::TestWithParam<DialogCase> {};

TEST_P(LicenceDialogTest, ShowsTheTargetsAndTheRunDoesWhatWasChosen) {
    const DialogCase& row = GetParam();
    Machine machine(row.targets);
    const std::wstring licence = row.bundle == Bundle::WithLicence ? SampleLicence() : L"";
    if (row.bundle == Bundle::WithLicence) {
        ASSERT_FALSE(licence.empty()) << "sample licence not found";
    }

    int dialogs = 0;
    DriveOptions options = machine.Options(row.bundle, L"");
    options.handler = [&](const WindowSnapshot& window) {
        if (window.IsMessageBox()) {
            window_actions::PressButton(window.window, IDOK);
            return;
        }
        if (!window.IsLicenceDialog()) return;
        ++dialogs;
        ExpectBox(window, kVs2012Box, row.vs2012);
        ExpectBox(window, kVs2010Box, row.vs2010);
        ExpectBox(window, kPre2010Box, row.pre2010);
        EXPECT_EQ(window.editText, licence);
        EXPECT_EQ(window.editLineCount, LineCount(licence));

        for (const int id : row.clicks) window_actions::ClickCheckBox(window.window, id);
        if (!row.typed.empty()) {
            const WindowSnapshot before = window_actions::Snapshot(window.window);
            window_actions::TypeText(GetDlgItem(window.window, kLicenceBox), row.typed);
            // Typing changes the licence box and nothing else.
            const WindowSnapshot typed = window_actions::Snapshot(window.window);
            EXPECT_EQ(typed.editText, row.typed + licence);
            ASSERT_EQ(typed.controls.size(), before.controls.size());
            for (std::size_t i = 0; i < typed.controls.size(); ++i) {
                if (typed.controls[i].id == kLicenceBox) continue;
                EXPECT_EQ(Describe(typed.controls[i]), Describe(before.controls[i]));
            }
            EXPECT_EQ(typed.caption, before.caption);
            EXPECT_TRUE(typed.enabled);
        }

        switch (row.action) {
        case Action::Install:
            window_actions::PressButton(window.window, IDOK);
            break;
        case Action::Cancel:
            window_actions::PressButton(window.window, IDCANCEL);
            break;
        case Action::Escape:
            window_actions::PressEscape(window.window);
            break;
        case Action::CloseBox:
            window_actions::PressCloseBox(window.window);
            break;
        }
    };
    const DriveResult result = DriveProgram(options);

    ASSERT_TRUE(result.started);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_EQ(dialogs, 1);
    EXPECT_EQ(machine.Launches(), row.launches);
    EXPECT_EQ(MessageBoxTexts(result), row.messages);
    // The status window is up while each version branch launches, and only then.
    for (const RecordedLaunch& launch : machine.Records()) {
        const std::string described = machine.Describe(launch);
        EXPECT_EQ(launch.status, Machine::IsVersionLaunch(described)) << described;
    }
}

constexpr Targets kOnly2010 = {false, true, false};
constexpr Targets kOnly2012 = {true, false, false};
constexpr Targets kOnlyPre2010 = {false, false, true};
constexpr Targets kBothVersions = {true, true, false};
constexpr Targets kAll = {true, true, true};

// clang-format off
const DialogCase kDialogCases[] = {
    // Only VS2010: its box alone is enabled and checked; Install leaves the
    // other two selections 0, so only 2010 is installed and the run counts as
    // a complete success (a selected 2012 or pre-2010 target would not).
    {"Only2010Install", Bundle::WithLicence, kOnly2010, kOff, kOn, kOff, {}, L"", Action::Install, kVs2010,
     {kComplete}},
    {"Only2012Install", Bundle::WithLicence, kOnly2012, kOn, kOff, kOff, {}, L"", Action::Install, kVs2012,
     {kComplete}},
    // A selected pre-2010 target that ran shows no summary at all.
    {"OnlyPre2010Install", Bundle::WithLicence, kOnlyPre2010, kOff, kOff, kOn, {}, L"", Action::Install, kLegacy,
     {}},
    {"AllInstall", Bundle::WithLicence, kAll, kOn, kOn, kOn, {}, L"", Action::Install,
     Join({kVs2012, kVs2010, kLegacy}), {}},
    // Each box drives its own target.
    {"AllWithout2012", Bundle::WithLicence, kAll, kOn, kOn, kOn, {kVs2012Box}, L"", Action::Install,
     Join({kVs2010, kLegacy}), {}},
    {"AllWithout2010", Bundle::WithLicence, kAll, kOn, kOn, kOn, {kVs2010Box}, L"", Action::Install,
     Join({kVs2012, kLegacy}), {}},
    {"AllWithoutPre2010", Bundle::WithLicence, kAll, kOn, kOn, kOn, {kPre2010Box}, L"", Action::Install,
     Join({kVs2012, kVs2010}), {kComplete}},
    {"BothVersionsWithout2010", Bundle::WithLicence, kBothVersions, kOn, kOn, kOff, {kVs2010Box}, L"",
     Action::Install, kVs2012, {kComplete}},
    // Everything unchecked, then Install: nothing is launched and nothing shown.
    {"AllUncheckedInstall", Bundle::WithLicence, kAll, kOn, kOn, kOn, {kVs2012Box, kVs2010Box, kPre2010Box}, L"",
     Action::Install, kNothing, {}},
    {"Only2010UncheckedInstall", Bundle::WithLicence, kOnly2010, kOff, kOn, kOff, {kVs2010Box}, L"",
     Action::Install, kNothing, {}},
    // Every way of cancelling ends the run with nothing launched or shown.
    {"AllCancel", Bundle::WithLicence, kAll, kOn, kOn, kOn, {}, L"", Action::Cancel, kNothing, {}},
    {"AllEscape", Bundle::WithLicence, kAll, kOn, kOn, kOn, {}, L"", Action::Escape, kNothing, {}},
    {"AllCloseBox", Bundle::WithLicence, kAll, kOn, kOn, kOn, {}, L"", Action::CloseBox, kNothing, {}},
    // The licence box can be edited; the run goes on as before.
    {"Only2010TypeThenInstall", Bundle::WithLicence, kOnly2010, kOff, kOn, kOff, {}, L"Edited by the user. ",
     Action::Install, kVs2010, {kComplete}},
    // A build without a licence shows an empty box and works otherwise.
    {"NoLicenceOnly2010Install", Bundle::WithoutLicence, kOnly2010, kOff, kOn, kOff, {}, L"", Action::Install,
     kVs2010, {kComplete}},
    {"NoLicenceAllTypeThenInstall", Bundle::WithoutLicence, kAll, kOn, kOn, kOn, {kPre2010Box}, L"typed",
     Action::Install, Join({kVs2012, kVs2010}), {kComplete}},
    {"NoLicenceAllCancel", Bundle::WithoutLicence, kAll, kOn, kOn, kOn, {}, L"", Action::Cancel, kNothing, {}},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Runs, LicenceDialogTest, ::testing::ValuesIn(kDialogCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct ModuleFree {
    void operator()(HMODULE module) const noexcept { FreeLibrary(module); }
};
struct HookRemove {
    void operator()(HHOOK hook) const noexcept { UnhookWindowsHookEx(hook); }
};
using UniqueModule = std::unique_ptr<std::remove_pointer_t<HMODULE>, ModuleFree>;
using UniqueHook = std::unique_ptr<std::remove_pointer_t<HHOOK>, HookRemove>;

struct WindowIcons {
    std::string failure;  // empty when the probe ran
    HANDLE bigIcon = nullptr;
    HANDLE smallIcon = nullptr;
};

// The window's big and small icon as WM_GETICON answers inside its own
// process: CVIconProbe.dll's hook on the window's thread asks and leaves the
// answers as window properties.
WindowIcons ProbeIcons(HWND window) {
    WindowIcons icons;
    const UniqueModule probe(LoadLibraryW(TestBinPath(L"tests\\dialog\\CVIconProbe.dll").c_str()));
    if (!probe) return {"CVIconProbe.dll not loaded"};
    // Through void* because GetProcAddress's type is not the hook's.
    const auto hook = reinterpret_cast<HOOKPROC>(
        reinterpret_cast<void*>(GetProcAddress(probe.get(), "IconProbeHook")));
    const UniqueHook installed(hook ? SetWindowsHookExW(WH_GETMESSAGE, hook, probe.get(),
                                                        GetWindowThreadProcessId(window, nullptr))
                                    : nullptr);
    if (!hook) return {"IconProbeHook not exported"};
    if (!installed) return {"hook not set, error " + std::to_string(GetLastError())};
    PostMessageW(window, RegisterWindowMessageW(kIconProbeMessage), 0, 0);
    for (const ULONGLONG end = GetTickCount64() + 5000;
         !GetPropW(window, kIconProbeDone) && GetTickCount64() < end;)
        Sleep(10);
    if (!GetPropW(window, kIconProbeDone)) return {"the hook did not run in the window's process"};
    icons.bigIcon = GetPropW(window, kIconProbeBig);
    icons.smallIcon = GetPropW(window, kIconProbeSmall);
    return icons;
}

void ExpectLicenceWindowFacts(const WindowSnapshot& window) {
    EXPECT_EQ(window.caption, L"Installing Corvala");
    EXPECT_TRUE(window.exStyle & WS_EX_APPWINDOW);

    const HWND owner = GetWindow(window.window, GW_OWNER);
    ASSERT_NE(owner, nullptr);
    EXPECT_FALSE(IsWindowVisible(owner));
    wchar_t ownerTitle[100] = {};
    GetWindowTextW(owner, ownerTitle, 100);
    EXPECT_STREQ(ownerTitle, L"CVSetupBundle");
    DWORD dialogProcess = 0, ownerProcess = 0;
    GetWindowThreadProcessId(window.window, &dialogProcess);
    GetWindowThreadProcessId(owner, &ownerProcess);
    EXPECT_EQ(ownerProcess, dialogProcess);

    const WindowIcons icons = ProbeIcons(window.window);
    EXPECT_EQ(icons.failure, "");
    EXPECT_NE(icons.bigIcon, nullptr);
    EXPECT_NE(icons.smallIcon, nullptr);

    const ControlSnapshot* install = window.Control(IDOK);
    ASSERT_NE(install, nullptr);
    EXPECT_EQ(install->style & BS_TYPEMASK, BS_PUSHBUTTON) << "Install is the default button";
}

TEST(LicenceDialogWindow, HasItsOwnTaskbarButtonAHiddenOwnerAndTheIcon) {
    Machine machine(kOnly2010);
    int dialogs = 0;
    DriveOptions options = machine.Options(Bundle::WithLicence, L"");
    options.handler = [&](const WindowSnapshot& window) {
        if (!window.IsLicenceDialog()) return;
        ++dialogs;
        ExpectLicenceWindowFacts(window);
        window_actions::PressButton(window.window, IDCANCEL);
    };
    const DriveResult result = DriveProgram(options);
    ASSERT_TRUE(result.started);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(dialogs, 1);
    EXPECT_TRUE(machine.Launches().empty());
}

// The two licences of the code-page bundles as their own code pages decode
// them: the bytes of licence-1252.txt and licence-1251.txt.
constexpr wchar_t kLicence1252[] =
    L"LIZENZVERTRAG – Grüße aus Köln\r\nÆrø, Œuvre, « © 2026 » für 100 €.\r\n";
constexpr wchar_t kLicence1251[] =
    L"ЛИЦЕНЗИОННОЕ СОГЛАШЕНИЕ – «Брайтмур»\r\nНастоящее соглашение № 1, ёж и Ђ.\r\n";

struct CodePageCase {
    const char* name;
    const wchar_t* bundle;   // in tests\dialog
    const wchar_t* licence;  // the file it carries, in tests\dialog
    const wchar_t* shown;    // what the box holds; null: the file in the ANSI code page
};

void PrintTo(const CodePageCase& row, std::ostream* out) { *out << row.name; }

class LicenceCodePageTest : public ::testing::TestWithParam<CodePageCase> {};

// The box, read back with the wide call, holds the licence as its build's
// code page decodes it, whatever the system's ANSI code page is. CTest runs
// these also under a Russian and a Japanese locale, and says which ANSI code
// page that gives (CORVALA_EXPECT_ANSI_CODE_PAGE), so that a locale that did
// not take fails here rather than passing as the default one.
TEST_P(LicenceCodePageTest, ShowsTheLicenceAsItsCodePageDecodesIt) {
    const CodePageCase& row = GetParam();
    if (const wchar_t* expected = _wgetenv(L"CORVALA_EXPECT_ANSI_CODE_PAGE")) {
        ASSERT_EQ(GetACP(), std::wcstoul(expected, nullptr, 10));
    }
    const std::wstring licence = TestBinPath(std::wstring(L"tests\\dialog\\") + row.licence);
    const std::wstring shown = row.shown ? row.shown : InAnsiCodePage(licence);
    ASSERT_FALSE(ReadFileBytes(licence).empty()) << Utf8(licence) << " not found";
    // A build left to the system shows on a 1251 system what a 1251 build shows.
    if (!row.shown && GetACP() == 1251) {
        EXPECT_EQ(shown, kLicence1251);
    }

    Machine machine(kOnly2010);
    DriveOptions options = machine.Options(Bundle::WithLicence, L"");
    options.program = TestBinPath(std::wstring(L"tests\\dialog\\") + row.bundle);
    int dialogs = 0;
    options.handler = [&](const WindowSnapshot& window) {
        if (!window.IsLicenceDialog()) return;
        ++dialogs;
        EXPECT_EQ(window.editText, shown);
        EXPECT_EQ(window.editLineCount, LineCount(shown));
        window_actions::PressButton(window.window, IDCANCEL);
    };
    const DriveResult result = DriveProgram(options);
    ASSERT_TRUE(result.started);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(dialogs, 1);
    EXPECT_TRUE(machine.Launches().empty());
}

const CodePageCase kCodePageCases[] = {
    {"Cp1252", L"CVDialogBundleCp1252.exe", L"licence-1252.txt", kLicence1252},
    {"Cp1251", L"CVDialogBundleCp1251.exe", L"licence-1251.txt", kLicence1251},
    // ANSI: the 8-bit call decodes it in the system's code page, as always.
    {"Ansi", L"CVDialogBundleCpAnsi.exe", L"licence-1251.txt", nullptr},
};

INSTANTIATE_TEST_SUITE_P(CodePages, LicenceCodePageTest, ::testing::ValuesIn(kCodePageCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A copy of the 1251 bundle whose resource 134 names a code page that no
// system has (9): the dialog cannot decode it and falls back to the 8-bit
// call, which shows the licence in the system's ANSI code page.
TEST(LicenceCodePageFallbackTest, ACodePageTheSystemLacksShowsTheLicenceInItsAnsiCodePage) {
    ASSERT_FALSE(IsValidCodePage(9));
    const ScratchDirectory folder(L"codepage");
    const std::wstring bundle = folder / L"CVDialogBundleCp9.exe";
    ASSERT_TRUE(CopyFileW(TestBinPath(L"tests\\dialog\\CVDialogBundleCp1251.exe").c_str(),
                          bundle.c_str(), FALSE));
    const HANDLE update = BeginUpdateResourceW(bundle.c_str(), FALSE);
    ASSERT_NE(update, nullptr);
    WORD codePage = 9;
    const bool updated =
        UpdateResourceW(update, RT_RCDATA, MAKEINTRESOURCEW(134),
                        MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), &codePage, sizeof codePage);
    ASSERT_TRUE(EndUpdateResourceW(update, !updated) && updated);
    const std::wstring shown = InAnsiCodePage(TestBinPath(L"tests\\dialog\\licence-1251.txt"));
    ASSERT_FALSE(shown.empty());

    Machine machine(kOnly2010);
    DriveOptions options = machine.Options(Bundle::WithLicence, L"");
    options.program = bundle;
    int dialogs = 0;
    options.handler = [&](const WindowSnapshot& window) {
        if (!window.IsLicenceDialog()) return;
        ++dialogs;
        EXPECT_EQ(window.editText, shown);
        window_actions::PressButton(window.window, IDCANCEL);
    };
    const DriveResult result = DriveProgram(options);
    ASSERT_TRUE(result.started);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(dialogs, 1);
}

struct SilentCase {
    const char* name;
    Targets targets;
    std::vector<std::string> launches;
    int statusWindows;  // one per version branch
};

void PrintTo(const SilentCase& row, std::ostream* out) { *out << row.name; }

class StatusWindowTest : public ::testing::TestWithParam<SilentCase> {};

TEST_P(StatusWindowTest, IsUpForEveryVersionLaunchOfASilentRun) {
    const SilentCase& row = GetParam();
    Machine machine(row.targets);
    DriveOptions options = machine.Options(Bundle::WithLicence, L"/S");
    // Each launch keeps the status window up long enough to be seen.
    options.environment.push_back({L"CORVALA_RECORD_SLEEP_MS", L"250"});
    const DriveResult result = DriveProgram(options);

    ASSERT_TRUE(result.started);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_EQ(machine.Launches(), row.launches);
    for (const RecordedLaunch& launch : machine.Records()) {
        const std::string described = machine.Describe(launch);
        EXPECT_EQ(launch.status, Machine::IsVersionLaunch(described)) << described;
    }
    int statusWindows = 0;
    for (const WindowSnapshot& window : result.windows) {
        EXPECT_TRUE(window.IsStatusWindow()) << "unexpected window: " << Utf8(window.caption);
        if (!window.IsStatusWindow()) continue;
        ++statusWindows;
        EXPECT_EQ(window.text, kStatusText);
        const ControlSnapshot* text = window.controls.empty() ? nullptr : &window.controls.front();
        ASSERT_EQ(window.controls.size(), 1u);
        EXPECT_TRUE(text->visible);
    }
    EXPECT_EQ(statusWindows, row.statusWindows);
}

const SilentCase kSilentCases[] = {
    {"Only2010", kOnly2010, kVs2010, 1},
    {"Only2012", kOnly2012, kVs2012, 1},
    {"All", kAll, Join({kVs2012, kVs2010, kLegacy}), 2},
};

INSTANTIATE_TEST_SUITE_P(Silent, StatusWindowTest, ::testing::ValuesIn(kSilentCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
