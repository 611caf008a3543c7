// Locked, odd and full places for the two temporary files, met by the real
// bundle on a machine with Visual Studio 2010 and an IDE before 2010. What
// someone else left in the temporary directory under the payloads' names
// (held open, a folder, a read-only file) is not the bundle's: it is neither
// run, changed nor deleted, and the run installs from its own folder. A full
// volume fails the branch whose file does not fit, and the other carries on.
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

TEST_P(BlockedTemporaryFile, IsLeftAloneAndBothBranchesInstall) {
    const BlockedFileCase& row = GetParam();
    FaultMachine machine(L"blocked");
    machine.AddVisualStudio(10);
    machine.AddPre2010();
    const std::wstring blocked = machine.Temp() + L"\\" + row.file;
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
        EXPECT_NE(_wcsicmp(launch.exe.c_str(), blocked.c_str()), 0) << "the foreign file was run";
        EXPECT_EQ(launch.args.find(L"\"" + blocked + L"\""), std::wstring::npos)
            << "the foreign file was handed to an installer";
    }
    EXPECT_EQ(versionLaunches, 6u);
    EXPECT_EQ(setupLaunches, 1u);
    // A run that selected the IDEs before 2010 shows no summary when all went well.
    EXPECT_EQ(outcome.messages, std::vector<std::wstring>{});
    ExpectBlockerUnchanged(row.blocker, blocked);
    // Only the blocker is left; the run's folder is gone.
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
