// The run's log for the people who deploy the bundle: one line per event, as
// it happens, each with the local time to the millisecond, the process id
// (runs of many machines may share one file) and a fixed tag, so that
// `findstr` or `grep` find one kind of line. Off unless asked for; a log
// that cannot be opened or written changes nothing in the run.
#pragma once

#include "handles.h"

#include <windows.h>

#include <string>

// Tags: one per kind of line, padded to one width in the log. The tags and
// the formats of log lines are ASCII (narrow literals take half the room);
// the text they carry is UTF-16, written to the file as UTF-8.
inline constexpr char kLogLog[] = "LOG";          // the log file asked for that could not be opened
inline constexpr char kLogBundle[] = "BUNDLE";    // the run's first line: path and version
inline constexpr char kLogSetting[] = "SETTING";  // the bundle's settings that cannot be read
inline constexpr char kLogSystem[] = "SYSTEM";    // Windows, 64-bit, elevated, computer, user
inline constexpr char kLogLock[] = "LOCK";        // the one-run-at-a-time lock
inline constexpr char kLogMode[] = "MODE";        // run mode and trimmed command line
inline constexpr char kLogDetect[] = "DETECT";    // a detector's answer
inline constexpr char kLogVsix[] = "VSIX";        // the VSIXInstaller.exe lookup
inline constexpr char kLogBuild[] = "BUILD";      // the installed build read
inline constexpr char kLogDialog[] = "DIALOG";    // the licence dialog's outcome
inline constexpr char kLogWindow[] = "WINDOW";    // the owner window that could not be made
inline constexpr char kLogExtract[] = "EXTRACT";  // a payload written out
inline constexpr char kLogLaunch[] = "LAUNCH";    // a program about to start
inline constexpr char kLogEnded[] = "ENDED";      // a launch's start error or exit code
inline constexpr char kLogTarget[] = "TARGET";    // what each target came to
inline constexpr char kLogMessage[] = "MESSAGE";  // a message box's text
inline constexpr char kLogCleanup[] = "CLEANUP";  // a temporary file deleted or left
inline constexpr char kLogExit[] = "EXIT";        // the process's exit code

// The three targets in the order of the dialog's boxes, each with a "%S"
// for its state; the DIALOG and TARGET lines share it.
extern const char kLogTargetsFormat[];

// Opens the run's log: the file that the environment variable
// CORVALA_LOG_FILE names (its %NAME% references expanded), appended to, when
// it is set and not empty; or else, with `newLogEveryRun` (a bundle
// assembled with the LOG setting), a new file in `tempDirectory` named after the local
// time and the process id. A named file that cannot be opened is replaced
// by such a new file in any build, whose first line names it and the error.
// No log when neither, or when no file can be opened. A log opened before
// is closed.
void OpenRunLog(const std::wstring& tempDirectory, bool newLogEveryRun);

// Creates `directory` + `stem` + ".log" as a new file (CREATE_NEW, so a file
// or link at that name is neither opened, followed nor truncated), or with
// "_2", "_3", ... before ".log" when that name is taken. Empty when no name
// could be created.
[[nodiscard]] UniqueFile CreateNewLogFile(const wchar_t* directory, const wchar_t* stem);

// Writes one line with one WriteFile: the time, the process id, `tag`, and
// `format` with its arguments in place of "%s" (a wide string; null reads as
// empty), "%a" (a command line, its secrets masked: MaskSecrets), "%S" (an
// ASCII one of the log's own words), "%u" (an unsigned 32-bit number), "%d"
// (a signed one), "%x" (an unsigned one as "0x" and hex digits) and "%e" (a
// Windows error code and, in parentheses, the system's words for it; none
// for 0). Line breaks in the text show
// as "\n", so that every event stays one line. Formatted here, not by wsprintfW, whose output stops
// at 1024 characters; a failed write ends the log for the rest of the run.
void LogLine(const char* tag, const char* format, ...);

// The same for an answer that is asked for again and again (a detector's):
// written only when its tag and text differ from the answer logged before,
// whose hash the caller keeps in `last` (0 at first), which this updates.
void LogChange(unsigned& last, const char* tag, const char* format, ...);

// Whether a log is open: a caller can skip gathering what nobody reads.
[[nodiscard]] bool RunLogOpen();

// The CLEANUP line of a temporary file or the run's folder that the bundle
// tried to delete: deleted, not there, or left with the Windows error code.
void LogCleanup(const wchar_t* path, bool deleted);
