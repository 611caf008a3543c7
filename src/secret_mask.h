// Which parts of a command line the log hides: a secret given on it (a
// setup's /PASSWORD=..., a Windows Installer property inside a /v"..."
// group, a -password given as the next argument) is never written in the
// clear. The programs it is meant for still receive it unchanged.
#pragma once

#include <string>

// `commandLine` with the value of every secret shown as "***":
// - the value after the "=" or ":" of NAME=value or NAME:value anywhere,
//   inside double-quoted groups too, where NAME (the run of ASCII letters,
//   digits, "_", "-" and "." before the separator) holds PASSWORD, PWD,
//   SECRET, TOKEN or KEY in any case;
// - the next argument after a switch ("/" or "-") whose whole name is one of
//   those words and that has no value of its own (-password x, /Pwd x).
// Outside a quoted group a value runs to the end of its argument, as
// CommandLineToArgvW reads it (quotes toggle, a quote after an odd number of
// backslashes is a character). Inside a group that NAME begins (as in
// "/PASSWORD=a b") it runs to the group's end; inside any other group (the
// words of /v"...") to the next blank or the group's end, and a value that
// begins with \" to the next \".
[[nodiscard]] std::wstring MaskSecrets(const wchar_t* commandLine);
