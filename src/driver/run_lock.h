// One run at a time per temporary directory: two runs would drive the same
// IDEs' installers at once, so a run that starts while another is going
// waits for it.
#pragma once

#include "handles.h"

#include <string>

// The name of the mutex that the runs sharing `tempDirectory` take: in the
// "Global\" namespace, so that runs in every session of one user meet, and
// named after a hash of the directory's upper-cased long form, since a
// mutex name may not hold backslashes. Empty when `tempDirectory` is.
[[nodiscard]] std::wstring RunLockName(const std::wstring& tempDirectory);

// Waits without a time limit until no other run uses this temporary
// directory, and holds that until the owner goes. A run whose first run was
// killed goes on as well, and the log says so. Empty when there is no
// temporary directory or the mutex can be neither created nor opened
// (another user's, say): the run then goes on unguarded, as one on its own
// would.
[[nodiscard]] HeldMutex TakeRunLock();
