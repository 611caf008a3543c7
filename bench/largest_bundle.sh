#!/bin/sh
# The largest bundle that Wine loads (docs/release-engineering.md, "The
# largest bundle that loads"): for each size in MiB, a bundle built with
# CMake alone around an extension package of that many zeros (a sparse
# file), run silently with no target present in a 64-bit and a 32-bit Wine
# prefix of its own; a run that loads ends with its log's EXIT 1642 line.
#   bench/largest_bundle.sh FOLDER MIB...
# FOLDER holds the build, the prefixes and the logs; the package and the
# build are about three times the largest size on disk while it runs.
set -u
source=$(cd "$(dirname "$0")/.." && pwd -P)
mkdir -p "$1"
folder=$(cd "$1" && pwd -P)
shift
for mib in "$@"; do
  rm -f "$folder/package.bin"
  truncate -s $((mib * 1048576)) "$folder/package.bin"
  if ! { cmake -S "$source" -B "$folder/tree" -DCMAKE_TOOLCHAIN_FILE="$source/cmake/mingw-i686.cmake" \
           -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DCORVALA_EXTENSION_PACKAGE="$folder/package.bin" \
           -DCORVALA_EXIT_CODES=ON && cmake --build "$folder/tree" --target CVSetupBundle -j 2; } \
         >"$folder/build-$mib.log" 2>&1; then
    echo "$mib MiB: the build failed (see $folder/build-$mib.log)"
    continue
  fi
  echo "$mib MiB package: bundle $(stat -c %s "$folder/tree/CVSetupBundle.exe") bytes"
  for arch in win64 win32; do
    prefix=$(WINEARCH=$arch "$source/cmake/wine-prefix.sh" "$folder/prefix-$arch")
    rm -f "$folder/run.log"
    CORVALA_LOG_FILE="Z:$(printf '%s' "$folder/run.log" | tr / '\\\\')" WINEPREFIX=$prefix WINEDEBUG=-all \
      WINEDLLOVERRIDES="mscoree,mshtml=" timeout 300 xvfb-run -a wine "$folder/tree/CVSetupBundle.exe" /S \
      >"$folder/wine-$arch-$mib.log" 2>&1
    status=$?
    echo "  $arch: wine exits $status; $(grep -ho 'WINDOW .*\|EXIT .*' "$folder/run.log" 2>/dev/null | tr -s ' ' | paste -sd ';' -)"
  done
done
rm -rf "$folder/package.bin" "$folder/tree"
