// The rows of the kit's tables; kit_programs.h, made by CMake from the
// suites' CMake files, fills them.
#pragma once

struct KitProgram {
    const wchar_t* name;
    const wchar_t* path;  // in the kit's folder, '/' between the parts
    unsigned timeLimitSeconds;
};

// A test that the kit does not carry (or cases of one that skip), and why.
struct KitLeftOut {
    const wchar_t* name;
    const wchar_t* reason;
};
