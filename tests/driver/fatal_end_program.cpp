// CVFatalEnd.exe: a GUI program built with the bundle's runtime that fails
// on purpose the way the bundle can, chosen by its command line: "new", an
// allocation that cannot be met; "length", a string longer than one can be.
#include <windows.h>

#include <cwchar>
#include <string>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR commandLine, int) {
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
