// The three target detectors against the real registry and disk, and the
// order in which they probe their key tables.
#include "probe/detectors.h"
#include "fixtures/test_paths.h"
#include "fixtures/test_registry.h"
#include "probe/probe_support.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

namespace {

using Detector = bool (*)();

struct Version {
    const char* name;
    int major;
    std::span<const KeyRow> rows;
    Detector detect;
};

const Version kVersions[] = {
    {"VS2010", 10, kVs2010Rows, &DetectVs2010},
    {"VS2012", 11, kVs2012Rows, &DetectVs2012},
};

std::wstring MachineKey(int major) {
    return L"Software\\Microsoft\\VisualStudio\\" + std::to_wstring(major) + L".0";
}

class DetectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(vs100_.Unset());
        ASSERT_TRUE(vs110_.Unset());
    }

    // Puts VSIXInstaller.exe for `major` where the machine key names it.
    void AddInstaller(int major) {
        const std::wstring folder = scratch_ / (L"IDE" + std::to_wstring(major));
        CreateDirectoryW(folder.c_str(), nullptr);
        ASSERT_TRUE(WriteFileBytes(folder + L"\\VSIXInstaller.exe", "MZ stand-in"));
        ASSERT_TRUE(WriteRegistryString(HKEY_LOCAL_MACHINE, MachineKey(major), L"InstallDir",
                                        folder + L"\\"));
    }

    EnvironmentOverride vs100_{L"VS100COMNTOOLS"};
    EnvironmentOverride vs110_{L"VS110COMNTOOLS"};
    ScratchDirectory scratch_{L"detect"};
    CleanRegistry clean_;
};

// Each servicing row alone, with the installer found, makes its version
// present and leaves the other version absent.
TEST_F(DetectorTest, EachServicingRowWithTheInstallerIsPresent) {
    for (const Version& version : kVersions) {
        const Version& other = version.major == 10 ? kVersions[1] : kVersions[0];
        for (const KeyRow& row : version.rows) {
            SCOPED_TRACE(RowName(row));
            CleanRegistry::Clear();
            ASSERT_TRUE(WriteInstallDword(row.key, 1));
            AddInstaller(version.major);
            AddInstaller(other.major);
            EXPECT_TRUE(version.detect());
            EXPECT_FALSE(other.detect()) << other.name << " has no servicing record";
            EXPECT_FALSE(DetectPre2010Ide());
        }
    }
}

TEST_F(DetectorTest, ServicingRecordWithoutItsInstallerIsAbsent) {
    for (const Version& version : kVersions) {
        SCOPED_TRACE(version.name);
        const int otherMajor = 21 - version.major;
        CleanRegistry::Clear();
        for (const KeyRow& row : version.rows) ASSERT_TRUE(WriteInstallDword(row.key, 1));
        EXPECT_FALSE(version.detect()) << "no installer anywhere";
        AddInstaller(otherMajor);
        EXPECT_FALSE(version.detect()) << "only the other version's installer";
        // The install directory named, but without the installer in it.
        ASSERT_TRUE(WriteRegistryString(HKEY_LOCAL_MACHINE, MachineKey(version.major),
                                        L"InstallDir", scratch_.path() + L"\\"));
        EXPECT_FALSE(version.detect()) << "InstallDir without VSIXInstaller.exe";
    }
}

struct AbsentCase {
    const char* name;
    DWORD type;
    std::vector<unsigned char> data;
};

// With the installer found, a version is absent when no row's "Install"
// reads non-zero: 0, or a value too long for the four-byte flag.
TEST_F(DetectorTest, NoNonZeroInstallUnderAnyRowIsAbsent) {
    const AbsentCase cases[] = {
        {"REG_DWORD 0", REG_DWORD, {0, 0, 0, 0}},
        {"REG_QWORD 1", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}},
        {"REG_SZ \"1\" with terminator padded to 6 bytes", REG_SZ, {'1', 0, 0, 0, 0, 0}},
        {"REG_BINARY of 5 bytes", REG_BINARY, {1, 1, 1, 1, 1}},
        {"REG_BINARY of 0 bytes", REG_BINARY, {}},
    };
    for (const AbsentCase& c : cases) {
        SCOPED_TRACE(c.name);
        CleanRegistry::Clear();
        AddInstaller(10);
        AddInstaller(11);
        for (const Version& version : kVersions)
            for (const KeyRow& row : version.rows)
                ASSERT_TRUE(WriteInstallValue(row.key, c.type, c.data));
        EXPECT_FALSE(DetectVs2010());
        EXPECT_FALSE(DetectVs2012());
    }
}

TEST_F(DetectorTest, EachPre2010KeyAloneIsPresent) {
    EXPECT_FALSE(DetectPre2010Ide()) << "no key";
    for (const KeyRow& row : kPre2010Rows) {
        SCOPED_TRACE(RowName(row));
        CleanRegistry::Clear();
        ASSERT_TRUE(CreateRegistryKey(HKEY_LOCAL_MACHINE, row.key));
        EXPECT_TRUE(DetectPre2010Ide());
        EXPECT_FALSE(DetectVs2010());
        EXPECT_FALSE(DetectVs2012());
    }
}

TEST_F(DetectorTest, Pre2010NeedsTheEditorsKeyUnderTheMachineRoot) {
    for (const char* version : {"6.0", "7.0", "7.1", "8.0", "9.0"})
        ASSERT_TRUE(CreateRegistryKey(HKEY_LOCAL_MACHINE,
                                      L"Software\\Microsoft\\VisualStudio\\" + Wide(version)));
    EXPECT_FALSE(DetectPre2010Ide()) << "version keys without Editors";

    for (const KeyRow& row : kPre2010Rows)
        ASSERT_TRUE(CreateRegistryKey(HKEY_CURRENT_USER, row.key));
    EXPECT_FALSE(DetectPre2010Ide()) << "the keys under the user root only";
    DeleteRegistryTree(HKEY_CURRENT_USER, kPre2010Rows[5].key);

    ASSERT_TRUE(
        CreateRegistryKey(HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\VisualStudio\\10.0\\Editors"));
    ASSERT_TRUE(
        CreateRegistryKey(HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\VisualStudio\\11.0\\Editors"));
    EXPECT_FALSE(DetectPre2010Ide()) << "editors keys of 2010 and 2012";
}

// Nothing is cached: every call sees the registry and disk as they are now.
TEST_F(DetectorTest, EveryCallProbesAgain) {
    EXPECT_FALSE(DetectVs2012());
    ASSERT_TRUE(WriteInstallDword(kVs2012Rows[0].key, 1));
    EXPECT_FALSE(DetectVs2012()) << "servicing record, no installer";
    AddInstaller(11);
    EXPECT_TRUE(DetectVs2012()) << "installer added";
    ASSERT_TRUE(DeleteFileW((scratch_ / L"IDE11\\VSIXInstaller.exe").c_str()));
    EXPECT_FALSE(DetectVs2012()) << "installer deleted";
    AddInstaller(11);
    EXPECT_TRUE(DetectVs2012()) << "installer back";
    ASSERT_TRUE(WriteInstallDword(kVs2012Rows[0].key, 0));
    EXPECT_FALSE(DetectVs2012()) << "Install set to 0";

    AddInstaller(10);
    EXPECT_FALSE(DetectVs2010());
    ASSERT_TRUE(WriteInstallDword(kVs2010Rows[2].key, 1));
    EXPECT_TRUE(DetectVs2010()) << "servicing record added";
    DeleteRegistryTree(HKEY_LOCAL_MACHINE, PlainPath(kVs2010Rows[2].key));
    EXPECT_FALSE(DetectVs2010()) << "servicing record removed";

    EXPECT_FALSE(DetectPre2010Ide());
    ASSERT_TRUE(CreateRegistryKey(HKEY_LOCAL_MACHINE, kPre2010Rows[5].key));
    EXPECT_TRUE(DetectPre2010Ide()) << "msdev.exe key added";
    DeleteRegistryTree(HKEY_LOCAL_MACHINE, kPre2010Rows[5].key);
    EXPECT_FALSE(DetectPre2010Ide()) << "msdev.exe key removed";
}

std::vector<std::wstring> Keys(std::span<const KeyRow> rows) {
    std::vector<std::wstring> keys;
    for (const KeyRow& row : rows) keys.push_back(row.key);
    return keys;
}

std::string Listing(const std::vector<std::wstring>& keys) {
    std::string text;
    for (const std::wstring& key : keys) text += "\n  " + Printable(key);
    return text;
}

// On 64-bit Windows a Wow6432Node row reads the same key as its plain row, so
// there the Wow6432Node rows can only be seen in the probe order: with nothing
// installed, every row of the table is opened, in the table's order, and the
// installer is never looked up.
TEST_F(DetectorTest, WithNothingInstalledEveryRowIsProbedInOrder) {
    AddInstaller(10);
    AddInstaller(11);
    for (const Version& version : kVersions) {
        SCOPED_TRACE(version.name);
        const CallRecorder recorder;
        EXPECT_FALSE(version.detect());
        EXPECT_EQ(recorder.KeysOpened(HKEY_LOCAL_MACHINE), Keys(version.rows))
            << "opened:" << Listing(recorder.KeysOpened(HKEY_LOCAL_MACHINE));
        EXPECT_TRUE(recorder.KeysOpened(HKEY_CURRENT_USER).empty())
            << "the installer was looked up";
        EXPECT_TRUE(recorder.files().empty()) << "the installer was looked up";
    }
    {
        SCOPED_TRACE("pre-2010");
        const CallRecorder recorder;
        EXPECT_FALSE(DetectPre2010Ide());
        EXPECT_EQ(recorder.KeysOpened(HKEY_LOCAL_MACHINE), Keys(kPre2010Rows))
            << "opened:" << Listing(recorder.KeysOpened(HKEY_LOCAL_MACHINE));
    }
}

// The first row with a non-zero "Install" ends the probe; then the installer
// is looked up (the user's config key first). Rows before it that read 0 do
// not end it.
TEST_F(DetectorTest, TheFirstNonZeroRowEndsTheProbe) {
    for (const Version& version : kVersions) {
        const std::wstring userConfig =
            L"Software\\Microsoft\\VisualStudio\\" + std::to_wstring(version.major) + L".0_Config";
        for (const KeyRow& row : version.rows) {
            if (StoredKeyPath(row.key) != row.key) continue;  // the same key as a plain row
            SCOPED_TRACE(RowName(row));
            CleanRegistry::Clear();
            AddInstaller(version.major);
            for (const KeyRow& before :
                 version.rows.first(static_cast<std::size_t>(row.number - 1)))
                ASSERT_TRUE(WriteInstallDword(before.key, 0));
            ASSERT_TRUE(WriteInstallDword(row.key, 1));
            // A later row set as well does not change where the probe stops.
            ASSERT_TRUE(WriteInstallDword(version.rows.back().key, 1));

            const CallRecorder recorder;
            EXPECT_TRUE(version.detect());
            std::vector<std::wstring> expected =
                Keys(version.rows.first(static_cast<std::size_t>(row.number)));
            expected.push_back(MachineKey(version.major));
            EXPECT_EQ(recorder.KeysOpened(HKEY_LOCAL_MACHINE), expected)
                << "opened:" << Listing(recorder.KeysOpened(HKEY_LOCAL_MACHINE));
            EXPECT_EQ(recorder.KeysOpened(HKEY_CURRENT_USER),
                      std::vector<std::wstring>{userConfig});
        }
    }
    for (const KeyRow& row : kPre2010Rows) {
        SCOPED_TRACE(RowName(row));
        CleanRegistry::Clear();
        ASSERT_TRUE(CreateRegistryKey(HKEY_LOCAL_MACHINE, row.key));
        ASSERT_TRUE(CreateRegistryKey(HKEY_LOCAL_MACHINE, kPre2010Rows[5].key));
        const CallRecorder recorder;
        EXPECT_TRUE(DetectPre2010Ide());
        EXPECT_EQ(
            recorder.KeysOpened(HKEY_LOCAL_MACHINE),
            Keys(std::span<const KeyRow>(kPre2010Rows).first(static_cast<std::size_t>(row.number))))
            << "opened:" << Listing(recorder.KeysOpened(HKEY_LOCAL_MACHINE));
    }
}

// What only 32-bit Windows can show: "Wow6432Node" is an ordinary key name
// there, so each path of a table is read for itself. A case stores keys (a
// row's key, or the Wow6432Node twin of a plain row, with "Install" set to
// `install` for the servicing tables) and names the row at which the probe
// stops; 0 means not present, after every row was probed.
struct StoredKey {
    int row;
    bool wowTwin = false;  // "Wow6432Node\" put into the row's plain path
    DWORD install = 1;
};

struct ViewCase {
    const char* name;
    const Version* table;
    std::vector<StoredKey> keys;
    int stopRow;
};

const Version kPre2010{"pre-2010", 0, kPre2010Rows, &DetectPre2010Ide};
const Version* const k2010 = &kVersions[0];
const Version* const k2012 = &kVersions[1];
const Version* const kOld = &kPre2010;

// clang-format off
const ViewCase kViewCases[] = {
    {"VS2010 record only under Wow6432Node: found by its Wow6432Node row", k2010, {{4}}, 4},
    {"VS2010 last Wow6432Node row only", k2010, {{6}}, 6},
    {"VS2010 record only under the plain path: found by its plain row", k2010, {{2}}, 2},
    {"VS2010 plain PROCore and Wow6432Node VSTSCore: the plain rows come first", k2010, {{3}, {4}}, 3},
    {"VS2010 both paths of VSTSCore: the plain row first", k2010, {{1}, {4}}, 1},
    {"VS2010 plain VSTSCore 0, Wow6432Node VSTSCore 1: two keys", k2010, {{1, false, 0}, {4}}, 4},
    {"VS2010 plain 1, Wow6432Node twin 0", k2010, {{2}, {5, false, 0}}, 2},
    {"VS2012 record only under Wow6432Node", k2012, {{5}}, 5},
    {"VS2012 last Wow6432Node row only", k2012, {{8}}, 8},
    {"VS2012 plain professionalcore and Wow6432Node teamExplorerCore", k2012, {{4}, {5}}, 4},
    {"VS2012 plain rows 0, Wow6432Node premiumcore 1", k2012, {{1, false, 0}, {2, false, 0}, {3, false, 0}, {4, false, 0}, {7}}, 7},
    {"pre-2010 9.0 editors only under Wow6432Node: not found", kOld, {{1, true}}, 0},
    {"pre-2010 every key only under Wow6432Node: not found", kOld, {{1, true}, {2, true}, {3, true}, {4, true}, {5, true}, {6, true}}, 0},
    {"pre-2010 9.0 editors under the plain path", kOld, {{1}}, 1},
    {"pre-2010 Wow6432Node 9.0 and plain 6.0: found at 6.0", kOld, {{1, true}, {5}}, 5},
    {"pre-2010 Wow6432Node 8.0 and plain msdev.exe: found at msdev.exe", kOld, {{2, true}, {6}}, 6},
};
// clang-format on

TEST_F(DetectorTest, OnThirtyTwoBitWindowsEachPathIsReadForItselfInTableOrder) {
    if (!OnThirtyTwoBitWindows())
        GTEST_SKIP() << "on 64-bit Windows the plain and Wow6432Node paths are one key";
    for (const ViewCase& c : kViewCases) {
        SCOPED_TRACE(c.name);
        CleanRegistry::Clear();
        AddInstaller(10);
        AddInstaller(11);
        const std::span<const KeyRow> rows = c.table->rows;
        for (const StoredKey& key : c.keys) {
            const std::wstring path =
                key.wowTwin ? WowPath(rows[key.row - 1].key) : std::wstring(rows[key.row - 1].key);
            if (c.table == kOld) {
                ASSERT_TRUE(CreateRegistryKey(HKEY_LOCAL_MACHINE, path));
            } else {
                ASSERT_TRUE(WriteInstallDword(path, key.install));
            }
        }

        const CallRecorder recorder;
        EXPECT_EQ(c.table->detect(), c.stopRow != 0);
        std::vector<std::wstring> expected =
            Keys(c.stopRow == 0 ? rows : rows.first(static_cast<std::size_t>(c.stopRow)));
        if (c.stopRow != 0 && c.table != kOld) expected.push_back(MachineKey(c.table->major));
        EXPECT_EQ(recorder.KeysOpened(HKEY_LOCAL_MACHINE), expected)
            << "opened:" << Listing(recorder.KeysOpened(HKEY_LOCAL_MACHINE));
    }
}

}  // namespace
