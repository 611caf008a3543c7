#include "ui/message_pump.h"

namespace {

constexpr DWORD kRoundEveryMs = 100;
DWORD g_lastRound = 0;  // GetTickCount at the last round

}  // namespace

// No TranslateMessage: none of the windows that can be up meanwhile takes
// typed text, and Alt+F4 and the other system keys need no translation.
void PumpMessages() {
    g_lastRound = GetTickCount();
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
}

void PumpMessagesWhenDue() {
    if (GetTickCount() - g_lastRound >= kRoundEveryMs) PumpMessages();
}

bool WaitPumpingMessages(HANDLE object, DWORD milliseconds) {
    const DWORD start = GetTickCount();
    for (;;) {
        // The queue is emptied before every wait, and MWMO_INPUTAVAILABLE
        // wakes the wait for input that is already queued too, so no message
        // is left waiting while the thread sleeps.
        PumpMessages();
        DWORD left = INFINITE;
        if (milliseconds != INFINITE) {
            const DWORD waited = GetTickCount() - start;  // right across the wrap at 49.7 days
            if (waited >= milliseconds) return false;
            left = milliseconds - waited;
        }
        const DWORD woken =
            MsgWaitForMultipleObjectsEx(1, &object, left, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        if (woken != WAIT_OBJECT_0 + 1) return woken == WAIT_OBJECT_0;  // not a message
    }
}
