#!/bin/sh
# Makes the Wine prefix named by $1 once, under a lock, and prints its path.
# Several tests may ask for it at the same time; the first one makes it.
# WINEARCH picks its kind: win64 (the default; 32-bit programs run under
# WoW64 and see the registry's 32-bit view) or win32 (a 32-bit Windows: no
# Wow6432Node folding, "C:\Program Files" without "(x86)"). Wine refuses a
# WINEARCH that does not match an existing prefix, so a mix-up fails loudly.
# With --new-session (the first step of a test run) a Wine server left from an
# earlier run is stopped first: its desktop belongs to a display that is gone.
set -e
prefix=$1
mkdir -p "$(dirname "$prefix")"
export WINEPREFIX="$prefix" WINEARCH="${WINEARCH:-win64}" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
(
  flock 9
  if [ "$2" = --new-session ]; then
    wineserver -k 2>/dev/null || true
    wineserver -w 2>/dev/null || true
  fi
  if [ ! -f "$prefix/.corvala-ready" ]; then
    wineboot -i >/dev/null 2>&1
    wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
    wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /t REG_SZ /d Default /f >/dev/null 2>&1
    wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /t REG_SZ /d 1024x768 /f >/dev/null 2>&1
    wineserver -w
    touch "$prefix/.corvala-ready"
  fi
) 9>"$prefix.lock"
echo "$prefix"
