#!/bin/sh
# `make bundle` (tools/bundle.py) builds a release bundle around payload
# files from a folder with a space in its name into the named output, with
# extra settings for the version resource, exit codes and the log on, and prints a
# one-line summary whose sizes and SHA-256 sums are those of the files; the
# engine's share stays under 128 KiB. Built again without the setting, the
# bundle says so. Each bundle, run silently by the window driver
# (CORVALA_TEST_DRIVER) in the tests' Wine prefix (CORVALA_WINEPREFIX, no
# Visual Studio in it), exits as its setting says. Awkward and bad input is
# bundle_inputs_test.sh's.
#   bundle_test.sh SOURCE WORK
set -u
here=$(cd "$(dirname "$0")" && pwd -P)
. "$here/release_test_lib.sh"
source=$1
scratch_link=$2
work=$(scratch_outside_builds "$2")

# Payloads: a Windows program with 300000 bytes of random data after its
# image, a VSIX with a 200000-byte random member and a manifest (in Visual
# Studio 2012's schema, for all users) that declares its identifier, a CRLF
# licence.
payloads="$work/release payloads"
mkdir -p "$payloads"
echo 'int main(void) { return 0; }' >"$work/main.c"
i686-w64-mingw32-gcc -s -o "$payloads/LegacySetup.exe" "$work/main.c" || fail "no legacy setup"
head -c 300000 /dev/urandom >>"$payloads/LegacySetup.exe"
head -c 200000 /dev/urandom >"$work/Corvala.dll"
cat >"$work/extension.vsixmanifest" <<'XML'
<?xml version="1.0" encoding="utf-8"?>
<PackageManifest Version="2.0.0" xmlns="http://schemas.microsoft.com/developer/vsx-schema/2011">
  <Metadata><Identity Id="Brightmoor.Corvala.Release.23" Version="2.3.4" Language="en-US" Publisher="Brightmoor" /></Metadata>
  <Installation AllUsers="true" />
</PackageManifest>
XML
python3 - "$payloads/Corvala.vsix" "$work" <<'PYTHON' || fail "no extension package"
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as archive:
    archive.writestr("[Content_Types].xml", "<Types/>")
    archive.write(f"{sys.argv[2]}/extension.vsixmanifest", "extension.vsixmanifest")
    archive.write(f"{sys.argv[2]}/Corvala.dll", "Corvala.dll")
PYTHON
printf 'Corvala licence\r\n\r\nThe terms of the test build.\r\n' >"$payloads/licence.txt"
output="$work/dist/Corvala Setup 2.3.exe"

if ! run_make bundle "LEGACY_SETUP=$payloads/LegacySetup.exe" "EXTENSION_PACKAGE=$payloads/Corvala.vsix" \
    "LICENCE_TEXT=$payloads/licence.txt" SUPPORT_URL=https://brightmoor.example/support \
    "OUTPUT=$output" "BUNDLE_BUILD=$work/build" EXIT_CODES=ON LOG=ON WAIT_LIMIT=30 \
    "BUNDLE_SETTINGS=-DCORVALA_VERSION=2.3.4 '-DCORVALA_COMPANY_NAME=Brightmoor Software' '-DCORVALA_COPYRIGHT=© Brightmoor 2012'" \
    >"$work/summary" 2>"$work/progress"; then
  cat "$work/progress" >&2
  fail "make bundle failed"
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
    "unsigned, exit codes ON, log ON, wait limit 30 s, build 4;" \
    "(identifier Brightmoor.Corvala.Release.23, installs for all users)" \
    "legacy setup LegacySetup.exe $(size "$payloads/LegacySetup.exe") bytes sha256 $(sha256 "$payloads/LegacySetup.exe")" \
    "extension package Corvala.vsix $(size "$payloads/Corvala.vsix") bytes sha256 $(sha256 "$payloads/Corvala.vsix")" \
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
    'VALUE "CorvalaExitCodes", "ON"' 'VALUE "CorvalaLog", "ON"' 'VALUE "CorvalaWaitLimit", "30"'; do
  contains "$work/resources.rc" "$expected" || fail "the version resource lacks $expected"
done
python3 -c 'import sys; sys.exit("© Brightmoor 2012".encode("utf-16-le") not in open(sys.argv[1], "rb").read())' \
  "$output" || fail "the copyright is not the UTF-16 text of the setting"

# The same bundle without the settings, built in the same folder: exit codes
# are off by default, and the wait limit is 600 s.
default_output="$work/dist/default.exe"
# The build it installs: the third number of the project's version.
default_build=$(sed -n 's/^project(Corvala VERSION [0-9]*\.[0-9]*\.\([0-9]*\) .*/\1/p' "$source/CMakeLists.txt")
if run_make bundle "LEGACY_SETUP=$payloads/LegacySetup.exe" "EXTENSION_PACKAGE=$payloads/Corvala.vsix" \
    "LICENCE_TEXT=$payloads/licence.txt" SUPPORT_URL=https://brightmoor.example/support \
    "OUTPUT=$default_output" "BUNDLE_BUILD=$work/build" >"$work/default-summary" 2>"$work/default-progress"; then
  contains "$work/default-summary" "unsigned, exit codes OFF, log OFF, wait limit 600 s, build $default_build;" ||
    fail "the default bundle's summary does not say \"exit codes OFF, log OFF, wait limit 600 s, build $default_build\""
else
  cat "$work/default-progress" >&2
  fail "make bundle failed without the exit-code setting"
fi

# Built with CMake alone, the bundle's uninstall names the identifier that
# the package declares (read when it is configured) and installs the build
# of CORVALA_VERSION's third number; a package without a manifest stops the
# configuration, naming the setting.
if build_bundle "$source" "$work/cmake-build" "-DCORVALA_EXTENSION_PACKAGE=$payloads/Corvala.vsix" \
    -DCORVALA_VERSION=1.0.1926; then
  "$source/tools/bundle_contents.py" --json "$work/cmake-build/CVSetupBundle.exe" >"$work/cmake.json" 2>"$work/cmake.err" ||
    fail "the CMake bundle does not pass the inspector: $(cat "$work/cmake.err")"
  python3 - "$work/cmake.json" <<'PYTHON' || fail "the CMake bundle does not uninstall its package's identifier or build 1926"
import json, sys
report = json.load(open(sys.argv[1]))
sys.exit(not (report["uninstall_identifier"] == "Brightmoor.Corvala.Release.23"
              and report["build_number"] == 1926
              and report["payloads"]["extension_package"]["manifest"]["all_users"] is True))
PYTHON
else
  fail "the CMake build around the package failed"
fi
cmake_refuses cmake-not-a-zip "$work/cmake-not-a-zip" \
  "CORVALA_EXTENSION_PACKAGE: \"$work/Corvala.dll\" is not a ZIP archive" "-DCORVALA_EXTENSION_PACKAGE=$work/Corvala.dll"

# A silent run with no Visual Studio present, with a temporary folder of its
# own: the bundle built with exit codes says so with 1642 and, built with the
# log, leaves one log there; the default one exits 0 and leaves nothing. The
# driver prints the whole code, of which a Linux exit status would keep only
# the low 8 bits.
win() { printf 'Z:%s' "$1" | tr / '\\'; }
for bundle_code_logs in "$output:1642:1" "$default_output:0:0"; do
  bundle=${bundle_code_logs%%:*}
  expected=${bundle_code_logs#*:}
  logs=${expected#*:}
  expected=${expected%:*}
  [ -f "$bundle" ] || continue
  rm -rf "$work/temp"
  mkdir "$work/temp"
  sh "$source/cmake/wine-run.sh" "${CORVALA_WINEPREFIX:?the tests' Wine prefix}" \
    "${CORVALA_TEST_DRIVER:?the window driver}" --env "TMP=$(win "$work/temp")" \
    --env "TEMP=$(win "$work/temp")" --unset CORVALA_LOG_FILE -- "$(win "$bundle")" /S >"$work/run.log" 2>&1
  contains "$work/run.log" "exit code $expected" ||
    fail "$(basename "$bundle") /S with no target present: $(tail -n 1 "$work/run.log"), not $expected"
  found=$(find "$work/temp" -name 'CVSetupBundle_*_*_*.log' | wc -l)
  [ "$found" -eq "$logs" ] || fail "$(basename "$bundle") left $found logs in its temporary folder, not $logs"
done

finish "$work"
