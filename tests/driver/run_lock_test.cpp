// The name of the run lock: one per temporary directory, whatever form the
// path was given in, and a name that the system takes for a mutex.
#include "driver/run_lock.h"
#include "fixtures/platform.h"
#include "fixtures/test_paths.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

namespace {

constexpr wchar_t kPrefix[] = L"Global\\";

std::wstring ShortForm(const std::wstring& path) {
    wchar_t buffer[MAX_PATH + 1] = {};
    const DWORD length = GetShortPathNameW(path.c_str(), buffer, MAX_PATH + 1);
    return length > 0 && length <= MAX_PATH ? std::wstring(buffer, length) : std::wstring();
}

std::wstring Upper(std::wstring text) {
    CharUpperBuffW(text.data(), static_cast<DWORD>(text.size()));
    return text;
}

TEST(RunLockName, IsOneNamePerDirectoryInWhateverFormItIsGiven) {
    ScratchDirectory scratch(L"runlock");
    const std::wstring directory = scratch / L"Temporary Files Of A User" + L"\\";
    const std::wstring other = scratch / L"Another Folder" + L"\\";
    ASSERT_TRUE(CreateDirectoryW(directory.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(other.c_str(), nullptr));
    const std::wstring shortForm = ShortForm(directory);
    ASSERT_FALSE(shortForm.empty());
    // Wine makes a short name for every long one. Windows makes none on a
    // volume where 8.3 names are turned off, and GetShortPathNameW then gives
    // the long path back
    // (https://learn.microsoft.com/windows-server/administration/windows-commands/fsutil-8dot3name).
    const bool hasShortForm = shortForm != directory;
    if (RunningUnderWine()) {
        ASSERT_TRUE(hasShortForm) << "no short form to compare with";
    }

    const std::wstring name = RunLockName(directory);
    EXPECT_TRUE(name.starts_with(kPrefix)) << Utf8(name);
    EXPECT_EQ(name.find(L'\\', std::size(kPrefix) - 1), std::wstring::npos) << Utf8(name);
    EXPECT_LT(name.size(), static_cast<std::size_t>(MAX_PATH));

    // clang-format off
    const struct { const char* form; std::wstring path; } kSameDirectory[] = {
        {"upper case", Upper(directory)},
        {"short form", shortForm},
        {"short form in lower case", CharLowerW(std::wstring(shortForm).data())},
    };
    // clang-format on
    for (const auto& row : kSameDirectory)
        EXPECT_EQ(RunLockName(row.path), name) << row.form << ": " << Utf8(row.path);
    EXPECT_NE(RunLockName(other), name);
    // A directory that does not exist cannot be lengthened, and keeps its own name.
    EXPECT_NE(RunLockName(scratch / L"missing\\"), name);
    EXPECT_EQ(RunLockName(L""), L"");

    // The system takes it as the name of a mutex.
    const UniqueHandle mutex(CreateMutexW(nullptr, FALSE, name.c_str()));
    EXPECT_TRUE(mutex) << "error " << GetLastError();
    if (!hasShortForm)
        GTEST_SKIP() << "this volume makes no 8.3 names, so the short form was not compared (the "
                        "other forms were)";
}

}  // namespace
