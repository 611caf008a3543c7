#!/bin/sh
# Runs a cross-built Windows program under Wine: wine-run.sh PREFIX PROGRAM ARGS...
# One prefix is shared by a whole test run; wine-prefix.sh makes it once.
set -e
here=$(cd "$(dirname "$0")" && pwd -P)
WINEPREFIX=$("$here/wine-prefix.sh" "$1")
shift
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# The session's services, started by whichever program comes first, keep its
# stderr for as long as they live, and CTest waits for the end of a test's
# output: a test whose program started them would last until the whole run
# had ended. So stderr goes through a file and is shown when the program ends.
errors=$(mktemp)
status=0
wine "$@" 2>"$errors" || status=$?
cat "$errors" >&2
rm -f "$errors"
exit $status
