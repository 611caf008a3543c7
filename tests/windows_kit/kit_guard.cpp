#include "windows_kit/kit_guard.h"

#include "fixtures/test_paths.h"
#include "fixtures/test_registry.h"
#include "handles.h"

#include <cwchar>
#include <memory>

namespace {

// The trees that CleanRegistry deletes whole before and after every test
// (the servicing records, the IDEs' machine and user keys, the editors'
// keys, the old IDE's App Paths entry and the extension's own keys), and the
// one more that the registry readers' tests write.
std::vector<RegistryTree> GuardedTrees() {
    const std::span<const RegistryTree> probed = ProbedTrees();
    std::vector<RegistryTree> trees(probed.begin(), probed.end());
    trees.push_back({HKEY_CURRENT_USER, L"SOFTWARE\\Microsoft\\DevDiv"});
    return trees;
}

// The scratch folders of the tests start with this (ScratchDirectory); the
// scenario suite makes its IDE folders under Program Files.
constexpr wchar_t kScratchPrefix[] = L"cvtest-";

constexpr wchar_t kMarkerKey[] = L"SOFTWARE\\CorvalaWindowsChecks";
constexpr wchar_t kMarkerUntil[] = L"RunUntil";
constexpr wchar_t kMarkerKit[] = L"Kit";

// Machine-wide: the fixtures' keys are the machine's, whoever runs the kit.
constexpr wchar_t kRunLock[] = L"Global\\CorvalaWindowsChecks";

struct View {
    HKEY root;
    REGSAM flag;
    std::wstring name;  // root, path and, on 64-bit Windows, the view
};

// The places of one guarded tree on this system: none, one or two. A user
// tree has one view; a machine tree both views of 64-bit Windows; its
// Wow6432Node twin is a key of its own on 32-bit Windows only (on 64-bit
// Windows the 32-bit view of the plain tree again).
std::vector<View> Views(const RegistryTree& tree) {
    if (tree.root == HKEY_CURRENT_USER)
        return {{HKEY_CURRENT_USER, 0, std::wstring(L"HKEY_CURRENT_USER\\") + tree.key}};
    const bool thirtyTwoBit = OnThirtyTwoBitWindows();
    const std::wstring machine = std::wstring(L"HKEY_LOCAL_MACHINE\\") + tree.key;
    if (PlainPath(tree.key) != tree.key) {
        if (!thirtyTwoBit) return {};
        return {{HKEY_LOCAL_MACHINE, 0, machine}};
    }
    if (thirtyTwoBit) return {{HKEY_LOCAL_MACHINE, 0, machine}};
    return {{HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, machine + L" (32-bit view)"},
            {HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, machine + L" (64-bit view)"}};
}

void Newest(FILETIME& newest, const FILETIME& time) {
    if (Later(time, newest)) newest = time;
}

// The keys of the tree at `key` that have no subkeys, and its newest write time.
void WalkTree(HKEY key, const std::wstring& path, FixtureState& state) {
    DWORD subkeys = 0;
    FILETIME written = {};
    if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr, &written) != ERROR_SUCCESS)
        return;
    Newest(state.newestWrite, written);
    if (subkeys == 0) {
        state.keys.push_back(path);
        return;
    }
    for (DWORD index = 0;; ++index) {
        wchar_t name[256];
        DWORD length = static_cast<DWORD>(std::size(name));
        if (RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        HKEY opened = nullptr;
        if (RegOpenKeyExW(key, name, 0, KEY_READ, &opened) != ERROR_SUCCESS) continue;
        const UniqueKey child(opened);
        WalkTree(child.get(), path + L"\\" + name, state);
    }
}

std::vector<std::wstring> ProgramFilesFolders() {
    std::vector<std::wstring> folders = {L"C:\\Program Files", L"C:\\Program Files (x86)"};
    for (const wchar_t* variable : {L"ProgramFiles", L"ProgramFiles(x86)", L"ProgramW6432"}) {
        const wchar_t* value = _wgetenv(variable);
        if (!value || !*value) continue;
        bool known = false;
        for (const std::wstring& folder : folders)
            known = known || _wcsicmp(folder.c_str(), value) == 0;
        if (!known) folders.emplace_back(value);
    }
    return folders;
}

// The scratch folders under Program Files, and the runner's temporary folder.
std::vector<std::wstring> FixtureFolders(const std::wstring& runTemp) {
    std::vector<std::wstring> found;
    for (const std::wstring& parent : ProgramFilesFolders())
        for (const std::wstring& name : ListFolder(parent))
            if (_wcsnicmp(name.c_str(), kScratchPrefix, std::wcslen(kScratchPrefix)) == 0)
                found.push_back(parent + L"\\" + name);
    if (GetFileAttributesW(runTemp.c_str()) != INVALID_FILE_ATTRIBUTES) found.push_back(runTemp);
    return found;
}

struct SidFreer {
    void operator()(void* sid) const noexcept { FreeSid(sid); }
};

}  // namespace

UniqueHandle TakeRunLock() {
    UniqueHandle lock(CreateMutexW(nullptr, FALSE, kRunLock));
    // It exists only while a run holds it open; another user's run makes the
    // open fail instead.
    if (lock && GetLastError() == ERROR_ALREADY_EXISTS) lock.reset();
    return lock;
}

std::wstring RunLockName() { return kRunLock; }

bool IsElevated() {
    const wchar_t* pretend = _wgetenv(L"CORVALA_KIT_PRETEND_NOT_ELEVATED");
    if (pretend && *pretend) return false;
    SID_IDENTIFIER_AUTHORITY authority = SECURITY_NT_AUTHORITY;
    PSID sid = nullptr;
    if (!AllocateAndInitializeSid(&authority, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                  DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &sid))
        return false;
    const std::unique_ptr<void, SidFreer> administrators(sid);
    // Under UAC a filtered token holds the group for denying only: not a member.
    BOOL member = FALSE;
    return CheckTokenMembership(nullptr, administrators.get(), &member) && member;
}

namespace {

// Calls `use(key, tree, view)` for every guarded tree that exists now, in
// each of its views, opened with `access`.
template <class Use>
void ForEachGuardedKey(REGSAM access, Use use) {
    for (const RegistryTree& tree : GuardedTrees()) {
        for (const View& view : Views(tree)) {
            HKEY opened = nullptr;
            if (RegOpenKeyExW(view.root, tree.key, 0, access | view.flag, &opened) == ERROR_SUCCESS)
                use(UniqueKey(opened), tree, view);
        }
    }
}

}  // namespace

std::vector<FixtureState> FindFixtureState(const std::wstring& runTemp) {
    std::vector<FixtureState> found;
    ForEachGuardedKey(KEY_READ, [&found](UniqueKey key, const RegistryTree&, const View& view) {
        FixtureState state;
        state.name = view.name;
        WalkTree(key.get(), view.name.substr(0, view.name.find(L" (")), state);
        found.push_back(std::move(state));
    });
    for (const std::wstring& folder : FixtureFolders(runTemp)) {
        FixtureState state;
        state.name = folder;
        WIN32_FILE_ATTRIBUTE_DATA data = {};
        if (GetFileAttributesExW(folder.c_str(), GetFileExInfoStandard, &data)) {
            Newest(state.newestWrite, data.ftCreationTime);
            Newest(state.newestWrite, data.ftLastWriteTime);
        }
        found.push_back(std::move(state));
    }
    return found;
}

void RemoveFixtureState(const std::wstring& runTemp) {
    ForEachGuardedKey(KEY_ALL_ACCESS,
                      [](UniqueKey key, const RegistryTree& tree, const View& view) {
                          RegDeleteTreeW(key.get(), nullptr);
                          key.reset();
                          RegDeleteKeyExW(view.root, tree.key, view.flag, 0);
                      });
    for (const std::wstring& folder : FixtureFolders(runTemp)) RemoveTree(folder);
}

bool WriteRunMarker(FILETIME until, const std::wstring& kitFolder) {
    HKEY opened = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kMarkerKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                        &opened, nullptr) != ERROR_SUCCESS)
        return false;
    const UniqueKey key(opened);
    ULARGE_INTEGER value = {};
    value.LowPart = until.dwLowDateTime;
    value.HighPart = until.dwHighDateTime;
    return RegSetValueExW(key.get(), kMarkerUntil, 0, REG_QWORD,
                          reinterpret_cast<const BYTE*>(&value),
                          sizeof(value.QuadPart)) == ERROR_SUCCESS &&
           RegSetValueExW(
               key.get(), kMarkerKit, 0, REG_SZ, reinterpret_cast<const BYTE*>(kitFolder.c_str()),
               static_cast<DWORD>((kitFolder.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

bool ReadRunMarker(FILETIME& until, std::wstring& kitFolder) {
    HKEY opened = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kMarkerKey, 0, KEY_QUERY_VALUE, &opened) != ERROR_SUCCESS)
        return false;
    const UniqueKey key(opened);
    ULONGLONG value = 0;
    DWORD size = sizeof(value);
    DWORD type = 0;
    // A marker without a readable time marks nothing as the kit's own.
    if (RegQueryValueExW(key.get(), kMarkerUntil, nullptr, &type, reinterpret_cast<BYTE*>(&value),
                         &size) != ERROR_SUCCESS ||
        type != REG_QWORD || size != sizeof(value))
        value = 0;
    until.dwLowDateTime = static_cast<DWORD>(value);
    until.dwHighDateTime = static_cast<DWORD>(value >> 32);
    wchar_t folder[MAX_PATH * 2] = {};
    size = sizeof(folder) - sizeof(wchar_t);
    if (RegQueryValueExW(key.get(), kMarkerKit, nullptr, &type, reinterpret_cast<BYTE*>(folder),
                         &size) == ERROR_SUCCESS &&
        type == REG_SZ)
        kitFolder = folder;
    return true;
}

// The marker key holds values only, which RegDeleteKeyW removes with it.
void RemoveRunMarker() { RegDeleteKeyW(HKEY_LOCAL_MACHINE, kMarkerKey); }

std::wstring RunMarkerName() { return std::wstring(L"HKEY_LOCAL_MACHINE\\") + kMarkerKey; }

FILETIME TimeFromNow(unsigned seconds) {
    FILETIME now = {};
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER value = {};
    value.LowPart = now.dwLowDateTime;
    value.HighPart = now.dwHighDateTime;
    value.QuadPart += static_cast<ULONGLONG>(seconds) * 10000000ull;
    return {value.LowPart, value.HighPart};
}

bool Later(const FILETIME& a, const FILETIME& b) { return CompareFileTime(&a, &b) > 0; }

std::wstring FormatTime(const FILETIME& time) {
    SYSTEMTIME utc = {};
    if (!FileTimeToSystemTime(&time, &utc)) return L"(unknown time)";
    wchar_t text[32];
    std::swprintf(text, std::size(text), L"%04u-%02u-%02u %02u:%02u:%02u UTC", utc.wYear,
                  utc.wMonth, utc.wDay, utc.wHour, utc.wMinute, utc.wSecond);
    return text;
}
