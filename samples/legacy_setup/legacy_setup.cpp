// Sample legacy setup program, the default payload for IDEs before 2010. It
// installs nothing: it shows what a real setup would install and the
// arguments it was started with, and exits 0 when its window is closed.
#include <windows.h>

#include <string>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR commandLine, int) {
    std::wstring text =
        L"Corvala sample legacy setup\n\n"
        L"A real setup program would now install the Corvala extension for all users into "
        L"Visual Studio .NET 2002/2003, 2005 and 2008 and Visual C++ 6.0.\n\n"
        L"Arguments: ";
    text += (commandLine && *commandLine) ? commandLine : L"(none)";
    MessageBoxW(nullptr, text.c_str(), L"Corvala Legacy Setup (sample)",
                MB_OK | MB_ICONINFORMATION);
    return 0;
}
