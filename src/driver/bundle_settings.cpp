#include "driver/bundle_settings.h"

#include "payload/payloads.h"

#include <string_view>

namespace {

constexpr DWORD kMostWaitSeconds = 86400;  // a day
constexpr DWORD kMostBuild = 65535;        // a version number's part

// The value of the entry at the start of `text` when it is `name`, "=" and a
// value ended by a NUL, which then stays in the resource as the value's
// terminator; `text` then starts after that NUL. Null otherwise.
const wchar_t* TakeEntry(std::wstring_view& text, std::wstring_view name) {
    const std::size_t end = text.find(L'\0');
    if (end == std::wstring_view::npos || end <= name.size() || !text.starts_with(name) ||
        text[name.size()] != L'=')
        return nullptr;
    const wchar_t* value = text.data() + name.size() + 1;
    text.remove_prefix(end + 1);
    return value;
}

// ON or OFF, as 1 or 0; -1 for anything else.
int ParseSwitch(const wchar_t* value) {
    const std::wstring_view text = value;
    return text == L"ON" ? 1 : text == L"OFF" ? 0 : -1;
}

// Decimal digits without a leading zero (0 itself excepted) up to `limit`;
// more than `limit` for anything else. Six digits at most, so no overflow.
DWORD ParseNumber(const wchar_t* value, DWORD limit) {
    const std::wstring_view text = value;
    if (text.empty() || text.size() > 6 || (text[0] == L'0' && text.size() > 1)) return limit + 1;
    DWORD number = 0;
    for (const wchar_t digit : text) {
        if (digit < L'0' || digit > L'9') return limit + 1;
        number = number * 10 + (digit - L'0');
    }
    return number;
}

}  // namespace

bool ReadBundleSettings(BundleState& state) {
    const std::string_view bytes = ResourceBytes(IDR_BUNDLE_SETTINGS, RT_RCDATA);
    // Resource data is 8-aligned: it is read as UTF-16 in place, and the
    // texts stay there for the whole run.
    std::wstring_view text(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / 2);
    const wchar_t* entries[6] = {};
    const wchar_t* const names[6] = {L"ExitCodes", L"Log",       L"WaitLimit",
                                     L"Build",     L"PackageId", L"SupportUrl"};
    for (int index = 0; index < 6; ++index)
        if (!(entries[index] = TakeEntry(text, names[index]))) return false;
    const int exitCodes = ParseSwitch(entries[0]);
    const int log = ParseSwitch(entries[1]);
    const DWORD waitLimit = ParseNumber(entries[2], kMostWaitSeconds);
    const DWORD build = ParseNumber(entries[3], kMostBuild);
    if (!text.empty() || bytes.size() % 2 || exitCodes < 0 || log < 0 ||
        waitLimit > kMostWaitSeconds || build > kMostBuild || !*entries[4] || !*entries[5])
        return false;
    state.exitCodes = exitCodes;
    state.logEveryRun = log;
    state.waitLimitSeconds = waitLimit;
    state.currentBuild = static_cast<int>(build);
    state.packageIdentifier = entries[4];
    state.supportUrl = entries[5];
    return true;
}
