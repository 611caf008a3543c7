// The file properties of CVSetupBundle.exe, read back the way Windows reads
// them (GetFileVersionInfoW, VerQueryValueW): the numbers, the texts and the
// translation that the build settings give it; and the settings that each
// bundle's engine reads (resource 136), read as Windows finds a resource.
#include "expected_version.h"
#include "fixtures/test_paths.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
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
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(Utf8(row.subBlock));
        const auto* text = static_cast<const wchar_t*>(Query(row.subBlock));
        if (!text) continue;
        EXPECT_EQ(Utf8(text), Utf8(row.expected));
    }
}

// The settings resource of a program of the build tree: its UTF-16 entries
// "Name=Value", one a line; empty with a test failure when it has none.
std::wstring SettingsOf(const std::wstring& name) {
    const HMODULE image =
        LoadLibraryExW(TestBinPath(name).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!image) {
        ADD_FAILURE() << "cannot load " << Utf8(name);
        return {};
    }
    std::wstring text;
    if (const HRSRC found = FindResourceW(image, MAKEINTRESOURCEW(136), RT_RCDATA)) {
        const auto* data = static_cast<const wchar_t*>(LockResource(LoadResource(image, found)));
        text.assign(data, SizeofResource(image, found) / sizeof(wchar_t));
        std::replace(text.begin(), text.end(), L'\0', L'\n');
    }
    FreeLibrary(image);
    EXPECT_FALSE(text.empty()) << Utf8(name) << " has no settings resource";
    return text;
}

// Each bundle carries its own settings, whatever the build tree's defaults:
// the scenario suite's two bundles are assembled with exit codes off and on,
// the fault suite's with the log off and on and a wait limit of 2 s, and
// its next release as version 1.0.1926 around a package with an identifier
// of its own, read from that package.
TEST_F(VersionResourceTest, SettingsAreTheBundlesOwn) {
    const struct {
        const wchar_t* bundle;
        std::string entry;
    } rows[] = {
        {L"tests\\scenario\\CVScenarioBundle.exe", "ExitCodes=OFF"},
        {L"tests\\scenario\\CVScenarioExitCodesBundle.exe", "ExitCodes=ON"},
        {L"tests\\fault\\CVFaultBundle.exe", "Log=OFF"},
        {L"tests\\fault\\CVFaultLogBundle.exe", "Log=ON"},
        {L"tests\\fault\\CVFaultWaitLimit.exe", "WaitLimit=2"},
        {L"tests\\scenario\\CVScenarioBundle.exe", "PackageId=7b2e91c4-3d58-4f0a-a6c2e0d9f4715b3e"},
        {L"tests\\scenario\\CVScenarioBundle.exe", "Build=1925"},
        {L"tests\\scenario\\CVScenarioNextReleaseBundle.exe",
         "PackageId=Brightmoor.Corvala.NextRelease.5c1d"},
        {L"tests\\scenario\\CVScenarioNextReleaseBundle.exe", "Build=1926"},
        {L"CVSetupBundle.exe", "SupportUrl=" + Utf8(kExpectedSupportUrl)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(Utf8(row.bundle) + " " + row.entry);
        const std::string settings = "\n" + Utf8(SettingsOf(row.bundle));
        EXPECT_NE(settings.find("\n" + row.entry + "\n"), std::string::npos) << settings;
    }
    Load(L"tests\\scenario\\CVScenarioNextReleaseBundle.exe");
    const auto* text =
        static_cast<const wchar_t*>(Query(L"\\StringFileInfo\\040904B0\\FileVersion"));
    if (text) {
        EXPECT_EQ(Utf8(text), "1.0.1926.0");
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
