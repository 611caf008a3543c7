#!/bin/sh
# The commands of docs/deployment.md, taken from the file as written:
# - its `sh` block, run in a copy of the checkout with payload files at the
#   paths it names (the recorder as the legacy setup, so that a case can
#   choose its exit code), must build the bundle, and the inspector's report
#   must say that exit codes and the log are on and the wait limit 600 s;
# - its `bat` script, beside that bundle and started by cmd through the window
#   driver (CORVALA_TEST_DRIVER) in the tests' Wine prefix (CORVALA_WINEPREFIX),
#   must exit with the bundle's whole exit code for each machine of the table
#   below, and the run's log must land in the file the script names, not in
#   the temporary directory;
# - its install command, run as a tool runs it (the driver starts it and waits),
#   must exit with the bundle's code and leave the run's log in the temporary
#   directory, as a bundle built with the log does.
#   deployment_commands_test.sh SOURCE WORK
# Also needs CORVALA_TEST_RECORDER (CVRecorder.exe) and
# CORVALA_TEST_EXTENSION_PACKAGE (a VSIX that make bundle accepts).
set -u
source=$(cd "$1" && pwd -P)
. "$source/tests/release/release_test_lib.sh"
scratch_link=$2
work=$(scratch_outside_builds "$2")
guide=$source/docs/deployment.md
prefix=${CORVALA_WINEPREFIX:?the tests\' Wine prefix}
driver=${CORVALA_TEST_DRIVER:?the window driver}
recorder=${CORVALA_TEST_RECORDER:?the recorder}

# block LANGUAGE: the lines of the guide's fenced blocks of that language.
block() { awk -v fence="\`\`\`$1" '$0 == "```" { on = 0 } on { print } $0 == fence { on = 1 }' "$guide"; }
win() { printf 'Z:%s' "$1" | tr / '\\'; }
# ended FILE CODE: whether the driver's output says the program exited with CODE.
ended() { tr -d '\r' <"$1" | grep -qxF "exit code $2"; }

commands=$(block sh)
script=$(block bat)
install=$(block text | sed -n 's/^Install command: *//p')
[ -n "$commands" ] || fail "the guide has no sh block"
[ -n "$script" ] || fail "the guide has no bat block"
[ -n "$install" ] || fail "the guide has no \"Install command:\" line"

# The make commands, in a checkout of their own, as a user types them there.
checkout=$work/checkout
copy_checkout "$source" "$checkout"
mkdir -p "$checkout/payloads"
cp "$recorder" "$checkout/payloads/CVLSetup.exe"
cp "${CORVALA_TEST_EXTENSION_PACKAGE:?the extension package}" "$checkout/payloads/Corvala.vsix"
cp "$source/samples/licence.txt" "$checkout/payloads/licence.txt"
if (cd "$checkout" && env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL sh -e -c "$commands") >"$work/make.log" 2>&1; then
  for expected in "exit codes: ON" "log: ON" "wait limit: 600 s"; do
    contains "$work/make.log" "$expected" || fail "the inspector's report does not say $expected"
  done
else
  cat "$work/make.log" >&2
  fail "the guide's sh block failed"
fi
bundle=$checkout/dist/CVSetupBundle.exe
[ -f "$bundle" ] || { fail "the sh block made no $bundle"; finish "$work"; }

# The content folder a tool hands out: the bundle and the guide's script
# (CRLF line ends, as cmd scripts have them); an IDE folder whose
# VSIXInstaller.exe is the recorder.
content=$work/content
mkdir -p "$content" "$work/ide"
cp "$bundle" "$content/CVSetupBundle.exe"
printf '%s\n' "$script" | sed 's/$/\r/' >"$content/deploy.cmd"
cp "$recorder" "$work/ide/VSIXInstaller.exe"
shared_log=$prefix/drive_c/windows/temp/CVSetupBundle.log

# run NAME [DRIVER-OPTIONS...] -- PROGRAM [ARGUMENTS...]: the driver's run in
# a temporary directory of the case's own; output in $work/NAME.out.
run() {
  run_name=$1
  shift
  mkdir -p "$work/temp-$run_name"
  (cd "$content" && sh "$source/cmake/wine-run.sh" "$prefix" "$driver" \
    --env "TMP=$(win "$work/temp-$run_name")" --env "TEMP=$(win "$work/temp-$run_name")" \
    --unset VS100COMNTOOLS --unset VS110COMNTOOLS --timeout 60000 "$@") </dev/null >"$work/$run_name.out" 2>&1
}

# A machine, what its installers answer (CORVALA_RECORD_EXIT), the script's code.
while IFS='|' read -r name machine answers expected; do
  rm -f "$shared_log"
  # shellcheck disable=SC2086 # the machine's options are words
  run "$name" $machine --env "CORVALA_RECORD_EXIT=$answers" --unset CORVALA_LOG_FILE \
    -- 'C:\windows\system32\cmd.exe' /c "$(win "$content/deploy.cmd")"
  ended "$work/$name.out" "$expected" ||
    fail "$name: the script: $(tail -n 1 "$work/$name.out"), not exit code $expected"
  if [ -f "$shared_log" ]; then
    grep -a "EXIT" "$shared_log" | grep -q " $expected " ||
      fail "$name: the script's log does not end the run with $expected: $(tail -n 1 "$shared_log")"
  else
    fail "$name: no log at $shared_log, the script's CORVALA_LOG_FILE"
  fi
  found=$(find "$work/temp-$name" -name 'CVSetupBundle_*.log' | wc -l)
  [ "$found" -eq 0 ] || fail "$name: $found logs in the temporary directory beside CORVALA_LOG_FILE's"
done <<EOF
no target||*=0|1642
vs2010 installs|--add-vs 10,PROCore,$(win "$work/ide/")|*=0|0
vs2010 fails|--add-vs 10,PROCore,$(win "$work/ide/")|*=2003|1603
pre2010 restart|--add-pre2010 9.0|*=3010|3010
pre2010 restarts itself|--add-pre2010 9.0|*=1641|1641
pre2010 busy|--add-pre2010 9.0|*=1618|1618
EOF
rm -f "$shared_log"

# The install command, started as a tool starts it, in the content folder.
# shellcheck disable=SC2086 # the command's words
run tool --unset CORVALA_LOG_FILE -- $install
ended "$work/tool.out" 1642 ||
  fail "the install command: $(tail -n 1 "$work/tool.out"), not exit code 1642"
logs=$(find "$work/temp-tool" -name 'CVSetupBundle_*.log')
if [ "$(printf '%s' "$logs" | grep -c .)" -ne 1 ]; then
  fail "the install command left $(printf '%s' "$logs" | grep -c .) logs in the temporary directory, not 1"
else
  grep -a "EXIT" "$logs" | grep -q " 1642 " || fail "the install command's log does not end with 1642"
fi

finish "$work"
