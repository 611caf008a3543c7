// The bundle's one thread answers Windows while it waits or works. Programs
// that tell every window of a change (a setup's WM_SETTINGCHANGE broadcast,
// sent with no time-out) wait for each window's answer, and Windows draws a
// window whose thread has taken no message for 5 seconds as "Not
// Responding", so the waits and the long loops hand pending messages to the
// bundle's windows as they go.
#pragma once

#include <windows.h>

// Handles every message that is waiting for this thread's windows: sent
// ones are answered, posted ones dispatched.
void PumpMessages();

// The same when the last round was 100 ms ago or more, for loops whose pieces
// take far less: a round costs about 0.4 ms under Wine, more than writing a
// 1 MiB piece from the cache takes.
void PumpMessagesWhenDue();

// Waits until `object` is signalled (true) or `milliseconds` have passed
// (false; INFINITE waits without a time limit), handling messages as they
// come. A pause waits on an object that is not signalled meanwhile: the
// bundle's own process, GetCurrentProcess().
bool WaitPumpingMessages(HANDLE object, DWORD milliseconds);
