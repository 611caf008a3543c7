// Resource ids of the benchmark's payloads, shared by its resource script and
// its code.
#pragma once

#define IDR_BENCH_LARGE 300  // 64 MiB
#define IDR_BENCH_SMALL 301  // 1 MiB
