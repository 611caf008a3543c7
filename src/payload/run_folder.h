// The run's own folder for its payloads: made new inside the temporary
// directory with a name that cannot be guessed and rights for the run's
// user, SYSTEM and Administrators only, so that no one else can plant a
// DLL beside the legacy setup or change a payload before it runs.
#pragma once

#include "handles.h"

#include <string>

// The folder's security descriptor: a protected DACL (nothing inherited from
// the temporary directory) granting full access, inherited by the files and
// folders inside, to the process token's user, SYSTEM and Administrators.
// Empty when the token cannot be read.
[[nodiscard]] UniqueLocal RunFolderSecurity();

// Creates a new folder directly inside `tempDirectory` (which ends in a
// backslash), named "CV" and 16 hex digits from the system's random number
// generator, with RunFolderSecurity's rights from its creation, and puts its
// path, ending in a backslash, in `folder` (room for MAX_PATH + 24
// characters). A name that anything (a folder, a file, a link) already holds
// is never used: another name is tried, a few times. False when no folder
// could be made.
[[nodiscard]] bool CreateRunFolder(const wchar_t* tempDirectory, wchar_t* folder);
