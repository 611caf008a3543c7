// Helpers shared by the probe tests: the detector key tables as the bundle
// must probe them, registry views, environment and working-directory
// overrides, and a recorder of the registry and file calls the probes make.
#pragma once

#include "fixtures/platform.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One row of a detector key table, written out here independently of the
// product so that a wrong or missing key in the product shows.
struct KeyRow {
    const char* table;
    int number;
    const wchar_t* key;
};

inline constexpr KeyRow kVs2010Rows[] = {
    {"VS2010", 1, L"SOFTWARE\\Microsoft\\DevDiv\\VS\\Servicing\\10.0\\VSTSCore"},
    {"VS2010", 2, L"SOFTWARE\\Microsoft\\DevDiv\\VS\\Servicing\\10.0\\VSTDCore"},
    {"VS2010", 3, L"SOFTWARE\\Microsoft\\DevDiv\\VS\\Servicing\\10.0\\PROCore"},
    {"VS2010", 4, L"SOFTWARE\\Wow6432Node\\Microsoft\\DevDiv\\VS\\Servicing\\10.0\\VSTSCore"},
    {"VS2010", 5, L"SOFTWARE\\Wow6432Node\\Microsoft\\DevDiv\\VS\\Servicing\\10.0\\VSTDCore"},
    {"VS2010", 6, L"SOFTWARE\\Wow6432Node\\Microsoft\\DevDiv\\VS\\Servicing\\10.0\\PROCore"},
};

inline constexpr KeyRow kVs2012Rows[] = {
    {"VS2012", 1, L"SOFTWARE\\Microsoft\\DevDiv\\VS\\Servicing\\11.0\\teamExplorerCore"},
    {"VS2012", 2, L"SOFTWARE\\Microsoft\\DevDiv\\VS\\Servicing\\11.0\\ultimatecore"},
    {"VS2012", 3, L"SOFTWARE\\Microsoft\\DevDiv\\VS\\Servicing\\11.0\\premiumcore"},
    {"VS2012", 4, L"SOFTWARE\\Microsoft\\DevDiv\\VS\\Servicing\\11.0\\professionalcore"},
    {"VS2012", 5,
     L"SOFTWARE\\Wow6432Node\\Microsoft\\DevDiv\\VS\\Servicing\\11.0\\teamExplorerCore"},
    {"VS2012", 6, L"SOFTWARE\\Wow6432Node\\Microsoft\\DevDiv\\VS\\Servicing\\11.0\\ultimatecore"},
    {"VS2012", 7, L"SOFTWARE\\Wow6432Node\\Microsoft\\DevDiv\\VS\\Servicing\\11.0\\premiumcore"},
    {"VS2012", 8,
     L"SOFTWARE\\Wow6432Node\\Microsoft\\DevDiv\\VS\\Servicing\\11.0\\professionalcore"},
};

inline constexpr KeyRow kPre2010Rows[] = {
    {"pre-2010", 1, L"Software\\Microsoft\\VisualStudio\\9.0\\Editors"},
    {"pre-2010", 2, L"Software\\Microsoft\\VisualStudio\\8.0\\Editors"},
    {"pre-2010", 3, L"Software\\Microsoft\\VisualStudio\\7.0\\Editors"},
    {"pre-2010", 4, L"Software\\Microsoft\\VisualStudio\\7.1\\Editors"},
    {"pre-2010", 5, L"Software\\Microsoft\\VisualStudio\\6.0\\Editors"},
    {"pre-2010", 6, L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msdev.exe"},
};

// "VS2010 #4 SOFTWARE\Wow6432Node\..." for failure messages.
std::string RowName(const KeyRow& row);

// Writes the machine-root value "Install" of `key` (where this system keeps
// it: StoredKeyPath in fixtures/test_registry.h).
bool WriteInstallValue(const std::wstring& key, DWORD type,
                       const std::vector<unsigned char>& bytes);
bool WriteInstallDword(const std::wstring& key, DWORD value);

// The bytes of a UTF-16 text, with or without its terminating zero.
std::vector<unsigned char> Utf16Bytes(const std::wstring& text, bool terminated);

// A key written in the 64-bit registry view, which the 32-bit bundle must not
// see; removes the levels it created when it goes out of scope.
class SixtyFourBitKey {
public:
    SixtyFourBitKey(const std::wstring& key, const std::wstring& value, DWORD data);
    ~SixtyFourBitKey();
    SixtyFourBitKey(const SixtyFourBitKey&) = delete;
    SixtyFourBitKey& operator=(const SixtyFourBitKey&) = delete;
    bool written() const { return written_; }

private:
    std::vector<std::wstring> created_;
    bool written_ = false;
};

// Overrides one environment variable as the C library's _wgetenv sees it and
// restores it afterwards. This CRT keeps its own copy of the environment,
// taken at the first lookup: SetEnvironmentVariableW after that is not seen,
// _wputenv_s is, and _wputenv_s with an empty value removes the variable.
class EnvironmentOverride {
public:
    explicit EnvironmentOverride(std::wstring name);
    ~EnvironmentOverride();
    EnvironmentOverride(const EnvironmentOverride&) = delete;
    EnvironmentOverride& operator=(const EnvironmentOverride&) = delete;

    // Each returns whether _wgetenv now reports the wanted state.
    [[nodiscard]] bool Set(const std::wstring& value);
    [[nodiscard]] bool Unset();
    [[nodiscard]] bool SetEmpty();

private:
    std::wstring name_;
    std::optional<std::wstring> saved_;
};

// Makes `path` the current directory and restores the previous one.
class CurrentDirectoryOverride {
public:
    explicit CurrentDirectoryOverride(const std::wstring& path);
    ~CurrentDirectoryOverride();
    CurrentDirectoryOverride(const CurrentDirectoryOverride&) = delete;
    CurrentDirectoryOverride& operator=(const CurrentDirectoryOverride&) = delete;
    bool changed() const { return changed_; }

private:
    std::wstring saved_;
    bool changed_ = false;
};

// What shows a registry key left open by a reader (see HandleMark): under
// Wine the value that the next key handle gets.
HandleMark MarkKeyHandles();

// Records, while it lives, the RegOpenKeyExW, RegQueryValueExW, RegCloseKey
// and GetFileAttributesW calls of this program by replacing their import
// slots; every call still reaches the real function.
class CallRecorder {
public:
    struct Open {
        HKEY root;
        std::wstring key;
        REGSAM access;
        LONG status;
        HKEY handle;
    };
    struct Query {
        HKEY key;
        std::wstring value;
        bool withBuffer;
        DWORD sizeIn;
        LONG status;
    };

    CallRecorder();
    ~CallRecorder();
    CallRecorder(const CallRecorder&) = delete;
    CallRecorder& operator=(const CallRecorder&) = delete;

    const std::vector<Open>& opens() const { return opens_; }
    const std::vector<Query>& queries() const { return queries_; }
    const std::vector<std::wstring>& files() const { return files_; }
    // Keys opened under `root`, in call order.
    std::vector<std::wstring> KeysOpened(HKEY root) const;
    // Handles that were opened and not closed.
    std::vector<HKEY> KeysLeftOpen() const;

private:
    friend struct RecorderHooks;
    std::vector<Open> opens_;
    std::vector<Query> queries_;
    std::vector<HKEY> closes_;
    std::vector<std::wstring> files_;
};

// Wide text as UTF-8 with control characters escaped, for messages.
std::string Printable(const std::wstring& text);
