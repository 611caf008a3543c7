// The bundle is self-contained: its import table names system DLLs only, no
// runtime DLL of the compiler (libstdc++, libgcc, libwinpthread).
#include "fixtures/test_paths.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

namespace {

// The DLL names of the PE image's import directory, upper-cased.
std::set<std::string> ImportedDlls(const std::string& image) {
    std::set<std::string> names;
    if (image.size() < sizeof(IMAGE_DOS_HEADER)) return names;
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image.data());
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(image.data() + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& directory =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    const auto* sections = IMAGE_FIRST_SECTION(nt);
    // Virtual address to file offset through the section table.
    auto offsetOf = [&](DWORD rva) -> std::size_t {
        for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i) {
            const IMAGE_SECTION_HEADER& s = sections[i];
            if (rva >= s.VirtualAddress &&
                rva < s.VirtualAddress + std::max(s.Misc.VirtualSize, s.SizeOfRawData))
                return rva - s.VirtualAddress + s.PointerToRawData;
        }
        return 0;
    };
    for (auto* entry = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(
             image.data() + offsetOf(directory.VirtualAddress));
         entry->Name != 0; ++entry) {
        std::string name = image.data() + offsetOf(entry->Name);
        std::transform(name.begin(), name.end(), name.begin(), ::toupper);
        names.insert(name);
    }
    return names;
}

TEST(Imports, BundleImportsSystemDllsOnly) {
    const std::string image = ReadFileBytes(TestBinPath(L"CVSetupBundle.exe"));
    ASSERT_FALSE(image.empty());
    const std::set<std::string> imported = ImportedDlls(image);
    const std::set<std::string> system = {"ADVAPI32.DLL", "KERNEL32.DLL", "MSVCRT.DLL",
                                          "SHELL32.DLL", "USER32.DLL"};
    EXPECT_TRUE(imported.count("KERNEL32.DLL"));
    for (const std::string& name : imported) {
        EXPECT_TRUE(system.count(name)) << name << " is not a system DLL";
        for (const char* runtime : {"LIBSTDC++", "LIBGCC", "LIBWINPTHREAD"})
            EXPECT_EQ(name.find(runtime), std::string::npos) << name;
    }
}

}  // namespace
