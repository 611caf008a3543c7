#include "run_log.h"

#include <cstdarg>

namespace {

constexpr wchar_t kLogFileVariable[] = L"CORVALA_LOG_FILE";
// Names tried in the temporary folder before the log is given up.
constexpr int kNameTries = 16;
// UTF-16LE with a byte-order mark: Notepad on Windows 7 reads it for sure,
// where it does not always recognise UTF-8 without one.
constexpr wchar_t kByteOrderMark[] = L"\xFEFF";

// Appends only: every write goes to the end of the file, wherever other
// writers (a second run, an editor) have moved it. Readers and other
// writers may open the file meanwhile.
constexpr DWORD kLogAccess = FILE_APPEND_DATA | SYNCHRONIZE;
constexpr DWORD kLogSharing = FILE_SHARE_READ | FILE_SHARE_WRITE;

UniqueFile g_log;

}  // namespace

const char kLogTargetsFormat[] =
    "%S: Visual Studio 2012 %S, Visual Studio 2010 %S, IDEs before 2010 %S";

namespace {

bool WriteUnits(const wchar_t* units, std::size_t count) {
    const DWORD bytes = static_cast<DWORD>(count * sizeof(wchar_t));
    DWORD written = 0;
    return WriteFile(g_log.get(), units, bytes, &written, nullptr) && written == bytes;
}

// The file CORVALA_LOG_FILE names, opened or made, with the byte-order mark
// written when it is empty: a file that already holds text (an earlier
// run's log) is appended to as it is.
void OpenNamedLog(const wchar_t* path) {
    g_log.reset(CreateFileW(path, kLogAccess, kLogSharing, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    LARGE_INTEGER size = {};
    if (g_log && (!GetFileSizeEx(g_log.get(), &size) ||
                  (size.QuadPart == 0 && !WriteUnits(kByteOrderMark, 1))))
        g_log.reset();
}

// The first characters of a line: the time and the tag.
constexpr std::size_t kStampWidth = 24;

// One line: the time, then the tag and the text, unless `last` holds the
// hash of that tag and text already.
void WriteLine(unsigned* last, const char* tag, const char* format, va_list arguments) {
    if (!g_log) return;
    SYSTEMTIME now;
    GetLocalTime(&now);
    wchar_t piece[48];
    // user32's formatter for the time, the tag (the narrow "%S") and the
    // numbers: the C library's swprintf adds about 28 KiB to the bundle.
    wsprintfW(piece, L"%04u-%02u-%02u %02u:%02u:%02u.%03u %-7S ", now.wYear, now.wMonth, now.wDay,
              now.wHour, now.wMinute, now.wSecond, now.wMilliseconds, tag);
    std::wstring line = piece;
    // The formats are ASCII: each byte is its own UTF-16 unit.
    for (const char* at = format; *at; ++at) {
        const char kind = at[0] == '%' && at[1] ? *++at : '\0';
        if (kind == 's') {
            for (const wchar_t* text = va_arg(arguments, const wchar_t*); text && *text; ++text) {
                if (*text == L'\n')
                    line += L"\\n";
                else if (*text != L'\r')
                    line.push_back(*text);
            }
        } else if (kind == 'S') {
            for (const char* text = va_arg(arguments, const char*); text && *text; ++text)
                line.push_back(static_cast<wchar_t>(*text));
        } else if (kind == 'u' || kind == 'd' || kind == 'x') {
            wsprintfW(piece,
                      kind == 'd'   ? L"%ld"
                      : kind == 'x' ? L"0x%lx"
                                    : L"%lu",
                      va_arg(arguments, unsigned long));
            line += piece;
        } else {
            line.push_back(static_cast<wchar_t>(kind ? kind : *at));  // "%%" is "%"
        }
    }
    if (last) {
        // FNV-1a, 32 bits, of the tag and text: an answer that changed yet
        // hashed the same would go unlogged once in four billion times.
        unsigned hash = 2166136261u;
        for (std::size_t i = kStampWidth; i < line.size(); ++i) hash = (hash ^ line[i]) * 16777619u;
        if (*last == hash) return;
        *last = hash;
    }
    line += L"\r\n";
    if (!WriteUnits(line.data(), line.size())) g_log.reset();
}

}  // namespace

UniqueFile CreateNewLogFile(const wchar_t* directory, const wchar_t* stem) {
    // A directory of up to MAX_PATH characters, the stem and the suffix:
    // well within wsprintfW's 1024 characters.
    wchar_t path[MAX_PATH + 64];
    for (int attempt = 1; attempt <= kNameTries; ++attempt) {
        wsprintfW(path, attempt > 1 ? L"%s%s_%d.log" : L"%s%s.log", directory, stem, attempt);
        UniqueFile file(CreateFileW(path, kLogAccess, kLogSharing, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
        if (file) return file;
        // Only a taken name is worth another try; a folder that cannot be
        // written to refuses every name.
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return {};
    }
    return {};
}

void OpenRunLog(const std::wstring& newLogDirectory) {
    g_log.reset();
    wchar_t named[MAX_PATH + 1];
    const DWORD length = GetEnvironmentVariableW(kLogFileVariable, named, MAX_PATH + 1);
    if (length > MAX_PATH) return;  // longer than any file the bundle could open
    if (length > 0) return OpenNamedLog(named);
    if (newLogDirectory.empty()) return;
    SYSTEMTIME now = {};
    GetLocalTime(&now);
    wchar_t stem[64];
    wsprintfW(stem, L"CVSetupBundle_%04u%02u%02u_%02u%02u%02u_%lu", now.wYear, now.wMonth, now.wDay,
              now.wHour, now.wMinute, now.wSecond, GetCurrentProcessId());
    g_log = CreateNewLogFile(newLogDirectory.c_str(), stem);
    if (g_log && !WriteUnits(kByteOrderMark, 1)) g_log.reset();
}

void LogLine(const char* tag, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    WriteLine(nullptr, tag, format, arguments);
    va_end(arguments);
}

void LogChange(unsigned& last, const char* tag, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    WriteLine(&last, tag, format, arguments);
    va_end(arguments);
}

bool RunLogOpen() { return static_cast<bool>(g_log); }

void LogCleanup(const wchar_t* path, bool deleted) {
    // Error 2, ERROR_FILE_NOT_FOUND: there was nothing to delete.
    LogLine(kLogCleanup, deleted ? "%s: deleted" : "%s: left, error %u", path,
            deleted ? ERROR_SUCCESS : GetLastError());
}
