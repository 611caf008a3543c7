// The bundle's replacements for the C++ runtime's allocation and error paths.
// The engine is built without exception support and catches nothing: the only
// failure the runtime can raise in it is a string or buffer allocation that
// fails (or asks for more than a string can hold), and that ends the process.
// Ending it here, rather than throwing an exception that nothing catches, keeps
// libstdc++'s exception, unwinding and name-demangling code out of the bundle.
// Linked into bundle executables only; test programs keep the standard ones.
#include <windows.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>

namespace {

// The exit code of the fatal end, the one the C runtime's abort gives.
constexpr UINT kFatalExitCode = 3;

// Ends the process at once with no window: the C runtime's abort can show
// its "abnormal program termination" box in a GUI program, which would hang
// an unattended silent install. Nothing is cleaned up; the temporary files
// are left as they are, as by a run that was killed.
[[noreturn]] void EndProcess() {
    TerminateProcess(GetCurrentProcess(), kFatalExitCode);
    ExitProcess(kFatalExitCode);  // not reached: TerminateProcess does not return for itself
}

}  // namespace

// Nothing installs a new-handler, so a failed allocation ends the process
// straight away.
void* operator new(std::size_t size) {
    if (void* block = std::malloc(size ? size : 1)) return block;
    EndProcess();
}

void* operator new[](std::size_t size) { return ::operator new(size); }

void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }

// The error reports of the standard library's containers and strings, which
// libstdc++ implements by throwing. All of them, so that no use of one pulls
// libstdc++'s throwing versions back in.
namespace std {
void __throw_bad_alloc() { EndProcess(); }
void __throw_bad_array_new_length() { EndProcess(); }
void __throw_bad_cast() { EndProcess(); }
void __throw_bad_exception() { EndProcess(); }
void __throw_bad_typeid() { EndProcess(); }
void __throw_domain_error(const char*) { EndProcess(); }
void __throw_invalid_argument(const char*) { EndProcess(); }
void __throw_length_error(const char*) { EndProcess(); }
void __throw_logic_error(const char*) { EndProcess(); }
void __throw_out_of_range(const char*) { EndProcess(); }
void __throw_out_of_range_fmt(const char*, ...) { EndProcess(); }
void __throw_overflow_error(const char*) { EndProcess(); }
void __throw_range_error(const char*) { EndProcess(); }
void __throw_runtime_error(const char*) { EndProcess(); }
void __throw_underflow_error(const char*) { EndProcess(); }
}  // namespace std
