// The run's own folder in this process: its rights, its name, a name that is
// taken, the temporary directory it is made in, and its removal.
#include "payload/run_folder.h"
#include "fixtures/import_hook.h"
#include "fixtures/platform.h"
#include "fixtures/test_paths.h"
#include "payload/temp_paths.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace {

// A SID that the system builds, as a string: "S-1-5-18" and the like.
std::wstring SidText(PSID sid) {
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) return L"(unreadable SID)";
    std::wstring result = text;
    LocalFree(text);
    return result;
}

std::wstring WellKnownSid(WELL_KNOWN_SID_TYPE type) {
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof(sid);
    if (!CreateWellKnownSid(type, nullptr, sid, &size)) return L"(none)";
    return SidText(sid);
}

std::wstring TokenUser() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return L"(no token)";
    alignas(TOKEN_USER) BYTE buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD size = 0;
    const bool read = GetTokenInformation(token, ::TokenUser, buffer, sizeof(buffer), &size);
    CloseHandle(token);
    return read ? SidText(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid) : L"(unreadable)";
}

// One entry of a DACL: whom it is for, what it allows and how it is inherited.
struct Entry {
    BYTE type;
    BYTE flags;
    ACCESS_MASK mask;
    std::wstring sid;
    bool operator==(const Entry&) const = default;
};

void PrintTo(const Entry& entry, std::ostream* out) {
    *out << "{type " << int(entry.type) << ", flags 0x" << std::hex << int(entry.flags)
         << ", mask 0x" << entry.mask << std::dec << ", " << Utf8(entry.sid) << "}";
}

std::vector<Entry> Entries(const ACL* dacl) {
    std::vector<Entry> entries;
    for (WORD i = 0; dacl && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(const_cast<ACL*>(dacl), i, &ace)) break;
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
        entries.push_back({header->AceType, header->AceFlags, allowed->Mask,
                           SidText(const_cast<DWORD*>(&allowed->SidStart))});
    }
    return entries;
}

// The descriptor the folder is made with: a protected DACL of exactly three
// entries, full access for the token's user, SYSTEM and Administrators,
// each inherited by files and folders inside. This is what Windows enforces;
// Wine keeps no descriptor of its own for a file (see the next test).
TEST(RunFolder, SecurityIsAProtectedDaclForTheUserSystemAndAdministratorsOnly) {
    const UniqueLocal security = RunFolderSecurity();
    ASSERT_TRUE(security);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(security.get(), &control, &revision));
    EXPECT_TRUE(control & SE_DACL_PROTECTED)
        << "the temporary directory's entries would be inherited";
    BOOL present = FALSE, defaulted = FALSE;
    ACL* dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(security.get(), &present, &dacl, &defaulted));
    ASSERT_TRUE(present && dacl) << "no DACL grants everyone everything";

    constexpr BYTE kInherited = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
    const std::vector<Entry> expected = {
        {ACCESS_ALLOWED_ACE_TYPE, kInherited, FILE_ALL_ACCESS, TokenUser()},
        {ACCESS_ALLOWED_ACE_TYPE, kInherited, FILE_ALL_ACCESS, WellKnownSid(WinLocalSystemSid)},
        {ACCESS_ALLOWED_ACE_TYPE, kInherited, FILE_ALL_ACCESS,
         WellKnownSid(WinBuiltinAdministratorsSid)},
    };
    EXPECT_EQ(Entries(dacl), expected);

    wchar_t* sddl = nullptr;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
        security.get(), SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &sddl, nullptr));
    RecordProperty("sddl", Utf8(sddl));
    LocalFree(sddl);
}

// What Wine shows of a folder made with that descriptor: Wine derives a
// file's DACL from its Unix mode, so this proves only that the folder is
// not open to Everyone here; that the three entries and nothing else stand
// on the folder only real Windows shows (the Windows kit runs this test).
TEST(RunFolder, MadeFolderGrantsEveryoneNothing) {
    ScratchDirectory scratch(L"runfolder-dacl");
    wchar_t folder[MAX_PATH + 24] = {};
    ASSERT_TRUE(CreateRunFolder((scratch.path() + L"\\").c_str(), folder));
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ACL* dacl = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(folder, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, &dacl, nullptr, &descriptor),
              ERROR_SUCCESS);
    ASSERT_TRUE(dacl) << "no DACL: everyone has full access";
    const std::wstring everyone = WellKnownSid(WinWorldSid);
    const std::vector<Entry> entries = Entries(dacl);
    for (const Entry& entry : entries) EXPECT_NE(entry.sid, everyone) << "Everyone has an entry";
    if (!RunningUnderWine()) {
        const std::vector<std::wstring> sids = {TokenUser(), WellKnownSid(WinLocalSystemSid),
                                                WellKnownSid(WinBuiltinAdministratorsSid)};
        ASSERT_EQ(entries.size(), 3u);
        for (std::size_t i = 0; i < sids.size(); ++i) EXPECT_EQ(entries[i].sid, sids[i]);
    }
    LocalFree(descriptor);
}

// Hands the engine's random number generator (RtlGenRandom, exported as
// SystemFunction036) fixed values in turn, so that a test knows the names
// the folder is tried under.
class FixedRandom {
public:
    explicit FixedRandom(std::vector<std::array<DWORD, 2>> values)
        : values_(std::move(values)),
          hook_("advapi32.dll", "SystemFunction036", reinterpret_cast<void*>(&Generate)) {
        active_ = this;
    }
    ~FixedRandom() { active_ = nullptr; }
    FixedRandom(const FixedRandom&) = delete;
    FixedRandom& operator=(const FixedRandom&) = delete;

    explicit operator bool() const { return static_cast<bool>(hook_); }
    std::size_t calls() const { return next_; }

    // The name that the values of call `index` give.
    std::wstring Name(std::size_t index) const {
        wchar_t name[24];
        std::swprintf(name, 24, L"CV%08lx%08lx", static_cast<unsigned long>(values_[index][0]),
                      static_cast<unsigned long>(values_[index][1]));
        return name;
    }

private:
    static BOOLEAN WINAPI Generate(PVOID buffer, ULONG size) {
        FixedRandom& self = *active_;
        if (size != sizeof(DWORD[2]) || self.next_ >= self.values_.size()) return FALSE;
        std::memcpy(buffer, self.values_[self.next_++].data(), size);
        return TRUE;
    }

    static inline FixedRandom* active_ = nullptr;
    std::vector<std::array<DWORD, 2>> values_;
    std::size_t next_ = 0;
    ImportHook hook_;
};

enum class Taken { kFolder, kFile, kHardLink, kSymbolicLink };

struct TakenCase {
    const char* name;
    Taken taken;
};

const TakenCase kTakenCases[] = {
    {"Folder", Taken::kFolder},
    {"File", Taken::kFile},
    {"HardLinkToAFileElsewhere", Taken::kHardLink},
    {"SymbolicLinkToAFolderElsewhere", Taken::kSymbolicLink},
};

class TakenName : public testing::TestWithParam<TakenCase> {};

// Whatever already holds the first name is never used or written into: the
// folder is made under the next name.
TEST_P(TakenName, TheFolderIsMadeUnderAnotherName) {
    ScratchDirectory scratch(L"runfolder-taken");
    ScratchDirectory elsewhere(L"runfolder-elsewhere");
    const std::wstring temp = scratch.path() + L"\\";
    FixedRandom random({{0x01234567, 0x89abcdef}, {0xfedcba98, 0x76543210}});
    ASSERT_TRUE(random);
    const std::wstring taken = temp + random.Name(0);
    const std::wstring target = elsewhere / L"target.txt";
    ASSERT_TRUE(WriteFileBytes(target, "someone else's"));
    bool symbolic = false;
    switch (GetParam().taken) {
    case Taken::kFolder:
        ASSERT_TRUE(CreateDirectoryW(taken.c_str(), nullptr));
        ASSERT_TRUE(WriteFileBytes(taken + L"\\inside.txt", "someone else's"));
        break;
    case Taken::kFile:
        ASSERT_TRUE(WriteFileBytes(taken, "someone else's"));
        break;
    case Taken::kHardLink:
        ASSERT_TRUE(CreateHardLinkW(taken.c_str(), target.c_str(), nullptr));
        break;
    case Taken::kSymbolicLink:
        // Wine 8's CreateSymbolicLinkW reports success and makes nothing: the
        // link counts only when the name is there, and a file stands in.
        symbolic = CreateSymbolicLinkW(taken.c_str(), elsewhere.path().c_str(),
                                       SYMBOLIC_LINK_FLAG_DIRECTORY) &&
                   GetFileAttributesW(taken.c_str()) != INVALID_FILE_ATTRIBUTES;
        if (!symbolic) {
            ASSERT_TRUE(WriteFileBytes(taken, "someone else's"));
        }
        RecordProperty("symbolic_link", symbolic ? "planted" : "could not be made; a file instead");
        break;
    }

    wchar_t folder[MAX_PATH + 24] = {};
    ASSERT_TRUE(CreateRunFolder(temp.c_str(), folder));
    EXPECT_EQ(std::wstring(folder), temp + random.Name(1) + L"\\");
    EXPECT_EQ(random.calls(), 2u);
    EXPECT_EQ(ReadFileBytes(target), "someone else's");
    EXPECT_EQ(ListFolder(elsewhere.path()), std::vector<std::wstring>{L"target.txt"});
    if (GetParam().taken == Taken::kFolder) {
        EXPECT_EQ(ListFolder(taken), std::vector<std::wstring>{L"inside.txt"});
    } else if (GetParam().taken != Taken::kSymbolicLink || !symbolic) {
        EXPECT_EQ(ReadFileBytes(taken), "someone else's");
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, TakenName, testing::ValuesIn(kTakenCases),
                         [](const auto& info) { return std::string(info.param.name); });

// When every name tried is taken, no folder is made and none is used.
TEST(RunFolder, NoFolderWhenEveryNameTriedIsTaken) {
    ScratchDirectory scratch(L"runfolder-alltaken");
    const std::wstring temp = scratch.path() + L"\\";
    std::vector<std::array<DWORD, 2>> values(64, {0x0badf00d, 0x0badf00d});
    FixedRandom random(values);
    ASSERT_TRUE(random);
    ASSERT_TRUE(CreateDirectoryW((temp + random.Name(0)).c_str(), nullptr));

    wchar_t folder[MAX_PATH + 24] = {};
    EXPECT_FALSE(CreateRunFolder(temp.c_str(), folder));
    EXPECT_EQ(std::wstring(folder), L"");
    EXPECT_GT(random.calls(), 1u) << "a taken name was not tried again";
    EXPECT_LT(random.calls(), values.size()) << "the tries never end";
    EXPECT_EQ(ListFolder(scratch.path()), std::vector<std::wstring>{random.Name(0)});
    EXPECT_EQ(ListFolder(temp + random.Name(0)), std::vector<std::wstring>{});
}

// No random number, no folder: a name from anything else could be guessed.
TEST(RunFolder, NoFolderWithoutTheRandomNumberGenerator) {
    ScratchDirectory scratch(L"runfolder-norandom");
    FixedRandom random({});
    ASSERT_TRUE(random);
    wchar_t folder[MAX_PATH + 24] = {};
    EXPECT_FALSE(CreateRunFolder((scratch.path() + L"\\").c_str(), folder));
    EXPECT_EQ(ListFolder(scratch.path()), std::vector<std::wstring>{});
}

// TMP and TEMP of this process for a scope.
class TempVariables {
public:
    explicit TempVariables(const std::wstring& value) {
        for (const wchar_t* name : {L"TMP", L"TEMP"}) {
            wchar_t old[MAX_PATH * 2] = {};
            const DWORD length = GetEnvironmentVariableW(name, old, MAX_PATH * 2);
            saved_.push_back(length ? std::wstring(old, length) : std::wstring());
            SetEnvironmentVariableW(name, value.c_str());
        }
    }
    ~TempVariables() {
        SetEnvironmentVariableW(L"TMP", saved_[0].empty() ? nullptr : saved_[0].c_str());
        SetEnvironmentVariableW(L"TEMP", saved_[1].empty() ? nullptr : saved_[1].c_str());
    }
    TempVariables(const TempVariables&) = delete;
    TempVariables& operator=(const TempVariables&) = delete;

private:
    std::vector<std::wstring> saved_;
};

// Both payloads' paths name one new folder directly inside the temporary
// directory, the same for the whole run; once its files are gone the folder
// is removed, and the next run gets a folder of its own.
TEST(RunFolder, PayloadPathsShareOneNewFolderThatIsRemovedAfterTheRun) {
    ScratchDirectory scratch(L"runfolder-paths");
    const TempVariables variables(scratch.path());
    const std::wstring temp = scratch.path() + L"\\";
    ASSERT_EQ(GetTempDirectory(), temp);

    const std::wstring setup = MakeTempFilePath(kLegacySetupFileName);
    const std::vector<std::wstring> folders = RunFoldersIn(scratch.path());
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(ListFolder(scratch.path()), folders) << "anything else in the temporary directory";
    const std::wstring folder = temp + folders[0] + L"\\";
    EXPECT_EQ(setup, folder + L"CVLSetup.exe");
    EXPECT_EQ(QuoteVsixPath(), L"\"" + folder + L"CvLSetup.vsix\"");
    EXPECT_EQ(MakeTempFilePath(kVsixFileName), folder + L"CvLSetup.vsix");
    EXPECT_EQ(RunFoldersIn(scratch.path()).size(), 1u) << "a second folder for the same run";

    // A file still in it keeps the folder.
    ASSERT_TRUE(WriteFileBytes(setup, "held"));
    RemoveRunFolder();
    EXPECT_EQ(ListFolder(folder), std::vector<std::wstring>{L"CVLSetup.exe"});
    EXPECT_EQ(MakeTempFilePath(kVsixFileName), folder + L"CvLSetup.vsix")
        << "a folder that is still there is still the run's";
    ASSERT_TRUE(DeleteFileW(setup.c_str()));
    RemoveRunFolder();
    EXPECT_EQ(ListFolder(scratch.path()), std::vector<std::wstring>{});

    const std::wstring next = MakeTempFilePath(kVsixFileName);
    const std::vector<std::wstring> nextFolders = RunFoldersIn(scratch.path());
    ASSERT_EQ(nextFolders.size(), 1u);
    EXPECT_NE(nextFolders[0], folders[0]);
    EXPECT_EQ(next, temp + nextFolders[0] + L"\\CvLSetup.vsix");
    RemoveRunFolder();
    EXPECT_EQ(ListFolder(scratch.path()), std::vector<std::wstring>{});
}

// No temporary directory: no folder and no paths, as before.
TEST(RunFolder, NoPathsWithoutATemporaryDirectory) {
    ScratchDirectory scratch(L"runfolder-missing");
    const TempVariables variables(scratch / L"missing");
    EXPECT_EQ(MakeTempFilePath(kLegacySetupFileName), L"");
    EXPECT_EQ(QuoteVsixPath(), L"");
    EXPECT_EQ(ListFolder(scratch.path()), std::vector<std::wstring>{});
}

// The engine's GetProcAddress answers "GetTempPath2W" as a system that has
// it would, or as one that lacks it. Wine 8 has no GetTempPath2W and never
// runs a program as SYSTEM, so only the choice is shown here: that SYSTEM
// gets C:\Windows\SystemTemp from it is Windows' own documented behaviour.
class TempPath2 {
public:
    explicit TempPath2(bool present)
        : present_(present),
          hook_("kernel32.dll", "GetProcAddress", reinterpret_cast<void*>(&Lookup)) {
        active_ = this;
    }
    ~TempPath2() { active_ = nullptr; }
    TempPath2(const TempPath2&) = delete;
    TempPath2& operator=(const TempPath2&) = delete;
    explicit operator bool() const { return static_cast<bool>(hook_); }
    int asked() const { return asked_; }

    static constexpr wchar_t kSystemTemp[] = L"C:\\Windows\\SystemTemp\\";

private:
    static DWORD WINAPI GetTempPath2(DWORD size, LPWSTR buffer) {
        const DWORD length = static_cast<DWORD>(std::wcslen(kSystemTemp));
        if (size <= length) return length + 1;
        std::wmemcpy(buffer, kSystemTemp, length + 1);
        return length;
    }
    static FARPROC WINAPI Lookup(HMODULE module, LPCSTR name) {
        TempPath2& self = *active_;
        if (HIWORD(reinterpret_cast<ULONG_PTR>(name)) && std::strcmp(name, "GetTempPath2W") == 0) {
            ++self.asked_;
            return self.present_ ? reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&GetTempPath2))
                                 : nullptr;
        }
        return self.hook_.original<decltype(&GetProcAddress)>()(module, name);
    }

    static inline TempPath2* active_ = nullptr;
    bool present_;
    int asked_ = 0;
    ImportHook hook_;
};

TEST(TemporaryDirectory, GetTempPath2WAnswersWhereTheSystemHasIt) {
    ScratchDirectory scratch(L"runfolder-temp2");
    const TempVariables variables(scratch.path());
    {
        const TempPath2 present(true);
        ASSERT_TRUE(present);
        EXPECT_EQ(GetTempDirectory(), TempPath2::kSystemTemp);
        EXPECT_EQ(present.asked(), 1);
    }
    {
        const TempPath2 absent(false);
        ASSERT_TRUE(absent);
        EXPECT_EQ(GetTempDirectory(), scratch.path() + L"\\") << "GetTempPathW's answer";
        EXPECT_EQ(absent.asked(), 1);
    }
}

}  // namespace
