// Locked, odd and full places for the two temporary files, met by the real
// bundle on a machine with Visual Studio 2010 and an IDE before 2010: the
// branch whose file cannot be written fails with its failure line, nothing
// is started for it, the other branch carries on, and whatever stood in the
// way is left as it was.
#include "fault/fault_support.h"
#include "fixtures/platform.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr char kBlockerBytes[] = "left by someone else";

// What stands at the temporary file's path before the run.
enum class Blocker {
    HeldNoSharing,         // open in this process, no sharing
    HeldReadWriteSharing,  // open in this process, reading and writing shared
    Directory,             // a folder of that name (with a file in it)
    ReadOnlyFile,          // a read-only file
};

// An open handle or nothing, closed when the row ends.
class Held {
public:
    Held() = default;
    explicit Held(HANDLE handle) : handle_(handle) {}
    ~Held() {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    Held& operator=(Held&& other) noexcept {
        std::swap(handle_, other.handle_);
        return *this;
    }
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

Held PlaceBlocker(Blocker blocker, const std::wstring& path) {
    switch (blocker) {
    case Blocker::HeldNoSharing:
    case Blocker::HeldReadWriteSharing: {
        WriteFileBytes(path, kBlockerBytes);
        const DWORD sharing =
            blocker == Blocker::HeldNoSharing ? 0 : FILE_SHARE_READ | FILE_SHARE_WRITE;
        return Held(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, sharing, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    }
    case Blocker::Directory:
        CreateDirectoryW(path.c_str(), nullptr);
        WriteFileBytes(path + L"\\inside.txt", kBlockerBytes);
        return {};
    case Blocker::ReadOnlyFile:
        WriteFileBytes(path, kBlockerBytes);
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY);
        return {};
    }
    return {};
}

// The blocker is exactly as it was put there.
void ExpectBlockerUnchanged(Blocker blocker, const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES) << "the blocker is gone";
    if (blocker == Blocker::Directory) {
        EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY);
        EXPECT_EQ(ListFolder(path), std::vector<std::wstring>{L"inside.txt"});
        EXPECT_EQ(ReadFileBytes(path + L"\\inside.txt"), kBlockerBytes);
        return;
    }
    EXPECT_EQ(ReadFileBytes(path), kBlockerBytes);
    EXPECT_EQ((attributes & FILE_ATTRIBUTE_READONLY) != 0, blocker == Blocker::ReadOnlyFile);
}

// Whether creating over a read-only file is refused here. Windows refuses
// it (access denied): a read-only file can be read but not written or
// deleted (https://learn.microsoft.com/windows/win32/fileio/file-attribute-constants).
// Wine keeps the read-only attribute as missing write permission bits, which
// root does not heed, so as root the file is replaced like any other.
bool ReadOnlyRefusesReplacement(const std::wstring& folder) {
    const std::wstring probe = folder + L"\\readonly-probe";
    WriteFileBytes(probe, "x");
    SetFileAttributesW(probe.c_str(), FILE_ATTRIBUTE_READONLY);
    const HANDLE file = CreateFileW(probe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    const bool refused = file == INVALID_HANDLE_VALUE;
    if (!refused) CloseHandle(file);
    SetFileAttributesW(probe.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(probe.c_str());
    return refused;
}

struct BlockedFileCase {
    const char* name;
    const wchar_t* file;  // the temporary file that is blocked
    Blocker blocker;
};

const BlockedFileCase kBlockedFileCases[] = {
    {"PackageHeldOpenWithoutSharing", L"CvLSetup.vsix", Blocker::HeldNoSharing},
    {"PackageHeldOpenSharingReadWrite", L"CvLSetup.vsix", Blocker::HeldReadWriteSharing},
    {"PackageIsADirectory", L"CvLSetup.vsix", Blocker::Directory},
    {"PackageIsReadOnly", L"CvLSetup.vsix", Blocker::ReadOnlyFile},
    {"SetupHeldOpenWithoutSharing", L"CVLSetup.exe", Blocker::HeldNoSharing},
    {"SetupHeldOpenSharingReadWrite", L"CVLSetup.exe", Blocker::HeldReadWriteSharing},
    {"SetupIsADirectory", L"CVLSetup.exe", Blocker::Directory},
    {"SetupIsReadOnly", L"CVLSetup.exe", Blocker::ReadOnlyFile},
};

class BlockedTemporaryFile : public testing::TestWithParam<BlockedFileCase> {};

TEST_P(BlockedTemporaryFile, FailsThatBranchAndCarriesOnWithTheOther) {
    const BlockedFileCase& row = GetParam();
    FaultMachine machine(L"blocked");
    machine.AddVisualStudio(10);
    machine.AddPre2010();
    const std::wstring blocked = machine.Temp() + L"\\" + row.file;
    const bool packageBlocked = std::wstring(row.file) == L"CvLSetup.vsix";
    const bool blocks =
        row.blocker != Blocker::ReadOnlyFile || ReadOnlyRefusesReplacement(machine.root());
    if (!RunningUnderWine()) {
        ASSERT_TRUE(blocks) << "Windows replaced a read-only file";
    }
    if (!blocks)
        std::printf(
            "a read-only file is replaced here (Wine as root): the run installs as usual\n");
    BundleOutcome outcome;
    {
        const Held held = PlaceBlocker(row.blocker, blocked);
        outcome = RunBundleOn(machine, {});
    }

    ASSERT_TRUE(outcome.drive.started);
    ASSERT_FALSE(outcome.drive.timedOut);
    EXPECT_EQ(outcome.drive.exitCode, 0u);
    std::size_t versionLaunches = 0, setupLaunches = 0;
    for (const RecordedLaunch& launch : outcome.launches) {
        versionLaunches += LaunchedFile(launch, L"VSIXInstaller.exe");
        setupLaunches += LaunchedFile(launch, L"CVLSetup.exe");
    }
    if (!blocks) {
        EXPECT_EQ(versionLaunches, 6u);
        EXPECT_EQ(setupLaunches, 1u);
        EXPECT_EQ(outcome.messages, std::vector<std::wstring>{});
        // The replaced file keeps its read-only attribute, so the deletion
        // after use fails and, as deletion errors are ignored, it stays.
        EXPECT_EQ(outcome.tempFiles, std::vector<std::wstring>{row.file});
        EXPECT_TRUE(GetFileAttributesW(blocked.c_str()) & FILE_ATTRIBUTE_READONLY);
        SetFileAttributesW(blocked.c_str(), FILE_ATTRIBUTE_NORMAL);
        return;
    }
    ExpectBlockerUnchanged(row.blocker, blocked);
    EXPECT_EQ(versionLaunches, packageBlocked ? 0u : 6u);
    EXPECT_EQ(setupLaunches, packageBlocked ? 1u : 0u);
    EXPECT_EQ(outcome.messages,
              std::vector<std::wstring>{FailureMessage({packageBlocked ? "2010" : "pre-2010"})});
    // Only the blocker is left; the other branch's file was deleted after use.
    EXPECT_EQ(outcome.tempFiles, std::vector<std::wstring>{row.file});
    SetFileAttributesW(blocked.c_str(), FILE_ATTRIBUTE_NORMAL);
}

INSTANTIATE_TEST_SUITE_P(Rows, BlockedTemporaryFile, testing::ValuesIn(kBlockedFileCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The temporary directory on a 2 MiB volume, with a package of 3 MiB. The
// write fails part way, the extraction removes what it wrote, and the bundle
// carries on: the legacy setup is then written and run if it fits.
struct FullDiskCase {
    const char* name;
    std::size_t fillerBytes;  // a file of someone else's taking room first
    bool setupFits;
};

const FullDiskCase kFullDiskCases[] = {
    {"PackageLargerThanTheVolume", 0, true},
    {"NoRoomForEither", 1900 * 1024, false},
};

class FullDisk : public testing::TestWithParam<FullDiskCase> {};

TEST_P(FullDisk, ExtractionFailsCleanlyAndTheBundleCarriesOn) {
    const FullDiskCase& row = GetParam();
    const SmallVolume volume = FindSmallVolume();
    if (!volume) {
        GTEST_SKIP() << volume.missingReason;
    }
    FaultMachine machine(L"fulldisk");
    machine.AddVisualStudio(10);
    machine.AddPre2010();
    if (row.fillerBytes) {
        ASSERT_TRUE(WriteFileBytes(volume.root + L"filler.bin", std::string(row.fillerBytes, 'f')));
    }
    ULARGE_INTEGER available = {};
    ASSERT_TRUE(GetDiskFreeSpaceExW(volume.root.c_str(), &available, nullptr, nullptr));
    std::printf("small volume %s: %llu bytes free\n", Utf8(volume.root).c_str(),
                static_cast<unsigned long long>(available.QuadPart));
    ASSERT_LT(available.QuadPart, 3u << 20);

    BundleRun run;
    run.bundle = L"CVFaultBigPackage.exe";
    run.temp = volume.root;
    const BundleOutcome outcome = RunBundleOn(machine, run);

    ASSERT_TRUE(outcome.drive.started);
    ASSERT_FALSE(outcome.drive.timedOut);
    EXPECT_EQ(outcome.drive.exitCode, 0u);
    ASSERT_EQ(outcome.launches.size(), row.setupFits ? 1u : 0u);
    if (row.setupFits) {
        EXPECT_TRUE(LaunchedFile(outcome.launches[0], L"CVLSetup.exe"));
        EXPECT_EQ(outcome.launches[0].vsix, "-")
            << "the package file was left for the setup to see";
        EXPECT_EQ(outcome.messages, std::vector<std::wstring>{FailureMessage({"2010"})});
    } else {
        EXPECT_EQ(outcome.messages,
                  std::vector<std::wstring>{FailureMessage({"2010", "pre-2010"})});
    }
    const std::wstring rootFolder = volume.root.substr(0, volume.root.size() - 1);
    EXPECT_EQ(ListFolder(rootFolder), row.fillerBytes ? std::vector<std::wstring>{L"filler.bin"}
                                                      : std::vector<std::wstring>{});
    DeleteFileW((volume.root + L"filler.bin").c_str());
}

INSTANTIATE_TEST_SUITE_P(Rows, FullDisk, testing::ValuesIn(kFullDiskCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
