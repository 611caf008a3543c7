// The file properties of CVSetupBundle.exe, read back the way Windows reads
// them (GetFileVersionInfoW, VerQueryValueW): the numbers, the texts and the
// translation that the build settings give it, and the exit-code setting that
// every bundle states.
#include "expected_version.h"
#include "fixtures/test_paths.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class VersionResourceTest : public ::testing::Test {
protected:
    void SetUp() override { Load(L"CVSetupBundle.exe"); }

    // Reads the version resource of a program of the build tree.
    void Load(const std::wstring& name) {
        block_.clear();
        const std::wstring path = TestBinPath(name);
        DWORD ignored = 0;
        const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
        ASSERT_GT(size, 0u) << "no version resource in " << Utf8(path);
        block_.assign(size, 0);
        ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block_.data()));
    }

    // The value at `subBlock`, or null with a test failure when it is missing.
    const void* Query(const std::wstring& subBlock, UINT* length = nullptr) {
        void* value = nullptr;
        UINT size = 0;
        if (!VerQueryValueW(block_.data(), subBlock.c_str(), &value, &size)) {
            ADD_FAILURE() << Utf8(subBlock) << " is missing";
            return nullptr;
        }
        if (length) *length = size;
        return value;
    }

    std::vector<unsigned char> block_;
};

TEST_F(VersionResourceTest, FixedInfoCarriesTheVersionOfAnApplication) {
    UINT length = 0;
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(Query(L"\\", &length));
    ASSERT_NE(fixed, nullptr);
    ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    const DWORD expectedMs = MAKELONG(kExpectedVersion[1], kExpectedVersion[0]);
    const DWORD expectedLs = MAKELONG(kExpectedVersion[3], kExpectedVersion[2]);
    EXPECT_EQ(fixed->dwFileVersionMS, expectedMs);
    EXPECT_EQ(fixed->dwFileVersionLS, expectedLs);
    EXPECT_EQ(fixed->dwProductVersionMS, expectedMs);
    EXPECT_EQ(fixed->dwProductVersionLS, expectedLs);
    EXPECT_EQ(fixed->dwFileFlags & fixed->dwFileFlagsMask, 0u)
        << "no debug, pre-release or patch flag";
    EXPECT_EQ(fixed->dwFileOS, static_cast<DWORD>(VOS_NT_WINDOWS32));
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
}

TEST_F(VersionResourceTest, TranslationIsUsEnglishUnicodeOnly) {
    UINT length = 0;
    const auto* pairs = static_cast<const WORD*>(Query(L"\\VarFileInfo\\Translation", &length));
    ASSERT_NE(pairs, nullptr);
    ASSERT_EQ(length, 2 * sizeof(WORD)) << "one language and code page";
    EXPECT_EQ(pairs[0], 0x0409);
    EXPECT_EQ(pairs[1], 1200);
}

// The version texts spell the same four numbers as the fixed info, with dots.
std::wstring DottedVersion() {
    std::wstring dotted;
    for (unsigned part : kExpectedVersion) {
        if (!dotted.empty()) dotted += L'.';
        dotted += std::to_wstring(part);
    }
    return dotted;
}

TEST_F(VersionResourceTest, TextsComeFromTheSettings) {
    const std::wstring version = DottedVersion();
    struct Row {
        const wchar_t* subBlock;
        const wchar_t* expected;
    };
    // US English, Unicode: the one translation.
    const Row rows[] = {
        {L"\\StringFileInfo\\040904B0\\CompanyName", kExpectedCompanyName},
        {L"\\StringFileInfo\\040904B0\\FileDescription", kExpectedFileDescription},
        {L"\\StringFileInfo\\040904B0\\FileVersion", version.c_str()},
        {L"\\StringFileInfo\\040904B0\\InternalName", L"CVSetupBundle"},
        {L"\\StringFileInfo\\040904B0\\LegalCopyright", kExpectedCopyright},
        {L"\\StringFileInfo\\040904B0\\OriginalFilename", kExpectedOriginalFilename},
        {L"\\StringFileInfo\\040904B0\\ProductName", kExpectedProductName},
        {L"\\StringFileInfo\\040904B0\\ProductVersion", version.c_str()},
        {L"\\StringFileInfo\\040904B0\\CorvalaExitCodes", kExpectedExitCodes},
        {L"\\StringFileInfo\\040904B0\\CorvalaSupportUrl", kExpectedSupportUrl},
        {L"\\StringFileInfo\\040904B0\\CorvalaLog", kExpectedLog},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(Utf8(row.subBlock));
        const auto* text = static_cast<const wchar_t*>(Query(row.subBlock));
        if (!text) continue;
        EXPECT_EQ(Utf8(text), Utf8(row.expected));
    }
}

// Each bundle states its own settings, whatever the build tree's defaults:
// the scenario suite's two bundles are built with exit codes off and on, the
// fault suite's with the log off and on, and its next release as version
// 1.0.1926 around a package with an identifier of its own.
TEST_F(VersionResourceTest, SettingsAreTheBundlesOwn) {
    const struct {
        const wchar_t* bundle;
        const wchar_t* value;
        const char* expected;
    } rows[] = {
        {L"tests\\scenario\\CVScenarioBundle.exe", L"CorvalaExitCodes", "OFF"},
        {L"tests\\scenario\\CVScenarioExitCodesBundle.exe", L"CorvalaExitCodes", "ON"},
        {L"tests\\fault\\CVFaultBundle.exe", L"CorvalaLog", "OFF"},
        {L"tests\\fault\\CVFaultLogBundle.exe", L"CorvalaLog", "ON"},
        {L"tests\\scenario\\CVScenarioBundle.exe", L"CorvalaPackageId",
         "7b2e91c4-3d58-4f0a-a6c2e0d9f4715b3e"},
        {L"tests\\scenario\\CVScenarioNextReleaseBundle.exe", L"CorvalaPackageId",
         "Brightmoor.Corvala.NextRelease.5c1d"},
        {L"tests\\scenario\\CVScenarioNextReleaseBundle.exe", L"FileVersion", "1.0.1926.0"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(Utf8(row.bundle) + " " + Utf8(row.value));
        Load(row.bundle);
        if (block_.empty()) continue;
        const auto* text = static_cast<const wchar_t*>(
            Query((std::wstring(L"\\StringFileInfo\\040904B0\\") + row.value).c_str()));
        if (!text) continue;
        EXPECT_EQ(Utf8(text), row.expected);
    }
}

BOOL CALLBACK CollectLanguage(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR found) {
    reinterpret_cast<std::vector<WORD>*>(found)->push_back(language);
    return TRUE;
}

BOOL CALLBACK CollectName(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR found) {
    reinterpret_cast<std::vector<ULONG_PTR>*>(found)->push_back(reinterpret_cast<ULONG_PTR>(name));
    return TRUE;
}

// One version resource, id 1, in US English like the bundle's other resources.
TEST(VersionResource, IsOneResourceInUsEnglish) {
    const std::wstring path = TestBinPath(L"CVSetupBundle.exe");
    const HMODULE image = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(image, nullptr);
    std::vector<ULONG_PTR> names;
    EnumResourceNamesW(image, RT_VERSION, CollectName, reinterpret_cast<LONG_PTR>(&names));
    std::vector<WORD> languages;
    EnumResourceLanguagesW(image, RT_VERSION, MAKEINTRESOURCEW(VS_VERSION_INFO), CollectLanguage,
                           reinterpret_cast<LONG_PTR>(&languages));
    FreeLibrary(image);
    EXPECT_EQ(names, std::vector<ULONG_PTR>{VS_VERSION_INFO});
    EXPECT_EQ(languages, std::vector<WORD>{MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)});
}

}  // namespace
