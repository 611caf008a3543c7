// The install sequence: Visual Studio 2012, then 2010, then the IDEs before
// 2010, then the summary for an interactive user and the clean-up.
#pragma once

#include <string>

// Installs into every selected and present target. `commandLine` is the
// trimmed command line: empty in interactive and diagnostic runs, which
// alone get a summary message; passed on to the legacy setup.
void InstallSelectedTargets(const std::wstring& commandLine);
