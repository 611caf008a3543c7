#!/bin/sh
# Pictures of the licence dialog and the status window for the README:
#   tools/screenshots.sh BUILD_DIR
# Runs the built CVSetupBundle.exe under Xvfb in Wine's virtual desktop (so
# that Wine draws the frames and captions) on a machine with all three targets,
# with recorders standing in for VSIXInstaller.exe. CVDriver.exe stops at each
# window and prints its rectangle; this script captures the desktop, crops it
# to the window and lets the driver go on. It writes
#   docs/images/licence-dialog.png  the dialog as first shown, every box checked
#   docs/images/status-window.png   the status window of the 2012 branch
#   docs/images/licence-dialog-russian.png  the dialog of a bundle whose
#       licence is Windows-1252 text with letters outside ASCII
#       (tests/dialog/licence-1252.txt) on a Russian system (ANSI code page
#       1251), with the locale the dialog tests make (LOCPATH)
# RUSSIAN_BUNDLE=path draws that dialog of another bundle (ANSI code page
# 1251 too) into RUSSIAN_PICTURE (a name in docs/images) instead.
# The prefix is a separate one (BUILD_DIR/wineprefix-screenshots), so that a
# test run in the same build tree is not disturbed.
set -e

if [ "$1" = --inside-display ]; then
  shift
  build=$1 out=$2 work=$3
  here=$(cd "$(dirname "$0")" && pwd -P)
  WINEPREFIX=$("$here/../cmake/wine-prefix.sh" "$build/wineprefix-screenshots" --new-session)
  export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  # Wine's own Tahoma (what "MS Shell Dlg" stands for) and Marlett (the caption
  # buttons) are not found where this Wine looks, so it would draw with a
  # fallback font; from the prefix's font folder they are always loaded.
  for fonts in /usr/share/wine/fonts /usr/local/share/wine/fonts; do
    [ -f "$fonts/tahoma.ttf" ] && cp "$fonts"/*.ttf "$WINEPREFIX/drive_c/windows/Fonts/" && break
  done

  # Windows paths of the scratch folders, as Wine sees them.
  win() { printf 'Z:%s' "$1" | tr / '\\'; }
  mkdir -p "$work/temp" "$work/vs2012" "$work/vs2010"
  cp "$build/tests/fixtures/CVRecorder.exe" "$work/vs2012/VSIXInstaller.exe"
  cp "$build/tests/fixtures/CVRecorder.exe" "$work/vs2010/VSIXInstaller.exe"

  # The driver waits for this file after each window it prints.
  go="$work/go"
  kind=
  cr=$(printf '\r')
  # 2012 is installed while the status window is captured; 2010 and the
  # pre-2010 IDEs are unchecked after the licence picture, so that the run
  # stays short and starts no legacy setup with a window of its own.
  wine "$build/tests/fixtures/CVDriver.exe" \
      --add-vs "11,professionalcore,$(win "$work/vs2012")\\" \
      --add-vs "10,VSTSCore,$(win "$work/vs2010")\\" \
      --add-pre2010 9.0 \
      --env "TMP=$(win "$work/temp")" --env "TEMP=$(win "$work/temp")" \
      --unset VS100COMNTOOLS --unset VS110COMNTOOLS \
      --env CORVALA_RECORD_SLEEP_MS=1500 --env "CORVALA_RECORD_LOG=$(win "$work/launches.log")" \
      --uncheck 1004 --uncheck 1005 --dialog install --timeout 120000 \
      --pause-file "$(win "$go")" \
      -- "$(win "$build/CVSetupBundle.exe")" 2>/dev/null |
  while IFS= read -r line; do
    line=${line%"$cr"}
    echo "$line"
    case $line in
      "licence dialog"*) kind=licence-dialog ;;
      "status window"*) kind=status-window ;;
      "message box"*) kind= ;;
      "  rect: "*)
        if [ -n "$kind" ] && [ ! -f "$out/$kind.png" ]; then
          # Let the window finish painting before it is captured.
          sleep 1
          set -- $line
          "$here/capture.sh" "$out/$kind.png" "$2" "$3" "$4" "$5"
          echo "  captured $out/$kind.png"
        fi
        : >"$go"
        ;;
    esac
  done

  # The Russian system: Wine takes the locale from LANG (see docs/testing.md).
  russian=${RUSSIAN_BUNDLE:-$build/tests/dialog/CVDialogBundleCp1252.exe}
  picture=${RUSSIAN_PICTURE:-licence-dialog-russian}
  LANG=ru_RU.UTF-8 LC_ALL=ru_RU.UTF-8 LOCPATH="$build/tests/dialog/locales" \
    wine "$build/tests/fixtures/CVDriver.exe" --add-vs "10,VSTSCore,$(win "$work/vs2010")\\" \
      --env "TMP=$(win "$work/temp")" --env "TEMP=$(win "$work/temp")" --unset VS100COMNTOOLS \
      --dialog cancel --timeout 60000 --pause-file "$(win "$go")" \
      -- "$(win "$russian")" 2>/dev/null |
  while IFS= read -r line; do
    line=${line%"$cr"}
    echo "$line"
    case $line in
      "licence dialog"*) kind=licence-dialog ;;
      "message box"*) kind= ;;
      "  rect: "*)
        if [ -n "$kind" ] && [ ! -f "$out/$picture.png" ]; then
          sleep 1
          set -- $line
          "$here/capture.sh" "$out/$picture.png" "$2" "$3" "$4" "$5"
          echo "  captured $out/$picture.png"
        fi
        : >"$go"
        ;;
    esac
  done
  wineserver -k 2>/dev/null || true
  exit 0
fi

[ -n "$1" ] || { echo "usage: tools/screenshots.sh BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd -P)
root=$(cd "$(dirname "$0")/.." && pwd -P)
out="$root/docs/images"
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# New pictures or none: a stale one is never left looking current.
rm -f "$out/licence-dialog.png" "$out/status-window.png" "$out/${RUSSIAN_PICTURE:-licence-dialog-russian}.png"
xvfb-run -a -s "-screen 0 1280x1024x24" sh "$0" --inside-display "$build" "$out" "$work"
for picture in licence-dialog status-window "${RUSSIAN_PICTURE:-licence-dialog-russian}"; do
  [ -f "$out/$picture.png" ] || { echo "screenshots: $picture.png was not captured" >&2; exit 1; }
done
echo "screenshots: wrote $out/licence-dialog.png, $out/status-window.png and $out/${RUSSIAN_PICTURE:-licence-dialog-russian}.png"
