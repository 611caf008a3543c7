// Redirecting one of this test program's imports for a scope, so that a test
// can act at an exact point inside the engine's own calls.
#pragma once

// Points this program's import of `function` from `dll` at `replacement`
// while the owner lives. The engine is linked into the test program, so its
// calls go through the same import table and meet the replacement.
class ImportHook {
public:
    ImportHook(const char* dll, const char* function, void* replacement);
    ~ImportHook();
    ImportHook(const ImportHook&) = delete;
    ImportHook& operator=(const ImportHook&) = delete;

    explicit operator bool() const { return slot_ != nullptr; }
    // What the import pointed at before, for the replacement to call on.
    template <class Function>
    Function original() const {
        return reinterpret_cast<Function>(original_);
    }

private:
    void** slot_ = nullptr;
    void* original_ = nullptr;
};
