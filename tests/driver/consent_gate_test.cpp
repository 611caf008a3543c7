// The consent gate's order, in this process: RunBundle asks the detectors
// pre-2010, then 2010, then 2012, and stops at the first present target,
// both before the licence dialog and, when none is present, again before the
// "not installable" message. Every registry key the run opens is recorded
// (its RegOpenKeyExW import is redirected), each key is named after the
// detector that reads it, and the licence dialog and the message box are
// answered (Cancel, OK) without a window, so the run ends right after.
#include "driver/bundle_state.h"
#include "driver/run_bundle.h"
#include "fixtures/import_hook.h"
#include "fixtures/test_paths.h"
#include "fixtures/test_registry.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The detector that reads `key` (the servicing records, editor keys and
// installer lookup keys of the three), or the key itself for any other.
std::string DetectorOf(const std::wstring& key) {
    const auto has = [&](const wchar_t* part) { return key.find(part) != std::wstring::npos; };
    if (has(L"\\Editors") || has(L"\\App Paths\\msdev.exe")) return "pre-2010";
    if (has(L"\\Servicing\\10.0\\") || has(L"\\VisualStudio\\10.0")) return "2010";
    if (has(L"\\Servicing\\11.0\\") || has(L"\\VisualStudio\\11.0")) return "2012";
    return Utf8(key);
}

// What one RunBundle did, in order: the detectors whose keys it opened (a
// run of keys of one detector counts once), "dialog" and "message".
class GateObserver {
public:
    GateObserver()
        : open_("advapi32.dll", "RegOpenKeyExW", reinterpret_cast<void*>(&Open)),
          dialog_("user32.dll", "DialogBoxParamW", reinterpret_cast<void*>(&Dialog)),
          message_("user32.dll", "MessageBoxW", reinterpret_cast<void*>(&Message)) {
        active_ = this;
    }
    ~GateObserver() { active_ = nullptr; }
    GateObserver(const GateObserver&) = delete;
    GateObserver& operator=(const GateObserver&) = delete;

    explicit operator bool() const { return open_ && dialog_ && message_; }
    const std::vector<std::string>& steps() const { return steps_; }

private:
    void Add(const std::string& step) {
        if (steps_.empty() || steps_.back() != step) steps_.push_back(step);
    }

    static LSTATUS WINAPI Open(HKEY root, LPCWSTR key, DWORD options, REGSAM access, PHKEY result) {
        active_->Add(DetectorOf(key ? key : L""));
        return active_->open_.original<decltype(&RegOpenKeyExW)>()(root, key, options, access,
                                                                   result);
    }
    static INT_PTR WINAPI Dialog(HINSTANCE, LPCWSTR, HWND, DLGPROC, LPARAM) {
        active_->Add("dialog");
        return IDCANCEL;
    }
    static int WINAPI Message(HWND, LPCWSTR, LPCWSTR, UINT) {
        active_->Add("message");
        return IDOK;
    }

    static inline GateObserver* active_ = nullptr;
    ImportHook open_;
    ImportHook dialog_;
    ImportHook message_;
    std::vector<std::string> steps_;
};

enum Target : unsigned { kPre2010 = 1, kVs2010 = 2, kVs2012 = 4 };

// The run's outcome: the dialog cancelled, or no target present.
constexpr DWORD kCancelled = ERROR_INSTALL_USEREXIT;
constexpr DWORD kNothingPresent = ERROR_PATCH_TARGET_NOT_FOUND;

struct GateCase {
    const char* name;
    unsigned present;
    std::vector<std::string> steps;
    DWORD outcome;
    // Line ends and white space only: an empty command line, an interactive run.
    const wchar_t* commandLine = L"";
};

const GateCase kGateCases[] = {
    {"NothingPresent",
     0,
     {"pre-2010", "2010", "2012", "pre-2010", "2010", "2012", "message"},
     kNothingPresent},
    {"OnlyPre2010", kPre2010, {"pre-2010", "dialog"}, kCancelled},
    {"OnlyVs2010", kVs2010, {"pre-2010", "2010", "dialog"}, kCancelled},
    {"OnlyVs2012", kVs2012, {"pre-2010", "2010", "2012", "dialog"}, kCancelled},
    {"Vs2010And2012", kVs2010 | kVs2012, {"pre-2010", "2010", "dialog"}, kCancelled},
    {"Pre2010And2012", kPre2010 | kVs2012, {"pre-2010", "dialog"}, kCancelled},
    {"AllThree", kPre2010 | kVs2010 | kVs2012, {"pre-2010", "dialog"}, kCancelled},
    {"NothingPresentLineEndsOnly",
     0,
     {"pre-2010", "2010", "2012", "pre-2010", "2010", "2012", "message"},
     kNothingPresent,
     L"\r\n"},
    {"NothingPresentLineEndsAndWhiteSpace",
     0,
     {"pre-2010", "2010", "2012", "pre-2010", "2010", "2012", "message"},
     kNothingPresent,
     L"\n \r\n\t\r"},
};

class ConsentGate : public ::testing::TestWithParam<GateCase> {};

TEST_P(ConsentGate, AsksPre2010Then2010Then2012AndStopsAtTheFirstPresent) {
    const GateCase& row = GetParam();
    CleanRegistry clean;
    ScratchDirectory ide(L"gate");
    for (const int major : {10, 11}) {
        if (!(row.present & (major == 10 ? kVs2010 : kVs2012))) continue;
        const std::wstring folder = ide / (L"VS" + std::to_wstring(major));
        ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
        ASSERT_TRUE(WriteFileBytes(folder + L"\\VSIXInstaller.exe", "installer"));
        AddVisualStudio(major, major == 10 ? L"VSTSCore" : L"ultimatecore", folder + L"\\");
    }
    if (row.present & kPre2010) AddPre2010Ide(L"8.0");

    g_bundle = BundleState{};
    std::vector<std::string> steps;
    DWORD outcome = 0;
    {
        const GateObserver observer;
        ASSERT_TRUE(observer);
        outcome = RunBundle(row.commandLine);
        steps = observer.steps();
    }
    EXPECT_EQ(steps, row.steps);
    EXPECT_EQ(outcome, row.outcome);
}

INSTANTIATE_TEST_SUITE_P(Machines, ConsentGate, ::testing::ValuesIn(kGateCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
