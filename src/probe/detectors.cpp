#include "probe/detectors.h"

#include "probe/registry.h"
#include "probe/vsix_installer.h"
#include "run_log.h"

#include <algorithm>
#include <iterator>
#include <span>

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

// Each detector's answer is logged when it first answers and whenever the
// answer changes: the detectors are asked again at every step of a run.
unsigned g_logged[3];

// A version is present when a servicing record says so (the first non-zero
// "Install" ends the probe) and its extension installer can be found.
bool DetectVersion(std::span<const wchar_t* const> servicingKeys, int major, const char* name) {
    unsigned& logged = g_logged[major - 10];
    const auto record = std::find_if(servicingKeys.begin(), servicingKeys.end(),
                                     [](const wchar_t* key) { return ReadInstallFlag(key) != 0; });
    const bool serviced = record != servicingKeys.end();
    const bool found = serviced && !FindVsixInstaller(major).empty();
    LogChange(logged, kLogDetect,
              !serviced ? "%S: not found, no servicing record"
              : found   ? "%S: found, HKLM\\%s \"Install\""
                        : "%S: not found, HKLM\\%s \"Install\", no installer",
              name, serviced ? *record : nullptr);
    return found;
}

}  // namespace

bool DetectVs2010() { return DetectVersion(kVs2010ServicingKeys, 10, "Visual Studio 2010"); }

bool DetectVs2012() { return DetectVersion(kVs2012ServicingKeys, 11, "Visual Studio 2012"); }

bool DetectPre2010Ide() {
    const auto key = std::find_if(std::begin(kPre2010Keys), std::end(kPre2010Keys),
                                  [](const wchar_t* key) { return RegistryKeyExists(key); });
    const bool found = key != std::end(kPre2010Keys);
    LogChange(g_logged[2], kLogDetect,
              found ? "IDE before 2010: found, HKLM\\%s" : "IDE before 2010: not found",
              found ? *key : nullptr);
    return found;
}
