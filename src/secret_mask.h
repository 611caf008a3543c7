// Which part of a command line the log hides: a secret given on it (a
// setup's /PASSWORD=...) is never written in the clear. The programs it is
// meant for still receive it unchanged.
#pragma once

// Reads one argument of a command line at `argument` (not a blank) and sets
// `end` just past it. An argument runs to the next space or tab outside
// double quotes (a quote after an odd number of backslashes is a quote
// character, as CommandLineToArgvW reads it). Its name is what comes before
// its first "=" or ":"; when that name holds PASSWORD, PWD, SECRET, TOKEN or
// KEY in any case, returns where its value begins, just after that "=" or
// ":", and sets `quoteOpen` when a quote is open there (as in
// "/PASSWORD=a b"), so that the shown form can close it; otherwise null.
[[nodiscard]] const wchar_t* SecretValue(const wchar_t* argument, const wchar_t*& end,
                                         bool& quoteOpen);
