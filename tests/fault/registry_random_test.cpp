// Random data under the probed values, a few thousand rounds: random types,
// lengths and bytes, many of them zero so that zero characters turn up
// everywhere. The seed is printed; CORVALA_FAULT_SEED repeats a run.
#include "fault/fault_support.h"
#include "probe/detectors.h"
#include "probe/registry.h"
#include "probe/vsix_installer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

// Each round writes random data under one probed registry value, reads it back through the reader
// for that kind of value and compares the result with ExpectedText or ExpectedFlag, which work
// from the written bytes alone. Data stays in the registry between rounds, so the state builds up,
// and the flags vector mirrors what each flag key last read as. Every twentieth round the
// detectors and the installer lookup run against that built-up state. All random choices come from
// one generator, so the order and number of draws decide what a given seed produces.
constexpr int kRounds = 4000;

// A nonzero flagMajor sends the entry to ReadInstallFlag, which receives only the key; root and
// value must therefore name the same place that reader looks in. With 0 the entry goes to
// ReadRegistryString, which is given all three.
struct Target {
    HKEY root;
    const wchar_t* key;
    const wchar_t* value;
    int flagMajor;  // an "Install" flag of this version, or 0 for a string value
};

// The position in this table is also the index into the test's flags vector. Adding or reordering
// entries changes which target an old seed picks.
const Target kTargets[] = {
    {HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\DevDiv\\VS\\Servicing\\10.0\\VSTSCore", L"Install",
     10},
    {HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\DevDiv\\VS\\Servicing\\10.0\\VSTDCore", L"Install",
     10},
    {HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\DevDiv\\VS\\Servicing\\10.0\\PROCore", L"Install",
     10},
    {HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\DevDiv\\VS\\Servicing\\11.0\\teamExplorerCore",
     L"Install", 11},
    {HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\DevDiv\\VS\\Servicing\\11.0\\ultimatecore",
     L"Install", 11},
    {HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\DevDiv\\VS\\Servicing\\11.0\\premiumcore",
     L"Install", 11},
    {HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\DevDiv\\VS\\Servicing\\11.0\\professionalcore",
     L"Install", 11},
    {HKEY_CURRENT_USER, L"Software\\Microsoft\\VisualStudio\\10.0_Config", L"InstallDir", 0},
    {HKEY_CURRENT_USER, L"Software\\Microsoft\\VisualStudio\\11.0_Config", L"InstallDir", 0},
    {HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\VisualStudio\\10.0", L"InstallDir", 0},
    {HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\VisualStudio\\11.0", L"InstallDir", 0},
    {HKEY_CURRENT_USER, L"Software\\Brightmoor\\Corvala\\CVNet10", L"InstalledBuildNo", 0},
    {HKEY_CURRENT_USER, L"Software\\Brightmoor\\Corvala\\CVNet11", L"InstalledBuildNo", 0},
};
constexpr std::size_t kTargetCount = std::size(kTargets);

unsigned SeedForThisRun() {
    // Base 0 lets the variable hold decimal, 0x hexadecimal or 0-prefixed octal; text that is no
    // number gives seed 0.
    if (const char* fixed = std::getenv("CORVALA_FAULT_SEED"))
        return static_cast<unsigned>(std::strtoul(fixed, nullptr, 0));
    return std::random_device{}();
}

// The string reader's rule, from the bytes alone: the data as UTF-16 with
// an odd last byte as the low half of a character, up to the first zero
// character; when more than one character's worth starts with a zero, the
// text after it instead.
std::wstring ExpectedText(const std::vector<unsigned char>& bytes) {
    // Rounding up gives an odd last byte its own character, whose high half stays zero: 3 bytes
    // make 2 characters.
    std::wstring wide((bytes.size() + 1) / 2, L'\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        wide[i / 2] = static_cast<wchar_t>(wide[i / 2] | (bytes[i] << (8 * (i % 2))));
    // The skip needs more than 2 bytes, so that a second character exists to start from. Bytes 00
    // 00 41 start at index 1 and give "A"; bytes 00 00 alone start at 0 and give the empty string.
    const std::size_t start = bytes.size() > 2 && wide[0] == L'\0' ? 1 : 0;
    const std::size_t end = wide.find(L'\0', start);
    return wide.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
}

std::uint32_t ExpectedFlag(const std::vector<unsigned char>& bytes) {
    // Five or more bytes count as 0 whatever they hold, while shorter data is used as it is: 01 02
    // gives 0x0201 and no bytes give 0.
    if (bytes.size() > 4) return 0;
    std::uint32_t flag = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i)
        flag |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
    return flag;
}

// Builds the failure message. Only the first 32 bytes are shown, since a value can be about 70000
// bytes long; the seed is needed to get the rest back.
std::string Describe(int round, const Target& target, DWORD type,
                     const std::vector<unsigned char>& bytes) {
    char head[64];
    std::snprintf(head, sizeof(head), "round %d, type 0x%lx, %u bytes:", round,
                  static_cast<unsigned long>(type), static_cast<unsigned>(bytes.size()));
    std::string text = head;
    for (std::size_t i = 0; i < bytes.size() && i < 32; ++i) {
        // Room for a space, two hex digits and the terminator.
        char byte[4];
        std::snprintf(byte, sizeof(byte), " %02x", bytes[i]);
        text += byte;
    }
    if (bytes.size() > 32) text += " ...";
    return text + " under " + Utf8(target.key) + "\\" + Utf8(target.value);
}

DWORD RandomType(std::mt19937& random) {
    static const DWORD kTypes[] = {REG_NONE,     REG_SZ,    REG_EXPAND_SZ,
                                   REG_BINARY,   REG_DWORD, REG_DWORD_BIG_ENDIAN,
                                   REG_MULTI_SZ, REG_QWORD};
    // One time in eight the type is any 32-bit number, mostly one that Windows does not define.
    // The expectations ignore the type, so the readers must too.
    if (random() % 8 == 0) return random();
    return kTypes[random() % std::size(kTypes)];
}

// Twelve draws in sixteen give 0 to 11 bytes, which keeps the 4-byte limit of the flag, odd counts
// and the leading-zero rule under frequent test. The rest are empty, below 600 bytes or 70000 to
// 70999.
std::size_t RandomLength(std::mt19937& random) {
    switch (random() % 16) {
    case 0:
        return 0;
    case 1:
        return 70000 + random() % 1000;  // beyond 64 KiB
    case 2:
    case 3:
        return random() % 600;
    default:
        return random() % 12;
    }
}

std::vector<unsigned char> RandomBytes(std::mt19937& random, std::size_t length) {
    std::vector<unsigned char> bytes(length);
    // Drawn once for the whole value, so some values are nearly free of zeros and others are
    // mostly zeros. With a share of 3, draws 0, 1 and 2 of 4 give a zero byte.
    const unsigned zeroShare = random() % 4;  // none, a quarter, a half, three quarters
    for (unsigned char& byte : bytes)
        byte = (random() % 4 < zeroShare) ? 0 : static_cast<unsigned char>(random());
    return bytes;
}

TEST(RandomRegistryData, ReadersNeverCrashAndKeepTheirRules) {
    const unsigned seed = SeedForThisRun();
    std::printf("random registry data: seed %u (repeat with CORVALA_FAULT_SEED=%u)\n", seed, seed);
    // Flushed now so that the seed is already out if a reader crashes the process later.
    std::fflush(stdout);
    RecordProperty("seed", std::to_string(seed));
    std::mt19937 random(seed);

    // Both installers can be found through the common-tools variable, which
    // comes last: whatever the random install directories hold, the lookup
    // ends there, and a version is present exactly when one of its flags is
    // not zero.
    FaultMachine machine(L"random");
    const std::wstring tools = machine.root() + L"\\Common7\\Tools\\";
    const std::wstring ide = machine.root() + L"\\Common7\\IDE\\";
    // CreateDirectoryW makes one level at a time, so the parent has to come first.
    CreateDirectoryW((machine.root() + L"\\Common7").c_str(), nullptr);
    CreateDirectoryW(tools.c_str(), nullptr);
    CreateDirectoryW(ide.c_str(), nullptr);
    ASSERT_TRUE(CopyFileW(FixturePath(L"CVRecorder.exe").c_str(),
                          (ide + L"VSIXInstaller.exe").c_str(), FALSE));
    _wputenv_s(L"VS100COMNTOOLS", tools.c_str());
    _wputenv_s(L"VS110COMNTOOLS", tools.c_str());
    // The ".." stays in the expected path because the result is compared as text, not as a
    // resolved file.
    const std::wstring installer = tools + L"..\\IDE\\VSIXInstaller.exe";

    // What each flag key last read as. The starting zeros are right only while no "Install" value
    // exists before the first round; the slots of string values stay 0.
    std::vector<std::uint32_t> flags(kTargetCount, 0);
    int stringReads = 0, flagReads = 0, detections = 0;
    // Stops after the first round with a failure, so later rounds do not bury its message.
    for (int round = 0; round < kRounds && !HasFailure(); ++round) {
        const std::size_t index = random() % kTargetCount;
        const Target& target = kTargets[index];
        const DWORD type = RandomType(random);
        const std::vector<unsigned char> bytes = RandomBytes(random, RandomLength(random));
        ASSERT_TRUE(WriteRegistryValue(target.root, target.key, target.value, type,
                                       bytes.empty() ? nullptr : bytes.data(),
                                       static_cast<DWORD>(bytes.size())))
            << Describe(round, target, type, bytes);

        if (target.flagMajor) {
            ++flagReads;
            // Kept beyond this round, because the value stays in the registry until the same
            // target is drawn again.
            flags[index] = ReadInstallFlag(target.key);
            EXPECT_EQ(flags[index], ExpectedFlag(bytes)) << Describe(round, target, type, bytes);
        } else {
            ++stringReads;
            const std::wstring text = ReadRegistryString(target.root, target.key, target.value);
            EXPECT_EQ(text.find(L'\0'), std::wstring::npos) << Describe(round, target, type, bytes);
            // Catches text longer than the stored data can hold: 3 bytes allow 2 characters, as 4
            // <= 4.
            EXPECT_LE(text.size() * 2, bytes.size() + 1) << Describe(round, target, type, bytes);
            // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of up to
            // 35500 characters.
            EXPECT_TRUE(text == ExpectedText(bytes)) << Describe(round, target, type, bytes);
        }

        // Rounds 0, 20, 40 and so on, which makes 200 detector rounds in a full run.
        if (round % 20 == 0) {
            ++detections;
            bool any10 = false, any11 = false;
            for (std::size_t i = 0; i < kTargetCount; ++i) {
                // String targets have flagMajor 0 and so count for neither version.
                any10 |= kTargets[i].flagMajor == 10 && flags[i] != 0;
                any11 |= kTargets[i].flagMajor == 11 && flags[i] != 0;
            }
            EXPECT_EQ(FindVsixInstaller(10), installer) << Describe(round, target, type, bytes);
            EXPECT_EQ(DetectVs2010(), any10) << Describe(round, target, type, bytes);
            EXPECT_EQ(DetectVs2012(), any11) << Describe(round, target, type, bytes);
            // No target key names a version below 10.0, so this must hold whatever was written.
            EXPECT_FALSE(DetectPre2010Ide());
        }
    }
    // An empty value removes the variable, so it does not reach tests that run later in this
    // process.
    _wputenv_s(L"VS100COMNTOOLS", L"");
    _wputenv_s(L"VS110COMNTOOLS", L"");
    std::printf("random registry data: %d flag reads, %d string reads, %d detector rounds\n",
                flagReads, stringReads, detections);
}

}  // namespace
