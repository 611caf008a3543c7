// Calls of system DLLs that older Windows lacks, looked up at run time so
// that the bundle still loads there.
#pragma once

#include <windows.h>

// The function `name` of the loaded system DLL `dll`, as a `Function`
// pointer; null where this Windows has no such function.
template <class Function>
Function SystemFunction(const wchar_t* dll, const char* name) {
    const HMODULE module = GetModuleHandleW(dll);
    return module
               ? reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)))
               : nullptr;
}
