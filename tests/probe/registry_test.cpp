// The registry readers against the real registry of the Wine prefix, as this
// 32-bit process sees it: the 32-bit view of 64-bit Windows, or 32-bit Windows.
#include "probe/registry.h"
#include "fixtures/test_paths.h"
#include "fixtures/test_registry.h"
#include "probe/probe_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

class RegistryTest : public ::testing::Test {
protected:
    CleanRegistry clean_;
};

std::vector<KeyRow> ServicingRows() {
    std::vector<KeyRow> rows(std::begin(kVs2010Rows), std::end(kVs2010Rows));
    rows.insert(rows.end(), std::begin(kVs2012Rows), std::end(kVs2012Rows));
    return rows;
}

// The test runs in the prefix CTest named (its entry's name ends in _win32
// for the 32-bit one), so that each arch's results are that arch's.
TEST(TestMachine, IsTheArchTheTestWasStartedFor) { EXPECT_EQ(ArchMismatch(), ""); }

// The same key with or without "Wow6432Node\" after its first segment.
std::wstring Twin(const std::wstring& key) {
    return PlainPath(key) == key ? WowPath(key) : PlainPath(key);
}

// Each servicing row read through the path of the table and through its twin:
// on 64-bit Windows the two are one key in the 32-bit view, on 32-bit Windows
// two keys, so a value stored under the row is seen under its twin only on
// 64-bit Windows. It is never seen under another row. Where a read through a
// Wow6432Node path has no known result, only the plain paths are read.
TEST_F(RegistryTest, EveryServicingRowIsReadThroughItsOwnPath) {
    const bool folded = !OnThirtyTwoBitWindows();
    const std::string unknown = Wow6432NodeReadUnknown();
    const auto readable = [&](const std::wstring& key) {
        return unknown.empty() || PlainPath(key) == key;
    };
    const std::vector<KeyRow> rows = ServicingRows();
    for (const KeyRow& row : rows) {
        if (!readable(row.key)) continue;
        SCOPED_TRACE(RowName(row));
        CleanRegistry::Clear();
        const std::uint32_t value = 0x1000u + static_cast<std::uint32_t>(row.number);
        ASSERT_TRUE(WriteInstallDword(row.key, value));

        EXPECT_EQ(ReadInstallFlag(row.key), value);
        if (readable(Twin(row.key))) {
            EXPECT_EQ(ReadInstallFlag(Twin(row.key).c_str()), folded ? value : 0u) << "the twin";
        }
        for (const KeyRow& other : rows) {
            if (other.key == Twin(row.key) || other.number == row.number || !readable(other.key))
                continue;
            EXPECT_EQ(ReadInstallFlag(other.key), 0u) << "seen under " << RowName(other);
        }

        CleanRegistry::Clear();
        EXPECT_EQ(ReadInstallFlag(row.key), 0u) << "after the key was removed";
        if (readable(Twin(row.key))) {
            EXPECT_EQ(ReadInstallFlag(Twin(row.key).c_str()), 0u) << "after the key was removed";
        }
    }
    if (!unknown.empty()) GTEST_SKIP() << unknown;
}

// The pre-2010 table has plain paths only. A key made under the plain path is
// seen through its Wow6432Node path only on 64-bit Windows; one made only
// under the literal Wow6432Node path of 32-bit Windows is not seen by the row.
TEST_F(RegistryTest, EveryPre2010RowExistsThroughItsOwnPath) {
    const bool folded = !OnThirtyTwoBitWindows();
    const std::string unknown = Wow6432NodeReadUnknown();
    for (const KeyRow& row : kPre2010Rows) {
        SCOPED_TRACE(RowName(row));
        CleanRegistry::Clear();
        EXPECT_FALSE(RegistryKeyExists(row.key)) << "before the key was made";
        if (!folded) {
            ASSERT_TRUE(CreateRegistryKey(HKEY_LOCAL_MACHINE, WowPath(row.key)));
            EXPECT_FALSE(RegistryKeyExists(row.key)) << "made under Wow6432Node only";
            CleanRegistry::Clear();
        }
        ASSERT_TRUE(CreateRegistryKey(HKEY_LOCAL_MACHINE, row.key));

        EXPECT_TRUE(RegistryKeyExists(row.key));
        if (unknown.empty()) {
            EXPECT_EQ(RegistryKeyExists(WowPath(row.key).c_str()), folded);
        }
        for (const KeyRow& other : kPre2010Rows) {
            if (other.number != row.number) {
                EXPECT_FALSE(RegistryKeyExists(other.key)) << RowName(other);
            }
        }

        CleanRegistry::Clear();
        EXPECT_FALSE(RegistryKeyExists(row.key)) << "after the key was removed";
    }
    if (!unknown.empty()) GTEST_SKIP() << unknown;
}

// The bundle opens keys without a view flag, so a 32-bit process must not see
// the 64-bit view.
TEST_F(RegistryTest, KeysOnlyInThe64BitViewAreNotSeen) {
    if (OnThirtyTwoBitWindows()) GTEST_SKIP() << "32-bit Windows has no 64-bit registry view";
    const std::wstring servicing = kVs2010Rows[0].key;
    const std::wstring editors = kPre2010Rows[0].key;
    ASSERT_FALSE(RegistryKeyExists(servicing.c_str()));
    ASSERT_FALSE(RegistryKeyExists(editors.c_str()));
    const SixtyFourBitKey servicing64(servicing, L"Install", 1);
    const SixtyFourBitKey editors64(editors, L"Marker", 1);
    ASSERT_TRUE(servicing64.written());
    ASSERT_TRUE(editors64.written());

    HKEY opened = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, servicing.c_str(), 0,
                            KEY_QUERY_VALUE | KEY_WOW64_64KEY, &opened),
              ERROR_SUCCESS)
        << "the 64-bit key should be there";
    RegCloseKey(opened);

    EXPECT_EQ(ReadInstallFlag(servicing.c_str()), 0u);
    EXPECT_EQ(ReadInstallFlag(WowPath(servicing).c_str()), 0u);
    EXPECT_FALSE(RegistryKeyExists(editors.c_str()));
}

struct InstallValueCase {
    const char* name;
    DWORD type;
    Bytes data;
    std::uint32_t expected;
};

// "Install" is read into four bytes that start as zero, whatever its type; a
// longer value fails the query and reads as 0.
TEST_F(RegistryTest, ReadInstallFlagReadsUpToFourBytesOfAnyType) {
    const InstallValueCase cases[] = {
        {"REG_DWORD 0", REG_DWORD, {0, 0, 0, 0}, 0},
        {"REG_DWORD 1", REG_DWORD, {1, 0, 0, 0}, 1},
        {"REG_DWORD 0x80000000 (only the top byte set)", REG_DWORD, {0, 0, 0, 0x80}, 0x80000000u},
        {"REG_DWORD 0xFFFFFFFF", REG_DWORD, {0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFFu},
        {"REG_DWORD_BIG_ENDIAN bytes read little-endian",
         REG_DWORD_BIG_ENDIAN,
         {0, 0, 0, 1},
         0x01000000u},
        {"REG_QWORD 1 (8 bytes)", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}, 0},
        {"REG_QWORD 0x100000000", REG_QWORD, {0, 0, 0, 0, 1, 0, 0, 0}, 0},
        {"REG_SZ \"1\" with terminator (4 bytes)", REG_SZ, Utf16Bytes(L"1", true), 0x31},
        {"REG_SZ \"AB\" without terminator (4 bytes)", REG_SZ, Utf16Bytes(L"AB", false),
         0x00420041u},
        {"REG_SZ \"1\" without terminator (2 bytes)", REG_SZ, Utf16Bytes(L"1", false), 0x31},
        {"REG_SZ \"1\" with terminator padded to 6 bytes", REG_SZ,
         Utf16Bytes(std::wstring(L"1\0", 2), true), 0},
        {"REG_SZ \"1000\" (10 bytes)", REG_SZ, Utf16Bytes(L"1000", true), 0},
        {"REG_BINARY 0 bytes", REG_BINARY, {}, 0},
        {"REG_BINARY 1 byte", REG_BINARY, {0x7F}, 0x7F},
        {"REG_BINARY 2 bytes", REG_BINARY, {0x34, 0x12}, 0x1234},
        {"REG_BINARY 3 bytes", REG_BINARY, {0x56, 0x34, 0x12}, 0x123456},
        {"REG_BINARY 4 bytes", REG_BINARY, {0x78, 0x56, 0x34, 0x12}, 0x12345678u},
        {"REG_BINARY 5 bytes", REG_BINARY, {1, 1, 1, 1, 1}, 0},
        {"REG_BINARY 6 bytes", REG_BINARY, {1, 1, 1, 1, 1, 1}, 0},
        {"REG_BINARY 7 bytes", REG_BINARY, {1, 1, 1, 1, 1, 1, 1}, 0},
        {"REG_BINARY 8 bytes", REG_BINARY, {1, 1, 1, 1, 1, 1, 1, 1}, 0},
    };
    const wchar_t* key = kVs2010Rows[0].key;
    for (const InstallValueCase& c : cases) {
        SCOPED_TRACE(c.name);
        CleanRegistry::Clear();
        ASSERT_TRUE(WriteInstallValue(key, c.type, c.data));
        EXPECT_EQ(ReadInstallFlag(key), c.expected);
    }
}

TEST_F(RegistryTest, ReadInstallFlagIsZeroWithoutKeyOrValue) {
    const wchar_t* key = kVs2012Rows[0].key;
    // The user-root copy below is outside the trees CleanRegistry clears.
    struct UserCopyRemover {
        ~UserCopyRemover() {
            DeleteRegistryTree(HKEY_CURRENT_USER, L"SOFTWARE\\Microsoft\\DevDiv");
        }
    } removeUserCopy;
    EXPECT_EQ(ReadInstallFlag(key), 0u) << "no key";
    ASSERT_TRUE(WriteRegistryDword(HKEY_LOCAL_MACHINE, key, L"Installed", 1));
    ASSERT_TRUE(WriteRegistryDword(HKEY_LOCAL_MACHINE, key, L"", 1));
    EXPECT_EQ(ReadInstallFlag(key), 0u) << "key with other values only";
    // The user root does not count.
    ASSERT_TRUE(WriteRegistryDword(HKEY_CURRENT_USER, key, L"Install", 1));
    EXPECT_EQ(ReadInstallFlag(key), 0u) << "Install under the user root";
}

TEST_F(RegistryTest, RegistryKeyExistsNeedsTheWholeMachineKey) {
    const wchar_t* editors = L"Software\\Microsoft\\VisualStudio\\9.0\\Editors";
    ASSERT_TRUE(CreateRegistryKey(HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\VisualStudio\\9.0"));
    EXPECT_FALSE(RegistryKeyExists(editors)) << "only the parent exists";
    EXPECT_TRUE(RegistryKeyExists(L"Software\\Microsoft\\VisualStudio\\9.0"));

    ASSERT_TRUE(CreateRegistryKey(HKEY_CURRENT_USER, editors));
    EXPECT_FALSE(RegistryKeyExists(editors)) << "only under the user root";

    ASSERT_TRUE(CreateRegistryKey(HKEY_LOCAL_MACHINE, editors));
    EXPECT_TRUE(RegistryKeyExists(editors)) << "empty key without values";
}

struct StringCase {
    const char* name;
    DWORD type;
    Bytes data;
    std::wstring expected;
};

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The expected texts follow the reader's buffer rules: the data of s bytes in
// a zeroed buffer with zero characters at wide indexes h - 1 and h, where
// h = (s + 2) / 2, so an odd last byte becomes the low byte of a character;
// a first zero character is skipped when the data is longer than 2 bytes.
TEST_F(RegistryTest, ReadRegistryStringFollowsTheBufferRules) {
    const std::wstring longPath = L"C:\\" + std::wstring(600, L'p') + L"\\IDE\\";
    const StringCase cases[] = {
        {"REG_SZ with terminator", REG_SZ, Utf16Bytes(L"C:\\Program Files\\IDE\\", true),
         L"C:\\Program Files\\IDE\\"},
        {"REG_SZ without terminator", REG_SZ, Utf16Bytes(L"C:\\VS\\", false), L"C:\\VS\\"},
        {"a single zero character", REG_SZ, {0, 0}, L""},
        {"a zero character then text", REG_SZ,
         Utf16Bytes(std::wstring(L"\0"
                                 L"1925",
                                 5),
                    true),
         L"1925"},
        {"a zero character then text, no terminator", REG_SZ,
         Utf16Bytes(std::wstring(L"\0"
                                 L"19",
                                 3),
                    false),
         L"19"},
        {"a zero character then one character (4 bytes)", REG_SZ, {0, 0, 'Z', 0}, L"Z"},
        {"two zero characters then text", REG_SZ, Utf16Bytes(std::wstring(L"\0\0x", 3), true), L""},
        {"text, zero character, more text", REG_SZ, Utf16Bytes(std::wstring(L"ab\0cd", 5), true),
         L"ab"},
        {"one byte", REG_BINARY, {0x41}, L"A"},
        {"one zero byte", REG_BINARY, {0x00}, L""},
        {"three bytes", REG_SZ, {0x41, 0, 0x42}, L"AB"},
        {"three bytes after a zero character", REG_BINARY, {0, 0, 0x43}, L"C"},
        {"three bytes without zero bytes",
         REG_BINARY,
         {0x41, 0x42, 0x43},
         std::wstring{L'\x4241', L'C'}},
        {"seven bytes", REG_SZ, Concat({Utf16Bytes(L"abc", false), {0x44}}), L"abcD"},
        {"five bytes with a terminator inside", REG_BINARY, {0x41, 0, 0, 0, 0x42}, L"A"},
        {"REG_DWORD 0x00420041", REG_DWORD, {0x41, 0, 0x42, 0}, L"AB"},
        {"REG_DWORD 1", REG_DWORD, {1, 0, 0, 0}, std::wstring(1, L'\x0001')},
        {"REG_DWORD 0", REG_DWORD, {0, 0, 0, 0}, L""},
        {"REG_DWORD 0x00310000", REG_DWORD, {0, 0, 0x31, 0}, L"1"},
        {"REG_QWORD holding four characters", REG_QWORD, Utf16Bytes(L"abcd", false), L"abcd"},
        {"REG_BINARY text without terminator", REG_BINARY, Utf16Bytes(L"bin", false), L"bin"},
        {"REG_MULTI_SZ: its first string", REG_MULTI_SZ,
         Utf16Bytes(std::wstring(L"one\0two\0", 8), true), L"one"},
        {"REG_EXPAND_SZ is not expanded", REG_EXPAND_SZ, Utf16Bytes(L"%SystemRoot%\\IDE\\", true),
         L"%SystemRoot%\\IDE\\"},
        {"REG_SZ with no data", REG_SZ, {}, L""},
        {"REG_BINARY with no data", REG_BINARY, {}, L""},
        {"a path longer than MAX_PATH", REG_SZ, Utf16Bytes(longPath, true), longPath},
    };
    const std::wstring key = L"Software\\Brightmoor\\Corvala\\ProbeStrings";
    for (const StringCase& c : cases) {
        SCOPED_TRACE(c.name);
        CleanRegistry::Clear();
        ASSERT_TRUE(WriteRegistryValue(HKEY_CURRENT_USER, key, L"Data", c.type, c.data.data(),
                                       static_cast<DWORD>(c.data.size())));
        const std::wstring text = ReadRegistryString(HKEY_CURRENT_USER, key.c_str(), L"Data");
        EXPECT_EQ(text, c.expected)
            << "read \"" << Printable(text) << "\", expected \"" << Printable(c.expected) << "\"";
    }
}

TEST_F(RegistryTest, ReadRegistryStringIsEmptyWithoutKeyOrValue) {
    const wchar_t* key = L"Software\\Brightmoor\\Corvala\\ProbeStrings";
    EXPECT_EQ(ReadRegistryString(HKEY_CURRENT_USER, key, L"Data"), L"") << "no key";
    ASSERT_TRUE(WriteRegistryString(HKEY_CURRENT_USER, key, L"Other", L"text"));
    EXPECT_EQ(ReadRegistryString(HKEY_CURRENT_USER, key, L"Data"), L"") << "no value";
    EXPECT_EQ(ReadRegistryString(HKEY_CURRENT_USER, key, L"Other"), L"text");
}

// The same key path under both roots: each root reads its own value, and a
// value under one root is not found under the other.
TEST_F(RegistryTest, ReadRegistryStringReadsTheRootItIsGiven) {
    const wchar_t* key = L"Software\\Microsoft\\VisualStudio\\11.0";
    ASSERT_TRUE(WriteRegistryString(HKEY_LOCAL_MACHINE, key, L"InstallDir", L"C:\\Machine\\"));
    EXPECT_EQ(ReadRegistryString(HKEY_LOCAL_MACHINE, key, L"InstallDir"), L"C:\\Machine\\");
    EXPECT_EQ(ReadRegistryString(HKEY_CURRENT_USER, key, L"InstallDir"), L"")
        << "only under the machine root";

    ASSERT_TRUE(WriteRegistryString(HKEY_CURRENT_USER, key, L"InstallDir", L"C:\\User\\"));
    EXPECT_EQ(ReadRegistryString(HKEY_CURRENT_USER, key, L"InstallDir"), L"C:\\User\\");
    EXPECT_EQ(ReadRegistryString(HKEY_LOCAL_MACHINE, key, L"InstallDir"), L"C:\\Machine\\");
}

// One query for the size, one for the data; the buffer comes from the first.
TEST_F(RegistryTest, ReadRegistryStringQueriesTheSizeThenTheData) {
    const wchar_t* key = L"Software\\Brightmoor\\Corvala\\ProbeStrings";
    const std::wstring text(300, L't');
    ASSERT_TRUE(WriteRegistryString(HKEY_CURRENT_USER, key, L"Data", text));
    std::vector<CallRecorder::Query> queries;
    {
        const CallRecorder recorder;
        EXPECT_EQ(ReadRegistryString(HKEY_CURRENT_USER, key, L"Data"), text);
        queries = recorder.queries();
    }
    ASSERT_EQ(queries.size(), 2u);
    EXPECT_FALSE(queries[0].withBuffer) << "the first query asks for the size";
    EXPECT_TRUE(queries[1].withBuffer);
    EXPECT_GE(queries[1].sizeIn, (text.size() + 1) * sizeof(wchar_t))
        << "the buffer holds the whole value";
    for (const CallRecorder::Query& query : queries) EXPECT_EQ(query.value, L"Data");
}

}  // namespace
