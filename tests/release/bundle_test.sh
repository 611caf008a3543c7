#!/bin/sh
# `make bundle`: tools/bundle.sh builds a release bundle around payload files
# from a folder with a space in its name into the named output, with extra
# settings for the version resource and exit codes on, and prints a one-line
# summary whose sizes and SHA-256 sums are those of the files; the engine's
# share stays under 128 KiB. Built again without the setting, the bundle says
# so. Each bundle, run silently by the window driver (CORVALA_TEST_DRIVER) in
# the tests' Wine prefix (CORVALA_WINEPREFIX, no Visual Studio in it), exits
# as its setting says. Wrong or missing arguments stop it with a reason, and
# the Makefile hands its variables to the script.
#   bundle_test.sh SOURCE WORK
set -u
here=$(cd "$(dirname "$0")" && pwd -P)
. "$here/release_test_lib.sh"
source=$1
work=$(scratch_folder "$2")
bundle_sh="$source/tools/bundle.sh"

# Payloads: the bundle never looks inside them, so any bytes will do.
payloads="$work/release payloads"
mkdir -p "$payloads"
head -c 300000 /dev/urandom >"$payloads/LegacySetup.exe"
head -c 200000 /dev/urandom >"$payloads/Corvala.vsix"
printf 'Corvala licence\r\n\r\nThe terms of the test build.\r\n' >"$payloads/licence.txt"
output="$work/dist/Corvala Setup 2.3.exe"

if ! sh "$bundle_sh" --legacy-setup "$payloads/LegacySetup.exe" \
    --extension-package "$payloads/Corvala.vsix" --licence-text "$payloads/licence.txt" \
    --support-url https://brightmoor.example/support --output "$output" \
    --build-dir "$work/build" --exit-codes ON -- -DCORVALA_VERSION=2.3.4 \
    "-DCORVALA_COMPANY_NAME=Brightmoor Software" "-DCORVALA_COPYRIGHT=© Brightmoor 2012" \
    >"$work/summary" 2>"$work/progress"; then
  cat "$work/progress" >&2
  fail "bundle.sh failed"
  finish "$work"
fi
summary=$(cat "$work/summary")
echo "$summary"

[ "$(wc -l <"$work/summary")" -eq 1 ] || fail "the summary is not one line"
cmp -s "$output" "$work/build/CVSetupBundle.exe" || fail "the output is not the bundle that was built"

# The summary's figures, checked against the files.
size() { wc -c <"$1" | tr -d ' '; }
bytes=$(size "$output")
engine=$((bytes - $(size "$payloads/LegacySetup.exe") - $(size "$payloads/Corvala.vsix") - $(size "$payloads/licence.txt")))
for expected in "$output: $bytes bytes, sha256 $(sha256 "$output"), engine $engine bytes" \
    "unsigned, exit codes ON;" \
    "legacy setup LegacySetup.exe 300000 bytes sha256 $(sha256 "$payloads/LegacySetup.exe")" \
    "extension package Corvala.vsix 200000 bytes sha256 $(sha256 "$payloads/Corvala.vsix")" \
    "licence licence.txt $(size "$payloads/licence.txt") bytes sha256 $(sha256 "$payloads/licence.txt")"; do
  contains "$work/summary" "$expected" || fail "the summary does not say \"$expected\""
done
[ "$engine" -lt 131072 ] || fail "the engine's share is $engine bytes, over 128 KiB"

# The bundle carries the three files byte for byte.
python3 - "$output" "$payloads/LegacySetup.exe" "$payloads/Corvala.vsix" "$payloads/licence.txt" <<'PYTHON' ||
import sys
image = open(sys.argv[1], "rb").read()
missing = [path for path in sys.argv[2:] if open(path, "rb").read() not in image]
for path in missing:
    print("the bundle does not carry", path, file=sys.stderr)
sys.exit(1 if missing else 0)
PYTHON
  fail "a payload is not in the bundle"

# The extra settings reached the version resource; the original file name is
# the output's; the UTF-8 setting became the right UTF-16 text.
i686-w64-mingw32-windres -i "$output" -O rc >"$work/resources.rc" 2>/dev/null
for expected in "FILEVERSION 2, 3, 4, 0" "PRODUCTVERSION 2, 3, 4, 0" \
    'VALUE "FileVersion", "2.3.4.0"' 'VALUE "CompanyName", "Brightmoor Software"' \
    'VALUE "OriginalFilename", "Corvala Setup 2.3.exe"' 'VALUE "ProductName", "Corvala"' \
    'VALUE "CorvalaExitCodes", "ON"'; do
  contains "$work/resources.rc" "$expected" || fail "the version resource lacks $expected"
done
python3 -c 'import sys; sys.exit("© Brightmoor 2012".encode("utf-16-le") not in open(sys.argv[1], "rb").read())' \
  "$output" || fail "the copyright is not the UTF-16 text of the setting"

# The same bundle without the setting, built in the same folder: exit codes
# are off by default.
default_output="$work/dist/default.exe"
if sh "$bundle_sh" --legacy-setup "$payloads/LegacySetup.exe" \
    --extension-package "$payloads/Corvala.vsix" --licence-text "$payloads/licence.txt" \
    --support-url https://brightmoor.example/support --output "$default_output" \
    --build-dir "$work/build" >"$work/default-summary" 2>"$work/default-progress"; then
  contains "$work/default-summary" "unsigned, exit codes OFF;" ||
    fail "the default bundle's summary does not say \"exit codes OFF\""
else
  cat "$work/default-progress" >&2
  fail "bundle.sh failed without the exit-code setting"
fi

# A silent run with no Visual Studio present: the bundle built with exit
# codes says so with 1642, the default one exits 0. The driver prints the
# whole code, of which a Linux exit status would keep only the low 8 bits.
win() { printf 'Z:%s' "$1" | tr / '\\'; }
for bundle_and_code in "$output:1642" "$default_output:0"; do
  bundle=${bundle_and_code%:*}
  expected=${bundle_and_code##*:}
  [ -f "$bundle" ] || continue
  sh "$source/cmake/wine-run.sh" "${CORVALA_WINEPREFIX:?the tests' Wine prefix}" \
    "${CORVALA_TEST_DRIVER:?the window driver}" -- "$(win "$bundle")" /S >"$work/run.log" 2>&1
  contains "$work/run.log" "exit code $expected" ||
    fail "$(basename "$bundle") /S with no target present: $(tail -n 1 "$work/run.log"), not $expected"
done

# Arguments that cannot make a bundle. refused NAME STATUS TEXT ARGUMENTS...
refused() {
  name=$1
  expected_status=$2
  text=$3
  shift 3
  sh "$bundle_sh" "$@" --build-dir "$work/refused" >"$work/$name.out" 2>"$work/$name.log"
  status=$?
  [ "$status" -eq "$expected_status" ] || fail "$name: exit status $status, not $expected_status"
  says "$work/$name.log" "$text" || fail "$name: the output does not say \"$text\""
  [ ! -s "$work/$name.out" ] || fail "$name: a summary was printed"
}
refused no-arguments 2 "usage: make bundle LEGACY_SETUP=FILE"
refused no-support-url 2 "usage: make bundle" --legacy-setup "$payloads/LegacySetup.exe" \
  --extension-package "$payloads/Corvala.vsix" --licence-text "$payloads/licence.txt"
refused missing-payload 1 "LEGACY_SETUP: \"$payloads/missing.exe\" is not a file" \
  --legacy-setup "$payloads/missing.exe" --extension-package "$payloads/Corvala.vsix" \
  --licence-text "$payloads/licence.txt" --support-url https://brightmoor.example/support
refused pkcs12-without-password 1 "SIGN_PKCS12 needs SIGN_PASSWORD_ENV" \
  --legacy-setup "$payloads/LegacySetup.exe" --extension-package "$payloads/Corvala.vsix" \
  --licence-text "$payloads/licence.txt" --support-url https://brightmoor.example/support \
  --sign-pkcs12 "$payloads/licence.txt"
refused password-variable-unset 1 "the environment variable CORVALA_TEST_NO_PASSWORD is not set" \
  --legacy-setup "$payloads/LegacySetup.exe" --extension-package "$payloads/Corvala.vsix" \
  --licence-text "$payloads/licence.txt" --support-url https://brightmoor.example/support \
  --sign-pkcs12 "$payloads/licence.txt" --sign-password-env CORVALA_TEST_NO_PASSWORD
# A licence with bare line ends is warned about; a bad support address stops
# the configuration, whose reason is shown.
printf 'Corvala licence\nwith bare line ends\n' >"$payloads/bare-lf.txt"
refused bad-support-url 1 "CORVALA_SUPPORT_URL must be a web address" \
  --legacy-setup "$payloads/LegacySetup.exe" --extension-package "$payloads/Corvala.vsix" \
  --licence-text "$payloads/bare-lf.txt" --support-url 'https://brightmoor.example/"support"'
says "$work/bad-support-url.log" "has line ends without CR" ||
  fail "bad-support-url: no warning about the licence's line ends"
refused bad-exit-codes 1 'CORVALA_EXIT_CODES must be ON or OFF, not "enabled"' \
  --legacy-setup "$payloads/LegacySetup.exe" --extension-package "$payloads/Corvala.vsix" \
  --licence-text "$payloads/licence.txt" --support-url https://brightmoor.example/support \
  --exit-codes enabled

# The Makefile's variables become the script's arguments (make -n runs nothing).
make -n -C "$source" bundle LEGACY_SETUP=a.exe EXTENSION_PACKAGE=b.vsix LICENCE_TEXT=c.txt \
  SUPPORT_URL=https://d OUTPUT=e.exe BUNDLE_BUILD=f SIGN_PKCS12=g.p12 SIGN_PASSWORD_ENV=H \
  SIGN_TIMESTAMP_URL=https://i EXIT_CODES=ON BUNDLE_SETTINGS=-DJ=1 >"$work/make-n.log" 2>&1
for expected in '--legacy-setup "a.exe"' '--extension-package "b.vsix"' '--licence-text "c.txt"' \
    '--support-url "https://d"' '--output "e.exe"' '--build-dir "f"' '--sign-pkcs12 "g.p12"' \
    '--sign-password-env "H"' '--sign-timestamp-url "https://i"' '--exit-codes "ON"' \
    '-- -DJ=1'; do
  says "$work/make-n.log" "$expected" || fail "make bundle does not pass $expected"
done

finish "$work"
