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
//   SECRET, TOKEN, KEY, PASS, CRED or AUTH in any case (/BYPASS=1 and
//   /AUTHOR=x too: a harmless value hidden costs less than a secret shown);
// - the next argument after a switch ("/" or "-") that has no value of its
//   own and whose whole name is one of the first five words (-password x,
//   /Pwd x; not /KEYBOARD x) or begins with PASS, CRED or AUTH, short forms
//   of longer names (--passwd x, /credential x, /auth x). A one-letter
//   switch (-p x, /P:x) is never one: setups use it for paths and ports.
// Outside a quoted group a value runs to the end of its argument, as
// CommandLineToArgvW reads it (quotes toggle, a quote after an odd number of
// backslashes is a character). Inside a group that NAME begins (as in
// "/PASSWORD=a b") it runs to the group's end; inside any other group (the
// words of /v"...") to the next blank or the group's end, and a value that
// begins with \" to the next \".
[[nodiscard]] std::wstring MaskSecrets(const wchar_t* commandLine);
