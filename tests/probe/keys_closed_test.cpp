// Every probe opens keys for querying only and closes them before it
// returns, on every path. Two independent checks: the recorded open and close
// calls balance, and the handle mark is what it was before the probe ran
// (under Wine the next key handle's value, which a key left open moves; on
// Windows the count of open handles). The keys read are deleted in between,
// as an installer could at once.
#include "fixtures/test_paths.h"
#include "fixtures/test_registry.h"
#include "probe/detectors.h"
#include "probe/probe_support.h"
#include "probe/registry.h"
#include "probe/vsix_installer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr wchar_t kStringKey[] = L"Software\\Brightmoor\\Corvala\\ProbeKeys";
// No case reads this key or lists it for deletion; SetUp alone uses it.
constexpr wchar_t kWarmUpKey[] = L"Software\\Microsoft\\VisualStudio\\ProbeWarmUp";

// A key that a case's setup leaves in the registry. CheckKeysClosed requires its deletion to
// succeed, so a case whose key is missing on purpose lists nothing here.
struct KeyToDelete {
    HKEY root;
    std::wstring key;
};

// The members are public: the setup steps of the case table use them.
class KeysClosedTest : public ::testing::Test {
public:
    void SetUp() override {
        ResetEnvironment();
        // Deleting a key for the first time keeps handles of its own for the
        // process; take those before any handle value is compared.
        ASSERT_TRUE(CreateRegistryKey(HKEY_CURRENT_USER, kWarmUpKey));
        ASSERT_TRUE(CreateRegistryKey(HKEY_LOCAL_MACHINE, kWarmUpKey));
        // CheckKeysClosed calls RegDeleteTreeW between its two handle marks, under both roots, so
        // both are warmed up here. Handles first taken between the marks would look like a leak of
        // the probe.
        ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, kWarmUpKey), ERROR_SUCCESS);
        ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, kWarmUpKey), ERROR_SUCCESS);
    }

    // FindVsixInstaller also looks through the common-tools variable, and scratch_ keeps its files
    // from case to case. Without this reset the "not found" case would find the installer in the
    // IDE folder through the VS110COMNTOOLS value set by the case before it.
    void ResetEnvironment() {
        ASSERT_TRUE(vs100_.Unset());
        ASSERT_TRUE(vs110_.Unset());
    }

    // A folder holding VSIXInstaller.exe, named with its trailing backslash.
    std::wstring InstallerFolder(const std::wstring& tag) {
        const std::wstring folder = scratch_ / tag;
        CreateDirectoryW(folder.c_str(), nullptr);
        // EXPECT is used because ASSERT can only return from a void function, and this one returns
        // the folder.
        EXPECT_TRUE(WriteFileBytes(folder + L"\\VSIXInstaller.exe", "MZ stand-in"));
        return folder + L"\\";
    }

    EnvironmentOverride vs100_{L"VS100COMNTOOLS"};
    EnvironmentOverride vs110_{L"VS110COMNTOOLS"};
    ScratchDirectory scratch_{L"keys"};
    CleanRegistry clean_;
};

// setUp runs once on a cleared registry, then probe runs twice and has to behave the same both
// times, so it may not change what it reads. Expectations about the result sit inside probe
// itself; keys lists what is deleted afterwards.
struct ProbeCase {
    const char* name;
    std::function<void(KeysClosedTest&)> setUp;
    std::function<void()> probe;
    std::vector<KeyToDelete> keys;
};

// Runs one probe and checks that it left no key open.
void CheckKeysClosed(const ProbeCase& c, KeysClosedTest& test) {
    SCOPED_TRACE(c.name);
    CleanRegistry::Clear();
    test.ResetEnvironment();
    c.setUp(test);
    // The first call opens what the registry functions keep for the process
    // (the root keys); only what a later call leaves behind counts.
    c.probe();
    const HandleMark before = MarkKeyHandles();
    ASSERT_TRUE(before);
    {
        // The recorder lives only in this block: the warming call above and the deletions and
        // opens below go unrecorded, so the balance covers the second probe alone.
        const CallRecorder recorder;
        c.probe();
        // An open that fails is recorded too, so this holds even where the key is missing. It
        // keeps a probe that does nothing from passing the balance check.
        EXPECT_FALSE(recorder.opens().empty()) << "the probe opened no key";
        EXPECT_TRUE(recorder.KeysLeftOpen().empty())
            << recorder.KeysLeftOpen().size() << " key(s) left open";
        // The mask must be exactly KEY_QUERY_VALUE: KEY_READ, which contains it, would fail
        // because of its extra rights.
        for (const CallRecorder::Open& open : recorder.opens())
            EXPECT_EQ(open.access, static_cast<REGSAM>(KEY_QUERY_VALUE))
                << "access for " << Printable(open.key);
    }
    for (const KeyToDelete& key : c.keys) {
        // The deletion succeeds even while a handle is open, as TheChecksSeeAKeyLeftOpen shows, so
        // it proves nothing about leaks; the mark below does.
        EXPECT_EQ(RegDeleteTreeW(key.root, key.key.c_str()), ERROR_SUCCESS) << Printable(key.key);
        HKEY gone = nullptr;
        EXPECT_EQ(RegOpenKeyExW(key.root, key.key.c_str(), 0, KEY_QUERY_VALUE, &gone),
                  ERROR_FILE_NOT_FOUND)
            << Printable(key.key) << " is still there";
        // A key that is unexpectedly still there is closed again, so that this failure does not
        // also move the mark compared below.
        if (gone) RegCloseKey(gone);
    }
    EXPECT_EQ(MarkKeyHandles(), before) << "a key handle is still taken";
}

void WriteString(HKEY root, const std::wstring& key, const std::wstring& value) {
    ASSERT_TRUE(WriteRegistryString(root, key, L"Data", value));
}

const wchar_t* const kVs2010Key = kVs2010Rows[0].key;
const wchar_t* const kVs2012Key = kVs2012Rows[0].key;
// FindVsixInstaller(11) tries this key under HKEY_CURRENT_USER first, then the machine key, then
// the common-tools variable; the cases below make the earlier places fail to reach the later ones.
const std::wstring kUserConfig11 = L"Software\\Microsoft\\VisualStudio\\11.0_Config";
const std::wstring kMachine11 = L"Software\\Microsoft\\VisualStudio\\11.0";
const std::wstring kMachine10 = L"Software\\Microsoft\\VisualStudio\\10.0";

// The table leads the functions through their different ways out, such as key missing, value
// missing or unusable, and success. The lambdas capture nothing and get the fixture as an
// argument, so the table can be built apart from it.
std::vector<ProbeCase> Cases() {
    const auto nothing = [](KeysClosedTest&) {};
    return {
        {"ReadInstallFlag, key missing", nothing, [] { (void)ReadInstallFlag(kVs2010Key); }, {}},
        {"ReadInstallFlag, value missing",
         [](KeysClosedTest&) {
             // The key exists but holds no "Install", so the open succeeds and the query fails:
             // the handle has to be closed on the failing path.
             ASSERT_TRUE(WriteRegistryDword(HKEY_LOCAL_MACHINE, kVs2010Key, L"Other", 1));
         },
         [] { (void)ReadInstallFlag(kVs2010Key); },
         {{HKEY_LOCAL_MACHINE, kVs2010Key}}},
        {"ReadInstallFlag, value too long",
         [](KeysClosedTest&) {
             // Eight bytes do not fit the four-byte flag, so the read has to give up with the key
             // already open.
             ASSERT_TRUE(WriteInstallValue(kVs2010Key, REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}));
         },
         [] { (void)ReadInstallFlag(kVs2010Key); },
         {{HKEY_LOCAL_MACHINE, kVs2010Key}}},
        {"ReadInstallFlag, value read",
         [](KeysClosedTest&) { ASSERT_TRUE(WriteInstallDword(kVs2010Key, 1)); },
         [] { EXPECT_EQ(ReadInstallFlag(kVs2010Key), 1u); },
         {{HKEY_LOCAL_MACHINE, kVs2010Key}}},
        {"ReadInstallFlag through the Wow6432Node path",
         [](KeysClosedTest&) { ASSERT_TRUE(WriteInstallDword(kVs2010Rows[3].key, 1)); },
         [] {
             // The key is closed whatever the read gives; the value is checked
             // where that is known.
             const std::uint32_t flag = ReadInstallFlag(kVs2010Rows[3].key);
             if (Wow6432NodeReadUnknown().empty()) {
                 EXPECT_EQ(flag, 1u);
             }
         },
         {{HKEY_LOCAL_MACHINE, StoredKeyPath(kVs2010Rows[3].key)}}},
        {"RegistryKeyExists, missing",
         nothing,
         [] { (void)RegistryKeyExists(kPre2010Rows[0].key); },
         {}},
        {"RegistryKeyExists, present",
         [](KeysClosedTest&) {
             ASSERT_TRUE(CreateRegistryKey(HKEY_LOCAL_MACHINE, kPre2010Rows[0].key));
         },
         [] { EXPECT_TRUE(RegistryKeyExists(kPre2010Rows[0].key)); },
         {{HKEY_LOCAL_MACHINE, kPre2010Rows[0].key}}},
        {"ReadRegistryString, key missing",
         nothing,
         [] { (void)ReadRegistryString(HKEY_CURRENT_USER, kStringKey, L"Data"); },
         {}},
        {"ReadRegistryString, value missing",
         [](KeysClosedTest&) {
             ASSERT_TRUE(WriteRegistryDword(HKEY_CURRENT_USER, kStringKey, L"Other", 1));
         },
         [] { (void)ReadRegistryString(HKEY_CURRENT_USER, kStringKey, L"Data"); },
         {{HKEY_CURRENT_USER, kStringKey}}},
        {"ReadRegistryString, no data",
         [](KeysClosedTest&) {
             // The value exists with zero bytes, not even a terminator, unlike the later case that
             // stores a single zero character; both must read as an empty string.
             ASSERT_TRUE(
                 WriteRegistryValue(HKEY_CURRENT_USER, kStringKey, L"Data", REG_SZ, nullptr, 0));
         },
         [] { EXPECT_EQ(ReadRegistryString(HKEY_CURRENT_USER, kStringKey, L"Data"), L""); },
         {{HKEY_CURRENT_USER, kStringKey}}},
        {"ReadRegistryString, text read",
         [](KeysClosedTest&) { WriteString(HKEY_CURRENT_USER, kStringKey, L"1.0.1925"); },
         [] { EXPECT_EQ(ReadRegistryString(HKEY_CURRENT_USER, kStringKey, L"Data"), L"1.0.1925"); },
         {{HKEY_CURRENT_USER, kStringKey}}},
        {"ReadRegistryString, single zero character",
         [](KeysClosedTest&) { WriteString(HKEY_CURRENT_USER, kStringKey, L""); },
         [] { EXPECT_EQ(ReadRegistryString(HKEY_CURRENT_USER, kStringKey, L"Data"), L""); },
         {{HKEY_CURRENT_USER, kStringKey}}},
        {"ReadRegistryString, machine root",
         [](KeysClosedTest&) { WriteString(HKEY_LOCAL_MACHINE, kMachine11, L"C:\\IDE\\"); },
         [] {
             EXPECT_EQ(ReadRegistryString(HKEY_LOCAL_MACHINE, kMachine11.c_str(), L"Data"),
                       L"C:\\IDE\\");
         },
         {{HKEY_LOCAL_MACHINE, kMachine11}}},
        {"FindVsixInstaller, found by the user's config key",
         [](KeysClosedTest& t) {
             ASSERT_TRUE(WriteRegistryString(HKEY_CURRENT_USER, kUserConfig11, L"InstallDir",
                                             t.InstallerFolder(L"user")));
         },
         [] { EXPECT_NE(FindVsixInstaller(11), L""); },
         {{HKEY_CURRENT_USER, kUserConfig11}}},
        {"FindVsixInstaller, found by the machine key",
         [](KeysClosedTest& t) {
             // This names none\missing\, a folder that is not created, while the installer lies
             // one level up in none\. The user key is read and rejected, and the search goes on to
             // the machine key.
             ASSERT_TRUE(WriteRegistryString(HKEY_CURRENT_USER, kUserConfig11, L"InstallDir",
                                             t.InstallerFolder(L"none") + L"missing\\"));
             ASSERT_TRUE(WriteRegistryString(HKEY_LOCAL_MACHINE, kMachine11, L"InstallDir",
                                             t.InstallerFolder(L"machine")));
         },
         [] { EXPECT_NE(FindVsixInstaller(11), L""); },
         {{HKEY_CURRENT_USER, kUserConfig11}, {HKEY_LOCAL_MACHINE, kMachine11}}},
        {"FindVsixInstaller, found by the common-tools variable",
         [](KeysClosedTest& t) {
             t.InstallerFolder(L"IDE");
             // Both keys name scratch_ itself, which holds no VSIXInstaller.exe, so both are read
             // and rejected before the variable leads from Tools to the IDE folder beside it.
             ASSERT_TRUE(WriteRegistryString(HKEY_CURRENT_USER, kUserConfig11, L"InstallDir",
                                             t.scratch_.path()));
             ASSERT_TRUE(WriteRegistryString(HKEY_LOCAL_MACHINE, kMachine11, L"InstallDir",
                                             t.scratch_.path()));
             ASSERT_TRUE(t.vs110_.Set(t.scratch_ / L"Tools\\"));
             CreateDirectoryW((t.scratch_ / L"Tools").c_str(), nullptr);
         },
         [] { EXPECT_NE(FindVsixInstaller(11), L""); },
         {{HKEY_CURRENT_USER, kUserConfig11}, {HKEY_LOCAL_MACHINE, kMachine11}}},
        {"FindVsixInstaller, not found",
         [](KeysClosedTest& t) {
             // The same two keys as in the case before, but with the variable unset again, so all
             // three places fail although the IDE folder still holds the installer.
             ASSERT_TRUE(WriteRegistryString(HKEY_CURRENT_USER, kUserConfig11, L"InstallDir",
                                             t.scratch_.path()));
             ASSERT_TRUE(WriteRegistryString(HKEY_LOCAL_MACHINE, kMachine11, L"InstallDir",
                                             t.scratch_.path()));
         },
         [] { EXPECT_EQ(FindVsixInstaller(11), L""); },
         {{HKEY_CURRENT_USER, kUserConfig11}, {HKEY_LOCAL_MACHINE, kMachine11}}},
        {"DetectVs2010, present",
         [](KeysClosedTest& t) {
             ASSERT_TRUE(WriteInstallDword(kVs2010Key, 1));
             ASSERT_TRUE(WriteRegistryString(HKEY_LOCAL_MACHINE, kMachine10, L"InstallDir",
                                             t.InstallerFolder(L"ide10")));
         },
         [] { EXPECT_TRUE(DetectVs2010()); },
         {{HKEY_LOCAL_MACHINE, kVs2010Key}, {HKEY_LOCAL_MACHINE, kMachine10}}},
        {"DetectVs2012, servicing record without installer",
         [](KeysClosedTest&) { ASSERT_TRUE(WriteInstallDword(kVs2012Rows[3].key, 1)); },
         [] { EXPECT_FALSE(DetectVs2012()); },
         {{HKEY_LOCAL_MACHINE, kVs2012Rows[3].key}}},
        {"DetectVs2012, nothing installed", nothing, [] { EXPECT_FALSE(DetectVs2012()); }, {}},
        {"DetectPre2010Ide, last key present",
         [](KeysClosedTest&) {
             // Index 5 is row 6, the last: five opens fail before this one succeeds.
             ASSERT_TRUE(CreateRegistryKey(HKEY_LOCAL_MACHINE, kPre2010Rows[5].key));
         },
         [] { EXPECT_TRUE(DetectPre2010Ide()); },
         {{HKEY_LOCAL_MACHINE, kPre2010Rows[5].key}}},
        {"DetectPre2010Ide, nothing installed",
         nothing,
         [] { EXPECT_FALSE(DetectPre2010Ide()); },
         {}},
    };
}

// All cases share one fixture, and with it the warm-up from SetUp. A fatal failure returns from
// CheckKeysClosed only, so the remaining cases still run.
TEST_F(KeysClosedTest, EveryProbeClosesItsKeys) {
    for (const ProbeCase& c : Cases()) CheckKeysClosed(c, *this);
}

// Both checks see a key that is left open.
TEST_F(KeysClosedTest, TheChecksSeeAKeyLeftOpen) {
    ASSERT_TRUE(WriteInstallDword(kVs2010Key, 1));
    (void)ReadInstallFlag(kVs2010Key);
    // Taken after a first read, which opens what the registry functions keep for the process; the
    // difference found later then comes from the leaked key.
    const HandleMark before = MarkKeyHandles();
    HKEY leaked = nullptr;
    {
        const CallRecorder recorder;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kVs2010Key, 0, KEY_QUERY_VALUE, &leaked),
                  ERROR_SUCCESS);
        EXPECT_EQ(recorder.KeysLeftOpen(), std::vector<HKEY>{leaked});
    }
    EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, kVs2010Key), ERROR_SUCCESS);
    EXPECT_NE(MarkKeyHandles(), before);
    // The mark returns to its old value once the key is closed, so the difference above came from
    // this handle and not from the deletion.
    RegCloseKey(leaked);
    EXPECT_EQ(MarkKeyHandles(), before);
}

}  // namespace
