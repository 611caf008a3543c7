#include "secret_mask.h"

namespace {

constexpr const char* kSecretWords[] = {"PASSWORD", "PWD", "SECRET", "TOKEN", "KEY"};

// Whether the name from `name` to `end` holds one of the words, compared
// without regard to case: clearing bit 0x20 turns an ASCII letter into its
// capital and nothing else into one. A name that merely contains a word
// (/KEYBOARD) counts too: a value hidden that need not be costs a deployer
// less than a secret written out.
bool NamesASecret(const wchar_t* name, const wchar_t* end) {
    for (; name < end; ++name) {
        for (const char* word : kSecretWords) {
            const wchar_t* at = name;
            while (*word && at < end && (*at & ~0x20) == *word) ++at, ++word;
            if (!*word) return true;
        }
    }
    return false;
}

}  // namespace

const wchar_t* SecretValue(const wchar_t* argument, const wchar_t*& end, bool& quoteOpen) {
    const wchar_t* separator = nullptr;
    bool quoted = false;
    int backslashes = 0;
    for (end = argument; *end && (quoted || (*end != L' ' && *end != L'\t')); ++end) {
        if (*end == L'"' && backslashes % 2 == 0) {
            quoted = !quoted;
        } else if (!separator && (*end == L'=' || *end == L':')) {
            separator = end;
            quoteOpen = quoted;
        }
        backslashes = *end == L'\\' ? backslashes + 1 : 0;
    }
    return separator && NamesASecret(argument, separator) ? separator + 1 : nullptr;
}
