// No leaks: a thousand calls of every probe and a hundred of every kind of
// extraction and launch, the failing kinds included, in this one process.
// Afterwards no handle or registry key is left open (the handle floor is
// where it was), no window is left, and every temporary file that the bundle
// deletes is gone.
#include "driver/bundle_state.h"
#include "driver/install_sequence.h"
#include "fault/fault_payload_ids.h"
#include "fault/fault_support.h"
#include "fixtures/platform.h"
#include "handles.h"
#include "payload/extract.h"
#include "payload/launch.h"
#include "payload/payloads.h"
#include "payload/temp_paths.h"
#include "probe/detectors.h"
#include "probe/registry.h"
#include "probe/vsix_installer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr int kProbeCalls = 1000;
constexpr int kFileCalls = 100;
constexpr int kSequenceRuns = 10;

const wchar_t kFlagKey[] = L"SOFTWARE\\Microsoft\\DevDiv\\VS\\Servicing\\10.0\\VSTSCore";
const wchar_t kLongFlagKey[] = L"SOFTWARE\\Microsoft\\DevDiv\\VS\\Servicing\\10.0\\PROCore";
const wchar_t kMissingKey[] = L"SOFTWARE\\Microsoft\\DevDiv\\VS\\Servicing\\10.0\\NoSuchCore";
const wchar_t kBuildKey[] = L"Software\\Brightmoor\\Corvala\\CVNet10";
const wchar_t kBuildKey2012[] = L"Software\\Brightmoor\\Corvala\\CVNet11";

// One kind of call, how often, and what each call must return, so that a
// loop that went wrong in some other way does not pass unnoticed.
struct Loop {
    const char* name;
    int calls;
    std::function<bool()> call;  // true when the call gave its expected result
};

class NoLeaks : public testing::Test {
protected:
    void SetUp() override {
        machine_.AddVisualStudio(10);
        machine_.AddVisualStudio(11);
        machine_.AddPre2010();
        WriteRegistryString(HKEY_CURRENT_USER, kBuildKey, L"InstalledBuildNo", L"1925");
        WriteRegistryString(HKEY_CURRENT_USER, kBuildKey2012, L"InstalledBuildNo", L"1925");
        WriteRegistryString(HKEY_LOCAL_MACHINE, kLongFlagKey, L"Install",
                            std::wstring(32000, L'1'));
        SetEnvironmentVariableW(L"TMP", machine_.Temp().c_str());
        SetEnvironmentVariableW(L"TEMP", machine_.Temp().c_str());
        SetEnvironmentVariableW(L"CORVALA_RECORD_LOG", machine_.Log().c_str());
        g_bundle = BundleState{};
        g_bundle.currentBuild = 1925;  // the build written above: no uninstall launches
    }

    void TearDown() override {
        SetEnvironmentVariableW(L"TMP", savedTmp_.c_str());
        SetEnvironmentVariableW(L"TEMP", savedTemp_.c_str());
        SetEnvironmentVariableW(L"CORVALA_RECORD_LOG", nullptr);
    }

    // Runs every loop once to settle what the system sets up on first use,
    // takes the floor, runs the loops in full and compares.
    void ExpectNoLeak(const std::vector<Loop>& loops) {
        for (const Loop& loop : loops)
            ASSERT_TRUE(loop.call()) << loop.name << " on its first call";
        const std::size_t windowsBefore = OwnTopLevelWindows().size();
        const HandleFloor before = MeasureHandleFloor();
        for (const Loop& loop : loops) {
            int wrong = 0;
            const ULONGLONG start = GetTickCount64();
            for (int i = 0; i < loop.calls; ++i) wrong += !loop.call();
            EXPECT_EQ(wrong, 0) << loop.name;
            std::printf("%-44s %5d calls, %6llu ms\n", loop.name, loop.calls,
                        static_cast<unsigned long long>(GetTickCount64() - start));
        }
        const HandleFloor after = MeasureHandleFloor();
        EXPECT_EQ(after, before) << "before: " << Describe(before)
                                 << "\nafter:  " << Describe(after);
        EXPECT_EQ(OwnTopLevelWindows().size(), windowsBefore);
    }

    static std::wstring Variable(const wchar_t* name) {
        wchar_t value[MAX_PATH + 1] = {};
        GetEnvironmentVariableW(name, value, MAX_PATH + 1);
        return value;
    }

    // Taken before the machine, whose scratch folder lies in the test's own
    // temporary directory, and given back after each test.
    const std::wstring savedTmp_ = Variable(L"TMP");
    const std::wstring savedTemp_ = Variable(L"TEMP");
    FaultMachine machine_{L"leaks"};
};

// The measure itself: a handle or a key left open below the floor, or
// above a handle that was closed after it, moves it.
TEST(HandleFloorMeasure, SeesALeakedHandleAndALeakedKey) {
    const HandleFloor before = MeasureHandleFloor();
    const HANDLE first = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const HANDLE leaked = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    CloseHandle(first);
    EXPECT_NE(MeasureHandleFloor(), before) << "a handle above a closed one";
    CloseHandle(leaked);
    EXPECT_EQ(MeasureHandleFloor(), before);

    // Under the machine root, which the measure itself has opened before: on
    // Windows the first use of a root key keeps a handle of its own.
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software", 0, KEY_QUERY_VALUE, &key),
              ERROR_SUCCESS);
    EXPECT_NE(MeasureHandleFloor(), before) << "a key";
    RegCloseKey(key);
    EXPECT_EQ(MeasureHandleFloor(), before);
}

TEST_F(NoLeaks, ProbesCloseEveryKey) {
    const std::wstring installer10 = machine_.InstallerDirectory(10) + L"VSIXInstaller.exe";
    const std::wstring installer11 = machine_.InstallerDirectory(11) + L"VSIXInstaller.exe";
    ExpectNoLeak({
        {"ReadInstallFlag (set)", kProbeCalls, [] { return ReadInstallFlag(kFlagKey) == 1; }},
        {"ReadInstallFlag (longer than 4 bytes)", kProbeCalls,
         [] { return ReadInstallFlag(kLongFlagKey) == 0; }},
        {"ReadInstallFlag (no key)", kProbeCalls, [] { return ReadInstallFlag(kMissingKey) == 0; }},
        {"RegistryKeyExists (yes)", kProbeCalls, [] { return RegistryKeyExists(kFlagKey); }},
        {"RegistryKeyExists (no)", kProbeCalls, [] { return !RegistryKeyExists(kMissingKey); }},
        {"ReadRegistryString (set)", kProbeCalls,
         [] {
             return ReadRegistryString(HKEY_CURRENT_USER, kBuildKey, L"InstalledBuildNo") ==
                    L"1925";
         }},
        {"ReadRegistryString (64 KiB)", kProbeCalls,
         [] {
             return ReadRegistryString(HKEY_LOCAL_MACHINE, kLongFlagKey, L"Install").size() ==
                    32000;
         }},
        {"ReadRegistryString (no value)", kProbeCalls,
         [] { return ReadRegistryString(HKEY_CURRENT_USER, kBuildKey, L"NoSuchValue").empty(); }},
        {"FindVsixInstaller(10)", kProbeCalls,
         [&] { return FindVsixInstaller(10) == installer10; }},
        {"FindVsixInstaller(11)", kProbeCalls,
         [&] { return FindVsixInstaller(11) == installer11; }},
        {"DetectVs2010", kProbeCalls, [] { return DetectVs2010(); }},
        {"DetectVs2012", kProbeCalls, [] { return DetectVs2012(); }},
        {"DetectPre2010Ide", kProbeCalls, [] { return DetectPre2010Ide(); }},
    });
}

TEST_F(NoLeaks, ExtractionsCloseEveryHandleAndLeaveOnlyTheirFile) {
    const std::wstring target = machine_.Temp() + L"\\CvLSetup.vsix";
    const std::wstring missingFolder = machine_.root() + L"\\missing\\CvLSetup.vsix";
    const std::wstring directory = machine_.root() + L"\\adirectory";
    CreateDirectoryW(directory.c_str(), nullptr);
    const std::wstring held = machine_.root() + L"\\held.vsix";
    ASSERT_TRUE(WriteFileBytes(held, "held"));
    const UniqueFile holder(
        CreateFileW(held.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(holder);

    std::vector<Loop> loops = {
        {"ExtractResourceToFile (written)", kFileCalls,
         [&] {
             return ExtractResourceToFile(ExtensionPackagePayload, target.c_str()) &&
                    FileExists(target);
         }},
        {"ExtractResourceToFile (no such payload)", kFileCalls,
         [&] { return !ExtractResourceToFile(999, target.c_str()); }},
        {"ExtractResourceToFile (missing folder)", kFileCalls,
         [&] { return !ExtractResourceToFile(ExtensionPackagePayload, missingFolder.c_str()); }},
        {"ExtractResourceToFile (a directory)", kFileCalls,
         [&] { return !ExtractResourceToFile(ExtensionPackagePayload, directory.c_str()); }},
        {"ExtractResourceToFile (held open)", kFileCalls,
         [&] { return !ExtractResourceToFile(ExtensionPackagePayload, held.c_str()); }},
    };
    const SmallVolume volume = FindSmallVolume();
    const std::wstring onVolume = volume ? volume.root + L"CvLSetup.vsix" : std::wstring();
    if (volume) {
        loops.push_back({"ExtractResourceToFile (volume too small)", kFileCalls, [&] {
                             return !ExtractResourceToFile(IDR_FAULT_TOO_BIG, onVolume.c_str()) &&
                                    !FileExists(onVolume);
                         }});
    } else {
        std::printf("without the full-volume loop: %s\n", volume.missingReason.c_str());
    }
    ExpectNoLeak(loops);

    // The written package is the one file an extraction leaves for its
    // caller to delete; the failed ones made none.
    EXPECT_EQ(ListFolder(machine_.Temp()), std::vector<std::wstring>{L"CvLSetup.vsix"});
    EXPECT_EQ(ListFolder(directory), std::vector<std::wstring>{});
    EXPECT_FALSE(FileExists(missingFolder));
    if (volume) {
        EXPECT_EQ(ListFolder(volume.root.substr(0, 2)), std::vector<std::wstring>{});
    }
}

TEST_F(NoLeaks, LaunchesCloseEveryProcessHandleAndDeleteTheirFiles) {
    const std::wstring installer = machine_.InstallerDirectory(10) + L"VSIXInstaller.exe";
    const std::wstring setup = machine_.Temp() + L"\\CVLSetup.exe";
    const std::wstring missingProgram = machine_.root() + L"\\missing.exe";
    const std::wstring blockedSetup = machine_.root() + L"\\blocked";
    CreateDirectoryW(blockedSetup.c_str(), nullptr);
    std::vector<Loop> loops = {
        {"ShellExecuteFile (started)", kFileCalls,
         [&] { return ShellExecuteFile(installer.c_str(), L"/leak"); }},
        {"ShellExecuteFile (missing program)", kFileCalls,
         [&] { return !ShellExecuteFile(missingProgram.c_str(), L"/leak"); }},
        {"RunResourceFile (started)", kFileCalls,
         [&] {
             return RunResourceFile(setup.c_str(), setup.c_str(), L"/leak") && !FileExists(setup);
         }},
        {"RunResourceFile (extraction fails)", kFileCalls,
         [&] { return !RunResourceFile(blockedSetup.c_str(), blockedSetup.c_str(), L"/leak"); }},
        // A silent run with 2012, 2010 and pre-2010 present and the current
        // build installed: three installs per version and the legacy setup.
        {"InstallSelectedTargets (silent, all present)", kSequenceRuns,
         [&] {
             return InstallSelectedTargets(L"/leak") == ERROR_SUCCESS &&
                    ListFolder(machine_.Temp()).empty();
         }},
    };
    if (EmptyShellPathUnknown().empty()) {
        loops.push_back({"ShellExecuteFile (empty path)", kFileCalls,
                         [&] { return !ShellExecuteFile(L"", L"/leak"); }});
    } else {
        std::printf("without the empty-path loop: %s\n", EmptyShellPathUnknown().c_str());
    }
    ExpectNoLeak(loops);
    // Each started launch ran to its end and recorded itself: the first
    // calls, then the loops.
    const std::size_t expected = (1 + kFileCalls) * 2 + (1 + kSequenceRuns) * 7;
    EXPECT_EQ(ReadRecorderLog(machine_.Log()).size(), expected);
    EXPECT_EQ(ListFolder(machine_.Temp()), std::vector<std::wstring>{});
}

}  // namespace
