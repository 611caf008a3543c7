// Lookup of the IDE's own extension installer, VSIXInstaller.exe.
#pragma once

#include <string>

// The path of an existing VSIXInstaller.exe for IDE major version `major`
// (10 or 11), from the user's config key, the machine key or the common-tools
// variable, in that order; empty when none names an existing file.
[[nodiscard]] std::wstring FindVsixInstaller(int major);
