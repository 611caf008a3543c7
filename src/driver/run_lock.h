// One run at a time per temporary directory: two runs would drive the same
// IDEs' installers at once, so a run that starts while another is going
// waits for it.
#pragma once

#include "handles.h"

#include <windows.h>

#include <string>

// The name of the mutex that the runs sharing `tempDirectory` take: in the
// "Global\" namespace, so that runs in every session of one user meet, and
// named after the opened folder's volume serial number and file index, in
// hex digits (a mutex name may not hold backslashes), so that every
// spelling of one folder gives one name. Empty when the folder cannot be
// opened (it is missing, say) or `tempDirectory` is empty.
[[nodiscard]] std::wstring RunLockName(const std::wstring& tempDirectory);

// The wait of a run that may wait as long as the run before it takes.
inline constexpr DWORD kNoWaitLimit = INFINITE;

// Waits until no other run uses this temporary directory, and puts the lock
// in `held`, which holds it until the owner goes: without a time limit when
// `waitLimitSeconds` is kNoWaitLimit, or else at most that many seconds (0:
// not at all). A run whose first run was killed goes on as well, and the
// log says so. False when the time ran out while another run still held
// the lock. `held` stays empty when there is no temporary directory, it
// cannot be opened, or the mutex can be neither created nor opened (another
// user's, say): the run then goes on unguarded, as one on its own would.
[[nodiscard]] bool TakeRunLock(DWORD waitLimitSeconds, HeldMutex& held);
