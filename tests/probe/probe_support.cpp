/*
 * Plants registry values for the probe tests, changes process state for the length of a scope, and
 * records calls to four Windows functions. The scoped classes save the old state in the
 * constructor and put it back in the destructor. CallRecorder points the program's import slots at
 * the functions of RecorderHooks, which forward each call to the original and add an entry to the
 * active recorder's lists; the query methods then evaluate those lists. The hook state is static,
 * so one recorder has to end before the next begins, or a hook would be saved as the original and
 * call itself.
 */
#include "probe/probe_support.h"

#include "fixtures/test_paths.h"
#include "fixtures/test_registry.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <type_traits>
#include <utility>

std::string RowName(const KeyRow& row) {
    return std::string(row.table) + " #" + std::to_string(row.number) + " " + Utf8(row.key);
}

// Type and bytes are stored as given, with no check that they match, so a test can store a flag of
// a wrong length or with no data.
bool WriteInstallValue(const std::wstring& key, DWORD type,
                       const std::vector<unsigned char>& bytes) {
    return WriteRegistryValue(HKEY_LOCAL_MACHINE, key, L"Install", type, bytes.data(),
                              static_cast<DWORD>(bytes.size()));
}

bool WriteInstallDword(const std::wstring& key, DWORD value) {
    return WriteRegistryDword(HKEY_LOCAL_MACHINE, key, L"Install", value);
}

// The low byte goes first: "A" gives 41 00, and with terminated set 41 00 00 00.
std::vector<unsigned char> Utf16Bytes(const std::wstring& text, bool terminated) {
    std::vector<unsigned char> bytes;
    for (wchar_t c : text) {
        bytes.push_back(static_cast<unsigned char>(c & 0xFF));
        bytes.push_back(static_cast<unsigned char>((c >> 8) & 0xFF));
    }
    if (terminated) bytes.insert(bytes.end(), {0, 0});
    return bytes;
}

SixtyFourBitKey::SixtyFourBitKey(const std::wstring& key, const std::wstring& value, DWORD data) {
    // Remember which levels are new, so that only those are removed again.
    for (std::size_t at = key.find(L'\\');; at = key.find(L'\\', at + 1)) {
        // In the last round at is npos and substr gives the whole key, so the key itself is
        // checked too: A\B gives the levels A and A\B.
        const std::wstring level = key.substr(0, at);
        HKEY opened = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, level.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY,
                          &opened) == ERROR_SUCCESS)
            RegCloseKey(opened);
        else
            created_.push_back(level);
        // Leaving here matters, as npos + 1 wraps to 0 and the search would start again from the
        // front.
        if (at == std::wstring::npos) break;
    }
    HKEY opened = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0,
                        KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &opened,
                        nullptr) != ERROR_SUCCESS)
        return;
    written_ = RegSetValueExW(opened, value.c_str(), 0, REG_DWORD,
                              reinterpret_cast<const BYTE*>(&data), sizeof(data)) == ERROR_SUCCESS;
    RegCloseKey(opened);
}

SixtyFourBitKey::~SixtyFourBitKey() {
    // Deepest level first, because RegDeleteKeyExW refuses a key that still has subkeys.
    for (auto level = created_.rbegin(); level != created_.rend(); ++level)
        RegDeleteKeyExW(HKEY_LOCAL_MACHINE, level->c_str(), KEY_WOW64_64KEY, 0);
}

EnvironmentOverride::EnvironmentOverride(std::wstring name) : name_(std::move(name)) {
    if (const wchar_t* value = _wgetenv(name_.c_str())) saved_ = value;
}

EnvironmentOverride::~EnvironmentOverride() {
    // Unset and empty are restored differently, since Set with an empty value would remove the
    // variable.
    if (!saved_) {
        (void)Unset();
    } else if (saved_->empty()) {
        (void)SetEmpty();
    } else {
        (void)Set(*saved_);
    }
}

// Reading back catches a failed write. An empty value removes the variable, so Set gives false for
// it.
bool EnvironmentOverride::Set(const std::wstring& value) {
    _wputenv_s(name_.c_str(), value.c_str());
    const wchar_t* now = _wgetenv(name_.c_str());
    return now && value == now;
}

bool EnvironmentOverride::Unset() {
    _wputenv_s(name_.c_str(), L"");
    return _wgetenv(name_.c_str()) == nullptr;
}

bool EnvironmentOverride::SetEmpty() {
    // The CRT cannot be told to keep a variable with an empty value (an empty
    // value removes it), yet a process can inherit one. Set a one-character
    // value and cut it in the CRT's own copy, which _wgetenv returns; the
    // process environment gets the empty value too.
    if (!Set(L"-")) return false;
    _wgetenv(name_.c_str())[0] = L'\0';
    // An empty string keeps the variable in the process environment; a null pointer would delete
    // it.
    SetEnvironmentVariableW(name_.c_str(), L"");
    const wchar_t* now = _wgetenv(name_.c_str());
    return now && *now == L'\0';
}

CurrentDirectoryOverride::CurrentDirectoryOverride(const std::wstring& path) {
    wchar_t current[MAX_PATH + 1] = {};
    // Without a saved path the change could not be undone, so the directory is left alone.
    if (GetCurrentDirectoryW(MAX_PATH + 1, current) == 0) return;
    saved_ = current;
    changed_ = SetCurrentDirectoryW(path.c_str()) != 0;
}

CurrentDirectoryOverride::~CurrentDirectoryOverride() {
    if (changed_) SetCurrentDirectoryW(saved_.c_str());
}

// The key is closed before its value is returned, so taking a mark leaves no handle behind; 0
// stands for a failed open.
HandleMark MarkKeyHandles() {
    return MarkHandles([]() -> std::uintptr_t {
        HKEY opened = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_QUERY_VALUE, &opened) !=
            ERROR_SUCCESS)
            return 0;
        const auto value = reinterpret_cast<std::uintptr_t>(opened);
        RegCloseKey(opened);
        return value;
    });
}

// The import slots through which every call of this program to these
// functions goes (the product's code is linked into the same program).
extern "C" {
// The names carry the size of the arguments on the stack, as 32-bit stdcall does: five of four
// bytes each make @20. The declarations therefore fit a 32-bit x86 build.
extern decltype(&RegOpenKeyExW) corvala_slot_RegOpenKeyExW __asm__("__imp__RegOpenKeyExW@20");
extern decltype(&RegQueryValueExW) corvala_slot_RegQueryValueExW __asm__(
    "__imp__RegQueryValueExW@24");
extern decltype(&RegCloseKey) corvala_slot_RegCloseKey __asm__("__imp__RegCloseKey@4");
extern decltype(&GetFileAttributesW) corvala_slot_GetFileAttributesW __asm__(
    "__imp__GetFileAttributesW@4");
}

struct RecorderHooks {
    static inline CallRecorder* active = nullptr;
    static inline decltype(&RegOpenKeyExW) openKey = nullptr;
    static inline decltype(&RegQueryValueExW) queryValue = nullptr;
    static inline decltype(&RegCloseKey) closeKey = nullptr;
    static inline decltype(&GetFileAttributesW) fileAttributes = nullptr;

    static LONG WINAPI OpenKey(HKEY root, LPCWSTR key, DWORD options, REGSAM access, PHKEY result) {
        // The call comes first, since the status and the handle are known only afterwards; a
        // failed open is kept with a null handle.
        const LONG status = openKey(root, key, options, access, result);
        if (active)
            active->opens_.push_back({root, key ? key : L"", access, status,
                                      status == ERROR_SUCCESS && result ? *result : nullptr});
        return status;
    }

    static LONG WINAPI QueryValue(HKEY key, LPCWSTR value, LPDWORD reserved, LPDWORD type,
                                  LPBYTE data, LPDWORD size) {
        // Saved before the call, which overwrites *size with the size of the data.
        const DWORD sizeIn = size ? *size : 0;
        const LONG status = queryValue(key, value, reserved, type, data, size);
        if (active)
            active->queries_.push_back({key, value ? value : L"", data != nullptr, sizeIn, status});
        return status;
    }

    static LONG WINAPI CloseKey(HKEY key) {
        if (active) active->closes_.push_back(key);
        return closeKey(key);
    }

    static DWORD WINAPI FileAttributes(LPCWSTR path) {
        if (active) active->files_.push_back(path ? path : L"");
        return fileAttributes(path);
    }

    // type_identity_t leaves deduction to slot alone, so nullptr can be passed as saved.
    template <typename Function>
    static void Replace(Function& slot, std::type_identity_t<Function> replacement,
                        std::type_identity_t<Function>* saved) {
        DWORD protection = 0;
        VirtualProtect(&slot, sizeof(slot), PAGE_READWRITE, &protection);
        if (saved) *saved = slot;
        slot = replacement;
        // VirtualProtect fails without a place for the old protection, so the variable is reused.
        VirtualProtect(&slot, sizeof(slot), protection, &protection);
    }
};

CallRecorder::CallRecorder() {
    RecorderHooks::Replace(corvala_slot_RegOpenKeyExW, &RecorderHooks::OpenKey,
                           &RecorderHooks::openKey);
    RecorderHooks::Replace(corvala_slot_RegQueryValueExW, &RecorderHooks::QueryValue,
                           &RecorderHooks::queryValue);
    RecorderHooks::Replace(corvala_slot_RegCloseKey, &RecorderHooks::CloseKey,
                           &RecorderHooks::closeKey);
    RecorderHooks::Replace(corvala_slot_GetFileAttributesW, &RecorderHooks::FileAttributes,
                           &RecorderHooks::fileAttributes);
    RecorderHooks::active = this;
}

CallRecorder::~CallRecorder() {
    RecorderHooks::active = nullptr;
    RecorderHooks::Replace(corvala_slot_RegOpenKeyExW, RecorderHooks::openKey, nullptr);
    RecorderHooks::Replace(corvala_slot_RegQueryValueExW, RecorderHooks::queryValue, nullptr);
    RecorderHooks::Replace(corvala_slot_RegCloseKey, RecorderHooks::closeKey, nullptr);
    RecorderHooks::Replace(corvala_slot_GetFileAttributesW, RecorderHooks::fileAttributes, nullptr);
}

// Failed opens are included, in call order and with repeats, which lets the tests compare the
// probe order.
std::vector<std::wstring> CallRecorder::KeysOpened(HKEY root) const {
    std::vector<std::wstring> keys;
    for (const Open& open : opens_)
        if (open.root == root) keys.push_back(open.key);
    return keys;
}

std::vector<HKEY> CallRecorder::KeysLeftOpen() const {
    // Counts per handle are needed because Windows may reuse a value: opened, closed and opened
    // again gives 2 - 1 = 1, still open. A handle opened before the recorder started and closed
    // during it ends below zero and is ignored.
    std::map<HKEY, int> balance;
    for (const Open& open : opens_)
        if (open.status == ERROR_SUCCESS) ++balance[open.handle];
    for (HKEY closed : closes_) --balance[closed];
    std::vector<HKEY> left;
    for (const auto& [handle, count] : balance)
        if (count > 0) left.push_back(handle);
    return left;
}

std::string Printable(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) {
        if (c < 0x20 || c > 0x7E) {
            // Backslash, x, four hex digits and the zero make 7 bytes; é becomes \x00E9.
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\x%04X", static_cast<unsigned>(c));
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}
