#include "payload/run_folder.h"

#include <windows.h>
#include <ntsecapi.h>
#include <sddl.h>

namespace {

// Names tried before the run gives up on a folder of its own; a taken name
// is either chance (one in 2^64) or someone who planted it.
constexpr int kNameTries = 8;

// Full access for the token's user, SYSTEM and Administrators, inherited by
// the files and folders inside ("OICI"), and protected ("P") from the
// temporary directory's own entries.
constexpr wchar_t kFolderDacl[] = L"D:P(A;OICI;FA;;;%s)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

}  // namespace

UniqueLocal RunFolderSecurity() {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
    const UniqueHandle token(raw);
    // TOKEN_USER and the largest SID there is.
    alignas(TOKEN_USER) BYTE user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD size = 0;
    wchar_t* sid = nullptr;
    if (!GetTokenInformation(token.get(), TokenUser, user, sizeof(user), &size) ||
        !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user)->User.Sid, &sid))
        return {};
    const UniqueLocal ownedSid(sid);
    // A SID's text is at most 184 characters.
    wchar_t sddl[sizeof(kFolderDacl) / sizeof(wchar_t) + 192];
    wsprintfW(sddl, kFolderDacl, sid);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor,
                                                              nullptr))
        return {};
    return UniqueLocal(descriptor);
}

bool CreateRunFolder(const wchar_t* tempDirectory, wchar_t* folder) {
    const UniqueLocal security = RunFolderSecurity();
    if (!*tempDirectory || !security) return false;
    SECURITY_ATTRIBUTES attributes = {sizeof(attributes), security.get(), FALSE};
    for (int attempt = 0; attempt < kNameTries; ++attempt) {
        DWORD random[2];
        if (!RtlGenRandom(random, sizeof(random))) return false;
        wsprintfW(folder, L"%sCV%08lx%08lx", tempDirectory, random[0], random[1]);
        // Fails on any name that is taken, a link's too, so nothing that
        // was there before is ever used.
        if (CreateDirectoryW(folder, &attributes)) {
            lstrcatW(folder, L"\\");
            return true;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    *folder = L'\0';
    return false;
}
