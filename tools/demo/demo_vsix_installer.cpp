// CVDemoVsixInstaller.exe: the demo's stand-in for Visual Studio's
// VSIXInstaller.exe, used only by `make demo`. It installs nothing. It answers
// like the extension installer of a machine that has the Professional edition
// only and has never had the extension:
//   /uninstall:ID              1002, the extension is not installed
//   install, /skuName:Pro      0, installed (when the package file can be read
//                              and is a ZIP container, as a VSIX is)
//   install, other editions    2003, no applicable edition on this machine
// Each run appends one tab-separated line to the UTF-8 log named by
// CORVALA_DEMO_LOG: its own path, its arguments, the exit code and what the
// code means. It waits a moment first, so that the bundle's status window can
// be seen while it "works".
#include <windows.h>

#include <string>
#include <string_view>

namespace {

constexpr DWORD kInstalled = 0;
constexpr DWORD kUnreadablePackage = 1;
constexpr DWORD kNotInstalled = 1002;
constexpr DWORD kNoApplicableEdition = 2003;
constexpr DWORD kDemoPaceMs = 300;
constexpr std::wstring_view kEditionSwitch = L"/skuName:";
constexpr std::wstring_view kVersionSwitch = L"/skuVersion:";
constexpr std::wstring_view kUninstallSwitch = L"/uninstall:";
constexpr std::wstring_view kAcceptedEdition = L"Pro";

class File {
public:
    explicit File(HANDLE handle) noexcept : handle_(handle) {}
    ~File() {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    [[nodiscard]] bool valid() const noexcept { return handle_ != INVALID_HANDLE_VALUE; }
    [[nodiscard]] HANDLE get() const noexcept { return handle_; }

private:
    HANDLE handle_;
};

// The word that follows `name` in the arguments, up to the next space.
std::wstring SwitchValue(std::wstring_view arguments, std::wstring_view name) {
    const std::size_t at = arguments.find(name);
    if (at == std::wstring_view::npos) return {};
    const std::wstring_view rest = arguments.substr(at + name.size());
    return std::wstring(rest.substr(0, rest.find(L' ')));
}

// The package path: the text between the first pair of double quotes.
std::wstring QuotedPath(std::wstring_view arguments) {
    const std::size_t open = arguments.find(L'"');
    if (open == std::wstring_view::npos) return {};
    const std::size_t close = arguments.find(L'"', open + 1);
    if (close == std::wstring_view::npos) return {};
    return std::wstring(arguments.substr(open + 1, close - open - 1));
}

// The package's size when it is a ZIP container, or -1.
long long PackageSize(const std::wstring& path) {
    const File file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return -1;
    char signature[4] = {};
    DWORD read = 0;
    LARGE_INTEGER size = {};
    if (!ReadFile(file.get(), signature, sizeof(signature), &read, nullptr) ||
        read != sizeof(signature) ||
        std::string_view(signature, 4) != std::string_view("PK\3\4", 4) ||
        !GetFileSizeEx(file.get(), &size))
        return -1;
    return size.QuadPart;
}

std::string Utf8(std::wstring_view text) {
    if (text.empty()) return {};
    const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length,
                        nullptr, nullptr);
    return out;
}

void AppendToLog(const std::wstring& line) {
    wchar_t log[MAX_PATH + 1] = {};
    const DWORD length = GetEnvironmentVariableW(L"CORVALA_DEMO_LOG", log, MAX_PATH + 1);
    if (length == 0 || length > MAX_PATH) return;
    const File file(CreateFileW(log, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return;
    const std::string bytes = Utf8(line) + "\n";
    DWORD written = 0;
    WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR commandLine, int) {
    const std::wstring arguments = commandLine ? commandLine : L"";
    const std::wstring edition = SwitchValue(arguments, kEditionSwitch);
    const std::wstring version = SwitchValue(arguments, kVersionSwitch);
    Sleep(kDemoPaceMs);

    DWORD code = kNoApplicableEdition;
    std::wstring meaning;
    if (arguments.find(kUninstallSwitch) != std::wstring::npos) {
        code = kNotInstalled;
        meaning = L"not installed: nothing to remove from " + edition + L" " + version;
    } else if (edition != kAcceptedEdition) {
        meaning = L"no applicable edition: this machine has no " + edition + L" " + version;
    } else if (const long long size = PackageSize(QuotedPath(arguments)); size < 0) {
        code = kUnreadablePackage;
        meaning = L"the package " + QuotedPath(arguments) + L" cannot be read as a VSIX";
    } else {
        code = kInstalled;
        meaning = L"installed the package (" + std::to_wstring(size) + L" bytes) into " + edition +
                  L" " + version;
    }

    wchar_t self[MAX_PATH + 1] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH + 1);
    AppendToLog(std::wstring(self) + L"\t" + arguments + L"\t" + std::to_wstring(code) + L"\t" +
                meaning);
    return static_cast<int>(code);
}
