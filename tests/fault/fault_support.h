// Helpers of the fault suite: a machine with targets present, a run of a
// bundle with everything it showed, started and left behind, the small
// volume for the full-disk cases, and the handle floor that shows a leak.
#pragma once

#include "fixtures/platform.h"
#include "fixtures/recorder_log.h"
#include "fixtures/test_paths.h"
#include "fixtures/test_registry.h"
#include "fixtures/window_driver.h"

#include <windows.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// A machine for one test: the probed registry cleared before and after, and
// a scratch folder holding the temporary directory ("temp"), the IDE install
// directories (the recorder as VSIXInstaller.exe) and the recorder's log.
class FaultMachine {
public:
    explicit FaultMachine(const std::wstring& tag);

    // Visual Studio 2010 or 2012: "Install" = 1 under a servicing key and
    // the recorder at "<ide>\<major>\VSIXInstaller.exe", named by the
    // machine-root "InstallDir".
    void AddVisualStudio(int major);
    // Only the installer file, without any registry entry.
    std::wstring PlaceInstaller(int major) const;
    void AddPre2010() const;

    const std::wstring& root() const { return root_.path(); }
    std::wstring Temp() const { return root_ / L"temp"; }
    std::wstring Log() const { return root_ / L"launches.log"; }
    // `name` in a run's own folder in the temporary directory, as launches
    // and log lines show it with the folder marked (MarkRunFolders).
    std::wstring RunFile(const wchar_t* name) const {
        return Temp() + L"\\" + kRunFolderMark + L"\\" + name;
    }
    std::wstring InstallerDirectory(int major) const;  // ends with a backslash

private:
    CleanRegistry clean_;
    ScratchDirectory root_;
};

struct BundleRun {
    std::wstring bundle = L"CVFaultBundle.exe";  // in tests\fault, or a path with a backslash
    std::wstring commandLine;
    // TMP and TEMP for the bundle; the machine's temporary directory when unset.
    std::optional<std::wstring> temp;
    // The recorder's log; the machine's when unset, so that runs at once keep theirs apart.
    std::optional<std::wstring> log;
    EnvironmentChanges environment;  // applied after the defaults
    WindowHandler handler = DefaultWindowHandler;
    DWORD timeoutMs = 60000;
};

struct BundleOutcome {
    DriveResult drive;
    std::vector<std::wstring> messages;    // "caption|text", in order
    std::vector<RecordedLaunch> launches;  // every program it started, in order
    std::vector<std::wstring> tempFiles;   // what is left in the machine's temporary directory
    ULONGLONG elapsedMs = 0;
};

// Runs a bundle on the machine with the environment of a user: TMP and
// TEMP as given, the common-tools variables unset, the recorder's log and
// exit rules in place. Every window is answered by the handler.
BundleOutcome RunBundleOn(const FaultMachine& machine, const BundleRun& run);

// The failure message as MessageBoxTexts shows it, for targets named
// "2012", "2010" and "pre-2010".
std::wstring FailureMessage(std::initializer_list<const char*> targets);
// "Corvala Installer|Installation complete.              "
std::wstring SuccessMessage();
std::wstring NotInstallableMessage();

// The arguments of the six launches of a version branch ("10.0", "11.0")
// with no installed build: the uninstall, then the install with the
// package at `vsix`, for each edition.
std::vector<std::wstring> VersionLaunches(const wchar_t* version, const std::wstring& vsix);

// Whether the launch was of the file `name` (compared without case).
bool LaunchedFile(const RecordedLaunch& launch, const std::wstring& name);

// Wine hands out the lowest free handle value, and its registry keys come
// from the same table. The values that the next few new handles and keys get
// are therefore the same before and after any number of calls that close all
// they open, and a handle left open anywhere below them changes one. Several
// are taken so that a leak hidden above a handle that was closed later still
// shows. On Windows, which documents no such order, the floor is the count
// of open handles instead (see HandleMark in fixtures/platform.h).
struct HandleFloor {
    std::vector<std::uintptr_t> handles;  // under Wine
    std::vector<std::uintptr_t> keys;     // under Wine
    HandleMark count;                     // on Windows
    bool operator==(const HandleFloor&) const = default;
};
HandleFloor MeasureHandleFloor();
std::string Describe(const HandleFloor& floor);

// The top-level windows of this process that are still there.
std::vector<HWND> OwnTopLevelWindows();
