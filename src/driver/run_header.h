// The first lines of a run's log: what ran, and on what.
#pragma once

// Logs the bundle's path and file version, then the Windows version, whether
// Windows is 64-bit, whether the process is elevated, the computer and the user.
void LogRunHeader();
