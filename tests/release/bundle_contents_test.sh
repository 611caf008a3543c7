#!/bin/sh
# tools/bundle_contents.py on the bundles of a build tree: the release bundle
# and the dialog suite's bundle without a licence (the signed bundle is the
# signing test's), and on a small bundle assembled here with every setting
# other than its default and a licence with bare line ends: each is listed in
# text and JSON, extracted and compared with the files and settings it was
# assembled from. A payload that is not the expected file exits 1 and names
# it, as does one that is not what it must be (a damaged ZIP member, a legacy
# setup that is not a Windows program, an empty payload), and settings that
# the engine would refuse or that disagree with the bundle; input that is not
# a whole bundle exits 2 with one line on standard error. Then an expected
# file of exactly 4 GiB, a bundle of more than 2 GiB read in an address
# space of 128 MiB, and bundles built with CMake alone: a licence in each
# code page that the docs accept, a package damaged beside its manifest
# (exit 1), and one whose directory gives no manifest (assembling stops).
#   bundle_contents_test.sh SOURCE WORK BUILD LEGACY EXTENSION [LICENCE]
# LEGACY, EXTENSION and LICENCE are the payload files of BUILD/CVSetupBundle.exe.
set -u
here=$(cd "$(dirname "$0")" && pwd -P)
. "$here/release_test_lib.sh"
source=$1
work=$(scratch_folder "$2")
build=$3
inspector="$source/tools/bundle_contents.py"

inspected release "$build/CVSetupBundle.exe" "$build/CVSetupBundle.settings.txt" "$4" "$5" "${6:-}"
no_licence=$build/tests/dialog/CVDialogBundleNoLicence
inspected no-licence "$no_licence.exe" "$no_licence.settings.txt" \
  "$build/tests/fixtures/CVRecorder.exe" "$build/samples/CorvalaSample.vsix"

# Small bundles, assembled here around the build's engine: one with every
# setting other than its default, and bundles whose payloads fail their
# checks; and two programs linked here: one whose package is in another
# language than the bundle's, one with no payloads.
fixtures=$work/fixtures
mkdir -p "$fixtures"
echo 'int main(void) { return 0; }' >"$fixtures/main.c"
i686-w64-mingw32-gcc -s -o "$fixtures/legacy.bin" "$fixtures/main.c" || fail "no legacy setup fixture"
python3 -c 'import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as package:
    package.writestr("extension.vsixmanifest", sys.argv[2] + "\n" * 2700)
    package.writestr("[Content_Types].xml", "<Types/>")' "$fixtures/package.bin" \
  '<Vsix xmlns="http://schemas.microsoft.com/developer/vsx-schema/2010"><Identifier Id="Brightmoor.Corvala.Fixture"/></Vsix>' ||
  fail "no package fixture"
: >"$fixtures/empty.bin"
printf 'Corvala fixture licence \351\nwith bare line ends\n' >"$fixtures/licence-lf.txt"
cat >"$fixtures/other-language.rc" <<'RC'
LANGUAGE 9, 1
130 BINARY "legacy.bin"
LANGUAGE 7, 1
131 BINARY "package.bin"
RC
# link NAME [RC]: fixtures/NAME.exe, with the resources of RC.
link() {
  set -- "$1" "${2:-}"
  if [ -n "$2" ]; then
    (cd "$fixtures" && i686-w64-mingw32-windres -i "$2" -o "$1.o") || return 1
    i686-w64-mingw32-gcc -s -o "$fixtures/$1.exe" "$fixtures/main.c" "$fixtures/$1.o"
  else
    i686-w64-mingw32-gcc -s -o "$fixtures/$1.exe" "$fixtures/main.c"
  fi
}
link other-language other-language.rc && link no-payloads || fail "the fixture programs could not be linked"
# assembled NAME [CORVALA_NAME=VALUE...]: fixtures/NAME.exe, assembled by
# tools/assemble.py around the build's engine from fixtures/NAME.settings.txt:
# the fixture legacy setup and package and the package's identifier, then the
# lines given, which replace those of the same name.
assembled() {
  assembled_name=$1
  shift
  {
    printf 'CORVALA_ENGINE=%s\nCORVALA_OUTPUT=%s\n' "$build/CVSetupEngine.exe" "$fixtures/$assembled_name.exe"
    printf 'CORVALA_LEGACY_SETUP=%s\nCORVALA_EXTENSION_PACKAGE=%s\n' "$fixtures/legacy.bin" "$fixtures/package.bin"
    printf 'CORVALA_PACKAGE_ID=Brightmoor.Corvala.Fixture\n'
    printf '%s\n' "$@"
  } >"$fixtures/$assembled_name.settings.txt"
  /usr/bin/python3 "$source/tools/assemble.py" --settings "$fixtures/$assembled_name.settings.txt" ||
    fail "$assembled_name: the fixture bundle could not be assembled"
}
assembled recorded CORVALA_EXIT_CODES=ON CORVALA_LOG=ON CORVALA_WAIT_LIMIT=90 CORVALA_VERSION=2.3.4.5 \
  CORVALA_SUPPORT_URL=https://brightmoor.example/support "CORVALA_LICENCE_TEXT=$fixtures/licence-lf.txt"
inspected recorded "$fixtures/recorded.exe" "$fixtures/recorded.settings.txt" \
  "$fixtures/legacy.bin" "$fixtures/package.bin" "$fixtures/licence-lf.txt"
assembled text-setup "CORVALA_LEGACY_SETUP=$fixtures/licence-lf.txt"
assembled empty-package "CORVALA_EXTENSION_PACKAGE=$fixtures/empty.bin"
# Legacy setups that are cut short or a DLL.
head -c 2048 "$fixtures/legacy.bin" >"$fixtures/legacy-cut.bin"
echo 'int __stdcall DllMain(void *module, unsigned reason, void *reserved) { return 1; }' >"$fixtures/dll.c"
i686-w64-mingw32-gcc -shared -s -o "$fixtures/legacy.dll" "$fixtures/dll.c" || fail "no DLL fixture"
assembled cut-setup "CORVALA_LEGACY_SETUP=$fixtures/legacy-cut.bin"
assembled dll-setup "CORVALA_LEGACY_SETUP=$fixtures/legacy.dll"
# A licence with CR-only line ends.
printf 'A\rB\r' >"$fixtures/licence-cr.txt"
assembled cr-licence "CORVALA_LICENCE_TEXT=$fixtures/licence-cr.txt"

# A payload that is not the expected file: exit 1, the payload named on
# standard error; the report is still printed, in JSON too.
# differs NAME TEXT INSPECTOR-ARGUMENTS...
differs() {
  name=$1
  text=$2
  shift 2
  "$inspector" "$@" >"$work/$name.out" 2>"$work/$name.err"
  status=$?
  [ "$status" -eq 1 ] || fail "$name: exit status $status, not 1"
  contains "$work/$name.err" "$text" || fail "$name: standard error does not say \"$text\""
}
differs wrong-legacy-setup "the legacy setup (130) differs from $5: the bundle's is" \
  --expect-legacy-setup "$5" --expect-extension-package "$5" "$build/CVSetupBundle.exe"
contains "$work/wrong-legacy-setup.out" "131 extension package against $5: same" ||
  fail "wrong-legacy-setup: the matching package is not reported the same"
differs no-licence-expected "the licence (132) differs from $source/samples/licence.txt: the bundle has none" \
  --json --expect-licence "$source/samples/licence.txt" "$no_licence.exe"
python3 -c 'import json, sys; sys.exit(json.load(open(sys.argv[1]))["checks"][0]["same"] is not False)' \
  "$work/no-licence-expected.out" || fail "no-licence-expected: the JSON does not show the difference"

# Payloads that are not what they must be: exit 1, one line on standard
# error that names the payload, and the report, in text and in JSON.
# check_fails NAME TEXT FILE
check_fails() {
  for mode in text json; do
    options=
    if [ "$mode" = json ]; then options=--json; fi
    "$inspector" $options "$3" >"$work/$1.$mode.out" 2>"$work/$1.$mode.err"
    status=$?
    [ "$status" -eq 1 ] || fail "$1 ($mode): exit status $status, not 1"
    [ "$(wc -l <"$work/$1.$mode.err")" -eq 1 ] && contains "$work/$1.$mode.err" "$2" ||
      fail "$1 ($mode): standard error is not the one line \"$2\": $(cat "$work/$1.$mode.err")"
    [ -s "$work/$1.$mode.out" ] || fail "$1 ($mode): no report"
  done
}
# Copies of the release bundle with one byte changed in its package's first
# member, and in its last: every member is checked, not the first alone.
for which in first last; do
  index=0
  [ "$which" = first ] || index=-1
  python3 - "$build/CVSetupBundle.exe" "$5" "$work/damaged-$which-member.exe" "$index" <<'PYTHON' || fail "no damaged copy"
import sys, zipfile
image = bytearray(open(sys.argv[1], "rb").read())
package = open(sys.argv[2], "rb").read()
member = zipfile.ZipFile(sys.argv[2]).infolist()[int(sys.argv[4])]
local = member.header_offset
start = local + 30 + int.from_bytes(package[local + 26:local + 28], "little") + \
    int.from_bytes(package[local + 28:local + 30], "little")
image[image.index(package) + start + member.compress_size // 2] ^= 0xFF
open(sys.argv[3], "wb").write(image)
PYTHON
  member=$(python3 -c 'import sys, zipfile; print(zipfile.ZipFile(sys.argv[1]).infolist()[int(sys.argv[2])].filename)' \
    "$5" "$index")
  check_fails "damaged-$which-member" "the extension package (131) is a damaged ZIP archive: its member '$member'" \
    "$work/damaged-$which-member.exe"
done
check_fails text-setup "the legacy setup (130) is not a Windows program (no MZ header)" "$fixtures/text-setup.exe"
check_fails empty-package "the extension package (131) is empty" "$fixtures/empty-package.exe"
check_fails cut-setup "the legacy setup (130) is cut short: its section .text ends at byte" "$fixtures/cut-setup.exe"
check_fails dll-setup "the legacy setup (130) is a DLL, not a program" "$fixtures/dll-setup.exe"
# Copies whose version resource does not nest whole: its first length 8
# bytes short of the resource, as when a text too long for the 16-bit
# lengths wraps them, and a text CompanyName that says it is longer than the
# block that holds it.
/usr/bin/python3 - "$fixtures/recorded.exe" "$work" <<'PYTHON' || fail "no damaged version resources"
import sys
source, folder = sys.argv[1:]
for name, key, change in (("short-first-length", "VS_VERSION_INFO", lambda length: length - 8),
                          ("damaged-version", "CompanyName", lambda length: 0x7000)):
    data = bytearray(open(source, "rb").read())
    at = data.index(f"{key}\0".encode("utf-16-le")) - 6
    data[at:at + 2] = change(int.from_bytes(data[at:at + 2], "little")).to_bytes(2, "little")
    open(f"{folder}/{name}.exe", "wb").write(data)
PYTHON
check_fails short-first-length "the version resource cannot be read whole (it is " "$work/short-first-length.exe"
check_fails damaged-version "the version resource cannot be read whole (the block at byte " "$work/damaged-version.exe"
# The licence's line ends are reported as they are.
"$inspector" "$fixtures/cr-licence.exe" >"$work/cr-licence.out" 2>&1 || fail "cr-licence: the inspector fails"
contains "$work/cr-licence.out" "; line ends NOT all CRLF; first line \"A\"" ||
  fail "cr-licence: the report does not say that the line ends are not all CRLF"
# The licence's code page (RCDATA 134): the first line as it decodes it, ANSI
# reported as the system's, and a licence that is not text in it fails.
printf '\313\350\366\345\355\347\350\377 \271 1\r\n' >"$fixtures/licence-1251.txt"
printf 'Gr\201\337e\r\n' >"$fixtures/licence-undefined.txt"
assembled cp1251-licence "CORVALA_LICENCE_TEXT=$fixtures/licence-1251.txt" CORVALA_LICENCE_CODE_PAGE=1251
assembled ansi-licence "CORVALA_LICENCE_TEXT=$fixtures/licence-1251.txt" CORVALA_LICENCE_CODE_PAGE=ANSI
assembled undefined-licence "CORVALA_LICENCE_TEXT=$fixtures/licence-undefined.txt" CORVALA_LICENCE_CODE_PAGE=1252
"$inspector" "$fixtures/cp1251-licence.exe" >"$work/cp1251-licence.out" 2>&1 || fail "cp1251-licence: the inspector fails"
contains "$work/cp1251-licence.out" '; first line "Лицензия № 1" (code page 1251)' ||
  fail "cp1251-licence: the report does not show the first line in code page 1251: $(grep 132 "$work/cp1251-licence.out")"
"$inspector" "$fixtures/ansi-licence.exe" >"$work/ansi-licence.out" 2>&1 || fail "ansi-licence: the inspector fails"
contains "$work/ansi-licence.out" "; first line \"Ëèöåíçèÿ ¹ 1\" (code page ANSI, the running system's)" ||
  fail "ansi-licence: the report does not show ANSI: $(grep 132 "$work/ansi-licence.out")"
check_fails undefined-licence "the licence (132) is not Windows-1252 text: 0x81 at line 1 (byte 2) is undefined" \
  "$fixtures/undefined-licence.exe"

# Settings that the engine would refuse (it installs nothing), and settings
# that disagree with the bundle: copies of a bundle of the default settings
# with the text of its settings resource (RCDATA 136) changed in place, or
# the resource renamed 137. Each exits 1 with its one line.
# NAME<TAB>FROM<TAB>TO<TAB>LINE a row; NUL stands for the entries' ends.
assembled defaults CORVALA_VERSION=1.0.1925 "CORVALA_LICENCE_TEXT=$source/samples/licence.txt"
"$inspector" "$fixtures/defaults.exe" >"$work/defaults.out" 2>&1 || fail "defaults: the inspector exits $?"
tab=$(printf '\t')
while IFS=$tab read -r name from to text <&3; do
  /usr/bin/python3 - "$fixtures/defaults.exe" "$work/settings-$name.exe" "$from" "$to" <<'PYTHON' ||
import sys
import pefile
source, copy, before, after = sys.argv[1:]
data = bytearray(open(source, "rb").read())
if before == "136":
    # The id of RCDATA's entry 136 in the resource tree.
    pe = pefile.PE(source)
    rcdata = next(entry for entry in pe.DIRECTORY_ENTRY_RESOURCE.entries if entry.id == 10)
    entry = next(entry for entry in rcdata.directory.entries if entry.id == 136)
    data[entry.struct.get_file_offset():entry.struct.get_file_offset() + 4] = int(after).to_bytes(4, "little")
else:
    old, new = (text.replace("NUL", "\0").encode("utf-16-le") for text in (before, after))
    assert len(old) == len(new) and data.count(old) == 1, f"{before!r} is not once in the bundle"
    at = data.index(old)
    data[at:at + len(old)] = new
open(copy, "wb").write(data)
PYTHON
    { fail "settings-$name: no patched copy"; continue; }
  check_fails "settings-$name" "$text" "$work/settings-$name.exe"
done 3<<'ROWS'
missing	136	137	the settings (RCDATA 136) are missing: the engine would install nothing
exit-codes-word	ExitCodes=OFFNUL	ExitCodes=OffNUL	the settings (RCDATA 136) cannot be read as the engine reads them (its ExitCodes is 'Off', not ON or OFF): the engine would install nothing
log-renamed	NULLog=OFFNUL	NULLag=OFFNUL	(it has no Log entry where the engine reads it): the engine would install nothing
wait-limit-zero	WaitLimit=600NUL	WaitLimit=060NUL	(its WaitLimit is '060', not a number from 0 to 86400): the engine would install nothing
after-the-last	/contactNUL	/contacNULt	(it holds 1 characters after its last entry): the engine would install nothing
build	Build=1925NUL	Build=1926NUL	the settings give the build number 1926, which the bundle installs, but its file version 1.0.1925.0 says build 1925
package-identifier	PackageId=Brightmoor	PackageId=Xrightmoor	the uninstall names the identifier Xrightmoor.Corvala.Fixture, but the extension package (131) declares Brightmoor.Corvala.Fixture
ROWS
contains "$work/settings-exit-codes-word.text.out" \
  "  settings (resource 136): FAILS: they cannot be read as the engine reads them (its ExitCodes is 'Off', not ON or OFF); the engine would install nothing" ||
  fail "settings-exit-codes-word: the report does not say that the engine would install nothing"
contains "$work/settings-build.text.out" \
  "    build number: 1926 (the build it installs, compared with the installed InstalledBuildNo; the file version's third number, 1925, does NOT agree)" ||
  fail "settings-build: the report does not show the disagreement"

# limited INSPECTOR-ARGUMENTS...: the inspector under a memory limit of 1 GiB
# and a time limit, as on a build machine that other jobs share: a file
# read without end fails the row, not the machine.
limited() { (ulimit -v 1048576 && exec timeout 60 "$inspector" "$@"); }

# Input that is not a whole bundle: exit 2 (EXPECTED, when given), one line
# on standard error, nothing on standard output, in text and in JSON.
# refused NAME TEXT FILE [INSPECTOR-ARGUMENTS...]
refused() {
  name=$1
  text=$2
  shift 2
  for mode in text json; do
    if [ "$mode" = json ]; then set -- --json "$@"; fi
    limited "$@" >"$work/$name.$mode.out" 2>"$work/$name.$mode.err"
    status=$?
    [ "$status" -eq "${expected:-2}" ] || fail "$name ($mode): exit status $status, not ${expected:-2}"
    [ "$(wc -l <"$work/$name.$mode.err")" -eq 1 ] ||
      fail "$name ($mode): standard error is not one line: $(cat "$work/$name.$mode.err")"
    contains "$work/$name.$mode.err" "$text" || fail "$name ($mode): standard error does not say \"$text\""
    [ ! -s "$work/$name.$mode.out" ] || fail "$name ($mode): a report was printed"
  done
}
bad=$work/bad
mkdir -p "$bad"
printf 'Corvala licence\r\n' >"$bad/not-a-pe.exe"
# Cut inside the optional header's data directories, and inside the section table.
head -c 231 "$build/CVSetupBundle.exe" >"$bad/cut-in-data-directories.exe"
head -c 400 "$build/CVSetupBundle.exe" >"$bad/cut-in-headers.exe"
bytes=$(wc -c <"$build/CVSetupBundle.exe")
head -c $((bytes / 2)) "$build/CVSetupBundle.exe" >"$bad/cut-in-half.exe"
head -c $((bytes - 1)) "$build/CVSetupBundle.exe" >"$bad/last-byte-missing.exe"
# Copies whose entry for payload 131 gives a size past the end of the
# resources, or an address in no section.
/usr/bin/python3 - "$build/CVSetupBundle.exe" "$bad" <<'PYTHON' || fail "no fixtures with payloads outside the file"
import shutil, struct, sys
import pefile
source, folder = sys.argv[1:]
pe = pefile.PE(source)
binary = next(entry for entry in pe.DIRECTORY_ENTRY_RESOURCE.entries if str(entry.name) == "BINARY")
package = next(entry for entry in binary.directory.entries if entry.id == 131)
data_entry = package.directory.entries[0].data.struct
at = data_entry.get_file_offset()
for name, offset, size in (("size-past-end", data_entry.OffsetToData, 0x1000000),
                           ("address-in-no-section", 0x7FFF0000, data_entry.Size)):
    path = f"{folder}/{name}.exe"
    shutil.copyfile(source, path)
    with open(path, "r+b") as file:
        file.seek(at)
        file.write(struct.pack("<II", offset, size))
PYTHON
refused missing-file "$bad/missing.exe: no such file" "$bad/missing.exe"
refused a-folder "$bad: cannot be read: a folder, not a regular file" "$bad"
# Files that are not regular, read without end or never answering, and one
# larger than a PE image can be (sparse): refused before they are read.
mkfifo "$bad/fifo"
refused device "/dev/zero: cannot be read: a device, not a regular file" /dev/zero
refused fifo "$bad/fifo: cannot be read: a FIFO, not a regular file" "$bad/fifo"
truncate -s 4294967297 "$bad/larger-than-4-GiB.exe"
refused larger-than-4-GiB "larger-than-4-GiB.exe: is 4294967297 bytes, more than a Windows executable can be (4 GiB" \
  "$bad/larger-than-4-GiB.exe"
refused not-a-pe "not-a-pe.exe: is not a Windows program (no MZ header)" "$bad/not-a-pe.exe"
refused pe-without-payloads "not a Corvala bundle: no payload 130 (legacy setup) of type BINARY, language 1033" \
  "$fixtures/no-payloads.exe"
refused package-in-another-language "not a Corvala bundle: no payload 131 (extension package)" \
  "$fixtures/other-language.exe"
refused cut-in-data-directories "cut-in-data-directories.exe: is cut short: the file (231 bytes) ends inside its headers" \
  "$bad/cut-in-data-directories.exe"
refused cut-in-headers "cut-in-headers.exe: is cut short: the file (400 bytes) ends inside its headers" "$bad/cut-in-headers.exe"
refused cut-in-half "cut-in-half.exe: is cut short: its section .rsrc ends at byte" \
  "$bad/cut-in-half.exe"
refused last-byte-missing "is cut short: its section .reloc ends at byte $bytes, the file has $((bytes - 1))" "$bad/last-byte-missing.exe"
refused size-past-end 'size-past-end.exe: is damaged: resource "BINARY"/131/1033 (16777216 bytes at address' \
  "$bad/size-past-end.exe"
refused address-in-no-section 'address-in-no-section.exe: is damaged: resource "BINARY"/131/1033 (' \
  "$bad/address-in-no-section.exe"
# The engine alone carries no payloads (nor settings): not a bundle.
refused bare-engine "CVSetupEngine.exe: not a Corvala bundle: no payload 130 (legacy setup)" "$build/CVSetupEngine.exe"
# --extract into a folder that holds a payload's name, or a link at one: nothing written.
mkdir -p "$work/holds-licence" "$work/holds-link"
printf 'kept\n' >"$work/holds-licence/licence.txt"
ln -s "$work/outside.exe" "$work/holds-link/CVLSetup.exe"
refused extract-over-file "--extract: $work/holds-licence already holds licence.txt; extract into an empty" \
  "$build/CVSetupBundle.exe" --extract "$work/holds-licence"
[ "$(cat "$work/holds-licence/licence.txt")" = kept ] && [ ! -e "$work/holds-licence/CVLSetup.exe" ] ||
  fail "extract-over-file: the folder was written"
refused extract-through-link "--extract: $work/holds-link already holds CVLSetup.exe" \
  "$build/CVSetupBundle.exe" --extract "$work/holds-link"
[ ! -e "$work/outside.exe" ] || fail "extract-through-link: the payload was written through the link"
refused expected-file-missing "--expect-licence $bad/missing.txt: No such file or directory" \
  "$build/CVSetupBundle.exe" --expect-licence "$bad/missing.txt"
# Expected files that cannot be a payload: exit 1, as a payload that differs.
expected=1
refused expected-device "--expect-licence /dev/zero: cannot be read: a device, not a regular file" \
  "$build/CVSetupBundle.exe" --expect-licence /dev/zero
refused expected-fifo "--expect-legacy-setup $bad/fifo: cannot be read: a FIFO, not a regular file" \
  "$build/CVSetupBundle.exe" --expect-legacy-setup "$bad/fifo"
refused expected-folder "--expect-extension-package $bad: cannot be read: a folder, not a regular file" \
  "$build/CVSetupBundle.exe" --expect-extension-package "$bad"
refused expected-larger-than-4-GiB "is 4294967297 bytes, more than a bundle's payload can be" \
  "$build/CVSetupBundle.exe" --expect-licence "$bad/larger-than-4-GiB.exe"
expected=2
# An expected file of exactly the inspector's 4 GiB (sparse) is read and
# compared: it differs, and the report and the line give its size.
truncate -s 4294967296 "$bad/exactly-4-GiB.bin"
limited --expect-licence "$bad/exactly-4-GiB.bin" "$build/CVSetupBundle.exe" >"$work/expected-4-GiB.out" \
  2>"$work/expected-4-GiB.err"
status=$?
[ "$status" -eq 1 ] || fail "expected-4-GiB: exit status $status, not 1 ($(cat "$work/expected-4-GiB.err"))"
contains "$work/expected-4-GiB.out" "132 licence against $bad/exactly-4-GiB.bin: DIFFERENT" ||
  fail "expected-4-GiB: the report does not show the difference"
[ "$(wc -l <"$work/expected-4-GiB.err")" -eq 1 ] &&
  contains "$work/expected-4-GiB.err" "the licence (132) differs from $bad/exactly-4-GiB.bin: the bundle's is" &&
  contains "$work/expected-4-GiB.err" ", the file 4294967296 bytes sha256 " ||
  fail "expected-4-GiB: not the one line giving the file's 4294967296 bytes: $(cat "$work/expected-4-GiB.err")"
rm -f "$bad/exactly-4-GiB.bin" "$bad/larger-than-4-GiB.exe"

# A bundle of more than 2 GiB, its legacy setup a sparse file of 2 GiB (which
# fails its check: larger than a bundle that Windows loads can carry): the
# inspector reports it and compares it in an address space of 128 MiB, and
# make bundle's test of an older bundle reads it in the same; the inspector's
# peak memory is in the log. Extracting copies in pieces as well: a package
# of 256 MiB (sparse, not a ZIP) is extracted in the same address space. No
# digest is taken here (each would read the file again): the payload is the
# file when the inspector says "same", and the extraction checks its copy.
big=$work/big
mkdir -p "$big"
truncate -s 2G "$big/legacy.bin"
assembled big "CORVALA_LEGACY_SETUP=$big/legacy.bin" "CORVALA_LICENCE_TEXT=$source/samples/licence.txt" \
  "CORVALA_OUTPUT=$big/big.exe"
peak=
if [ -x /usr/bin/time ]; then peak="/usr/bin/time -f %M -o $big/peak-KiB"; fi
(ulimit -v 131072 && exec timeout 120 $peak "$inspector" --expect-legacy-setup "$big/legacy.bin" "$big/big.exe") \
  >"$big/report.txt" 2>"$big/report.err"
status=$?
[ "$status" -eq 1 ] || fail "big: exit status $status, not 1 ($(cat "$big/report.err"))"
[ "$(wc -l <"$big/report.err")" -eq 1 ] &&
  contains "$big/report.err" "the legacy setup (130) is 2147483648 bytes, more than a bundle that Windows loads can carry" ||
  fail "big: standard error is not the legacy setup's one line: $(cat "$big/report.err")"
contains "$big/report.txt" "    130 legacy setup: 2147483648 bytes, sha256 " &&
  contains "$big/report.txt" "  130 legacy setup against $big/legacy.bin: same" &&
  contains "$big/report.txt" "  size: $(wc -c <"$big/big.exe") bytes, sha256 " ||
  fail "big: the report does not give the payload's and the file's sizes, or the payload is not the file"
[ ! -s "$big/peak-KiB" ] || echo "big: the inspector's peak memory was $(tail -n 1 "$big/peak-KiB") KiB"
(ulimit -v 131072 && cd "$source/tools" && exec /usr/bin/python3 -c 'import bundle_reader, sys
print(bundle_reader.bundle_problem(sys.argv[1]))' "$big/big.exe") >"$big/problem.out" 2>&1
[ "$(cat "$big/problem.out")" = None ] || fail "big: bundle_problem does not take it for a bundle: $(cat "$big/problem.out")"
truncate -s 256M "$big/package.bin"
assembled extract-256-MiB "CORVALA_EXTENSION_PACKAGE=$big/package.bin" "CORVALA_OUTPUT=$big/extract.exe"
(ulimit -v 131072 && exec timeout 60 "$inspector" --extract "$big/out" "$big/extract.exe") >"$big/extract.out" 2>&1
status=$?
[ "$status" -eq 1 ] && [ "$(wc -c <"$big/out/CvLSetup.vsix")" -eq 268435456 ] &&
  contains "$big/extract.out" "  extracted into $big/out:" ||
  fail "extract-256-MiB: exit status $status, not 1 with the package extracted: $(tail -n 3 "$big/extract.out")"
rm -rf "$big"

# Bundles built with CMake alone, in one build folder: a licence in each code
# page that the docs accept (the inspector reads the code page back, with the
# first line decoded in it), and damaged packages, which make a bundle with
# a damaged payload (exit 1), not an unreadable bundle.
cmake_build=$work/cmake-alone
code_page_licences "$work/code-pages"
tab=$(printf '\t')
while IFS=$tab read -r page first <&3; do
  if build_bundle "$source" "$cmake_build" "-DCORVALA_LICENCE_TEXT=$work/code-pages/licence-$page.txt" \
      "-DCORVALA_LICENCE_CODE_PAGE=$page"; then
    "$inspector" --json "$cmake_build/CVSetupBundle.exe" >"$work/cmake-$page.json" 2>"$work/cmake-$page.err" ||
      fail "cmake-$page: the inspector exits $? ($(cat "$work/cmake-$page.err"))"
    python3 - "$work/cmake-$page.json" "$page" "$first" <<'PYTHON' || fail "cmake-$page: the bundle does not carry code page $page and the first line \"$first\""
import json, sys
report = json.load(open(sys.argv[1], encoding="utf-8"))
sys.exit(report["licence_code_page"] != sys.argv[2] or report["payloads"]["licence"]["first_line"] != sys.argv[3])
PYTHON
  else
    fail "cmake-$page: the bundle could not be built with CMake alone"
  fi
done 3<"$work/code-pages/code-pages.txt"
# A package needs a readable manifest for its identifier, which CMake reads
# when it configures; damage in another member's data leaves it readable.
python3 - "$work" <<'PYTHON' || fail "no damaged packages"
import sys, zipfile
folder = sys.argv[1]
types = "<Types/>" * 8
manifest = ('<Vsix xmlns="http://schemas.microsoft.com/developer/vsx-schema/2010">'
            '<Identifier Id="Brightmoor.Corvala.Damaged"/></Vsix>')
with zipfile.ZipFile(f"{folder}/crc.vsix", "w", zipfile.ZIP_STORED) as archive:
    archive.writestr("[Content_Types].xml", types)
    archive.writestr("extension.vsixmanifest", manifest)
# A byte of [Content_Types].xml's stored data changed: its CRC no longer matches.
data = bytearray(open(f"{folder}/crc.vsix", "rb").read())
data[30 + len("[Content_Types].xml") + 3] ^= 0x20
open(f"{folder}/crc.vsix", "wb").write(data)
with zipfile.ZipFile(f"{folder}/lzma.vsix", "w") as archive:
    archive.writestr("[Content_Types].xml", types, compress_type=zipfile.ZIP_LZMA)
    archive.writestr("extension.vsixmanifest", manifest)
PYTHON
if build_bundle "$source" "$cmake_build" "-DCORVALA_EXTENSION_PACKAGE=$work/crc.vsix"; then
  cp "$cmake_build/CVSetupBundle.exe" "$work/cmake-crc.exe"
  check_fails cmake-crc "the extension package (131) is a damaged ZIP archive: its member '[Content_Types].xml' fails its CRC check" \
    "$work/cmake-crc.exe"
else
  fail "cmake-crc: the bundle could not be built with CMake alone"
fi
# A package whose directory its installer would refuse gives no identifier:
# assembling stops, naming the setting.
cmake_refuses cmake-lzma "$work/cmake-lzma" \
  "CORVALA_EXTENSION_PACKAGE: \"$work/lzma.vsix\" is not a VSIX package: its member '[Content_Types].xml' is compressed with LZMA (method 14)" \
  "-DCORVALA_EXTENSION_PACKAGE=$work/lzma.vsix"

# Bytes appended after the image belong to no part of a bundle: reported,
# exit 1 as for a difference, and the engine's figure counts the image only.
cp "$build/CVSetupBundle.exe" "$work/appended.exe"
head -c 5000 /dev/urandom >>"$work/appended.exe"
"$inspector" "$work/appended.exe" >"$work/appended.out" 2>"$work/appended.err"
status=$?
[ "$status" -eq 1 ] || fail "appended: exit status $status, not 1"
contains "$work/appended.err" "bundle_contents.py: $work/appended.exe: 5000 bytes after the end of the image" ||
  fail "appended: the appended bytes are not reported: $(cat "$work/appended.err")"
"$inspector" --json "$build/CVSetupBundle.exe" >"$work/release.json" 2>/dev/null
"$inspector" --json "$work/appended.exe" >"$work/appended.json" 2>/dev/null
python3 - "$work/release.json" "$work/appended.json" <<'PYTHON' || fail "appended: the engine's figure counts the appended bytes"
import json, sys
release, appended = (json.load(open(path)) for path in sys.argv[1:])
sys.exit(not (appended["engine_bytes"] == release["engine_bytes"] and appended["appended_bytes"] == 5000
              and release["appended_bytes"] == 0))
PYTHON
# make inspect's JSON= takes make bundle's ON and OFF words, and no other.
for word in 0 no OFF; do
  run_make inspect "BUNDLE=$build/CVSetupBundle.exe" "JSON=$word" >"$work/json-$word.out" 2>&1 ||
    fail "JSON=$word: make inspect failed"
  [ "$(head -n 1 "$work/json-$word.out")" = "$build/CVSetupBundle.exe" ] || fail "JSON=$word: the report is not text"
done
run_make inspect "BUNDLE=$build/CVSetupBundle.exe" JSON=yes >"$work/json-yes.out" 2>&1 &&
  python3 -c 'import json, sys; json.load(open(sys.argv[1]))' "$work/json-yes.out" || fail "JSON=yes: no JSON report"
run_make inspect "BUNDLE=$build/CVSetupBundle.exe" JSON=maybe >"$work/json-maybe.out" 2>"$work/json-maybe.err" &&
  fail "JSON=maybe: make inspect succeeded"
contains "$work/json-maybe.err" 'bundle_contents.py: JSON must be ON or OFF (or 1, YES, TRUE and 0, NO, FALSE), not "maybe"' ||
  fail "JSON=maybe: not refused by name: $(cat "$work/json-maybe.err")"
[ ! -s "$work/json-maybe.out" ] || fail "JSON=maybe: a report was printed"

finish "$work"
