#include "fault/fault_support.h"

#include "build_config.h"

#include <algorithm>
#include <cstdlib>
#include <cwchar>
#include <sstream>

namespace {

constexpr int kFloorDepth = 16;

std::wstring BundlePath(const std::wstring& bundle) {
    if (bundle.find(L'\\') != std::wstring::npos) return bundle;
    return TestBinPath(L"tests\\fault\\" + bundle);
}

const wchar_t* FailureLine(const char* target) {
    const std::string name = target;
    if (name == "2012") return L"Installation into Visual Studio 2012 failed.\n";
    if (name == "2010") return L"Installation into Visual Studio 2010 failed.\n";
    return L"Installation into pre-Visual Studio 2010 IDEs failed.\n";
}

}  // namespace

FaultMachine::FaultMachine(const std::wstring& tag) : root_(tag) {
    CreateDirectoryW(Temp().c_str(), nullptr);
}

std::wstring FaultMachine::InstallerDirectory(int major) const {
    return root_ / (L"ide" + std::to_wstring(major)) + L"\\";
}

std::wstring FaultMachine::PlaceInstaller(int major) const {
    const std::wstring directory = InstallerDirectory(major);
    CreateDirectoryW(directory.c_str(), nullptr);
    const std::wstring installer = directory + L"VSIXInstaller.exe";
    CopyFileW(FixturePath(L"CVRecorder.exe").c_str(), installer.c_str(), FALSE);
    return installer;
}

void FaultMachine::AddVisualStudio(int major) {
    PlaceInstaller(major);
    ::AddVisualStudio(major, major == 10 ? L"VSTSCore" : L"professionalcore",
                      InstallerDirectory(major));
}

void FaultMachine::AddPre2010() const { AddPre2010Ide(L"9.0"); }

BundleOutcome RunBundleOn(const FaultMachine& machine, const BundleRun& run) {
    const std::wstring temp = run.temp.value_or(machine.Temp());
    const std::wstring log = run.log.value_or(machine.Log());
    DeleteFileW(log.c_str());

    DriveOptions options;
    options.program = BundlePath(run.bundle);
    options.commandLine = run.commandLine;
    options.handler = run.handler;
    options.timeoutMs = run.timeoutMs;
    options.environment = {{L"TMP", temp},
                           {L"TEMP", temp},
                           {L"VS100COMNTOOLS", std::nullopt},
                           {L"VS110COMNTOOLS", std::nullopt},
                           {L"CORVALA_RECORD_LOG", log},
                           {L"CORVALA_RECORD_EXIT", std::nullopt},
                           {L"CORVALA_RECORD_SLEEP_MS", std::nullopt},
                           {L"CORVALA_RECORD_PROBE", std::nullopt}};
    options.environment.insert(options.environment.end(), run.environment.begin(),
                               run.environment.end());

    BundleOutcome outcome;
    const ULONGLONG start = GetTickCount64();
    outcome.drive = DriveProgram(options);
    outcome.elapsedMs = GetTickCount64() - start;
    outcome.messages = MessageBoxTexts(outcome.drive);
    outcome.launches = ReadRecorderLog(log);
    outcome.tempFiles = ListFolder(machine.Temp());
    return outcome;
}

std::vector<std::wstring> VersionLaunches(const wchar_t* version, const std::wstring& vsix) {
    std::vector<std::wstring> arguments;
    for (const wchar_t* edition : {L"Ultimate", L"Premium", L"Pro"})
        arguments.push_back(std::wstring(L"/skuName:") + edition + L" /skuVersion:" + version +
                            L" /quiet /uninstall:7b2e91c4-3d58-4f0a-a6c2e0d9f4715b3e");
    for (const wchar_t* edition : {L"Ultimate", L"Premium", L"Pro"})
        arguments.push_back(std::wstring(L"/skuName:") + edition + L" /skuVersion:" + version +
                            L" /quiet \"" + vsix + L"\"");
    return arguments;
}

std::wstring FailureMessage(std::initializer_list<const char*> targets) {
    std::wstring text = L"Corvala Installer|";
    for (const char* target : targets) text += FailureLine(target);
    return text + L"\nPlease contact us at " + kSupportUrl + L" for help.";
}

std::wstring SuccessMessage() { return L"Corvala Installer|Installation complete.              "; }

std::wstring NotInstallableMessage() {
    return L"Corvala Installer|This extension is not installable on any currently installed "
           L"versions of "
           L"Visual Studio.";
}

bool LaunchedFile(const RecordedLaunch& launch, const std::wstring& name) {
    const std::size_t slash = launch.exe.find_last_of(L"\\/");
    const std::wstring file =
        slash == std::wstring::npos ? launch.exe : launch.exe.substr(slash + 1);
    return _wcsicmp(file.c_str(), name.c_str()) == 0;
}

HandleFloor MeasureHandleFloor() {
    HandleFloor floor;
    if (!RunningUnderWine()) {
        // The machine root's first use keeps a handle for the process; it is
        // in place before anything is counted.
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software", 0, KEY_QUERY_VALUE, &key) ==
            ERROR_SUCCESS)
            RegCloseKey(key);
        floor.count = MarkHandles();
        return floor;
    }
    HANDLE events[kFloorDepth] = {};
    HKEY keys[kFloorDepth] = {};
    for (int i = 0; i < kFloorDepth; ++i) {
        events[i] = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        floor.handles.push_back(reinterpret_cast<std::uintptr_t>(events[i]));
    }
    for (HANDLE event : events) CloseHandle(event);
    for (int i = 0; i < kFloorDepth; ++i) {
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software", 0, KEY_QUERY_VALUE, &keys[i]) !=
            ERROR_SUCCESS)
            keys[i] = nullptr;
        floor.keys.push_back(reinterpret_cast<std::uintptr_t>(keys[i]));
    }
    for (HKEY key : keys)
        if (key) RegCloseKey(key);
    return floor;
}

std::string Describe(const HandleFloor& floor) {
    std::ostringstream text;
    if (!RunningUnderWine()) {
        PrintTo(floor.count, &text);
        return text.str();
    }
    text << "handles";
    for (const std::uintptr_t value : floor.handles) text << ' ' << std::hex << value;
    text << "; keys";
    for (const std::uintptr_t value : floor.keys) text << ' ' << std::hex << value;
    return text.str();
}

std::vector<HWND> OwnTopLevelWindows() { return TopLevelWindows(GetCurrentProcessId(), false); }
