// Writing payloads out of this test program's own resources (payload_test.rc):
// the bytes, the replaced file, the failures, and the handles and views that
// an extraction must not leave behind.
#include "payload/extract.h"
#include "driver/bundle_state.h"
#include "fixtures/import_hook.h"
#include "fixtures/platform.h"
#include "fixtures/test_paths.h"
#include "handles.h"
#include "payload/test_payloads.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

// The file a payload was made from, in the build tree.
std::wstring PayloadSource(const std::wstring& name) {
    return TestBinPath(L"tests\\payload\\payloads\\" + name + L".bin");
}

std::optional<unsigned long long> FileSize(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
    return (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// How many of the bytes a write was asked for it writes, for a redirector
// that writes less than asked and reports how much it did.
using WriteLimit = DWORD (*)(DWORD asked);

// This program's WriteFile for one scope, writing only what the limit lets
// through. The engine is linked in, so the extraction's writes meet it.
class ShortWrites {
public:
    explicit ShortWrites(WriteLimit limit)
        : limit_(limit), hook_("kernel32.dll", "WriteFile", reinterpret_cast<void*>(&Write)) {
        active_ = this;
    }
    ~ShortWrites() { active_ = nullptr; }
    ShortWrites(const ShortWrites&) = delete;
    ShortWrites& operator=(const ShortWrites&) = delete;

    explicit operator bool() const { return static_cast<bool>(hook_); }
    int calls() const { return calls_; }

private:
    // Fails every write after this many, so that an extraction that keeps
    // asking after writes of nothing fails instead of spinning for ever.
    static constexpr int kMaxCalls = 20000;

    static BOOL WINAPI Write(HANDLE file, LPCVOID data, DWORD size, LPDWORD written,
                             LPOVERLAPPED overlapped) {
        ShortWrites& self = *active_;
        if (++self.calls_ > kMaxCalls) return FALSE;
        const DWORD allowed = std::min(size, self.limit_(size));
        if (allowed == 0) {
            *written = 0;
            return TRUE;
        }
        return self.hook_.original<decltype(&WriteFile)>()(file, data, allowed, written,
                                                           overlapped);
    }

    static inline ShortWrites* active_ = nullptr;
    WriteLimit limit_;
    ImportHook hook_;
    int calls_ = 0;
};

// What stands at the target path before the extraction.
enum class Before { Nothing, LongerFile, ShorterFile };

struct CopyCase {
    const char* name;
    unsigned id;
    const wchar_t* source;
    std::size_t size;
    Before before;
    // Short writes, for a redirector that writes less than asked; null: none.
    WriteLimit limit = nullptr;
};

class ExtractCopies : public ::testing::TestWithParam<CopyCase> {};

TEST_P(ExtractCopies, WritesExactlyThePayloadsBytes) {
    const CopyCase& row = GetParam();
    ScratchDirectory scratch(L"extract");
    const std::wstring target = scratch / L"payload.bin";
    const std::string expected = ReadFileBytes(PayloadSource(row.source));
    ASSERT_EQ(expected.size(), row.size) << "payload file of the build";
    if (row.before == Before::LongerFile) {
        ASSERT_TRUE(WriteFileBytes(target, std::string(row.size * 2 + 65536, '\xEE')));
    } else if (row.before == Before::ShorterFile) {
        ASSERT_TRUE(WriteFileBytes(target, std::string(row.size / 2, '\xEE')));
    }

    bool extracted = false;
    if (row.limit) {
        const ShortWrites writes(row.limit);
        ASSERT_TRUE(writes) << "WriteFile is not among this program's imports";
        extracted = ExtractResourceToFile(row.id, target.c_str());
        EXPECT_GT(writes.calls(), 1) << "the writes were not short";
    } else {
        extracted = ExtractResourceToFile(row.id, target.c_str());
    }

    ASSERT_TRUE(extracted);
    EXPECT_EQ(FileSize(target), row.size);
    EXPECT_EQ(Sha256Hex(ReadFileBytes(target)), Sha256Hex(expected));
}

const CopyCase kCopyCases[] = {
    {"OneByte", IDR_TEST_ONE_BYTE, L"one_byte", 1, Before::Nothing},
    {"PageMinusOne", IDR_TEST_PAGE_MINUS_ONE, L"page_minus_one", 4095, Before::Nothing},
    {"ExactlyOnePage", IDR_TEST_PAGE, L"page", 4096, Before::Nothing},
    {"PagePlusOne", IDR_TEST_PAGE_PLUS_ONE, L"page_plus_one", 4097, Before::Nothing},
    {"ThreeMegabytes", IDR_TEST_BIG, L"big", 3145851, Before::Nothing},
    // More than two of the pieces the extraction writes at a time.
    {"SeveralPieces", IDR_TEST_PIECES, L"pieces", 8392705, Before::Nothing},
    // A replaced file keeps no stale tail and is not appended to.
    {"OneByteOverLongerFile", IDR_TEST_ONE_BYTE, L"one_byte", 1, Before::LongerFile},
    {"PagePlusOneOverLongerFile", IDR_TEST_PAGE_PLUS_ONE, L"page_plus_one", 4097,
     Before::LongerFile},
    {"ThreeMegabytesOverLongerFile", IDR_TEST_BIG, L"big", 3145851, Before::LongerFile},
    {"SeveralPiecesOverLongerFile", IDR_TEST_PIECES, L"pieces", 8392705, Before::LongerFile},
    {"PageOverShorterFile", IDR_TEST_PAGE, L"page", 4096, Before::ShorterFile},
    // Each write goes on where the last one ended.
    {"OneByteShortOfEachPiece", IDR_TEST_PAGE_PLUS_ONE, L"page_plus_one", 4097, Before::Nothing,
     [](DWORD asked) { return asked > 1 ? asked - 1 : asked; }},
    {"HalfOfEachPiece", IDR_TEST_PIECES, L"pieces", 8392705, Before::Nothing,
     [](DWORD asked) { return (asked + 1) / 2; }},
    {"AtMostAnOddFewBytes", IDR_TEST_PIECES, L"pieces", 8392705, Before::Nothing,
     [](DWORD asked) { return std::min<DWORD>(asked, 65521); }},
};

INSTANTIATE_TEST_SUITE_P(Payloads, ExtractCopies, ::testing::ValuesIn(kCopyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A write that reports success but wrote nothing is a failed write: the
// extraction stops at once and leaves no file.
TEST(ExtractShortWritesNothing, FailsAtOnceAndLeavesNoFile) {
    ScratchDirectory scratch(L"nothing");
    const std::wstring target = scratch / L"payload.bin";
    bool extracted = true;
    int calls = 0;
    {
        const ShortWrites writes([](DWORD) -> DWORD { return 0; });
        ASSERT_TRUE(writes);
        extracted = ExtractResourceToFile(IDR_TEST_PAGE_PLUS_ONE, target.c_str());
        calls = writes.calls();
    }
    EXPECT_FALSE(extracted);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(FileExists(target));
}

// Fills the volume at `root` to the last byte with a file of its own.
void FillVolume(const std::wstring& root) {
    const UniqueFile filler(CreateFileW((root + L"filler.bin").c_str(), GENERIC_WRITE, 0, nullptr,
                                        CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!filler) return;
    const std::string page(4096, 'f');
    DWORD written = 0;
    while (
        WriteFile(filler.get(), page.data(), static_cast<DWORD>(page.size()), &written, nullptr) &&
        written == page.size()) {
    }
    for (char byte = 'f'; WriteFile(filler.get(), &byte, 1, &written, nullptr) && written == 1;) {
    }
}

// Where the target lies and what stands there before the extraction.
enum class Place { Scratch, MissingFolder, FullVolume, SmallVolume };
enum class Standing { Nothing, File, HeldFile, Folder };

struct FailureCase {
    const char* name;
    unsigned id;
    Place place;
    Standing before;
};

class ExtractFails : public ::testing::TestWithParam<FailureCase> {};

// Every failure returns false, leaves no file (what stood there stays as it
// was), leaves no handle open and lets this process live on: an I/O error
// while writing, a full disk among them, is a failed write and no fault. The
// call runs twice, and the handles are compared around the second, so that
// what the system sets up on first use (the drive's lookup) is not counted.
TEST_P(ExtractFails, ReturnsFalseAndLeavesNothingBehind) {
    const FailureCase& row = GetParam();
    ScratchDirectory scratch(L"fail");
    std::wstring folder = scratch.path() + L"\\";
    if (row.place == Place::FullVolume || row.place == Place::SmallVolume) {
        const SmallVolume volume = FindSmallVolume();
        if (!volume) GTEST_SKIP() << volume.missingReason;
        folder = volume.root;
        if (row.place == Place::FullVolume) FillVolume(folder);
        ULARGE_INTEGER available = {};
        ASSERT_TRUE(GetDiskFreeSpaceExW(folder.c_str(), &available, nullptr, nullptr));
        const std::size_t payload = ReadFileBytes(PayloadSource(L"big")).size();
        ASSERT_LT(available.QuadPart, row.place == Place::FullVolume ? 1u : payload)
            << available.QuadPart << " bytes free";
    }
    const std::wstring target = row.place == Place::MissingFolder ? folder + L"absent\\payload.bin"
                                                                  : folder + L"payload.bin";
    const std::string before = "bytes that were there before";
    UniqueFile holder;
    if (row.before == Standing::File || row.before == Standing::HeldFile) {
        ASSERT_TRUE(WriteFileBytes(target, before));
    }
    if (row.before == Standing::HeldFile) {
        holder.reset(CreateFileW(target.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(holder);
    }
    if (row.before == Standing::Folder) {
        ASSERT_TRUE(CreateDirectoryW(target.c_str(), nullptr));
        ASSERT_TRUE(WriteFileBytes(target + L"\\inside.txt", before));
    }

    EXPECT_FALSE(ExtractResourceToFile(row.id, target.c_str())) << "first call";
    const HandleMark handleBefore = MarkHandles();
    EXPECT_FALSE(ExtractResourceToFile(row.id, target.c_str()));
    EXPECT_EQ(MarkHandles(), handleBefore) << "a handle was left open";
    holder.reset();

    switch (row.before) {
    case Standing::Nothing:
        EXPECT_EQ(GetFileAttributesW(target.c_str()), INVALID_FILE_ATTRIBUTES);
        break;
    case Standing::File:
    case Standing::HeldFile:
        EXPECT_EQ(ReadFileBytes(target), before);
        break;
    case Standing::Folder:
        EXPECT_EQ(ListFolder(target), std::vector<std::wstring>{L"inside.txt"});
        EXPECT_EQ(ReadFileBytes(target + L"\\inside.txt"), before);
        break;
    }
    if (row.place == Place::FullVolume || row.place == Place::SmallVolume) {
        const std::wstring root = folder.substr(0, folder.size() - 1);
        EXPECT_EQ(ListFolder(root), row.place == Place::FullVolume
                                        ? std::vector<std::wstring>{L"filler.bin"}
                                        : std::vector<std::wstring>{});
        DeleteFileW((folder + L"filler.bin").c_str());
    }
}

// clang-format off
const FailureCase kFailureCases[] = {
    {"FullVolumeFromTheStart", IDR_TEST_PAGE_PLUS_ONE, Place::FullVolume, Standing::Nothing},
    {"VolumeWithLessRoomThanThePayload", IDR_TEST_BIG, Place::SmallVolume, Standing::Nothing},
    {"PiecesOnAVolumeWithLessRoom", IDR_TEST_PIECES, Place::SmallVolume, Standing::Nothing},
    {"TargetHeldOpen", IDR_TEST_PAGE_PLUS_ONE, Place::Scratch, Standing::HeldFile},
    {"TargetIsAFolder", IDR_TEST_PAGE_PLUS_ONE, Place::Scratch, Standing::Folder},
    {"FolderMissing", IDR_TEST_PAGE, Place::MissingFolder, Standing::Nothing},
    {"EmptyPayloadCreatesNoFile", IDR_TEST_EMPTY, Place::Scratch, Standing::Nothing},
    {"EmptyPayloadKeepsExistingFile", IDR_TEST_EMPTY, Place::Scratch, Standing::File},
    {"MissingId", IDR_TEST_MISSING, Place::Scratch, Standing::Nothing},
    {"MissingIdKeepsExistingFile", IDR_TEST_MISSING, Place::Scratch, Standing::File},
    {"OnlyAnRcdataResource", IDR_TEST_RCDATA_ONLY, Place::Scratch, Standing::Nothing},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Payloads, ExtractFails, ::testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

// This program's CreateFileW for one scope, counting the calls; at the call
// numbered `closeAt` it first closes `holder`, as a program holding the
// target that ends.
class CountedCreates {
public:
    explicit CountedCreates(UniqueFile* holder = nullptr, int closeAt = 0)
        : holder_(holder),
          closeAt_(closeAt),
          hook_("kernel32.dll", "CreateFileW", reinterpret_cast<void*>(&Create)) {
        active_ = this;
    }
    ~CountedCreates() { active_ = nullptr; }
    CountedCreates(const CountedCreates&) = delete;
    CountedCreates& operator=(const CountedCreates&) = delete;

    explicit operator bool() const { return static_cast<bool>(hook_); }
    int calls() const { return calls_; }

private:
    static HANDLE WINAPI Create(LPCWSTR path, DWORD access, DWORD share,
                                LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                                HANDLE templateFile) {
        CountedCreates& self = *active_;
        if (++self.calls_ == self.closeAt_ && self.holder_) self.holder_->reset();
        return self.hook_.original<decltype(&CreateFileW)>()(path, access, share, security,
                                                             disposition, flags, templateFile);
    }

    static inline CountedCreates* active_ = nullptr;
    UniqueFile* holder_;
    int closeAt_;
    ImportHook hook_;
    int calls_ = 0;
};

struct HolderCase {
    const char* name;
    DWORD access;
    DWORD share;
};

class ExtractOverOpenFile : public ::testing::TestWithParam<HolderCase> {};

// An extraction asks for no sharing, so any open handle on the target stops
// it, however much that handle shares; once it is closed, the same call works.
// The held target fails at once: it is opened once, never tried again (each
// run writes to a folder of its own, so nothing waits for a holder to go).
TEST_P(ExtractOverOpenFile, FailsWhileHeldAndWorksOnceReleased) {
    const HolderCase& row = GetParam();
    ScratchDirectory scratch(L"held");
    const std::wstring target = scratch / L"payload.bin";
    const std::string before = "held by another handle";
    ASSERT_TRUE(WriteFileBytes(target, before));

    UniqueFile holder(CreateFileW(target.c_str(), row.access, row.share, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(holder);
    g_bundle = BundleState{};
    {
        const CountedCreates creates;
        ASSERT_TRUE(creates) << "CreateFileW is not among this program's imports";
        EXPECT_FALSE(ExtractResourceToFile(IDR_TEST_PAGE_PLUS_ONE, target.c_str()));
        EXPECT_EQ(creates.calls(), 1) << "the held target was tried again";
    }
    holder.reset();
    EXPECT_EQ(ReadFileBytes(target), before);

    EXPECT_TRUE(ExtractResourceToFile(IDR_TEST_PAGE_PLUS_ONE, target.c_str()));
    EXPECT_EQ(FileSize(target), 4097u);
}

const HolderCase kHolderCases[] = {
    {"ReaderSharingEverything", GENERIC_READ, kShareAll},
    {"WriterSharingEverything", GENERIC_WRITE, kShareAll},
    {"ReaderSharingReadsOnly", GENERIC_READ, FILE_SHARE_READ},
    {"ExclusiveReaderWriter", GENERIC_READ | GENERIC_WRITE, 0},
};

INSTANTIATE_TEST_SUITE_P(Holders, ExtractOverOpenFile, ::testing::ValuesIn(kHolderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Bytes of this process's address space in mapped views of files.
SIZE_T MappedViewBytes() {
    SIZE_T total = 0;
    MEMORY_BASIC_INFORMATION region;
    for (auto* address = static_cast<char*>(nullptr);
         VirtualQuery(address, &region, sizeof(region)) == sizeof(region);
         address = static_cast<char*>(region.BaseAddress) + region.RegionSize) {
        if (region.State == MEM_COMMIT && region.Type == MEM_MAPPED) total += region.RegionSize;
    }
    return total;
}

TEST(ExtractReleases, FileCanBeOpenedExclusivelyAndDeletedRightAfter) {
    ScratchDirectory scratch(L"release");
    const std::wstring target = scratch / L"payload.bin";
    ASSERT_TRUE(ExtractResourceToFile(IDR_TEST_BIG, target.c_str()));

    HANDLE exclusive = CreateFileW(target.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(exclusive, INVALID_HANDLE_VALUE) << "error " << GetLastError();
    if (exclusive != INVALID_HANDLE_VALUE) CloseHandle(exclusive);
    EXPECT_TRUE(DeleteFileW(target.c_str())) << "error " << GetLastError();
    EXPECT_FALSE(FileExists(target));
}

TEST(ExtractReleases, ManyExtractionsLeaveNoHandleAndNoViewBehind) {
    ScratchDirectory scratch(L"leak");
    const std::wstring target = scratch / L"payload.bin";
    // One extraction first, so that whatever the first call sets up once
    // (the resource section's pages, the file system's caches) is in place.
    ASSERT_TRUE(ExtractResourceToFile(IDR_TEST_PAGE, target.c_str()));
    const HandleMark handleBefore = MarkHandles();
    const SIZE_T viewsBefore = MappedViewBytes();

    for (int round = 0; round < 20; ++round) {
        // No SCOPED_TRACE here: its first use makes a handle of its own.
        ASSERT_TRUE(ExtractResourceToFile(round % 2 ? IDR_TEST_BIG : IDR_TEST_PAGE_PLUS_ONE,
                                          target.c_str()))
            << "round " << round;
        ASSERT_FALSE(ExtractResourceToFile(IDR_TEST_EMPTY, target.c_str())) << "round " << round;
        ASSERT_FALSE(ExtractResourceToFile(IDR_TEST_MISSING, target.c_str())) << "round " << round;
        ASSERT_FALSE(
            ExtractResourceToFile(IDR_TEST_PAGE, (scratch / L"absent\\payload.bin").c_str()))
            << "round " << round;
    }

    EXPECT_EQ(MarkHandles(), handleBefore);
    EXPECT_EQ(MappedViewBytes(), viewsBefore);
    EXPECT_TRUE(DeleteFileW(target.c_str())) << "error " << GetLastError();
}

// Onto a 1 MiB volume (mounted by this test's CTest fixture): what does not
// fit fails and leaves no file, what fits is written whole.
struct VolumeCase {
    const char* name;
    unsigned id;
    const wchar_t* source;
    std::size_t fillBefore;  // bytes of a file already at the target, 0 for none
    bool fitsBeside;         // the volume's free room before the call holds the payload
    bool extracts;
};

class ExtractOnSmallVolume : public ::testing::TestWithParam<VolumeCase> {};

TEST_P(ExtractOnSmallVolume, RefusesWhatDoesNotFitAndWritesWhatDoes) {
    const VolumeCase& row = GetParam();
    const SmallVolume volume = FindSmallVolume();
    if (!volume) GTEST_SKIP() << volume.missingReason;
    const std::wstring target = volume.root + L"payload.bin";
    DeleteFileW(target.c_str());
    if (row.fillBefore) {
        ASSERT_TRUE(WriteFileBytes(target, std::string(row.fillBefore, '\xEE')));
    }
    ULARGE_INTEGER available = {};
    ASSERT_TRUE(GetDiskFreeSpaceExW(volume.root.c_str(), &available, nullptr, nullptr));
    const std::string expected = ReadFileBytes(PayloadSource(row.source));
    ASSERT_FALSE(expected.empty());
    ASSERT_EQ(available.QuadPart >= expected.size(), row.fitsBeside)
        << available.QuadPart << " bytes free";

    EXPECT_EQ(ExtractResourceToFile(row.id, target.c_str()), row.extracts);

    if (row.extracts)
        EXPECT_EQ(Sha256Hex(ReadFileBytes(target)), Sha256Hex(expected));
    else
        EXPECT_FALSE(FileExists(target));
    DeleteFileW(target.c_str());
}

const VolumeCase kVolumeCases[] = {
    {"LargerThanTheVolume", IDR_TEST_BIG, L"big", 0, false, false},
    {"SmallPayloadFits", IDR_TEST_PAGE_PLUS_ONE, L"page_plus_one", 0, true, true},
    // The replaced file's room counts: it is truncated before the writes.
    {"FitsOnceTheOldFileIsReplaced", IDR_TEST_ROOM, L"room", 900 * 1024, false, true},
};

INSTANTIATE_TEST_SUITE_P(SmallVolume, ExtractOnSmallVolume, ::testing::ValuesIn(kVolumeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Messages while the engine works: the bundle's windows live on this thread,
// and Windows calls a window hung when its thread takes no message for 5 s.

// A message-only window of this thread that counts the WM_APP messages it is
// handed, and may act on the first one.
class CountingWindow {
public:
    CountingWindow() {
        WNDCLASSW windowClass = {};
        windowClass.lpfnWndProc = Procedure;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = kClass;
        RegisterClassW(&windowClass);
        window_ = CreateWindowExW(0, kClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
        active_ = this;
    }
    ~CountingWindow() {
        DestroyWindow(window_);
        active_ = nullptr;
    }
    CountingWindow(const CountingWindow&) = delete;
    CountingWindow& operator=(const CountingWindow&) = delete;

    HWND get() const { return window_; }
    int handled() const { return handled_; }
    std::function<void()> onFirst;

private:
    static constexpr wchar_t kClass[] = L"CorvalaCountingWindow";
    static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message != WM_APP || !active_) return DefWindowProcW(window, message, wParam, lParam);
        if (active_->handled_++ == 0 && active_->onFirst) active_->onFirst();
        return 0;
    }
    static inline CountingWindow* active_ = nullptr;
    HWND window_ = nullptr;
    int handled_ = 0;
};

// This program's WriteFile or ReadFile for one scope, each call as slow as a
// slow disk or share (`slowMs`): every call notes how many of the messages
// posted by the calls before it had been handled, then posts one more to the
// window.
class PostingCalls {
public:
    PostingCalls(const char* function, const CountingWindow& window, DWORD slowMs)
        : window_(window.get()),
          counter_(&window),
          slowMs_(slowMs),
          hook_("kernel32.dll", function,
                std::string(function) == "WriteFile" ? reinterpret_cast<void*>(&Write)
                                                     : reinterpret_cast<void*>(&Read)) {
        active_ = this;
    }
    ~PostingCalls() { active_ = nullptr; }
    PostingCalls(const PostingCalls&) = delete;
    PostingCalls& operator=(const PostingCalls&) = delete;

    explicit operator bool() const { return static_cast<bool>(hook_); }
    // For each call, the messages handled when it began.
    const std::vector<int>& handledAtCall() const { return handled_; }

private:
    void Note() {
        handled_.push_back(counter_->handled());
        PostMessageW(window_, WM_APP, 0, 0);
        Sleep(slowMs_);
    }
    static BOOL WINAPI Write(HANDLE file, LPCVOID data, DWORD size, LPDWORD done,
                             LPOVERLAPPED overlapped) {
        active_->Note();
        return active_->hook_.original<decltype(&WriteFile)>()(file, data, size, done, overlapped);
    }
    static BOOL WINAPI Read(HANDLE file, LPVOID data, DWORD size, LPDWORD done,
                            LPOVERLAPPED overlapped) {
        active_->Note();
        return active_->hook_.original<decltype(&ReadFile)>()(file, data, size, done, overlapped);
    }

    static inline PostingCalls* active_ = nullptr;
    HWND window_;
    const CountingWindow* counter_;
    DWORD slowMs_;
    ImportHook hook_;
    std::vector<int> handled_;
};

// The engine hands on messages at most every 100 ms while it writes or reads
// (a round costs more than a piece from the cache): with each piece slower
// than that, a message posted during one piece has been handled before the
// next begins.
constexpr DWORD kSlowPieceMs = 120;

// The 8 MiB payload goes out in nine writes.
TEST(ExtractAnswersMessages, BetweenThePiecesItWrites) {
    ScratchDirectory scratch(L"answering");
    const std::wstring target = scratch / L"payload.bin";
    const CountingWindow window;
    ASSERT_TRUE(window.get());
    std::vector<int> handled;
    {
        const PostingCalls writes("WriteFile", window, kSlowPieceMs);
        ASSERT_TRUE(writes);
        ASSERT_TRUE(ExtractResourceToFile(IDR_TEST_PIECES, target.c_str()));
        handled = writes.handledAtCall();
    }
    ASSERT_EQ(handled.size(), 9u);
    for (std::size_t call = 0; call < handled.size(); ++call)
        EXPECT_EQ(handled[call], static_cast<int>(call)) << "write " << call;
}

// The check under the lock reads the 600 KiB file back in ten 64 KiB pieces.
TEST(ExtractAnswersMessages, BetweenThePiecesTheCheckReadsBack) {
    ScratchDirectory scratch(L"answering");
    const std::wstring target = scratch / L"payload.bin";
    ASSERT_TRUE(ExtractResourceToFile(IDR_TEST_ROOM, target.c_str()));
    const UniqueFile file(CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(file);
    const CountingWindow window;
    std::vector<int> handled;
    {
        const PostingCalls reads("ReadFile", window, kSlowPieceMs);
        ASSERT_TRUE(reads);
        ASSERT_TRUE(FileHoldsPayload(file.get(), IDR_TEST_ROOM));
        handled = reads.handledAtCall();
    }
    ASSERT_EQ(handled.size(), 10u);
    for (std::size_t call = 0; call < handled.size(); ++call)
        EXPECT_EQ(handled[call], static_cast<int>(call)) << "read " << call;
}

}  // namespace
