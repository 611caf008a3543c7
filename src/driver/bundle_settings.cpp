#include "driver/bundle_settings.h"

#include "payload/payloads.h"

#include <string_view>

namespace {

// Whole numbers are at most six digits: the wait limit's bound, a day, has five.
constexpr std::size_t kMostDigits = 6;
constexpr DWORD kMostWaitSeconds = 86400;
constexpr DWORD kMostBuild = 65535;  // a version number's part

// The next entry's value, when the entry at the start of `text` is `name`,
// "=" and a value ended by a NUL; `text` then starts after that NUL.
bool TakeEntry(std::wstring_view& text, std::wstring_view name, std::wstring_view& value) {
    if (!text.starts_with(name) || text.size() == name.size() || text[name.size()] != L'=')
        return false;
    const std::size_t end = text.find(L'\0', name.size());
    if (end == std::wstring_view::npos) return false;
    value = text.substr(name.size() + 1, end - name.size() - 1);
    text.remove_prefix(end + 1);
    return true;
}

bool ParseSwitch(std::wstring_view value, bool& on) {
    on = value == L"ON";
    return on || value == L"OFF";
}

// Decimal digits without a leading zero (0 itself excepted), at most `limit`.
bool ParseNumber(std::wstring_view value, DWORD limit, DWORD& number) {
    if (value.empty() || value.size() > kMostDigits || (value[0] == L'0' && value.size() > 1))
        return false;
    number = 0;
    for (const wchar_t digit : value) {
        if (digit < L'0' || digit > L'9') return false;
        number = number * 10 + (digit - L'0');
    }
    return number <= limit;
}

}  // namespace

bool ReadBundleSettings(BundleState& state) {
    const std::string_view bytes = ResourceBytes(IDR_BUNDLE_SETTINGS, RT_RCDATA);
    // Resource data is 8-aligned: it can be read as UTF-16 in place.
    std::wstring_view text(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / 2);
    std::wstring_view exitCodes, log, waitLimit, build, packageIdentifier, supportUrl;
    BundleState read = state;
    DWORD waitSeconds = 0, buildNumber = 0;
    const bool whole = bytes.size() % 2 == 0 && TakeEntry(text, L"ExitCodes", exitCodes) &&
                       TakeEntry(text, L"Log", log) && TakeEntry(text, L"WaitLimit", waitLimit) &&
                       TakeEntry(text, L"Build", build) &&
                       TakeEntry(text, L"PackageId", packageIdentifier) &&
                       TakeEntry(text, L"SupportUrl", supportUrl) && text.empty();
    if (!whole || !ParseSwitch(exitCodes, read.exitCodes) || !ParseSwitch(log, read.logEveryRun) ||
        !ParseNumber(waitLimit, kMostWaitSeconds, waitSeconds) ||
        !ParseNumber(build, kMostBuild, buildNumber) || packageIdentifier.empty() ||
        supportUrl.empty())
        return false;
    read.waitLimitSeconds = waitSeconds;
    read.currentBuild = static_cast<int>(buildNumber);
    read.packageIdentifier = packageIdentifier;
    read.supportUrl = supportUrl;
    state = std::move(read);
    return true;
}
