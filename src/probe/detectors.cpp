#include "probe/detectors.h"

#include "probe/registry.h"
#include "probe/vsix_installer.h"

#include <algorithm>
#include <iterator>

namespace {

constexpr const wchar_t* kVs2010ServicingKeys[] = {
    L"SOFTWARE\\Microsoft\\DevDiv\\VS\\Servicing\\10.0\\VSTSCore",
    L"SOFTWARE\\Microsoft\\DevDiv\\VS\\Servicing\\10.0\\VSTDCore",
    L"SOFTWARE\\Microsoft\\DevDiv\\VS\\Servicing\\10.0\\PROCore",
    L"SOFTWARE\\Wow6432Node\\Microsoft\\DevDiv\\VS\\Servicing\\10.0\\VSTSCore",
    L"SOFTWARE\\Wow6432Node\\Microsoft\\DevDiv\\VS\\Servicing\\10.0\\VSTDCore",
    L"SOFTWARE\\Wow6432Node\\Microsoft\\DevDiv\\VS\\Servicing\\10.0\\PROCore",
};

constexpr const wchar_t* kVs2012ServicingKeys[] = {
    L"SOFTWARE\\Microsoft\\DevDiv\\VS\\Servicing\\11.0\\teamExplorerCore",
    L"SOFTWARE\\Microsoft\\DevDiv\\VS\\Servicing\\11.0\\ultimatecore",
    L"SOFTWARE\\Microsoft\\DevDiv\\VS\\Servicing\\11.0\\premiumcore",
    L"SOFTWARE\\Microsoft\\DevDiv\\VS\\Servicing\\11.0\\professionalcore",
    L"SOFTWARE\\Wow6432Node\\Microsoft\\DevDiv\\VS\\Servicing\\11.0\\teamExplorerCore",
    L"SOFTWARE\\Wow6432Node\\Microsoft\\DevDiv\\VS\\Servicing\\11.0\\ultimatecore",
    L"SOFTWARE\\Wow6432Node\\Microsoft\\DevDiv\\VS\\Servicing\\11.0\\premiumcore",
    L"SOFTWARE\\Wow6432Node\\Microsoft\\DevDiv\\VS\\Servicing\\11.0\\professionalcore",
};

// The install sequence's pre-2010 branch relies on this same list and order.
constexpr const wchar_t* kPre2010Keys[] = {
    L"Software\\Microsoft\\VisualStudio\\9.0\\Editors",
    L"Software\\Microsoft\\VisualStudio\\8.0\\Editors",
    L"Software\\Microsoft\\VisualStudio\\7.0\\Editors",
    L"Software\\Microsoft\\VisualStudio\\7.1\\Editors",
    L"Software\\Microsoft\\VisualStudio\\6.0\\Editors",
    L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msdev.exe",
};

// A version is present when a servicing record says so (the first non-zero
// "Install" ends the probe) and its extension installer can be found.
template <std::size_t N>
bool DetectVersion(const wchar_t* const (&servicingKeys)[N], int major) {
    const bool serviced = std::any_of(std::begin(servicingKeys), std::end(servicingKeys),
                                      [](const wchar_t* key) { return ReadInstallFlag(key) != 0; });
    return serviced && !FindVsixInstaller(major).empty();
}

}  // namespace

bool DetectVs2010() { return DetectVersion(kVs2010ServicingKeys, 10); }

bool DetectVs2012() { return DetectVersion(kVs2012ServicingKeys, 11); }

bool DetectPre2010Ide() {
    return std::any_of(std::begin(kPre2010Keys), std::end(kPre2010Keys),
                       [](const wchar_t* key) { return RegistryKeyExists(key); });
}
