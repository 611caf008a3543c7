#!/bin/sh
# Runs a cross-built Windows program under Wine: wine-run.sh PREFIX PROGRAM ARGS...
# One prefix is shared by a whole test run; wine-prefix.sh makes it once.
set -e
here=$(cd "$(dirname "$0")" && pwd -P)
WINEPREFIX=$("$here/wine-prefix.sh" "$1")
shift
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
exec wine "$@"
