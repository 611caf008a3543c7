// The lookup of VSIXInstaller.exe against real keys, files and environment
// variables: the candidate order, what counts as the installer, and how the
// returned path is joined.
#include "probe/vsix_installer.h"
#include "fixtures/test_paths.h"
#include "fixtures/test_registry.h"
#include "probe/probe_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr wchar_t kInstaller[] = L"VSIXInstaller.exe";

// How a registry candidate (the user's config key or the machine key) is set.
enum class Dir {
    Unset,                 // no InstallDir value
    EmptyValue,            // InstallDir is an empty string
    HasInstaller,          // InstallDir\VSIXInstaller.exe is a file
    LacksInstaller,        // InstallDir exists without the installer
    InstallerIsDirectory,  // InstallDir\VSIXInstaller.exe is a folder
    NoSeparatorJoined,     // InstallDir lacks its trailing backslash; the joined name is a file
    NoSeparatorInside,     // InstallDir lacks its trailing backslash; only
                           // InstallDir\VSIXInstaller.exe exists
    WrongRoot,             // as HasInstaller, but under the other root
};

// How the common-tools variable is set.
enum class Tools { Unset, Empty, HasInstaller, LacksInstaller };

enum class Found { Nothing, UserKey, MachineKey, CommonTools };

struct LookupCase {
    const char* name;
    Dir user;
    Dir machine;
    Tools tools;
    Found expected;
    bool otherMajor = false;  // everything is set for the other IDE version
};

const LookupCase kCases[] = {
    {"all three have it: the user's config key wins", Dir::HasInstaller, Dir::HasInstaller,
     Tools::HasInstaller, Found::UserKey},
    {"user dir lacks it: the machine key", Dir::LacksInstaller, Dir::HasInstaller,
     Tools::HasInstaller, Found::MachineKey},
    {"no user value: the machine key", Dir::Unset, Dir::HasInstaller, Tools::HasInstaller,
     Found::MachineKey},
    {"both dirs lack it: the common-tools path", Dir::LacksInstaller, Dir::LacksInstaller,
     Tools::HasInstaller, Found::CommonTools},
    {"user VSIXInstaller.exe is a folder", Dir::InstallerIsDirectory, Dir::HasInstaller,
     Tools::Unset, Found::MachineKey},
    {"machine VSIXInstaller.exe is a folder", Dir::Unset, Dir::InstallerIsDirectory,
     Tools::HasInstaller, Found::CommonTools},
    {"user InstallDir without backslash is joined as it is", Dir::NoSeparatorJoined,
     Dir::HasInstaller, Tools::Unset, Found::UserKey},
    {"user InstallDir without backslash gets no separator", Dir::NoSeparatorInside,
     Dir::HasInstaller, Tools::Unset, Found::MachineKey},
    {"machine InstallDir without backslash is joined as it is", Dir::Unset, Dir::NoSeparatorJoined,
     Tools::Unset, Found::MachineKey},
    {"machine InstallDir without backslash gets no separator", Dir::Unset, Dir::NoSeparatorInside,
     Tools::HasInstaller, Found::CommonTools},
    {"empty InstallDir values are skipped", Dir::EmptyValue, Dir::EmptyValue, Tools::Unset,
     Found::Nothing},
    {"common tools unset: no relative path", Dir::Unset, Dir::Unset, Tools::Unset, Found::Nothing},
    {"common tools empty: no relative path", Dir::Unset, Dir::Unset, Tools::Empty, Found::Nothing},
    {"common tools folder lacks it", Dir::Unset, Dir::Unset, Tools::LacksInstaller, Found::Nothing},
    {"candidates under the wrong roots", Dir::WrongRoot, Dir::WrongRoot, Tools::Unset,
     Found::Nothing},
    {"nothing at all", Dir::Unset, Dir::Unset, Tools::Unset, Found::Nothing},
    {"all three set for the other version", Dir::HasInstaller, Dir::HasInstaller,
     Tools::HasInstaller, Found::Nothing, true},
};

std::wstring UserConfigKey(int major) {
    return L"Software\\Microsoft\\VisualStudio\\" + std::to_wstring(major) + L".0_Config";
}
std::wstring MachineKey(int major) {
    return L"Software\\Microsoft\\VisualStudio\\" + std::to_wstring(major) + L".0";
}

bool MakeFile(const std::wstring& path) { return WriteFileBytes(path, "MZ stand-in"); }
bool MakeFolder(const std::wstring& path) { return CreateDirectoryW(path.c_str(), nullptr) != 0; }

class FindVsixInstallerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(vs100_.Unset());
        ASSERT_TRUE(vs110_.Unset());
    }

    // Sets up one registry candidate in its own folder under `scratch` and
    // returns the base it stores (the path the lookup would return, less the
    // installer name), or empty when nothing names a folder.
    static std::wstring SetUpDir(Dir how, HKEY root, HKEY otherRoot, const std::wstring& key,
                                 const ScratchDirectory& scratch, const std::wstring& tag) {
        const std::wstring folder = scratch / tag;
        std::wstring base = folder + L"\\";
        HKEY writeRoot = root;
        switch (how) {
        case Dir::Unset:
            return {};
        case Dir::EmptyValue:
            EXPECT_TRUE(WriteRegistryString(root, key, L"InstallDir", L""));
            return {};
        case Dir::HasInstaller:
            EXPECT_TRUE(MakeFolder(folder));
            EXPECT_TRUE(MakeFile(base + kInstaller));
            break;
        case Dir::LacksInstaller:
            EXPECT_TRUE(MakeFolder(folder));
            break;
        case Dir::InstallerIsDirectory:
            EXPECT_TRUE(MakeFolder(folder));
            EXPECT_TRUE(MakeFolder(base + kInstaller));
            break;
        case Dir::NoSeparatorJoined:
            // Both spellings exist, so a separator added by the lookup
            // would show as the other file.
            EXPECT_TRUE(MakeFolder(folder));
            EXPECT_TRUE(MakeFile(base + kInstaller));
            EXPECT_TRUE(MakeFile(folder + kInstaller));
            base = folder;
            break;
        case Dir::NoSeparatorInside:
            EXPECT_TRUE(MakeFolder(folder));
            EXPECT_TRUE(MakeFile(base + kInstaller));
            base = folder;
            break;
        case Dir::WrongRoot:
            EXPECT_TRUE(MakeFolder(folder));
            EXPECT_TRUE(MakeFile(base + kInstaller));
            writeRoot = otherRoot;
            break;
        }
        EXPECT_TRUE(WriteRegistryString(writeRoot, key, L"InstallDir", base));
        return base;
    }

    EnvironmentOverride vs100_{L"VS100COMNTOOLS"};
    EnvironmentOverride vs110_{L"VS110COMNTOOLS"};
    CleanRegistry clean_;
};

TEST_F(FindVsixInstallerTest, TriesTheCandidatesInOrder) {
    for (const int major : {10, 11}) {
        for (const LookupCase& c : kCases) {
            SCOPED_TRACE(std::string(c.name) + ", major " + std::to_string(major));
            CleanRegistry::Clear();
            const int configured = c.otherMajor ? 21 - major : major;
            const ScratchDirectory scratch(L"vsix");

            // The working directory is a common-tools folder whose ..\IDE has
            // the installer, and it holds an installer of its own: a lookup
            // that tried a relative path for an empty base would find one.
            const std::wstring tools = scratch / L"Common7\\Tools\\";
            ASSERT_TRUE(MakeFolder(scratch / L"Common7"));
            ASSERT_TRUE(MakeFolder(scratch / L"Common7\\Tools"));
            ASSERT_TRUE(MakeFolder(scratch / L"Common7\\IDE"));
            ASSERT_TRUE(MakeFile(scratch / L"Common7\\IDE\\VSIXInstaller.exe"));
            ASSERT_TRUE(MakeFile(tools + kInstaller));
            const CurrentDirectoryOverride cwd(tools);
            ASSERT_TRUE(cwd.changed());

            const std::wstring userBase = SetUpDir(c.user, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE,
                                                   UserConfigKey(configured), scratch, L"User");
            const std::wstring machineBase =
                SetUpDir(c.machine, HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, MachineKey(configured),
                         scratch, L"Machine");
            EnvironmentOverride& variable = configured == 10 ? vs100_ : vs110_;
            std::wstring toolsValue;
            switch (c.tools) {
            case Tools::Unset:
                ASSERT_TRUE(variable.Unset());
                break;
            case Tools::Empty:
                ASSERT_TRUE(variable.SetEmpty());
                break;
            case Tools::HasInstaller:
                toolsValue = tools;
                ASSERT_TRUE(variable.Set(toolsValue));
                break;
            case Tools::LacksInstaller:
                ASSERT_TRUE(MakeFolder(scratch / L"Lone"));
                ASSERT_TRUE(MakeFolder(scratch / L"Lone\\Tools"));
                ASSERT_TRUE(variable.Set(scratch / L"Lone\\Tools\\"));
                break;
            }

            std::wstring expected;
            switch (c.expected) {
            case Found::Nothing:
                break;
            case Found::UserKey:
                expected = userBase + kInstaller;
                break;
            case Found::MachineKey:
                expected = machineBase + kInstaller;
                break;
            case Found::CommonTools:
                expected = toolsValue + L"..\\IDE\\VSIXInstaller.exe";
                break;
            }
            const std::wstring found = FindVsixInstaller(major);
            EXPECT_EQ(found, expected) << "found \"" << Printable(found) << "\", expected \""
                                       << Printable(expected) << "\"";
            ASSERT_TRUE(variable.Unset());
        }
    }
}

// The candidates read the environment and the disk on every call.
TEST_F(FindVsixInstallerTest, SeesChangesBetweenCalls) {
    const ScratchDirectory scratch(L"vsix-change");
    ASSERT_TRUE(MakeFolder(scratch / L"IDE"));
    const std::wstring installer = scratch / L"IDE\\VSIXInstaller.exe";
    ASSERT_TRUE(MakeFolder(scratch / L"Tools"));
    ASSERT_TRUE(vs110_.Set(scratch / L"Tools\\"));
    EXPECT_EQ(FindVsixInstaller(11), L"") << "no installer yet";

    ASSERT_TRUE(MakeFile(installer));
    EXPECT_EQ(FindVsixInstaller(11), scratch / L"Tools\\..\\IDE\\VSIXInstaller.exe")
        << "installer made";

    ASSERT_TRUE(
        WriteRegistryString(HKEY_LOCAL_MACHINE, MachineKey(11), L"InstallDir", scratch / L"IDE\\"));
    EXPECT_EQ(FindVsixInstaller(11), installer) << "machine key added";

    ASSERT_TRUE(vs110_.Unset());
    DeleteRegistryTree(HKEY_LOCAL_MACHINE, MachineKey(11));
    EXPECT_EQ(FindVsixInstaller(11), L"") << "key and variable removed";
}

}  // namespace
