// CVFatalEnd.exe: a GUI program built with the bundle's runtime that fails
// on purpose the way the bundle can, chosen by its command line: "new", an
// allocation that cannot be met; "length", a string longer than one can be.
//
// What runs on its way out shows in the file named by CORVALA_NOTE_LOG: it
// loads the DLL named by CORVALA_NOTE_DLL (CVNoteDll.dll), whose detach code
// ExitProcess runs and TerminateProcess does not, and notes "exit handler"
// from a C runtime exit handler and "abort" from a SIGABRT handler (the C
// runtime's abort raises SIGABRT before it ends the process).
#include <windows.h>

#include "fixtures/note_log.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

namespace {

void Note(const char* line) {
    const std::string text = std::string(line) + "\n";
    AppendNote(text.data(), static_cast<DWORD>(text.size()));
}

void NoteExitHandler() { Note("exit handler"); }
void NoteAbort(int) { Note("abort"); }

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR commandLine, int) {
    wchar_t dll[MAX_PATH];
    const DWORD length = GetEnvironmentVariableW(L"CORVALA_NOTE_DLL", dll, MAX_PATH);
    if (length > 0 && length < MAX_PATH && !LoadLibraryW(dll)) Note("note DLL not loaded");
    std::atexit(NoteExitHandler);
    std::signal(SIGABRT, NoteAbort);
    // Volatile, so that the compiler can neither see the size nor drop the
    // allocation.
    volatile std::size_t size = 0x7FFFFFF0u;
    if (std::wcscmp(commandLine, L"new") == 0) {
        char* volatile block = new char[size];
        block[0] = 1;
        delete[] block;
    } else if (std::wcscmp(commandLine, L"length") == 0) {
        std::wstring text;
        text.reserve(text.max_size() + size);
    }
    return 0;
}
