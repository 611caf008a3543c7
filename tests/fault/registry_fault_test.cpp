// Odd registry data under every value the bundle probes: each reader gives
// what its rules say (the flag: the stored little-endian number of at most 4
// bytes, else 0; the string: UTF-16 text up to the first zero character, or
// after a leading one), and the detectors, the installer lookup and a real
// run of the bundle go on from there.
#include "fault/fault_support.h"
#include "probe/detectors.h"
#include "probe/registry.h"
#include "probe/vsix_installer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Utf16(const std::wstring& text) {
    Bytes bytes;
    for (const wchar_t ch : text) {
        bytes.push_back(static_cast<unsigned char>(ch & 0xFF));
        bytes.push_back(static_cast<unsigned char>(ch >> 8));
    }
    return bytes;
}

Bytes Cut(Bytes bytes, std::size_t drop) {
    bytes.resize(bytes.size() - drop);
    return bytes;
}

Bytes Le(unsigned long long value, std::size_t size) {
    Bytes bytes;
    for (std::size_t i = 0; i < size; ++i)
        bytes.push_back(static_cast<unsigned char>(value >> (8 * i)));
    return bytes;
}

bool Write(HKEY root, const std::wstring& key, const wchar_t* name, DWORD type,
           const Bytes& bytes) {
    return WriteRegistryValue(root, key, name, type, bytes.empty() ? nullptr : bytes.data(),
                              static_cast<DWORD>(bytes.size()));
}

// Sets a variable as the C library's _wgetenv sees it (it keeps its own
// copy of the environment) and removes it again afterwards.
class CrtVariable {
public:
    CrtVariable(const wchar_t* name, const std::wstring& value) : name_(name) {
        _wputenv_s(name_, value.c_str());
        SetEnvironmentVariableW(name_, value.c_str());
    }
    ~CrtVariable() {
        _wputenv_s(name_, L"");
        SetEnvironmentVariableW(name_, nullptr);
    }
    CrtVariable(const CrtVariable&) = delete;
    CrtVariable& operator=(const CrtVariable&) = delete;

private:
    const wchar_t* name_;
};

// One odd value: its type and bytes, and what each reader must make of it.
struct OddValue {
    const char* name;
    DWORD type;
    Bytes bytes;
    std::wstring text;   // ReadRegistryString
    std::uint32_t flag;  // ReadInstallFlag
};

const std::wstring kLong(32767, L'a');

const OddValue kOddValues[] = {
    {"Binary0Bytes", REG_BINARY, {}, L"", 0},
    {"Binary1Byte", REG_BINARY, {0x01}, L"\x0001", 0x01},
    {"Binary2Bytes", REG_BINARY, {0x01, 0x02}, L"\x0201", 0x0201},
    {"Binary3Bytes", REG_BINARY, {0x01, 0x02, 0x03}, L"\x0201\x0003", 0x030201},
    {"Binary4Bytes", REG_BINARY, {0x01, 0x02, 0x03, 0x04}, L"\x0201\x0403", 0x04030201},
    {"Binary5Bytes", REG_BINARY, {0x01, 0x02, 0x03, 0x04, 0x05}, L"\x0201\x0403\x0005", 0},
    {"Binary6Bytes", REG_BINARY, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, L"\x0201\x0403\x0605", 0},
    {"Binary7Bytes",
     REG_BINARY,
     {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07},
     L"\x0201\x0403\x0605\x0007",
     0},
    {"Binary8Bytes",
     REG_BINARY,
     {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08},
     L"\x0201\x0403\x0605\x0807",
     0},
    {"BinaryAllOnes4", REG_BINARY, {0xFF, 0xFF, 0xFF, 0xFF}, L"\xFFFF\xFFFF", 0xFFFFFFFF},
    {"BinaryZeros4", REG_BINARY, {0, 0, 0, 0}, L"", 0},
    {"BinaryOneZeroByte", REG_BINARY, {0x00}, L"", 0},
    {"BinaryZeroThenOddByte", REG_BINARY, {0x00, 0x00, 0x41}, L"A", 0x410000},
    {"DwordOne", REG_DWORD, Le(1, 4), L"\x0001", 1},
    {"DwordBigEndianOne", REG_DWORD_BIG_ENDIAN, {0, 0, 0, 1}, L"\x0100", 0x01000000},
    {"Qword1925", REG_QWORD, Le(1925, 8), L"\x0785", 0},
    {"QwordZero", REG_QWORD, Le(0, 8), L"", 0},
    {"SzOne", REG_SZ, Utf16(std::wstring(L"1", 2)), L"1", 0x31},
    {"SzOneWithoutTerminator", REG_SZ, Utf16(L"1"), L"1", 0x31},
    {"SzSingleZero", REG_SZ, Utf16(std::wstring(1, L'\0')), L"", 0},
    {"SzLeadingZero", REG_SZ, Utf16(std::wstring(L"\0abc\0", 5)), L"abc", 0},
    {"SzLeadingZeroOddCount", REG_SZ, Cut(Utf16(std::wstring(L"\0AB", 3)), 1), L"AB", 0},
    {"SzEmbeddedZero", REG_SZ, Utf16(std::wstring(L"ab\0cd\0", 6)), L"ab", 0},
    {"SzOddByteCount", REG_SZ, Cut(Utf16(L"19255"), 1), L"19255", 0},
    {"SzHalfTerminator", REG_SZ, Cut(Utf16(std::wstring(L"path\0", 5)), 1), L"path", 0},
    {"SzLoneSurrogate", REG_SZ, Utf16(std::wstring(L"\xD800\0", 2)), L"\xD800", 0xD800},
    {"MultiSz", REG_MULTI_SZ, Utf16(std::wstring(L"first\0second\0\0", 14)), L"first", 0},
    {"MultiSzEmptyFirst", REG_MULTI_SZ, Utf16(std::wstring(L"\0second\0\0", 9)), L"second", 0},
    {"ExpandSzNotExpanded", REG_EXPAND_SZ, Utf16(std::wstring(L"%SystemRoot%\\x\0", 15)),
     L"%SystemRoot%\\x", 0},
    {"None", REG_NONE, Utf16(L"7"), L"7", 0x37},
    {"UnknownType", 0x4D2, Utf16(L"ok"), L"ok", 0x006B006F},
    {"String64KiB", REG_SZ, Utf16(kLong + L'\0'), kLong, 0},
    {"String64KiBWithoutTerminator", REG_SZ, Utf16(kLong + L'b'), kLong + L'b', 0},
};

std::string RowName(const testing::TestParamInfo<OddValue>& info) { return info.param.name; }

// The servicing keys by both their paths. On 64-bit Windows a 32-bit process
// reaches both through one key; on 32-bit Windows they are two keys.
struct ServicingKey {
    int major;
    const wchar_t* plain;
    const wchar_t* wow;
};

const ServicingKey kServicingKeys[] = {
    {10, L"SOFTWARE\\Microsoft\\DevDiv\\VS\\Servicing\\10.0\\VSTSCore",
     L"SOFTWARE\\Wow6432Node\\Microsoft\\DevDiv\\VS\\Servicing\\10.0\\VSTSCore"},
    {10, L"SOFTWARE\\Microsoft\\DevDiv\\VS\\Servicing\\10.0\\VSTDCore",
     L"SOFTWARE\\Wow6432Node\\Microsoft\\DevDiv\\VS\\Servicing\\10.0\\VSTDCore"},
    {10, L"SOFTWARE\\Microsoft\\DevDiv\\VS\\Servicing\\10.0\\PROCore",
     L"SOFTWARE\\Wow6432Node\\Microsoft\\DevDiv\\VS\\Servicing\\10.0\\PROCore"},
    {11, L"SOFTWARE\\Microsoft\\DevDiv\\VS\\Servicing\\11.0\\teamExplorerCore",
     L"SOFTWARE\\Wow6432Node\\Microsoft\\DevDiv\\VS\\Servicing\\11.0\\teamExplorerCore"},
    {11, L"SOFTWARE\\Microsoft\\DevDiv\\VS\\Servicing\\11.0\\ultimatecore",
     L"SOFTWARE\\Wow6432Node\\Microsoft\\DevDiv\\VS\\Servicing\\11.0\\ultimatecore"},
    {11, L"SOFTWARE\\Microsoft\\DevDiv\\VS\\Servicing\\11.0\\premiumcore",
     L"SOFTWARE\\Wow6432Node\\Microsoft\\DevDiv\\VS\\Servicing\\11.0\\premiumcore"},
    {11, L"SOFTWARE\\Microsoft\\DevDiv\\VS\\Servicing\\11.0\\professionalcore",
     L"SOFTWARE\\Wow6432Node\\Microsoft\\DevDiv\\VS\\Servicing\\11.0\\professionalcore"},
};

bool Detect(int major) { return major == 10 ? DetectVs2010() : DetectVs2012(); }

class OddInstallFlag : public testing::TestWithParam<OddValue> {};

// Each servicing key in turn, by each of its paths, holds the odd "Install"
// (the others none), with both installers in place: the flag reads as the
// rule says (under the other path too where that is the same key), and the
// version counts as present exactly when it is not zero. Where a read through
// a Wow6432Node path has no known result, the plain paths alone are used (the
// registry probe test shows that skip).
TEST_P(OddInstallFlag, ReadsTheLittleEndianNumberOrZeroAndDetectionFollows) {
    const OddValue& row = GetParam();
    const bool folded = !OnThirtyTwoBitWindows();
    const bool wowReadable = Wow6432NodeReadUnknown().empty();
    FaultMachine machine(L"oddflag");
    machine.AddVisualStudio(10);
    machine.AddVisualStudio(11);
    for (const ServicingKey& key : kServicingKeys) {
        DeleteRegistryTree(HKEY_LOCAL_MACHINE, key.plain);
        DeleteRegistryTree(HKEY_LOCAL_MACHINE, key.wow);
    }

    for (const ServicingKey& key : kServicingKeys) {
        for (const wchar_t* path : {key.plain, key.wow}) {
            if (!wowReadable && path == key.wow) continue;
            SCOPED_TRACE(Utf8(path));
            const wchar_t* other = path == key.plain ? key.wow : key.plain;
            ASSERT_TRUE(Write(HKEY_LOCAL_MACHINE, path, L"Install", row.type, row.bytes));
            EXPECT_EQ(ReadInstallFlag(path), row.flag);
            if (wowReadable) {
                EXPECT_EQ(ReadInstallFlag(other), folded ? row.flag : 0u);
            }
            EXPECT_EQ(Detect(key.major), row.flag != 0);
            EXPECT_FALSE(Detect(key.major == 10 ? 11 : 10));
            DeleteRegistryTree(HKEY_LOCAL_MACHINE, path);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, OddInstallFlag, testing::ValuesIn(kOddValues), RowName);

// Every string value the bundle reads, and what comes after it when it
// holds odd data: the installer lookup goes on to its next candidate, which
// is set up to hold the installer.
struct StringValue {
    const char* name;
    HKEY root;
    const wchar_t* key;
    const wchar_t* value;
    int lookupMajor;  // 0: not an installer candidate
};

const StringValue kStringValues[] = {
    {"UserConfig10", HKEY_CURRENT_USER, L"Software\\Microsoft\\VisualStudio\\10.0_Config",
     L"InstallDir", 10},
    {"UserConfig11", HKEY_CURRENT_USER, L"Software\\Microsoft\\VisualStudio\\11.0_Config",
     L"InstallDir", 11},
    {"Machine10", HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\VisualStudio\\10.0", L"InstallDir",
     10},
    {"Machine11", HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\VisualStudio\\11.0", L"InstallDir",
     11},
    {"InstalledBuild10", HKEY_CURRENT_USER, L"Software\\Brightmoor\\Corvala\\CVNet10",
     L"InstalledBuildNo", 0},
    {"InstalledBuild11", HKEY_CURRENT_USER, L"Software\\Brightmoor\\Corvala\\CVNet11",
     L"InstalledBuildNo", 0},
};

class OddStringValue : public testing::TestWithParam<OddValue> {};

TEST_P(OddStringValue, ReadsTheTextUpToItsFirstZeroAndTheLookupGoesOn) {
    const OddValue& row = GetParam();
    FaultMachine machine(L"oddstring");
    // The fallbacks: the machine key (behind the user's key) and the
    // common-tools variable (behind the machine key).
    const std::wstring machineInstaller[2] = {machine.PlaceInstaller(10),
                                              machine.PlaceInstaller(11)};
    const std::wstring toolsRoot = machine.root() + L"\\tools";
    CreateDirectoryW(toolsRoot.c_str(), nullptr);
    CreateDirectoryW((toolsRoot + L"\\IDE").c_str(), nullptr);
    CopyFileW(FixturePath(L"CVRecorder.exe").c_str(),
              (toolsRoot + L"\\IDE\\VSIXInstaller.exe").c_str(), FALSE);
    const CrtVariable tools10(L"VS100COMNTOOLS", toolsRoot + L"\\Common7\\");
    const CrtVariable tools11(L"VS110COMNTOOLS", toolsRoot + L"\\Common7\\");
    CreateDirectoryW((toolsRoot + L"\\Common7").c_str(), nullptr);
    const std::wstring toolsInstaller = toolsRoot + L"\\Common7\\..\\IDE\\VSIXInstaller.exe";

    for (const StringValue& value : kStringValues) {
        SCOPED_TRACE(value.name);
        CleanRegistry::Clear();
        ASSERT_TRUE(Write(value.root, value.key, value.value, row.type, row.bytes));
        EXPECT_EQ(ReadRegistryString(value.root, value.key, value.value), row.text);
        if (value.lookupMajor == 0) continue;
        const std::wstring& fallback = value.root == HKEY_CURRENT_USER
                                           ? machineInstaller[value.lookupMajor - 10]
                                           : toolsInstaller;
        if (value.root == HKEY_CURRENT_USER) {
            ASSERT_TRUE(WriteRegistryString(
                HKEY_LOCAL_MACHINE,
                L"Software\\Microsoft\\VisualStudio\\" + std::to_wstring(value.lookupMajor) + L".0",
                L"InstallDir", machine.InstallerDirectory(value.lookupMajor)));
        }
        EXPECT_EQ(Utf8(FindVsixInstaller(value.lookupMajor)), Utf8(fallback));
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, OddStringValue, testing::ValuesIn(kOddValues), RowName);

// Odd data that still names the installer's directory: the text before the
// first zero character (or after a leading one) is the path, whatever the
// type or the byte count says.
struct NamingValue {
    const char* name;
    DWORD type;
    Bytes (*bytes)(const std::wstring& directory);
};

const NamingValue kNamingValues[] = {
    {"MultiSzFirstString", REG_MULTI_SZ,
     [](const std::wstring& d) { return Utf16(d + std::wstring(L"\0C:\\other\\\0\0", 13)); }},
    {"LeadingZero", REG_SZ,
     [](const std::wstring& d) { return Utf16(std::wstring(1, L'\0') + d); }},
    {"WithoutTerminator", REG_SZ, [](const std::wstring& d) { return Utf16(d); }},
    {"HalfTerminator", REG_SZ, [](const std::wstring& d) { return Cut(Utf16(d + L'\0'), 1); }},
    {"BinaryType", REG_BINARY, [](const std::wstring& d) { return Utf16(d + L'\0'); }},
    {"DwordType", REG_DWORD, [](const std::wstring& d) { return Utf16(d + L'\0'); }},
};

TEST(OddValueNamingTheInstaller, IsReadAsThePathFromTheUsersConfigKey) {
    FaultMachine machine(L"naming");
    for (const int major : {10, 11}) {
        machine.PlaceInstaller(major);
        const std::wstring key =
            L"Software\\Microsoft\\VisualStudio\\" + std::to_wstring(major) + L".0_Config";
        for (const NamingValue& row : kNamingValues) {
            SCOPED_TRACE(std::string(row.name) + " " + std::to_string(major));
            ASSERT_TRUE(Write(HKEY_CURRENT_USER, key, L"InstallDir", row.type,
                              row.bytes(machine.InstallerDirectory(major))));
            EXPECT_EQ(Utf8(FindVsixInstaller(major)),
                      Utf8(machine.InstallerDirectory(major) + L"VSIXInstaller.exe"));
        }
    }
}

// An expandable string is read as it is stored: a variable that would name
// the installer's directory is not expanded, so the lookup goes on.
TEST(OddValueNamingTheInstaller, ExpandableStringIsNotExpanded) {
    FaultMachine machine(L"expand");
    machine.PlaceInstaller(10);
    const CrtVariable directory(L"CORVALA_FAULT_IDE", machine.InstallerDirectory(10));
    ASSERT_TRUE(Write(HKEY_CURRENT_USER, L"Software\\Microsoft\\VisualStudio\\10.0_Config",
                      L"InstallDir", REG_EXPAND_SZ,
                      Utf16(std::wstring(L"%CORVALA_FAULT_IDE%\0", 20))));
    wchar_t expanded[MAX_PATH] = {};
    ASSERT_GT(
        ExpandEnvironmentStringsW(L"%CORVALA_FAULT_IDE%VSIXInstaller.exe", expanded, MAX_PATH), 0u);
    ASSERT_TRUE(FileExists(expanded)) << "the expanded form would name the installer";
    EXPECT_EQ(FindVsixInstaller(10), L"");
}

// The real bundle on a machine with Visual Studio 2010 whose installed-build
// value holds odd data: the text read is converted and parsed as a number,
// and the uninstall runs exactly when that number is not 1925. The installs
// and the report follow in every case.
struct InstalledBuildCase {
    const char* name;
    DWORD type;
    Bytes bytes;
    bool uninstalls;
};

const InstalledBuildCase kInstalledBuildCases[] = {
    {"Dword1925IsNotText", REG_DWORD, Le(1925, 4), true},
    {"Qword1925IsNotText", REG_QWORD, Le(1925, 8), true},
    {"AnsiBytesAreNotUtf16", REG_BINARY, {'1', '9', '2', '5'}, true},
    {"EmptyBinary", REG_BINARY, {}, true},
    {"MultiSzFirstString", REG_MULTI_SZ,
     Utf16(std::wstring(L"1925\0"
                        L"1\0\0",
                        8)),
     false},
    {"LeadingZero", REG_SZ,
     Utf16(std::wstring(L"\0"
                        L"1925\0",
                        6)),
     false},
    {"WithoutTerminator", REG_SZ, Utf16(L"1925"), false},
    {"HalfTerminator", REG_SZ, Cut(Utf16(std::wstring(L"1925\0", 5)), 1), false},
    {"LoneSurrogate", REG_SZ,
     Utf16(std::wstring(L"\xD800"
                        L"1925\0",
                        6)),
     true},
    {"Digits64KiB", REG_SZ, Utf16(L"1925" + std::wstring(32763, L'9') + L'\0'), true},
};

class OddInstalledBuild : public testing::TestWithParam<InstalledBuildCase> {};

TEST_P(OddInstalledBuild, DecidesTheUninstallAndTheRunGoesOn) {
    const InstalledBuildCase& row = GetParam();
    FaultMachine machine(L"oddbuild");
    machine.AddVisualStudio(10);
    ASSERT_TRUE(Write(HKEY_CURRENT_USER, L"Software\\Brightmoor\\Corvala\\CVNet10",
                      L"InstalledBuildNo", row.type, row.bytes));

    const BundleOutcome outcome = RunBundleOn(machine, {});

    ASSERT_TRUE(outcome.drive.started);
    ASSERT_FALSE(outcome.drive.timedOut);
    EXPECT_EQ(outcome.drive.exitCode, 0u);
    std::vector<std::wstring> expected;
    if (row.uninstalls) {
        for (const wchar_t* edition : {L"Ultimate", L"Premium", L"Pro"})
            expected.push_back(
                std::wstring(L"/skuName:") + edition +
                L" /skuVersion:10.0 /quiet /uninstall:7b2e91c4-3d58-4f0a-a6c2e0d9f4715b3e");
    }
    for (const wchar_t* edition : {L"Ultimate", L"Premium", L"Pro"})
        expected.push_back(std::wstring(L"/skuName:") + edition + L" /skuVersion:10.0 /quiet \"" +
                           machine.RunFile(L"CvLSetup.vsix") + L"\"");
    std::vector<std::wstring> launched;
    for (const RecordedLaunch& launch : outcome.launches) launched.push_back(launch.args);
    EXPECT_EQ(launched, expected);
    EXPECT_EQ(outcome.messages, std::vector<std::wstring>{SuccessMessage()});
    EXPECT_TRUE(outcome.tempFiles.empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, OddInstalledBuild, testing::ValuesIn(kInstalledBuildCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every probed value odd at once, none of them a usable answer: the real
// bundle finds no target, says so, launches nothing and exits 0.
TEST(EveryProbedValueOdd, TheBundleFindsNoTargetAndSaysSo) {
    FaultMachine machine(L"allodd");
    machine.PlaceInstaller(10);
    machine.PlaceInstaller(11);
    for (const ServicingKey& key : kServicingKeys) {
        ASSERT_TRUE(Write(HKEY_LOCAL_MACHINE, key.plain, L"Install", REG_QWORD, Le(1, 8)));
        ASSERT_TRUE(Write(HKEY_LOCAL_MACHINE, key.wow, L"Install", REG_QWORD, Le(1, 8)));
    }
    for (const StringValue& value : kStringValues)
        ASSERT_TRUE(Write(value.root, value.key, value.value, REG_SZ, Utf16(kLong + L'\0')));

    const BundleOutcome outcome = RunBundleOn(machine, {});

    ASSERT_TRUE(outcome.drive.started);
    ASSERT_FALSE(outcome.drive.timedOut);
    EXPECT_EQ(outcome.drive.exitCode, 0u);
    EXPECT_EQ(outcome.messages, std::vector<std::wstring>{NotInstallableMessage()});
    EXPECT_TRUE(outcome.launches.empty());
    EXPECT_TRUE(outcome.tempFiles.empty());
}

}  // namespace
