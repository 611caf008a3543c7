#include "windows_kit/kit_guard.h"

#include "fixtures/test_paths.h"
#include "fixtures/test_registry.h"
#include "handles.h"

#include <algorithm>
#include <cwchar>
#include <memory>

namespace {

// The trees that CleanRegistry deletes whole before and after every test
// (the servicing records, the IDEs' machine and user keys, the editors'
// keys, the old IDE's App Paths entry and the extension's own keys), and the
// two more that the registry readers' and the detectors' tests write.
std::vector<RegistryTree> GuardedTrees() {
    const std::span<const RegistryTree> probed = ProbedTrees();
    std::vector<RegistryTree> trees(probed.begin(), probed.end());
    trees.push_back({HKEY_CURRENT_USER, L"SOFTWARE\\Microsoft\\DevDiv"});
    trees.push_back(
        {HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msdev.exe"});
    return trees;
}

// The scratch folders of the tests start with this (ScratchDirectory); the
// scenario suite makes its IDE folders under Program Files.
constexpr wchar_t kScratchPrefix[] = L"cvtest-";

constexpr wchar_t kMarkerKey[] = L"SOFTWARE\\CorvalaWindowsChecks";
constexpr wchar_t kMarkerUntil[] = L"RunUntil";
constexpr wchar_t kMarkerKit[] = L"Kit";
constexpr wchar_t kMarkerParents[] = L"ParentKeys";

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

bool KeyExists(HKEY root, REGSAM view, const std::wstring& path) {
    HKEY opened = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ | view, &opened) != ERROR_SUCCESS)
        return false;
    const UniqueKey key(opened);
    return true;
}

// A parent key in the marker: "HKCU", "HKLM", "HKLM32" or "HKLM64", a
// backslash, its path.
std::wstring ParentText(const ParentKey& key) {
    const wchar_t* root = key.root == HKEY_CURRENT_USER ? L"HKCU"
                          : key.view == KEY_WOW64_32KEY ? L"HKLM32"
                          : key.view == KEY_WOW64_64KEY ? L"HKLM64"
                                                        : L"HKLM";
    return std::wstring(root) + L"\\" + key.path;
}

bool ParseParentText(const std::wstring& text, ParentKey& key) {
    const std::size_t slash = text.find(L'\\');
    if (slash == std::wstring::npos || slash + 1 == text.size()) return false;
    const std::wstring root = text.substr(0, slash);
    key.path = text.substr(slash + 1);
    key.root = root == L"HKCU" ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
    key.view = root == L"HKLM32" ? KEY_WOW64_32KEY : root == L"HKLM64" ? KEY_WOW64_64KEY : 0;
    return root == L"HKCU" || root.starts_with(L"HKLM");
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

std::vector<ParentKey> MissingParentKeys() {
    std::vector<ParentKey> missing;
    for (const RegistryTree& tree : GuardedTrees()) {
        for (const View& view : Views(tree)) {
            const std::wstring path = tree.key;
            for (std::size_t slash = path.find(L'\\'); slash != std::wstring::npos;
                 slash = path.find(L'\\', slash + 1)) {
                ParentKey key{view.root, view.flag, path.substr(0, slash)};
                bool known = false;
                for (const ParentKey& other : missing)
                    known = known || (other.root == key.root && other.view == key.view &&
                                      _wcsicmp(other.path.c_str(), key.path.c_str()) == 0);
                if (!known && !KeyExists(key.root, key.view, key.path))
                    missing.push_back(std::move(key));
            }
        }
    }
    return missing;
}

void RemoveEmptyParentKeys(const std::vector<ParentKey>& keys) {
    // Deepest first, so that a parent is empty once its child is gone.
    std::vector<ParentKey> ordered = keys;
    std::stable_sort(ordered.begin(), ordered.end(), [](const ParentKey& a, const ParentKey& b) {
        return std::count(a.path.begin(), a.path.end(), L'\\') >
               std::count(b.path.begin(), b.path.end(), L'\\');
    });
    for (const ParentKey& key : ordered) {
        HKEY opened = nullptr;
        if (RegOpenKeyExW(key.root, key.path.c_str(), 0, KEY_READ | key.view, &opened) !=
            ERROR_SUCCESS)
            continue;
        UniqueKey parent(opened);
        DWORD subkeys = 1;
        DWORD values = 1;
        const LONG queried =
            RegQueryInfoKeyW(parent.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr,
                             &values, nullptr, nullptr, nullptr, nullptr);
        parent.reset();
        if (queried == ERROR_SUCCESS && subkeys == 0 && values == 0)
            RegDeleteKeyExW(key.root, key.path.c_str(), key.view, 0);
    }
}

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

bool WriteMarkedParentKeys(const std::vector<ParentKey>& keys) {
    std::wstring list;
    for (const ParentKey& key : keys) list += ParentText(key) + L'\0';
    list += L'\0';
    HKEY opened = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kMarkerKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                        &opened, nullptr) != ERROR_SUCCESS)
        return false;
    const UniqueKey key(opened);
    return RegSetValueExW(key.get(), kMarkerParents, 0, REG_MULTI_SZ,
                          reinterpret_cast<const BYTE*>(list.c_str()),
                          static_cast<DWORD>(list.size() * sizeof(wchar_t))) == ERROR_SUCCESS;
}

bool ReadRunMarker(FILETIME& until, std::wstring& kitFolder, std::vector<ParentKey>& parents) {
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
    DWORD listSize = 0;
    if (RegQueryValueExW(key.get(), kMarkerParents, nullptr, &type, nullptr, &listSize) ==
            ERROR_SUCCESS &&
        type == REG_MULTI_SZ) {
        std::wstring list(listSize / sizeof(wchar_t) + 1, L'\0');
        if (RegQueryValueExW(key.get(), kMarkerParents, nullptr, &type,
                             reinterpret_cast<BYTE*>(list.data()), &listSize) == ERROR_SUCCESS) {
            for (const wchar_t* entry = list.c_str(); *entry; entry += std::wcslen(entry) + 1) {
                ParentKey parent{};
                if (ParseParentText(entry, parent)) parents.push_back(std::move(parent));
            }
        }
    }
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
