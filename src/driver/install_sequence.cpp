#include "driver/install_sequence.h"

#include "driver/bundle_state.h"
#include "driver/run_bundle.h"
#include "handles.h"
#include "payload/extract.h"
#include "payload/launch.h"
#include "payload/payloads.h"
#include "payload/temp_paths.h"
#include "probe/detectors.h"
#include "probe/registry.h"
#include "probe/vsix_installer.h"
#include "run_log.h"
#include "ui/install_dialog.h"

#include <windows.h>

#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

// Followed by the identifier that the bundle's package declares.
constexpr wchar_t kUninstallArguments[] = L"/quiet /uninstall:";
constexpr const wchar_t* kEditionArguments[] = {
    L"/skuName:Ultimate",
    L"/skuName:Premium",
    L"/skuName:Pro",
};
constexpr wchar_t kInstalledBuildValue[] = L"InstalledBuildNo";

// VSIXInstaller's exit codes that mean the edition has the extension now.
constexpr DWORD kInstalled = 0;
constexpr DWORD kAlreadyInstalled = 1001;

constexpr wchar_t kSuccessText[] = L"Installation complete.              ";
constexpr wchar_t kFailed2012[] = L"Installation into Visual Studio 2012 failed.\n";
constexpr wchar_t kFailed2010[] = L"Installation into Visual Studio 2010 failed.\n";
constexpr wchar_t kFailedPre2010[] = L"Installation into pre-Visual Studio 2010 IDEs failed.\n";
constexpr wchar_t kContactPrefix[] = L"\nPlease contact us at ";
constexpr wchar_t kContactSuffix[] = L" for help.";

// The two version branches differ only in these values.
struct VersionBranch {
    bool (*detect)();
    DWORD BundleState::*selection;
    int major;
    const wchar_t* installedBuildKey;
    const wchar_t* uninstallInfix;
    const wchar_t* installInfix;
};

constexpr VersionBranch kVs2012Branch = {
    DetectVs2012,
    &BundleState::wantVs2012,
    11,
    L"Software\\Brightmoor\\Corvala\\CVNet11",
    L" /skuVersion:11.0 ",
    L" /skuVersion:11.0 /quiet ",
};
constexpr VersionBranch kVs2010Branch = {
    DetectVs2010,
    &BundleState::wantVs2010,
    10,
    L"Software\\Brightmoor\\Corvala\\CVNet10",
    L" /skuVersion:10.0 ",
    L" /skuVersion:10.0 /quiet ",
};

// The installed build as the C library parses it from 8-bit text in the
// thread's ANSI code page; a missing value reads as 0.
int ReadInstalledBuild(const wchar_t* key) {
    const std::wstring text = ReadRegistryString(HKEY_CURRENT_USER, key, kInstalledBuildValue);
    const int length =
        WideCharToMultiByte(CP_THREAD_ACP, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    int build = 0;
    if (length > 0) {
        std::string ansi(static_cast<std::size_t>(length), '\0');
        WideCharToMultiByte(CP_THREAD_ACP, 0, text.c_str(), -1, ansi.data(), length, nullptr,
                            nullptr);
        build = std::atoi(ansi.c_str());
    }
    LogLine(kLogBuild, "HKCU\\%s \"%s\" = \"%s\", read as %d", key, kInstalledBuildValue,
            text.c_str(), build);
    return build;
}

// Launches VSIXInstaller with `arguments`, looked up afresh for this launch.
// True when it was started, waited for and reported the edition installed.
bool LaunchVsixInstaller(int major, const std::wstring& arguments) {
    DWORD exitCode = STILL_ACTIVE;
    const bool started =
        ShellExecuteFile(FindVsixInstaller(major).c_str(), arguments.c_str(), &exitCode);
    return started && (exitCode == kInstalled || exitCode == kAlreadyInstalled);
}

// Extracts the package and runs the uninstall and install loops of one
// version; returns whether at least one edition's install succeeded.
// `vsixPath` is emptied when the extracted package cannot be found.
bool InstallVersion(const VersionBranch& branch, std::wstring& vsixPath) {
    vsixPath = MakeTempFilePath(kVsixFileName);
    if (vsixPath.empty() || !ExtractResourceToFile(ExtensionPackagePayload, vsixPath.c_str()))
        return false;
    const DWORD attributes = GetFileAttributesW(vsixPath.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        LogLine(kLogExtract, "%s: gone after it was written", vsixPath.c_str());
        vsixPath.clear();
        return false;
    }

    if (ReadInstalledBuild(branch.installedBuildKey) != g_bundle.currentBuild) {
        for (const wchar_t* edition : kEditionArguments)
            LaunchVsixInstaller(branch.major, edition + std::wstring(branch.uninstallInfix) +
                                                  kUninstallArguments + g_bundle.packageIdentifier);
    }
    bool ok = false;
    for (const wchar_t* edition : kEditionArguments)
        ok |= LaunchVsixInstaller(branch.major,
                                  edition + std::wstring(branch.installInfix) + QuoteVsixPath());
    return ok;
}

// What one target's branch came to.
struct TargetRun {
    bool present = false;  // its detector found it when the branch began
    bool ok = false;
    // The legacy setup's code that the run passes on: it succeeded and asked
    // for a restart (3010) or started one (1641), or (with exit codes) it
    // found another installation in progress and should be run again later
    // (1618); 0 otherwise.
    DWORD passOn = 0;
};

// Runs one version branch when its IDE is present and selected, with the
// status window up for the whole branch.
TargetRun RunVersionBranch(const VersionBranch& branch, std::wstring& vsixPath) {
    const bool present = branch.detect();
    if (!present || !(g_bundle.*branch.selection)) return {present};
    const UniqueWindow status(ShowStatusWindow());
    return {present, InstallVersion(branch, vsixPath)};
}

// Runs the legacy setup when an IDE before 2010 is present and selected. It
// counts once it has started, unless the bundle is built with exit codes: then
// the setup follows Windows Installer's convention, 0, 3010 and 1641 meaning
// success and 1618 a retry, which is not installed and yet no failure.
TargetRun RunPre2010Branch(const std::wstring& commandLine) {
    TargetRun run{DetectPre2010Ide()};
    if (!run.present || !g_bundle.wantPre2010) return run;
    const std::wstring setupPath = MakeTempFilePath(kLegacySetupFileName);
    if (setupPath.empty()) return run;
    DWORD exitCode = STILL_ACTIVE;
    const bool started =
        RunResourceFile(setupPath.c_str(), setupPath.c_str(), commandLine.c_str(), &exitCode);
    const bool restart =
        exitCode == ERROR_SUCCESS_REBOOT_REQUIRED || exitCode == ERROR_SUCCESS_REBOOT_INITIATED;
    if (started && (restart || (g_bundle.exitCodes && exitCode == ERROR_INSTALL_ALREADY_RUNNING)))
        run.passOn = exitCode;
    run.ok = started && (!g_bundle.exitCodes || exitCode == ERROR_SUCCESS || restart);
    return run;
}

// A target's outcome for the log; `failed` as the run counts it (a target
// selected in the dialog that is gone since is one).
const char* Outcome(DWORD want, const TargetRun& run, bool failed) {
    return failed         ? (run.present ? "failed" : "failed, gone since the dialog")
           : !run.present ? "not present"
           : !want        ? "not selected"
           : run.passOn == ERROR_INSTALL_ALREADY_RUNNING
               ? "not installed, another installation in progress, to be run again"
           : run.passOn == ERROR_SUCCESS_REBOOT_INITIATED ? "installed, restart started"
           : run.passOn                                   ? "installed, restart asked for"
                                                          : "installed";
}

}  // namespace

DWORD InstallSelectedTargets(const std::wstring& commandLine) {
    std::wstring vsixPath;
    const TargetRun vs2012 = RunVersionBranch(kVs2012Branch, vsixPath);
    const TargetRun vs2010 = RunVersionBranch(kVs2010Branch, vsixPath);
    const TargetRun pre2010 = RunPre2010Branch(commandLine);

    // A selected target that was not installed failed. A silent run selects
    // every target, but one that is not present is no failure there.
    const bool silent = !commandLine.empty();
    // A legacy setup that ended 1618 asks for a retry: the run passes that
    // on unless another target failed.
    const auto failed = [silent](DWORD want, const TargetRun& run) {
        return want && !run.ok && !run.passOn && (run.present || !silent);
    };
    const bool failed2012 = failed(g_bundle.wantVs2012, vs2012);
    const bool failed2010 = failed(g_bundle.wantVs2010, vs2010);
    const bool failedPre2010 = failed(g_bundle.wantPre2010, pre2010);
    LogLine(kLogTarget, kLogTargetsFormat, "outcome",
            Outcome(g_bundle.wantVs2012, vs2012, failed2012),
            Outcome(g_bundle.wantVs2010, vs2010, failed2010),
            Outcome(g_bundle.wantPre2010, pre2010, failedPre2010));

    if (!silent) {
        const bool want2012 = g_bundle.wantVs2012 != 0;
        const bool want2010 = g_bundle.wantVs2010 != 0;
        const bool success = !g_bundle.wantPre2010 &&
                             ((vs2012.ok && vs2010.ok) || (want2012 && !want2010 && vs2012.ok) ||
                              (!want2012 && want2010 && vs2010.ok));
        if (success) {
            LogLine(kLogMessage, "%s", kSuccessText);
            MessageBoxW(g_bundle.ownerWindow, kSuccessText, kInstallerCaption, MB_OK);
        } else {
            std::wstring failure;
            if (failed2012) failure += kFailed2012;
            if (failed2010) failure += kFailed2010;
            // Not installed, so a user is told, though the exit code asks
            // for a retry rather than reporting a failure.
            if (failedPre2010 || pre2010.passOn == ERROR_INSTALL_ALREADY_RUNNING)
                failure += kFailedPre2010;
            if (!failure.empty()) {
                failure += kContactPrefix + std::wstring(g_bundle.supportUrl) + kContactSuffix;
                LogLine(kLogMessage, "%s", failure.c_str());
                MessageBoxW(g_bundle.ownerWindow, failure.c_str(), kInstallerCaption, MB_OK);
            }
        }
    }

    if (!vsixPath.empty()) LogCleanup(vsixPath.c_str(), _wremove(vsixPath.c_str()) == 0);
    RemoveRunFolder();

    if (failed2012 || failed2010 || failedPre2010) return ERROR_INSTALL_FAILURE;
    // 1618, 1641 or 3010 when the legacy setup gave it: only it asks for
    // restarts and retries.
    return pre2010.passOn;
}
