#include "secret_mask.h"

#include <iterator>

namespace {

// PASSWORD needs no entry of its own: every name that holds it holds PASS.
// The last three are short forms that longer names begin with (PASSwd,
// PASSphrase, CREDential, AUTHtoken).
constexpr const char* kSecretWords[] = {"PWD", "SECRET", "TOKEN", "KEY", "PASS", "CRED", "AUTH"};
constexpr int kWholeWords = 4;  // the words before the short forms
constexpr wchar_t kMask[] = L"***";

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

bool IsNameCharacter(wchar_t c) {
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') ||
           c == L'_' || c == L'-' || c == L'.';
}

// Where `word` ends when the text from `at` (up to `end`) begins with it,
// compared without regard to case: clearing bit 0x20 turns an ASCII letter
// into its capital and nothing else into one. Null when it does not.
const wchar_t* MatchWord(const wchar_t* at, const wchar_t* end, const char* word) {
    while (*word && at < end && (*at & ~0x20) == *word) ++at, ++word;
    return *word ? nullptr : at;
}

// Whether the name from `name` to `end` holds one of the words. A name that
// merely contains a word (/KEYBOARD) counts too: a value hidden that need
// not be costs a deployer less than a secret written out.
bool HoldsSecretWord(const wchar_t* name, const wchar_t* end) {
    for (; name < end; ++name)
        for (const char* word : kSecretWords)
            if (MatchWord(name, end, word)) return true;
    return false;
}

// Whether the word from `word` to `end` is a switch whose whole name, after
// its "/" or "-" characters, is one of the words (PASSWORD too), or begins
// with a short form (--passwd, /credential): its value is the next argument.
bool IsSecretSwitch(const wchar_t* word, const wchar_t* end) {
    if (word == end || (*word != L'/' && *word != L'-')) return false;
    while (word < end && (*word == L'/' || *word == L'-')) ++word;
    // A switch with a value of its own (/AUTHOR=x) takes no other.
    for (const wchar_t* at = word; at < end; ++at)
        if (!IsNameCharacter(*at)) return false;
    for (int i = 0; i < static_cast<int>(std::size(kSecretWords)); ++i) {
        const wchar_t* matched = MatchWord(word, end, kSecretWords[i]);
        if (matched == end || (matched && i >= kWholeWords)) return true;
    }
    return false;
}

// The end of the argument that begins at `at` outside any quoted group: the
// first blank outside quotes, or the end of the text.
const wchar_t* ArgumentEnd(const wchar_t* at) {
    bool quoted = false;
    int backslashes = 0;
    for (; *at && (quoted || !IsBlank(*at)); ++at) {
        if (*at == L'"' && backslashes % 2 == 0) quoted = !quoted;
        backslashes = *at == L'\\' ? backslashes + 1 : 0;
    }
    return at;
}

// The end of a value that begins at `at` inside a quoted group: the group's
// closing quote, or with `wholeGroup` false the first blank before it; a
// value that begins with \" (a quote inside the group) runs past the next \".
const wchar_t* GroupValueEnd(const wchar_t* at, bool wholeGroup) {
    if (!wholeGroup && at[0] == L'\\' && at[1] == L'"') {
        for (const wchar_t* close = at + 2; *close; ++close)
            if (close[0] == L'\\' && close[1] == L'"') return close + 2;
    }
    int backslashes = 0;
    for (; *at && !(*at == L'"' && backslashes % 2 == 0) && (wholeGroup || !IsBlank(*at)); ++at)
        backslashes = *at == L'\\' ? backslashes + 1 : 0;
    return at;
}

}  // namespace

std::wstring MaskSecrets(const wchar_t* commandLine) {
    std::wstring shown;
    if (!commandLine) return shown;
    bool group = false;                   // inside a double-quoted group
    const wchar_t* groupStart = nullptr;  // the group's first character, after its quote
    const wchar_t* word = commandLine;    // where the word at hand began
    const wchar_t* name = nullptr;        // the run of name characters up to here, or null
    bool maskNext = false;                // the next word is a secret switch's value
    int backslashes = 0;                  // the run of them just before `at`
    const wchar_t* at = commandLine;
    const auto maskTo = [&](const wchar_t* end) {
        shown += kMask;
        at = end;
        name = nullptr;
        backslashes = 0;
    };
    while (*at) {
        const wchar_t c = *at;
        if (maskNext && at == word && !IsBlank(c)) {
            // Nothing to hide before a group's closing quote: the value comes after it.
            const wchar_t* end = group ? GroupValueEnd(at, false) : ArgumentEnd(at);
            if (end != at) {
                maskNext = false;
                maskTo(end);
                word = at;
                continue;
            }
        }
        const bool quote = c == L'"' && backslashes % 2 == 0;
        if (quote || IsBlank(c)) {
            if (IsSecretSwitch(word, at)) maskNext = true;
            if (quote) {
                group = !group;
                groupStart = at + 1;
            }
            shown += c;
            word = ++at;
            name = nullptr;
            backslashes = 0;
            continue;
        }
        if ((c == L'=' || c == L':') && name && HoldsSecretWord(name, at)) {
            shown += c;
            // A name that begins its group ("/PASSWORD=a b") names the whole
            // group; in any other ("/v"/qn PASSWORD=x"") a value is one word.
            bool beginsGroup = group;
            for (const wchar_t* before = groupStart; beginsGroup && before < name; ++before)
                beginsGroup = *before == L'/';
            maskTo(group ? GroupValueEnd(at + 1, beginsGroup) : ArgumentEnd(at + 1));
            continue;
        }
        if (!IsNameCharacter(c))
            name = nullptr;
        else if (!name)
            name = at;
        backslashes = c == L'\\' ? backslashes + 1 : 0;
        shown += c;
        ++at;
    }
    return shown;
}
