#!/bin/sh
# make demo: a whole interactive install by the built bundle, under Wine:
#   tools/demo.sh BUILD_DIR
# The machine is a Wine prefix of its own (BUILD_DIR/demo-prefix) with Visual
# Studio 2010 Professional and Visual Studio 2012 Professional: their
# servicing records and install directories, and in each IDE folder a demo
# stand-in for VSIXInstaller.exe (tools/demo, CVDemoVsixInstaller.exe, labelled
# as such in its file properties) that installs nothing and answers like the
# real one on such a machine: 1002 for every uninstall (not installed), 0 for
# the Pro edition, 2003 for Ultimate and Premium (no applicable edition).
# CVDriver.exe runs the real BUILD_DIR/CVSetupBundle.exe in the virtual desktop
# under Xvfb, presses Install and OK, and prints what the bundle showed.
# The bundle logs its run to BUILD_DIR/demo/run.log (CORVALA_LOG_FILE), which
# is shown at the end.
# Writes BUILD_DIR/demo/: transcript.txt, launches.log, run.log, licence-dialog.png.
# Exits 0 when the run installed into both versions and left no temporary
# files; otherwise says what went wrong and exits 1.
set -e

if [ "$1" = --inside-display ]; then
  shift
  build=$1 out=$2 work=$3
  here=$(cd "$(dirname "$0")" && pwd -P)
  WINEPREFIX=$("$here/../cmake/wine-prefix.sh" "$build/demo-prefix" --new-session)
  export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  win() { winepath -w "$1" 2>/dev/null; }

  # The user's temporary directory as the bundle will see it: each run
  # writes its payloads to a new folder of its own there.
  temp=$(wine cmd /c echo %TEMP% 2>/dev/null | tr -d '\r')
  temp_unix=$(winepath -u "$temp" 2>/dev/null)
  runs_before=$(find "$temp_unix" -maxdepth 1 -regextype posix-extended -regex '.*/CV[0-9a-f]{16}' -printf '%f\n' 2>/dev/null)

  # The two IDEs' folders with the demo stand-in as their VSIXInstaller.exe.
  for version in 10.0 11.0; do
    ide="$WINEPREFIX/drive_c/Program Files (x86)/Microsoft Visual Studio $version/Common7/IDE"
    mkdir -p "$ide"
    cp "$build/demo-tools/CVDemoVsixInstaller.exe" "$ide/VSIXInstaller.exe"
  done
  vs2010='C:\Program Files (x86)\Microsoft Visual Studio 10.0\Common7\IDE\'
  vs2012='C:\Program Files (x86)\Microsoft Visual Studio 11.0\Common7\IDE\'

  cat <<EOF
Corvala demo: a machine with Visual Studio 2010 Professional and Visual Studio 2012 Professional
  Wine prefix:  $WINEPREFIX
  registry:     HKLM\\SOFTWARE\\Microsoft\\DevDiv\\VS\\Servicing\\10.0\\PROCore  Install = 1
                HKLM\\SOFTWARE\\Microsoft\\DevDiv\\VS\\Servicing\\11.0\\professionalcore  Install = 1
                HKLM\\Software\\Microsoft\\VisualStudio\\10.0  InstallDir = $vs2010
                HKLM\\Software\\Microsoft\\VisualStudio\\11.0  InstallDir = $vs2012
                (no installed Corvala build under HKCU\\Software\\Brightmoor\\Corvala)
  VSIXInstaller.exe in both folders: the demo stand-in CVDemoVsixInstaller.exe (installs nothing;
                accepts the Pro edition only, 2003 for the others, 1002 for every uninstall)
  temporary directory: $temp

Running $(win "$build/CVSetupBundle.exe") with no arguments; the driver presses Install and OK.

What the bundle showed:
EOF

  # The driver stops after printing each window's rectangle until the file
  # "go" exists: the licence dialog is captured then.
  go="$work/go"
  kind=
  cr=$(printf '\r')
  wine "$build/tests/fixtures/CVDriver.exe" \
      --add-vs "11,professionalcore,$vs2012" --add-vs "10,PROCore,$vs2010" \
      --unset VS100COMNTOOLS --unset VS110COMNTOOLS \
      --env "CORVALA_DEMO_LOG=$(win "$out/launches.log")" \
      --env "CORVALA_LOG_FILE=$(win "$out/run.log")" \
      --dialog install --timeout 120000 --pause-file "$(win "$go")" \
      -- "$(win "$build/CVSetupBundle.exe")" 2>/dev/null |
  while IFS= read -r line; do
    line=${line%"$cr"}  # in the loop: a filter in the pipe would hold lines back
    case $line in
      "licence dialog"*) kind=licence-dialog ;;
      "status window"* | "message box"* | "window"*) kind= ;;
    esac
    case $line in
      "  rect: "*)
        if [ "$kind" = licence-dialog ] && [ ! -f "$out/licence-dialog.png" ]; then
          sleep 1  # let the dialog finish painting
          set -- $line
          "$here/capture.sh" "$out/licence-dialog.png" "$2" "$3" "$4" "$5"
        fi
        : >"$go"
        ;;
      *) printf '  %s\n' "$line" | tee -a "$out/transcript.txt" ;;
    esac
  done

  echo
  echo "Installer launches, in order (from the stand-in's log):"
  if [ -f "$out/launches.log" ]; then
    awk -F '\t' '{ printf "  %2d. %s\n      %s\n      exit %s: %s\n", NR, $1, $2, $3, $4 }' "$out/launches.log"
  else
    echo "  none"
  fi

  echo
  printf 'Temporary files left in %s:\n' "$temp"
  left=
  for name in $(find "$temp_unix" -maxdepth 1 -regextype posix-extended -regex '.*/CV[0-9a-f]{16}' -printf '%f\n' 2>/dev/null); do
    printf '%s\n' "$runs_before" | grep -qx "$name" || left="$left $name\\"
  done
  if [ -n "$left" ]; then printf ' %s\n' "$left" | tee "$out/left.txt"; else echo "  none (the run's folder, with CvLSetup.vsix and CVLSetup.exe, is gone)"; fi

  echo
  echo "The bundle's log of the run ($out/run.log, UTF-8 with a byte-order mark):"
  if [ -f "$out/run.log" ]; then
    python3 -c 'import sys; print(open(sys.argv[1], encoding="utf-8-sig", newline="").read().replace("\r\n", "\n"), end="")' \
      "$out/run.log" | sed 's/^/  /'
  else
    echo "  none"
  fi

  wineserver -k 2>/dev/null || true
  exit 0
fi

[ -n "$1" ] || { echo "usage: tools/demo.sh BUILD_DIR (or: make demo)" >&2; exit 2; }
build=$(cd "$1" && pwd -P)
for program in CVSetupBundle.exe tests/fixtures/CVDriver.exe demo-tools/CVDemoVsixInstaller.exe; do
  [ -f "$build/$program" ] || { echo "demo: $build/$program is missing; run make demo" >&2; exit 1; }
done
out="$build/demo"
mkdir -p "$out"
rm -f "$out/transcript.txt" "$out/launches.log" "$out/run.log" "$out/licence-dialog.png" "$out/left.txt"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
xvfb-run -a -s "-screen 0 1280x1024x24" sh "$0" --inside-display "$build" "$out" "$work"

# What a successful install into both versions looks like.
problems=
grep -q 'message box  \[Corvala Installer\]  "Installation complete\.' "$out/transcript.txt" 2>/dev/null ||
  problems="$problems; the success message was not shown"
grep -q '^  exit code 0$' "$out/transcript.txt" 2>/dev/null || problems="$problems; the bundle did not end with exit code 0"
launches=$(cat "$out/launches.log" 2>/dev/null | wc -l)
[ "$launches" -eq 12 ] || problems="$problems; $launches installer launches instead of 12"
installed=$(awk -F '\t' '$3 == 0 && $2 ~ /^\/skuName:Pro \/skuVersion:1[01]\.0 \/quiet "/' "$out/launches.log" 2>/dev/null | wc -l)
[ "$installed" -eq 2 ] || problems="$problems; the Pro edition was installed $installed times instead of twice"
[ -f "$out/left.txt" ] && problems="$problems; temporary files were left:$(cat "$out/left.txt")"
[ -f "$out/licence-dialog.png" ] || problems="$problems; the licence dialog was not captured"
python3 -c 'import sys; sys.exit(not open(sys.argv[1], encoding="utf-8-sig").read().rstrip().endswith("EXIT    0 (outcome 0)"))' \
  "$out/run.log" 2>/dev/null || problems="$problems; the run's log is missing or does not end with its exit code"
if [ -n "$problems" ]; then
  echo "demo: FAILED${problems#;}" | sed 's/; /\n  /g' >&2
  exit 1
fi
echo
echo "Installed into Visual Studio 2012 and 2010 (Pro); no temporary files left."
echo "Screenshot of the licence dialog: $out/licence-dialog.png"
