#!/bin/sh
# Saves a picture of one window of Wine's virtual desktop on the current X
# display (Xvfb in the demo and the screenshots):
#   tools/capture.sh OUTPUT.png LEFT TOP WIDTH HEIGHT
# LEFT TOP WIDTH HEIGHT is the window's rectangle in Windows screen coordinates,
# as CVDriver.exe prints it ("  rect: L T W H"). Those are relative to the
# virtual desktop, so the desktop window ("Default - Wine desktop", the prefix's
# desktop made by cmake/wine-prefix.sh) is captured and cropped; without it the
# whole X screen is used.
set -e
[ $# -eq 5 ] || { echo "usage: tools/capture.sh OUTPUT.png LEFT TOP WIDTH HEIGHT" >&2; exit 2; }
out=$1 left=$2 top=$3 width=$4 height=$5
crop="${width}x${height}+${left}+${top}"
import -display "$DISPLAY" -window "Default - Wine desktop" -crop "$crop" +repage -strip "$out" 2>/dev/null ||
  import -display "$DISPLAY" -window root -crop "$crop" +repage -strip "$out"
