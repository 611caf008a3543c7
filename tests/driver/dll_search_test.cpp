// The bundle loads DLLs from the system directory only, so that a DLL planted
// beside it (in a downloads folder) is never loaded. A copy of the real
// bundle runs from a folder of its own with CVNoteDll.dll planted there as
// uxtheme.dll, which user32 loads by name when the bundle creates its owner
// window, after the search has been restricted. Wine would load its own
// uxtheme.dll whatever folder the search found first (and name the module
// after that folder); a DLL override for the copy's name makes it load the
// DLL found first, as Windows does, so a planted one runs and notes it.
#include "fixtures/platform.h"
#include "fixtures/test_paths.h"
#include "fixtures/test_registry.h"
#include "fixtures/window_driver.h"
#include "handles.h"

#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr wchar_t kPlantedName[] = L"uxtheme.dll";
// The copies' file name, and Wine's DLL overrides for programs of that name.
// Wine takes no WINEDLLOVERRIDES from a child's environment block, hence
// the per-program key.
constexpr wchar_t kCopyName[] = L"CVDownloadedProgram.exe";
constexpr wchar_t kProgramKey[] = L"Software\\Wine\\AppDefaults\\CVDownloadedProgram.exe";

// A downloads folder holding a copy of a program and the note DLL under the
// planted name, with the override that lets a planted DLL run, for as long
// as it lives.
class PlantedFolder {
public:
    explicit PlantedFolder(const std::wstring& program) : program_(downloads_ / kCopyName) {
        copied_ =
            CopyFileW(program.c_str(), program_.c_str(), FALSE) &&
            CopyFileW(TestBinPath(L"tests\\fixtures\\CVNoteDll.dll").c_str(), planted().c_str(),
                      FALSE) &&
            CreateDirectoryW(temp().c_str(), nullptr) &&
            (!RunningUnderWine() ||
             WriteRegistryString(HKEY_CURRENT_USER, std::wstring(kProgramKey) + L"\\DllOverrides",
                                 L"uxtheme", L"native,builtin"));
    }
    // Windows has no such key, and the test writes none there.
    ~PlantedFolder() {
        if (RunningUnderWine()) DeleteRegistryTree(HKEY_CURRENT_USER, kProgramKey);
    }
    PlantedFolder(const PlantedFolder&) = delete;
    PlantedFolder& operator=(const PlantedFolder&) = delete;

    bool copied() const { return copied_; }
    const std::wstring& program() const { return program_; }
    std::wstring planted() const { return downloads_ / kPlantedName; }
    std::wstring temp() const { return downloads_ / L"temp"; }
    std::wstring log() const { return notes_ / L"notes.log"; }

    EnvironmentChanges Environment() const {
        return {{L"CORVALA_NOTE_LOG", log()},
                {L"TMP", temp()},
                {L"TEMP", temp()},
                {L"VS100COMNTOOLS", std::nullopt},
                {L"VS110COMNTOOLS", std::nullopt}};
    }

    std::string Notes() const { return ReadFileBytes(log()); }

private:
    ScratchDirectory downloads_{L"downloads"};
    ScratchDirectory notes_{L"notes"};
    std::wstring program_;
    bool copied_ = false;
};

// The path of the module `name` in the process that owns `window`, or empty.
std::wstring ModulePathIn(HWND window, const std::wstring& name) {
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    // A snapshot's "none" is INVALID_HANDLE_VALUE, as a file's.
    const UniqueFile snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, process));
    if (!snapshot) return {};
    std::wstring path;
    MODULEENTRY32W module = {};
    module.dwSize = sizeof(module);
    for (BOOL more = Module32FirstW(snapshot.get(), &module); more;
         more = Module32NextW(snapshot.get(), &module)) {
        if (_wcsicmp(module.szModule, name.c_str()) == 0) path = module.szExePath;
    }
    return path;
}

std::wstring SystemDirectoryFile(const std::wstring& name) {
    wchar_t folder[MAX_PATH] = {};
    GetSystemDirectoryW(folder, MAX_PATH);
    return std::wstring(folder) + L"\\" + name;
}

struct RunCase {
    const char* name;
    std::wstring commandLine;
    std::vector<std::wstring> messages;
};

const RunCase kRunCases[] = {
    {"Silent", L"/S", {}},
    {"Interactive",
     L"",
     {L"Corvala Installer|This extension is not installable on any currently installed "
      L"versions of Visual Studio."}},
};

class DllSearchTest : public ::testing::TestWithParam<RunCase> {};

TEST_P(DllSearchTest, BundleNeverLoadsADllPlantedBesideIt) {
    const RunCase& row = GetParam();
    CleanRegistry clean;
    const PlantedFolder folder(TestBinPath(L"CVSetupBundle.exe"));
    ASSERT_TRUE(folder.copied());

    // While a message box is up the process is alive: its uxtheme.dll, loaded
    // after the start, must be the system's.
    std::vector<std::wstring> loadedFrom;
    DriveOptions options;
    options.program = folder.program();
    options.commandLine = row.commandLine;
    options.environment = folder.Environment();
    options.handler = [&](const WindowSnapshot& window) {
        if (window.IsMessageBox()) loadedFrom.push_back(ModulePathIn(window.window, kPlantedName));
        DefaultWindowHandler(window);
    };
    const DriveResult result = DriveProgram(options);

    ASSERT_TRUE(result.started);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_EQ(MessageBoxTexts(result), row.messages);
    EXPECT_EQ(folder.Notes(), "") << "the planted DLL was loaded";
    for (const std::wstring& path : loadedFrom)
        EXPECT_EQ(_wcsicmp(path.c_str(), SystemDirectoryFile(kPlantedName).c_str()), 0)
            << "uxtheme.dll loaded from " << Utf8(path);
}

INSTANTIATE_TEST_SUITE_P(Runs, DllSearchTest, ::testing::ValuesIn(kRunCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The same folder and environment around a program that leaves the search
// as it is and loads uxtheme.dll by name (CVFatalEnd loads the DLL named by
// CORVALA_NOTE_DLL): the planted DLL is found in its folder and runs, so the
// bundle's rows above would see it.
TEST(DllSearchControl, ProgramThatSearchesItsFolderLoadsThePlantedDll) {
    const PlantedFolder folder(TestBinPath(L"tests\\driver\\CVFatalEnd.exe"));
    ASSERT_TRUE(folder.copied());
    DriveOptions options;
    options.program = folder.program();
    options.environment = folder.Environment();
    options.environment.push_back({L"CORVALA_NOTE_DLL", kPlantedName});
    options.handler = nullptr;
    options.timeoutMs = 15000;

    const DriveResult result = DriveProgram(options);

    ASSERT_TRUE(result.started);
    ASSERT_FALSE(result.timedOut);
    const std::string notes = folder.Notes();
    EXPECT_NE(notes.find("attach " + Utf8(folder.planted()) + "\n"), std::string::npos) << notes;
}

}  // namespace
