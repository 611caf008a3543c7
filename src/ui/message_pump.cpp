#include "ui/message_pump.h"

void PumpMessages() {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

bool WaitPumpingMessages(HANDLE object, DWORD milliseconds) {
    const DWORD count = object ? 1 : 0;
    const DWORD start = GetTickCount();
    for (;;) {
        // The queue is emptied before every wait, and MWMO_INPUTAVAILABLE
        // wakes the wait for input that is already queued too, so no message
        // is left waiting while the thread sleeps.
        PumpMessages();
        DWORD left = INFINITE;
        if (milliseconds != INFINITE) {
            const DWORD waited = GetTickCount() - start;
            if (waited >= milliseconds) return false;
            left = milliseconds - waited;
        }
        const DWORD woken =
            MsgWaitForMultipleObjectsEx(count, &object, left, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        if (woken == WAIT_OBJECT_0 + count) continue;  // messages
        return count != 0 && woken == WAIT_OBJECT_0;
    }
}
