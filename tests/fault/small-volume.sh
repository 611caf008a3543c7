#!/bin/sh
# A 2 MiB tmpfs mapped as a Wine drive, for the full-disk cases.
#   small-volume.sh mount   DIR SKIPFILE WINEPREFIX DRIVE   (DRIVE like "t:")
#   small-volume.sh unmount DIR SKIPFILE WINEPREFIX DRIVE
# Mounting needs root. When it is not possible the reason is written to
# SKIPFILE and the step still succeeds: the tests read it and skip.
dir=$2
skip=$3
link=$4/dosdevices/$5

release() {
  rm -f "$link"
  if mountpoint -q "$dir" 2>/dev/null; then
    umount "$dir" 2>/dev/null || umount -l "$dir"
  fi
}

case $1 in
  mount)
    release
    rm -f "$skip"
    mkdir -p "$dir"
    if [ "$(id -u)" != 0 ]; then
      echo "mounting a tmpfs needs root; this runs as $(id -un)" >"$skip"
    elif ! out=$(mount -t tmpfs -o size=2m,mode=1777 tmpfs "$dir" 2>&1); then
      echo "mount -t tmpfs failed: $out" >"$skip"
    else
      ln -s "$dir" "$link"
      echo "small volume: $dir as $5"
      exit 0
    fi
    cat "$skip"
    ;;
  unmount)
    release
    rm -f "$skip"
    rmdir "$dir" 2>/dev/null
    ;;
esac
exit 0
