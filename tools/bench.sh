#!/bin/sh
# Extraction benchmark: tools/bench.sh [BUILD_DIR]
# Builds the benchmark program (its 64 MiB payload is made at build time) in
# the build tree and runs it under Xvfb in that tree's Wine prefix. It prints
# a table of median times and throughput for ExtractResourceToFile, CopyFileW
# and a 64 KiB ReadFile/WriteFile loop, and the memory of a process that
# extracts a 1 MiB and a 64 MiB payload.
set -e
root=$(cd "$(dirname "$0")/.." && pwd -P)
build=${1:-build}
if [ -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCORVALA_BENCH=ON >/dev/null
else
  cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCORVALA_BENCH=ON >/dev/null
fi
cmake --build "$build" --target CVExtractBench -j "$(nproc)"
build=$(cd "$build" && pwd -P)
exec xvfb-run -a "$root/cmake/wine-run.sh" "$build/wineprefix" "$build/bench/CVExtractBench.exe"
