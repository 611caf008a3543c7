#!/bin/sh
# Runs the extraction tests that need a nearly full volume:
#   small_volume.sh PREFIX WORKDIR TEST_EXE
# A 1 MiB volume is mounted in a private mount namespace, which only a Wine
# server started inside it can see; that server runs on a hard-linked copy of
# the test prefix, so the shared server and its prefix stay untouched.
# Exits 77 (skipped) where mount namespaces or mounts are not allowed.
set -e
prefix=$1 work=$2 test=$3
here=$(cd "$(dirname "$0")/../.." && pwd -P)
"$here/cmake/wine-prefix.sh" "$prefix" >/dev/null
if ! unshare -m true 2>/dev/null; then
  echo "mount namespaces are not allowed here: skipped"
  exit 77
fi

rm -rf "$work"
mkdir -p "$work/volume"
trap 'rm -rf "$work"' EXIT
cp -al "$prefix" "$work/prefix"
# The registry files are written by the copy's server, so they are real copies.
for reg in system.reg user.reg userdef.reg; do
  rm -f "$work/prefix/$reg"
  cp "$prefix/$reg" "$work/prefix/$reg"
done
volume=$(printf 'Z:%s' "$work/volume" | sed 's#/#\\#g')

status=0
unshare -m sh -c '
  mount -t tmpfs -o size=1m corvala-small-volume "$1/volume" 2>/dev/null || exit 77
  export WINEPREFIX="$1/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  CORVALA_SMALL_VOLUME="$2" wine "$3" --gtest_filter="SmallVolume/*"
  status=$?
  wineserver -k 2>/dev/null
  exit $status' sh "$work" "$volume" "$test" || status=$?
[ "$status" -eq 77 ] && echo "cannot mount a small volume here: skipped"
exit "$status"
