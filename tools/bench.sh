#!/bin/sh
# Extraction benchmark: tools/bench.sh [BUILD_DIR]
# Builds the benchmark program (its 64 MiB and 1 MiB payloads are made at
# build time) and a bundle around a 900 MiB package in the build tree, and
# runs it under Xvfb in that tree's Wine prefix. It prints the median times
# and throughput of ExtractResourceToFile, CopyFileW, a 64 KiB ReadFile/
# WriteFile loop and one WriteFile, the cost of the check under the lock,
# the memory of processes that extract 1 MiB, 64 MiB and 900 MiB, and the
# 900 MiB bundle's end-to-end install, and the processor time of a bundle that
# waits for a 5 s legacy setup beside one that waits for none. The 900 MiB files are removed
# afterwards. Then bench/bundle_bench.sh: make bundle around a 1 GiB legacy
# setup beside makensis and a copy, and around the sample payloads.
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
# The build has just written gigabytes; they go to disk first, so that their
# write-back does not slow the writes being timed.
sync
status=0
xvfb-run -a "$root/cmake/wine-run.sh" "$build/wineprefix" "$build/bench/CVExtractBench.exe" || status=$?
rm -f "$build/bench/payloads/huge.bin" "$build/bench/CVBenchHugeBundle.exe"
"$root/bench/bundle_bench.sh" "$build" || status=$?
exit $status
