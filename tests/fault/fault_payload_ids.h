// Extra payload ids of the fault suite's test programs, beside the bundle's.
#pragma once

#define IDR_FAULT_FITS 140     // 1.5 MiB: fits the small volume when it is empty
#define IDR_FAULT_TOO_BIG 141  // 3 MiB: never fits the small volume
