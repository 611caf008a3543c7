#include "run_log.h"

#include "secret_mask.h"

#include <cstdarg>

namespace {

constexpr wchar_t kLogFileVariable[] = L"CORVALA_LOG_FILE";
// Names tried in the temporary folder before the log is given up.
constexpr int kNameTries = 16;
// UTF-8 with a byte-order mark: Notepad on Windows 7 recognises UTF-8 by it
// (without one, not always), every path stays exact, and findstr and grep,
// which read bytes, find the ASCII tags (in UTF-16 they would not).
constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";
constexpr DWORD kByteOrderMarkSize = 3;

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

bool WriteBytes(const char* bytes, DWORD size) {
    DWORD written = 0;
    return WriteFile(g_log.get(), bytes, size, &written, nullptr) && written == size;
}

// The first characters of a line: the time. The process id and the tag
// after it are the same for a run's every line, and so go into the hash.
constexpr std::size_t kStampWidth = 24;

// Appends `unit` (with the one after it, when the two are a surrogate pair)
// as UTF-8 and returns how many units it took. A lone surrogate is kept as
// its three bytes, so that every name comes through as it was.
int AppendUtf8(std::string& line, const wchar_t* unit) {
    unsigned code = unit[0];
    const bool pair = code >= 0xD800 && code < 0xDC00 && unit[1] >= 0xDC00 && unit[1] < 0xE000;
    if (pair) code = 0x10000 + ((code - 0xD800) << 10) + (unit[1] - 0xDC00);
    // The count of six-bit parts after the lead byte, and the lead byte's
    // marker for it: none, 110, 1110 or 11110.
    int parts = code < 0x80 ? 0 : code < 0x800 ? 1 : code < 0x10000 ? 2 : 3;
    line.push_back(
        static_cast<char>(((0xF0E0C000u >> (8 * parts)) & 0xFF) | (code >> (6 * parts))));
    while (parts-- > 0) line.push_back(static_cast<char>(0x80 | ((code >> (6 * parts)) & 0x3F)));
    return pair ? 2 : 1;
}

// The text from `text` to `end` in UTF-8; a line break shows as "\\n": one
// event, one line.
void AppendRange(std::string& line, const wchar_t* text, const wchar_t* end) {
    while (text < end) {
        if (*text != L'\n') {
            text += AppendUtf8(line, text);
        } else {
            line += "\\n";
            ++text;
        }
    }
}

// `text` (null reads as empty); with `masked`, as a command line whose
// secrets' values show as "***" (MaskSecrets).
void AppendText(std::string& line, const wchar_t* text, bool masked) {
    if (!text) return;
    if (!masked) return AppendRange(line, text, text + lstrlenW(text));
    const std::wstring shown = MaskSecrets(text);
    AppendRange(line, shown.data(), shown.data() + shown.size());
}

// " (the system's words)" for the Windows error code `error`, in the
// system's language, without the line break and the full stop that end
// them; nothing for 0, which names no error, or when the system has no text
// for the code.
void AppendErrorText(std::string& line, DWORD error) {
    if (error == ERROR_SUCCESS) return;
    wchar_t text[256];
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, error, 0, text, 256, nullptr);
    while (length > 0 && (text[length - 1] == L'\r' || text[length - 1] == L'\n' ||
                          text[length - 1] == L'.' || text[length - 1] == L' '))
        --length;
    if (length == 0) return;
    line += " (";
    AppendRange(line, text, text + length);
    line += ')';
}

// One line: the time, the process id, then the tag and the text, unless `last` holds the
// hash of that tag and text already; in UTF-8, with one WriteFile.
void WriteLine(unsigned* last, const char* tag, const char* format, va_list arguments) {
    if (!g_log) return;
    SYSTEMTIME now;
    GetLocalTime(&now);
    char piece[48];
    // user32's formatter for the time, the tag and the numbers: the C
    // library's printf family adds about 28 KiB to the bundle.
    wsprintfA(piece, "%04u-%02u-%02u %02u:%02u:%02u.%03u %5lu %-7s ", now.wYear, now.wMonth,
              now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds,
              GetCurrentProcessId(), tag);
    std::string line = piece;
    for (const char* at = format; *at; ++at) {
        const char kind = at[0] == '%' && at[1] ? *++at : '\0';
        if (kind == 's') {
            AppendText(line, va_arg(arguments, const wchar_t*), false);
        } else if (kind == 'a') {
            AppendText(line, va_arg(arguments, const wchar_t*), true);
        } else if (kind == 'S') {
            line += va_arg(arguments, const char*);
        } else if (kind == 'u' || kind == 'd' || kind == 'x' || kind == 'e') {
            const unsigned long number = va_arg(arguments, unsigned long);
            wsprintfA(piece, kind == 'd' ? "%ld" : kind == 'x' ? "0x%lx" : "%lu", number);
            line += piece;
            if (kind == 'e') AppendErrorText(line, number);
        } else {
            line.push_back(kind ? kind : *at);  // "%%" is "%"
        }
    }
    // No blanks at the end: a quoted text's trailing ones (a message box's
    // padding) only make a line look longer than it is.
    while (line.back() == ' ' || line.back() == '\t') line.pop_back();
    if (last) {
        // FNV-1a, 32 bits, of the tag and text: an answer that changed yet
        // hashed the same would go unlogged once in four billion times.
        unsigned hash = 2166136261u;
        for (std::size_t i = kStampWidth; i < line.size(); ++i)
            hash = (hash ^ static_cast<unsigned char>(line[i])) * 16777619u;
        if (*last == hash) return;
        *last = hash;
    }
    line += "\r\n";
    if (!WriteBytes(line.data(), static_cast<DWORD>(line.size()))) g_log.reset();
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

void OpenRunLog(const std::wstring& tempDirectory, bool newLogEveryRun) {
    g_log.reset();
    // The value as given, then with its %NAME% references expanded as
    // Windows expands a REG_EXPAND_SZ value (a name that is not set stays as
    // it is): a scheduled task's environment or PowerShell's single quotes
    // hand it over unexpanded.
    std::wstring named(GetEnvironmentVariableW(kLogFileVariable, nullptr, 0), L'\0');
    named.resize(
        GetEnvironmentVariableW(kLogFileVariable, named.data(), static_cast<DWORD>(named.size())));
    DWORD openError = ERROR_SUCCESS;
    bool program = false;
    if (!named.empty()) {
        std::wstring expanded(ExpandEnvironmentStringsW(named.c_str(), nullptr, 0), L'\0');
        const DWORD length = ExpandEnvironmentStringsW(named.c_str(), expanded.data(),
                                                       static_cast<DWORD>(expanded.size()));
        if (length > 0 && length <= expanded.size()) named.assign(expanded.c_str());
        // Appended to, and made when missing; opened for reading too, so that
        // its first bytes can be looked at, unless the account may only
        // append (a share that collects logs): a program is readable by
        // every account that runs it.
        for (const DWORD access : {kLogAccess | FILE_READ_DATA, kLogAccess}) {
            g_log.reset(CreateFileW(named.c_str(), access, kLogSharing, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
            if (g_log || GetLastError() != ERROR_ACCESS_DENIED) break;
        }
        // A file that begins as a Windows program or library does ("MZ") is
        // never written to: a mistyped name must not damage a program. Read
        // only when the two bytes are there, so that a pipe never blocks.
        LARGE_INTEGER size;
        WORD head = 0;
        DWORD read = 0;
        if (!g_log) {
            openError = GetLastError();
        } else if (GetFileSizeEx(g_log.get(), &size) && size.QuadPart >= 2 &&
                   ReadFile(g_log.get(), &head, sizeof head, &read, nullptr) &&
                   head == IMAGE_DOS_SIGNATURE) {
            g_log.reset();
            program = true;
            openError = ERROR_BAD_EXE_FORMAT;  // any code sends the log to the fallback
        }
    }
    // A log that was asked for and cannot be opened goes where CORVALA_LOG
    // puts one, so that the run still leaves a log and says where it is not.
    if (!tempDirectory.empty() &&
        (openError != ERROR_SUCCESS || (named.empty() && newLogEveryRun))) {
        SYSTEMTIME now;
        GetLocalTime(&now);
        wchar_t stem[64];
        wsprintfW(stem, L"CVSetupBundle_%04u%02u%02u_%02u%02u%02u_%lu", now.wYear, now.wMonth,
                  now.wDay, now.wHour, now.wMinute, now.wSecond, GetCurrentProcessId());
        g_log = CreateNewLogFile(tempDirectory.c_str(), stem);
    }
    // The byte-order mark goes at the start of an empty file only: a file
    // that already holds text (an earlier run's log) is appended to as it is.
    LARGE_INTEGER size;
    if (g_log && (!GetFileSizeEx(g_log.get(), &size) ||
                  (size.QuadPart == 0 && !WriteBytes(kByteOrderMark, kByteOrderMarkSize))))
        g_log.reset();
    if (openError != ERROR_SUCCESS)
        LogLine(kLogLog,
                program ? "%s (CORVALA_LOG_FILE): a program (it begins with MZ), not written to; "
                          "this log instead"
                        : "%s (CORVALA_LOG_FILE): not opened, error %e; this log instead",
                named.c_str(), openError);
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
    const DWORD error = deleted ? ERROR_SUCCESS : GetLastError();
    // A payload whose extraction failed was never written (or its partial
    // file was deleted then): nothing is left under that name.
    const bool absent = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    LogLine(kLogCleanup,
            deleted  ? "%s: deleted"
            : absent ? "%s: not there, nothing to delete"
                     : "%s: left, error %e",
            path, error);
}
