#!/bin/sh
# `make bundle` and `make inspect` run the way a user types them, with the
# awkward and the bad input that build machines produce. Each row either
# builds exactly what it was given (the payloads read back by the inspector
# are the files, the support address and the version texts are in the bundle
# as typed, the summary is one line) or is refused with a line that names the
# setting: then nothing is at OUTPUT (an older bundle there is gone), no
# payload file has changed. Every row assembles around the test tree's
# engine (ENGINE=, CORVALA_TEST_ENGINE), so that no row builds one; the
# rows of make bundle's own engine build run in a copy of the checkout.
#   bundle_inputs_test.sh SOURCE WORK
set -u
here=$(cd "$(dirname "$0")" && pwd -P)
. "$here/release_test_lib.sh"
source=$1
scratch_link=$2
work=$(scratch_outside_builds "$2")
inspector="$source/tools/bundle_contents.py"
engine=${CORVALA_TEST_ENGINE:-$source/build/CVSetupEngine.exe}
settings_of="$source/tests/release/bundle_settings_of.py"

# The payloads: a real Windows program, a real ZIP archive, a CRLF licence,
# and odd copies of them. Every file under $in is checked after each row.
in=$work/in
mkdir -p "$in/sub"
echo 'int main(void) { return 0; }' >"$work/main.c"
i686-w64-mingw32-gcc -s -o "$in/setup.exe" "$work/main.c" || fail "no legacy setup fixture"
# Another product's setup and a DLL, which no run may take for an older bundle.
cp "$in/setup.exe" "$in/OtherProductSetup.exe"
echo 'int corvala_other(void) { return 1; }' >"$work/other.c"
i686-w64-mingw32-gcc -s -shared -o "$in/other.dll" "$work/other.c" || fail "no DLL fixture"
python3 - "$in" <<'PYTHON' || fail "no ZIP fixtures"
import sys, zipfile
folder = sys.argv[1]
def pack(name, members):
    with zipfile.ZipFile(f"{folder}/{name}", "w", zipfile.ZIP_DEFLATED) as archive:
        for member, text in members:
            archive.writestr(member, text)
V2010 = '<Vsix Version="1.0.0" xmlns="http://schemas.microsoft.com/developer/vsx-schema/2010">'
V2012 = '<PackageManifest Version="2.0.0" xmlns="http://schemas.microsoft.com/developer/vsx-schema/2011">'
types = ("[Content_Types].xml", '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>')
def manifest(body):
    return ("extension.vsixmanifest", '<?xml version="1.0" encoding="utf-8"?>\n' + body)
pack("package.vsix", [types, manifest(V2010 + '<Identifier Id="Brightmoor.Corvala.Inputs"><Name>Corvala</Name>'
                                      '</Identifier></Vsix>' + "\n" * 40), ("Corvala.dll", "x" * 3000)])
# Manifests that name no identifier the uninstall can name.
pack("no-manifest.vsix", [types, ("Corvala.dll", "x" * 3000)])
pack("manifest-not-xml.vsix", [types, manifest(V2012 + "<Metadata><Identity Id='a'></Metadata>")])
pack("no-identifier.vsix", [types, manifest(V2012 + "<Metadata><Identity Version='1.0'/></Metadata></PackageManifest>")])
pack("identifier-space.vsix", [types, manifest(V2012 + "<Metadata><Identity Id='Corvala Beta'/></Metadata></PackageManifest>")])
pack("identifier-quote.vsix", [types, manifest(V2010 + '<Identifier Id="Corvala&quot;Beta"/></Vsix>')])
# An identifier of exactly the longest text the bundle records, and one byte more.
for name, length in (("identifier-at-limit.vsix", 4096), ("identifier-one-over.vsix", 4097)):
    pack(name, [types, manifest(V2010 + f'<Identifier Id="{"I" * length}"/></Vsix>')])
pack("manifest-entity.vsix", [types, manifest('<!DOCTYPE Vsix [<!ENTITY id "Corvala">]>' + V2010 +
                                               '<Identifier Id="&id;"/></Vsix>')])
# The same parts compressed with LZMA, which a VSIX's installer does not read.
with zipfile.ZipFile(f"{folder}/lzma.vsix", "w", zipfile.ZIP_LZMA) as archive:
    for member, text in [types, manifest(V2010 + '<Identifier Id="Brightmoor.Corvala.Inputs"/></Vsix>')]:
        archive.writestr(member, text)
pack("empty.zip", [])
# One member's stored bytes changed: its CRC no longer matches.
data = bytearray(open(f"{folder}/package.vsix", "rb").read())
data[60] ^= 0xFF
open(f"{folder}/damaged.vsix", "wb").write(data)
PYTHON
printf 'Corvala licence\r\n\r\nThe terms.\r\n' >"$in/licence.txt"
printf 'Corvala Lizenz: Gr\374\337e\r\n' >"$in/licence-cp1252.txt"
printf 'Corvala Lizenz: Gr\303\274\303\237e\r\n' >"$in/licence-utf8.txt"
# Лицензия in Windows-1251, and a byte that Windows-1252 leaves undefined.
printf '\313\350\366\345\355\347\350\377 Corvala\r\n' >"$in/licence-cp1251.txt"
printf 'Corvala licence\r\nGr\201\337e\r\n' >"$in/licence-undefined.txt"
printf 'Corvala \230\r\n' >"$in/licence-undefined-1251.txt"
printf '\357\273\277Corvala licence\r\n' >"$in/licence-bom.txt"
printf 'Corvala licence\nbare line ends\n' >"$in/licence-lf.txt"
printf '\r\n  \t\r\n\240\r\n' >"$in/licence-blank.txt"
# A licence in each code page that the docs accept, and licences of
# exactly the size limit (1 MiB) and one byte more.
code_page_licences "$in/code-pages"
python3 - "$in" <<'PYTHON' || fail "no licences at the size limit"
import sys
line = b"Corvala licence terms, line after line.\r\n"
for name, size in (("licence-at-limit.txt", 1048576), ("licence-over-limit.txt", 1048577)):
    body = line * ((size - 2) // len(line))
    open(f"{sys.argv[1]}/{name}", "wb").write(body + b"x" * (size - 2 - len(body)) + b"\r\n")
PYTHON
# Files of the user's at OUTPUT, which no run may change.
printf '# Release notes\n' >"$in/notes.md"
printf 'precious\n' >"$in/precious.txt"
printf 'MZ but nothing more' >"$in/mz-only.exe"
printf 'echo not a program\r\n' >"$in/script.exe"
head -c 4000 /dev/urandom >"$in/random.vsix"
: >"$in/empty.exe"
: >"$in/empty.vsix"
: >"$in/empty.txt"
mkdir -p "$in/a folder.exe"
ln -s licence.txt "$in/licence-link.txt"
legacy=$in/setup.exe
package=$in/package.vsix
licence=$in/licence.txt
url=https://brightmoor.example/support
# Folders whose names hold what shells, make and CMake treat specially.
printf '%s\n' "with space and quote's" 'dollar$(x) $ref back`tick`' 'double"quote back\bslash' \
  'Grüße semi;colon #hash %percent :colon' >"$work/odd-folders"
while IFS= read -r odd <&3; do
  mkdir -p "$in/$odd"
  cp "$legacy" "$package" "$licence" "$in/$odd/"
done 3<"$work/odd-folders"

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -keyout "$work/key.pem" -out "$work/cert.pem" \
  -subj "/CN=Corvala Inputs Test" -addext "extendedKeyUsage=codeSigning" >"$work/openssl.log" 2>&1 &&
  CORVALA_TEST_PASSWORD='pass $word "q"' openssl pkcs12 -export -inkey "$work/key.pem" \
    -in "$work/cert.pem" -out "$in/cert.p12" -passout env:CORVALA_TEST_PASSWORD >>"$work/openssl.log" 2>&1 ||
  fail "no test certificate"
export CORVALA_TEST_PASSWORD='pass $word "q"'

payload_sums() { (cd "$in" && find . -type f -print0 | sort -z | xargs -0 sha256sum); }
payload_sums >"$work/payloads.sha256"
unchanged() {
  payload_sums | cmp -s - "$work/payloads.sha256" || fail "$1: a payload file changed"
}

out=$work/out
mkdir -p "$out"
# An older bundle at OUTPUT, which a run may replace or remove: the first
# bundle that a row below builds.
older=$work/older.exe
# The mode that the linker gives a program (0755 under a 022 umask), which
# the bundle at OUTPUT keeps: not the 0600 of a temporary file.
linked_mode=$(printf '%o' $((0777 & ~0$(umask))))
# The project's version, three numbers, as the version resource's four.
default_version=$(sed -n 's/^project(Corvala VERSION \([0-9.]*\) .*/\1/p' "$source/CMakeLists.txt").0

# built NAME OUTPUT LEGACY PACKAGE LICENCE URL [MAKE-ARGUMENTS...]: make
# bundle with these payloads and address (and the arguments after them)
# succeeds with a one-line summary that names OUTPUT, and the bundle at
# OUTPUT carries the three files byte for byte and the address as typed.
built() {
  name=$1 output=$2 b_legacy=$3 b_package=$4 b_licence=$5 b_url=$6
  shift 6
  run_make bundle "LEGACY_SETUP=$b_legacy" "EXTENSION_PACKAGE=$b_package" "LICENCE_TEXT=$b_licence" \
    "SUPPORT_URL=$b_url" "OUTPUT=$output" "ENGINE=$engine" "$@" \
    >"$work/$name.out" 2>"$work/$name.err"
  status=$?
  unchanged "$name"
  if [ "$status" -ne 0 ]; then
    fail "$name: make bundle exits $status: $(grep -v '^make' "$work/$name.err" | tail -n 3)"
    return 1
  fi
  [ "$(wc -l <"$work/$name.out")" -eq 1 ] || fail "$name: the summary is not one line"
  mode=$(stat -c %a "$output")
  [ "$mode" = "$linked_mode" ] || fail "$name: OUTPUT's mode is $mode, not the built program's $linked_mode"
  contains "$work/$name.out" "$output: " || fail "$name: the summary does not name $output"
  "$inspector" --json --expect-legacy-setup "$b_legacy" --expect-extension-package "$b_package" \
    --expect-licence "$b_licence" "$output" >"$work/$name.json" 2>"$work/$name.inspect" ||
    { fail "$name: the bundle is not what it was given: $(cat "$work/$name.inspect")"; return 1; }
  /usr/bin/python3 "$settings_of" "$output" >"$work/$name.settings" 2>>"$work/$name.inspect" ||
    { fail "$name: the settings cannot be read back: $(cat "$work/$name.inspect")"; return 1; }
  texts "$name" "SupportUrl=$b_url"
}

# texts NAME NAME=VALUE...: the row's bundle has these version texts and
# settings (bundle_settings_of.py's names: CompanyName, WaitLimit, ...).
texts() {
  name=$1
  shift
  python3 - "$work/$name.settings" "$@" <<'PYTHON' || fail "$name: the version resource or the settings differ"
import json, sys
strings = {key: str(value) for key, value in json.load(open(sys.argv[1], encoding="utf-8")).items()}
wrong = [pair for pair in sys.argv[2:] if strings.get(pair.split("=", 1)[0]) != pair.split("=", 1)[1]]
for pair in wrong:
    print(f"wanted {pair}, the bundle has {strings.get(pair.split('=', 1)[0])!r}", file=sys.stderr)
sys.exit(1 if wrong else 0)
PYTHON
}

# code_page NAME PAGE FIRST-LINE: the row's summary names the licence's code
# page, and its bundle carries it (the inspector reads it) with the licence's
# first line decoded in it.
code_page() {
  shown=$2
  [ "$2" != ANSI ] || shown="ANSI, the running system's"
  contains "$work/$1.out" " (code page $shown)" || fail "$1: the summary does not say code page $shown"
  python3 - "$work/$1.json" "$2" "$3" <<'PYTHON' || fail "$1: the bundle does not carry code page $2 and the first line \"$3\""
import json, sys
report = json.load(open(sys.argv[1], encoding="utf-8"))
sys.exit(report["licence_code_page"] != sys.argv[2] or report["payloads"]["licence"]["first_line"] != sys.argv[3])
PYTHON
}

# Rows that build. Payload paths with each kind of awkward character.
while IFS= read -r odd <&3; do
  built "$(printf '%s' "$odd" | tr -c 'A-Za-z0-9' _)" "$out/odd.exe" "$in/$odd/setup.exe" \
    "$in/$odd/package.vsix" "$in/$odd/licence.txt" "$url" || true
done 3<"$work/odd-folders"
# Addresses with & $ % # ; and letters outside ASCII, kept as typed.
built url-query "$out/url.exe" "$legacy" "$package" "$licence" \
  'https://brightmoor.example/help?lang=en&ref=$ref&v=$(x)&q=a%20b;c#top'
cp "$out/url.exe" "$older"
# The bundle's uninstall names the identifier that its package declares.
texts url-query PackageId=Brightmoor.Corvala.Inputs
contains "$work/url-query.out" "(identifier Brightmoor.Corvala.Inputs, installs for the user who runs the bundle)" ||
  fail "url-query: the summary does not name the package's identifier"
# The longest wait limit, a day, is carried as given.
if built url-unicode "$out/url.exe" "$legacy" "$package" "$licence" 'https://brightmoor.example/hilfe/grüße' \
    EXIT_CODES=ON WAIT_LIMIT=86400; then
  texts url-unicode WaitLimit=86400
fi
# Several settings with spaces, quotes and $ in BUNDLE_SETTINGS; exit codes
# spelt in lower case; an output name with spaces, $ and ü in a new folder.
fancy="$out/new dollar\$(x) folder/Corvala Setup \$ref ü.exe"
if built settings "$fancy" "$legacy" "$package" "$licence" "$url" EXIT_CODES=on LOG=yes WAIT_LIMIT=0120 \
    "BUNDLE_SETTINGS=-DCORVALA_COMPANY_NAME='Brightmoor Ltd' \"-DCORVALA_COPYRIGHT=© Brightmoor \$(year) 'Q'\" -DCORVALA_VERSION=2.3.4"; then
  texts settings "CompanyName=Brightmoor Ltd" "LegalCopyright=© Brightmoor \$(year) 'Q'" \
    file_version=2.3.4.0 "OriginalFilename=Corvala Setup \$ref ü.exe" ExitCodes=ON Log=ON \
    WaitLimit=120
  contains "$work/settings.out" "exit codes ON, log ON, wait limit 120 s, build 4;" ||
    fail "settings: the summary does not say exit codes ON, log ON, wait limit 120 s, build 4 (2.3.4's third number)"
fi
# A licence in Windows-1252 with letters outside ASCII is what the dialog shows.
# The build folder is the settings row's: without its settings, this bundle
# has the default version texts, not that run's.
if built licence-cp1252 "$out/cp1252.exe" "$legacy" "$package" "$in/licence-cp1252.txt" "$url"; then
  texts licence-cp1252 "file_version=$default_version" CompanyName=Brightmoor "LegalCopyright=Copyright (C) Brightmoor" \
    OriginalFilename=cp1252.exe ExitCodes=OFF
  code_page licence-cp1252 1252 "Corvala Lizenz: Grüße"
fi
# The licence's code page in each spelling: the summary and the bundle carry
# the code page, and the inspector shows the first line decoded in it.
code_page_row() {
  row=code-page-$1
  if built "$row" "$out/$row.exe" "$legacy" "$package" "$in/$3.txt" "$url" "LICENCE_CODE_PAGE=$1"; then
    code_page "$row" "$2" "$4"
  fi
}
code_page_row cp1251 1251 licence-cp1251 "Лицензия Corvala"
code_page_row Windows-1252 1252 licence-cp1252 "Corvala Lizenz: Grüße"
# ANSI: the system that shows the licence decodes it, so no byte is refused.
code_page_row ansi ANSI licence-undefined "Corvala licence"
# Every code page that the docs accept, one row each, named as a number.
tab=$(printf '\t')
while IFS=$tab read -r page first <&3; do
  code_page_row "$page" "$page" "code-pages/licence-$page" "$first"
done 3<"$in/code-pages/code-pages.txt"
# A licence of exactly the size limit is carried whole.
if built licence-at-limit "$out/licence-at-limit.exe" "$legacy" "$package" "$in/licence-at-limit.txt" "$url"; then
  contains "$work/licence-at-limit.out" "licence licence-at-limit.txt 1048576 bytes" ||
    fail "licence-at-limit: the summary does not give the licence's 1048576 bytes"
fi
# Each text of the version resource at exactly its limit of 4096 bytes, in one
# bundle (the support address and the package's identifier too), read back whole.
repeat() { printf "$1%.0s" $(seq "$2"); }
text_P=$(repeat P 4096) text_C=$(repeat C 4096) text_D=$(repeat D 4096) text_L=$(repeat L 4096)
long_name=$(repeat O 4092).exe
long_url=https://brightmoor.example/$(repeat u 4069)
if built version-texts-at-limit "$out/texts.exe" "$legacy" "$in/identifier-at-limit.vsix" "$licence" "$long_url" \
    "BUNDLE_SETTINGS=-DCORVALA_PRODUCT_NAME=$text_P -DCORVALA_COMPANY_NAME=$text_C \
-DCORVALA_FILE_DESCRIPTION=$text_D -DCORVALA_COPYRIGHT=$text_L -DCORVALA_ORIGINAL_FILENAME=$long_name"; then
  texts version-texts-at-limit "ProductName=$text_P" "CompanyName=$text_C" "FileDescription=$text_D" \
    "LegalCopyright=$text_L" "OriginalFilename=$long_name" "SupportUrl=$long_url" \
    "PackageId=$(repeat I 4096)"
fi
# A company name with a backslash and quotes, which the assembler writes as UTF-16 as typed.
if built version-backslash "$out/backslash.exe" "$legacy" "$package" "$licence" "$url" \
    'COMPANY_NAME=Bright\moor "Ltd"'; then
  texts version-backslash 'CompanyName=Bright\moor "Ltd"'
fi
# A successful run replaces an older bundle in one step: a second name of the
# older file keeps the older bytes.
cp "$older" "$out/replaced.exe"
ln "$out/replaced.exe" "$work/older-link"
built replaced "$out/replaced.exe" "$legacy" "$package" "$licence" "$url" || true
cmp -s "$work/older-link" "$older" || fail "replaced: the older bundle was written over, not replaced"
[ -z "$(find "$out" -name '*.partial')" ] || fail "replaced: files were left beside the outputs"

# refused NAME SETTING TEXT [MAKE-ARGUMENTS...]: make bundle with good
# payloads (the arguments after them override) fails; standard error names
# SETTING and says TEXT; nothing is at OUTPUT (an older bundle was there), no
# payload changed, nothing was left beside OUTPUT and no summary printed. With
# OUTPUT among the arguments, whatever is there is left as it was (checked by
# the payload sums) and not written.
refused() {
  name=$1 setting=$2 text=$3
  shift 3
  output=$out/refused-$name.exe
  cp "$older" "$output"
  for argument in "$@"; do
    case $argument in OUTPUT=*) rm -f "$output" ;; esac
  done
  run_make bundle "LEGACY_SETUP=$legacy" "EXTENSION_PACKAGE=$package" "LICENCE_TEXT=$licence" \
    "SUPPORT_URL=$url" "OUTPUT=$output" "ENGINE=$engine" "$@" \
    >"$work/$name.out" 2>"$work/$name.err"
  status=$?
  [ "$status" -ne 0 ] || fail "$name: make bundle succeeded"
  grep -q "^bundle\.py: $setting" "$work/$name.err" ||
    fail "$name: standard error does not begin with the setting $setting: $(head -n 2 "$work/$name.err")"
  says "$work/$name.err" "$text" || fail "$name: standard error does not say \"$text\": $(head -n 2 "$work/$name.err")"
  [ ! -s "$work/$name.out" ] || fail "$name: a summary was printed"
  [ ! -e "$output" ] || fail "$name: a file is at OUTPUT"
  [ -z "$(find "$(dirname "$output")" -maxdepth 1 -name '.bundle-*')" ] || fail "$name: files were left beside OUTPUT"
  unchanged "$name"
}

# OUTPUT that is a payload, by another spelling, a link or a hard link, the
# certificate, under a file, in the build folder, a folder, or nothing.
refused output-is-legacy-setup OUTPUT "is the legacy setup" "OUTPUT=$legacy"
refused output-is-package-spelt-otherwise OUTPUT "is the extension package" "OUTPUT=$in/sub/../package.vsix"
refused output-links-to-licence OUTPUT "is the licence" "OUTPUT=$in/licence-link.txt"
refused output-is-certificate OUTPUT "is the certificate" "OUTPUT=$in/cert.p12" "SIGN_PKCS12=$in/cert.p12" \
  SIGN_PASSWORD_ENV=CORVALA_TEST_PASSWORD
ln "$legacy" "$work/hard-link.exe"
refused output-hard-link-to-legacy-setup OUTPUT "is the legacy setup" "OUTPUT=$work/hard-link.exe"
refused output-under-a-file OUTPUT "is not a folder" "OUTPUT=$licence/CVSetupBundle.exe"
refused output-is-folder OUTPUT "is a folder" "OUTPUT=$in/sub"
refused output-ends-in-slash OUTPUT "is a folder" "OUTPUT=$out/new/"
refused output-empty OUTPUT "is not set" OUTPUT=
refused output-windows-name OUTPUT "a Windows file name cannot hold" "OUTPUT=$out/Corvala\"beta\".exe"
# Names of Windows devices, with any extension, and names that Windows
# shortens (a trailing dot or space).
refused output-device-name OUTPUT 'the file name "CON.exe" is the Windows device name CON,' "OUTPUT=$out/CON.exe"
refused output-device-name-bare OUTPUT 'the file name "nul" is the Windows device name NUL,' "OUTPUT=$out/nul"
refused output-device-name-two-dots OUTPUT 'the file name "com7 .tar.gz" is the Windows device name COM7,' \
  "OUTPUT=$out/com7 .tar.gz"
refused output-trailing-dot OUTPUT 'the file name "CVSetupBundle.exe." ends in a dot' "OUTPUT=$out/CVSetupBundle.exe."
refused output-trailing-space OUTPUT 'the file name "CVSetupBundle.exe " ends in a space' "OUTPUT=$out/CVSetupBundle.exe "
# Files that are not an older bundle, the user's or the checkout's, are left
# byte for byte (the payload sums cover the user's), for a run that would
# fail and for one that would build.
refused output-text-failed-run OUTPUT "is not a bundle: it is not a Windows program (no MZ header); make bundle replaces only an older bundle" \
  "OUTPUT=$in/precious.txt" SUPPORT_URL=ftp://typo
refused output-text-good-run OUTPUT "is not a bundle: it is not a Windows program (no MZ header)" "OUTPUT=$in/notes.md"
# Another product's setup and a DLL are Windows programs, not bundles.
not_a_bundle="is a Windows program but not a bundle (it has no payload 130 (legacy setup), 131 (extension package), 132 (licence))"
for target in OtherProductSetup.exe other.dll; do
  refused "output-$target-failed-run" OUTPUT "$not_a_bundle" "OUTPUT=$in/$target" SUPPORT_URL=ftp://typo
  refused "output-$target-good-run" OUTPUT "$not_a_bundle" "OUTPUT=$in/$target"
done
# Nor into a CMake build tree, whose builds would take the bundle for their
# own: one of the test's, and the checkout's build/ when it has one.
mkdir -p "$work/tree/sub"
: >"$work/tree/CMakeCache.txt"
cp "$older" "$work/tree/sub/CVSetupBundle.exe"
refused output-in-build-tree OUTPUT "is inside the CMake build tree $work/tree (it holds a CMakeCache.txt)" \
  "OUTPUT=$work/tree/sub/CVSetupBundle.exe"
cmp -s "$work/tree/sub/CVSetupBundle.exe" "$older" || fail "output-in-build-tree: the build tree's bundle changed"
if [ -f "$source/build/CMakeCache.txt" ] && [ -f "$source/build/CVSetupBundle.exe" ]; then
  before=$(sha256 "$source/build/CVSetupBundle.exe")
  refused output-checkout-build OUTPUT "is inside the CMake build tree $source/build" \
    "OUTPUT=$source/build/CVSetupBundle.exe"
  [ "$(sha256 "$source/build/CVSetupBundle.exe")" = "$before" ] || fail "output-checkout-build: build/CVSetupBundle.exe changed"
else
  echo "output-checkout-build: not run, $source/build holds no bundle"
fi
refused output-not-a-regular-file OUTPUT '"/dev/null" cannot be read: a device, not a regular file' OUTPUT=/dev/null
checkout_sums=$work/checkout.sha256
(cd "$source" && sha256sum src/driver/main.cpp res/corvala.ico samples/licence.txt) >"$checkout_sums"
refused output-source-file OUTPUT "is inside the checkout's src/ folder" "OUTPUT=$source/src/driver/main.cpp"
refused output-resource-file OUTPUT "is inside the checkout's res/ folder" \
  "OUTPUT=$source/samples/../res/corvala.ico" SUPPORT_URL=ftp://typo
refused output-new-file-in-tests OUTPUT "is inside the checkout's tests/ folder" \
  "OUTPUT=$source/tests/CVSetupBundle-inputs-test.exe"
if [ -e "$source/tests/CVSetupBundle-inputs-test.exe" ]; then
  fail "output-new-file-in-tests: a file was made in tests/ (removed)"
  rm -f "$source/tests/CVSetupBundle-inputs-test.exe"
fi
if git -C "$source" ls-files --error-unmatch samples/licence.txt >/dev/null 2>&1; then
  refused output-checkout-file OUTPUT "is a file of the checkout (git tracks it)" "OUTPUT=$source/samples/licence.txt"
else
  echo "output-checkout-file: not run, $source is not a git checkout"
fi
(cd "$source" && sha256sum -c --quiet "$checkout_sums") || fail "output in the checkout: a file of the checkout changed"
refused output-control-character OUTPUT "control character" "OUTPUT=$out/new$(printf '\t')line.exe"
# Missing settings are named.
refused no-legacy-setup LEGACY_SETUP "is not set" LEGACY_SETUP=
refused no-support-url SUPPORT_URL "is not set" SUPPORT_URL=
# Payloads that are not what they must be.
refused legacy-missing LEGACY_SETUP "does not exist" "LEGACY_SETUP=$in/missing.exe"
# A relative path is taken from the checkout (make -C), and named as the full path tried.
refused legacy-missing-relative LEGACY_SETUP "\"payloads/missing.exe\" ($source/payloads/missing.exe was tried) does not exist" \
  LEGACY_SETUP=payloads/missing.exe
refused legacy-folder LEGACY_SETUP "is a folder" "LEGACY_SETUP=$in/a folder.exe"
refused legacy-empty LEGACY_SETUP "is empty" "LEGACY_SETUP=$in/empty.exe"
refused legacy-script LEGACY_SETUP "not a Windows program (no MZ header)" "LEGACY_SETUP=$in/script.exe"
refused legacy-mz-only LEGACY_SETUP "not a Windows program (no PE header" "LEGACY_SETUP=$in/mz-only.exe"
refused legacy-control-character LEGACY_SETUP "control character" "LEGACY_SETUP=$in/set
up.exe"
refused package-empty EXTENSION_PACKAGE "is empty" "EXTENSION_PACKAGE=$in/empty.vsix"
refused package-random EXTENSION_PACKAGE "is not a ZIP archive" "EXTENSION_PACKAGE=$in/random.vsix"
refused package-program EXTENSION_PACKAGE "is not a ZIP archive" "EXTENSION_PACKAGE=$legacy"
refused package-no-members EXTENSION_PACKAGE "holds no files" "EXTENSION_PACKAGE=$in/empty.zip"
refused package-damaged EXTENSION_PACKAGE "fails its CRC check" "EXTENSION_PACKAGE=$in/damaged.vsix"
# Packages whose manifest names no identifier that the uninstall can name.
refused package-no-manifest EXTENSION_PACKAGE "is not a VSIX package: it holds no extension.vsixmanifest" \
  "EXTENSION_PACKAGE=$in/no-manifest.vsix"
refused package-manifest-not-xml EXTENSION_PACKAGE "has an extension.vsixmanifest that is not well-formed XML" \
  "EXTENSION_PACKAGE=$in/manifest-not-xml.vsix"
refused package-no-identifier EXTENSION_PACKAGE \
  "has an extension.vsixmanifest (Visual Studio 2012 schema) that declares no identifier (Metadata/Identity Id)" \
  "EXTENSION_PACKAGE=$in/no-identifier.vsix"
refused package-identifier-space EXTENSION_PACKAGE "declares the identifier 'Corvala Beta' in its extension.vsixmanifest, which holds white space" \
  "EXTENSION_PACKAGE=$in/identifier-space.vsix"
refused package-identifier-quote EXTENSION_PACKAGE "which holds a quote: it would change the uninstall's command line" \
  "EXTENSION_PACKAGE=$in/identifier-quote.vsix"
refused package-identifier-one-over EXTENSION_PACKAGE \
  "which is longer than the bundle can record (4096 bytes of UTF-8)" "EXTENSION_PACKAGE=$in/identifier-one-over.vsix"
refused package-manifest-entity EXTENSION_PACKAGE "has an extension.vsixmanifest with a document type (<!DOCTYPE Vsix>)" \
  "EXTENSION_PACKAGE=$in/manifest-entity.vsix"
refused licence-empty LICENCE_TEXT "is empty" "LICENCE_TEXT=$in/empty.txt"
refused licence-utf8 LICENCE_TEXT "iconv -f UTF-8 -t CP1252" "LICENCE_TEXT=$in/licence-utf8.txt"
refused licence-bom LICENCE_TEXT "byte-order mark" "LICENCE_TEXT=$in/licence-bom.txt"
refused licence-lf LICENCE_TEXT "line ends without CR" "LICENCE_TEXT=$in/licence-lf.txt"
refused licence-binary LICENCE_TEXT "not text" "LICENCE_TEXT=$legacy"
refused licence-blank LICENCE_TEXT "has no printable character" "LICENCE_TEXT=$in/licence-blank.txt"
# Payloads over their limits, refused by their sizes before they are read:
# the licence one byte over 1 MiB, and payloads one byte over 1536 MiB
# together (a sparse legacy setup). An odd file, and a package whose
# members an installer of VSIX packages does not read.
refused licence-over-limit LICENCE_TEXT "is 1048577 bytes, more than a licence dialog sensibly shows (1048576 bytes)" \
  "LICENCE_TEXT=$in/licence-over-limit.txt"
mkdir -p "$work/big"
cp "$legacy" "$work/big/setup-over.exe"
truncate -s $((1610612736 + 1 - $(wc -c <"$package") - $(wc -c <"$licence"))) "$work/big/setup-over.exe"
refused payloads-over-limit LEGACY_SETUP \
  "the payloads are 1610612737 bytes together (legacy setup $(wc -c <"$work/big/setup-over.exe"), extension package" \
  "LEGACY_SETUP=$work/big/setup-over.exe"
says "$work/payloads-over-limit.err" "more than a bundle that Windows loads can carry (1610612736 bytes)" ||
  fail "payloads-over-limit: the limit is not given: $(head -n 1 "$work/payloads-over-limit.err")"
rm -rf "$work/big"
refused payload-proc-file LEGACY_SETUP '"/proc/self/status" is not a file of fixed contents' LEGACY_SETUP=/proc/self/status
refused package-lzma EXTENSION_PACKAGE "its member '[Content_Types].xml' is compressed with LZMA (method 14)" \
  "EXTENSION_PACKAGE=$in/lzma.vsix"
# A licence that is not text in its code page names the bytes; a licence in
# UTF-8 is to be converted to its code page, not to 1252.
refused licence-undefined LICENCE_TEXT "is not Windows-1252 text: 0x81 at line 2 (byte 19) is undefined in code page 1252" \
  "LICENCE_TEXT=$in/licence-undefined.txt"
refused licence-undefined-1251 LICENCE_TEXT "is not Windows-1251 text: 0x98 at line 1" "LICENCE_TEXT=$in/licence-undefined-1251.txt" \
  LICENCE_CODE_PAGE=1251
refused licence-utf8-1251 LICENCE_TEXT "iconv -f UTF-8 -t CP1251" "LICENCE_TEXT=$in/licence-utf8.txt" LICENCE_CODE_PAGE=1251
# Code pages that are not a Windows ANSI code page.
refused code-page-oem LICENCE_CODE_PAGE '"437" is not a Windows ANSI code page; give one of 874, 932' LICENCE_CODE_PAGE=437
refused code-page-utf8 LICENCE_CODE_PAGE '"UTF-8" is not a Windows ANSI code page' LICENCE_CODE_PAGE=UTF-8
refused code-page-65001 LICENCE_CODE_PAGE '"65001" is not' LICENCE_CODE_PAGE=65001
refused code-page-space LICENCE_CODE_PAGE '"cp 1251" is not' "LICENCE_CODE_PAGE=cp 1251"
refused code-page-leading-zero LICENCE_CODE_PAGE '"01252" is not' LICENCE_CODE_PAGE=01252
refused code-page-own-setting BUNDLE_SETTINGS "give it as the variable LICENCE_CODE_PAGE=" \
  BUNDLE_SETTINGS=-DCORVALA_LICENCE_CODE_PAGE=1251
# Addresses that are not web addresses.
refused url-space SUPPORT_URL "space" "SUPPORT_URL=https://brightmoor.example/support page"
refused url-double-quote SUPPORT_URL "quote" 'SUPPORT_URL=https://brightmoor.example/"support"'
refused url-single-quote SUPPORT_URL "quote" "SUPPORT_URL=https://brightmoor.example/it's"
refused url-backslash SUPPORT_URL "backslash" 'SUPPORT_URL=https://brightmoor.example\support'
refused url-no-scheme SUPPORT_URL "not a web address" SUPPORT_URL=brightmoor.example/support
refused url-no-host SUPPORT_URL "not a web address" SUPPORT_URL=https:///support
refused timestamp-url-space SIGN_TIMESTAMP_URL "space" "SIGN_PKCS12=$in/cert.p12" \
  SIGN_PASSWORD_ENV=CORVALA_TEST_PASSWORD "SIGN_TIMESTAMP_URL=http://timestamp.example/ a"
# Settings.
refused exit-codes-word EXIT_CODES '"enabled"' EXIT_CODES=enabled
refused log-word LOG '"enabled"' LOG=enabled
refused log-short LOG '"of"' LOG=of
refused log-quoted LOG "must be ON or OFF" "LOG='ON'"
# A wait limit is a whole number of seconds, 0 to 86400; the refusal names it.
for wait_limit in -1 1.5 ten 86401 99999999999999999999999 '5 s' +5 '٣' 0x10; do
  refused "wait-limit-$(printf '%s' "$wait_limit" | od -An -tx1 | tr -d ' \n')" WAIT_LIMIT \
    "must be a whole number of seconds from 0 to 86400, not \"$wait_limit\"" "WAIT_LIMIT=$wait_limit"
done
refused wait-limit-own-setting BUNDLE_SETTINGS "give it as the variable WAIT_LIMIT=" \
  BUNDLE_SETTINGS=-DCORVALA_WAIT_LIMIT=5
refused settings-unclosed-quote BUNDLE_SETTINGS "no closing quotation" "BUNDLE_SETTINGS=-DCORVALA_COMPANY_NAME='Brightmoor"
refused settings-not-a-setting BUNDLE_SETTINGS '"Ltd" is not a -DNAME=VALUE setting' \
  "BUNDLE_SETTINGS=-DCORVALA_COMPANY_NAME=Brightmoor Ltd"
refused settings-own-variable BUNDLE_SETTINGS "LEGACY_SETUP=" "BUNDLE_SETTINGS=-DCORVALA_LEGACY_SETUP=$legacy"
# The version settings, as variables of their own and in BUNDLE_SETTINGS.
refused version-number VERSION '"2.x" is not one to four numbers' VERSION=2.x
refused version-number-in-settings "BUNDLE_SETTINGS: -DCORVALA_VERSION" "is not one to four numbers" \
  BUNDLE_SETTINGS=-DCORVALA_VERSION=2.x
refused version-twice BUNDLE_SETTINGS "-DCORVALA_VERSION and VERSION= both give the version" \
  VERSION=2.3.4 BUNDLE_SETTINGS=-DCORVALA_VERSION=2.3.5
refused setting-misspelt BUNDLE_SETTINGS "-DCORVALA_COMPNY_NAME is not a setting of make bundle" \
  BUNDLE_SETTINGS=-DCORVALA_COMPNY_NAME=X
refused setting-cmake BUNDLE_SETTINGS "-DCMAKE_BUILD_TYPE is not a setting of make bundle" \
  BUNDLE_SETTINGS=-DCMAKE_BUILD_TYPE=Debug
refused version-long-copyright COPYRIGHT \
  "is 60000 bytes long; a text of the version resource can be at most 4096 bytes" \
  "COPYRIGHT=$(printf 'C%.0s' $(seq 60000))"
# Each text one byte over its 4096 bytes of UTF-8, the support address too: in
# two-byte (ü) and three-byte (€) characters, which a count of characters would pass.
over2=$(repeat ü 2048)x over3=$(repeat € 1365)x
for setting in PRODUCT_NAME COMPANY_NAME FILE_DESCRIPTION COPYRIGHT; do
  refused "version-$setting-one-over" "$setting" \
    "is 4097 bytes long; a text of the version resource can be at most 4096 bytes" "$setting=$over2"
done
refused version-ORIGINAL_FILENAME-one-over "BUNDLE_SETTINGS: -DCORVALA_ORIGINAL_FILENAME" \
  "is 4097 bytes long; a text of the version resource can be at most 4096 bytes" \
  "BUNDLE_SETTINGS=-DCORVALA_ORIGINAL_FILENAME=$(repeat € 1364)x.exe"
refused version-SUPPORT_URL-one-over SUPPORT_URL \
  "is 4097 bytes long; a text of the version resource can be at most 4096 bytes" "SUPPORT_URL=${long_url}u"
# A wait limit without exit codes would do nothing: both are named.
refused wait-limit-without-exit-codes "WAIT_LIMIT is set but EXIT_CODES is not ON" "the limit would do nothing" \
  WAIT_LIMIT=30
refused pkcs12-without-password SIGN_PKCS12 "needs SIGN_PASSWORD_ENV" "SIGN_PKCS12=$in/cert.p12"
refused pkcs12-missing SIGN_PKCS12 "does not exist" "SIGN_PKCS12=$in/missing.p12" SIGN_PASSWORD_ENV=CORVALA_TEST_PASSWORD
refused password-variable-unset SIGN_PASSWORD_ENV "CORVALA_TEST_NO_PASSWORD is not set" \
  "SIGN_PKCS12=$in/cert.p12" SIGN_PASSWORD_ENV=CORVALA_TEST_NO_PASSWORD
refused password-env-not-a-name SIGN_PASSWORD_ENV "must name an environment variable" \
  "SIGN_PKCS12=$in/cert.p12" "SIGN_PASSWORD_ENV=pass word"
# Engines that cannot be assembled, by the assembler's one line; a relative one named as the full path tried.
refused engine-missing ENGINE "\"build-none/CVSetupEngine.exe\" ($source/build-none/CVSetupEngine.exe was tried) does not exist" \
  ENGINE=build-none/CVSetupEngine.exe
refused engine-is-a-bundle ENGINE "it already carries" "ENGINE=$older"
refused engine-not-a-program ENGINE "it is not a Windows program" "ENGINE=$licence"

# Signing through make: a good password signs, with the address and product
# name as typed in the signature (the inspector reports the self-signed
# certificate, its key use, and passes); then a wrong password is refused
# before building (the PKCS#12 file cannot be opened with it) and leaves
# nothing at OUTPUT, not even the good bundle of the run before.
signed=$out/signed.exe
signed_url='https://brightmoor.example/help?ref=$ref;x&v=$(x)'
if built signed "$signed" "$legacy" "$package" "$licence" "$signed_url" "SIGN_PKCS12=$in/cert.p12" \
    SIGN_PASSWORD_ENV=CORVALA_TEST_PASSWORD "BUNDLE_SETTINGS='-DCORVALA_PRODUCT_NAME=Corvala;\$(x) \`v\`'"; then
  contains "$work/signed.out" "signed (" || fail "signed: the summary does not say signed"
  osslsigncode verify -in "$signed" >"$work/signed.verify" 2>&1
  for expected in "URL description: $signed_url" 'Text description: Corvala;$(x) `v`'; do
    contains "$work/signed.verify" "$expected" || fail "signed: the signature does not show \"$expected\""
  done
  "$inspector" "$signed" >"$work/signed.report" 2>&1 || fail "signed: the inspector fails an intact signature"
  contains "$work/signed.report" "self-signed certificate" || fail "signed: the inspector does not report the certificate"
  contains "$work/signed.report" "; key usage not restricted; extended key usage Code Signing" ||
    fail "signed: the inspector does not report the certificate's key use"
  # One byte of the licence changed after signing: the signature no longer matches.
  python3 - "$signed" "$work/changed.exe" <<'PYTHON' || fail "signed: no changed copy"
import sys
data = bytearray(open(sys.argv[1], "rb").read())
at = data.index(b"The terms.")
data[at] ^= 0x20
open(sys.argv[2], "wb").write(data)
PYTHON
  "$inspector" "$work/changed.exe" >"$work/changed.report" 2>"$work/changed.err"
  status=$?
  [ "$status" -eq 1 ] || fail "changed after signing: the inspector exits $status, not 1"
  [ "$(wc -l <"$work/changed.err")" -eq 1 ] && contains "$work/changed.err" "the signature" ||
    fail "changed after signing: not one line naming the signature: $(cat "$work/changed.err")"
fi
CORVALA_TEST_PASSWORD=wrong run_make bundle "LEGACY_SETUP=$legacy" "EXTENSION_PACKAGE=$package" \
  "LICENCE_TEXT=$licence" "SUPPORT_URL=$url" "OUTPUT=$signed" "ENGINE=$engine" \
  "SIGN_PKCS12=$in/cert.p12" SIGN_PASSWORD_ENV=CORVALA_TEST_PASSWORD >"$work/wrong.out" 2>"$work/wrong.err"
status=$?
[ "$status" -ne 0 ] || fail "wrong-password: make bundle succeeded"
contains "$work/wrong.err" "cannot be opened with the password in CORVALA_TEST_PASSWORD" ||
  fail "wrong-password: the reason is not shown"
[ ! -e "$signed" ] || fail "wrong-password: the bundle of the run before is still at OUTPUT"
unchanged wrong-password

# What a check of the first member or the first line end alone, or a run
# that did not read the bundle back, would let through.
mine=$work/later-faults
mkdir -p "$mine"
# A package whose second member's stored bytes are changed; a licence with
# CRLF line ends except at lines 3 and 5.
python3 - "$package" "$mine/damaged-second.vsix" <<'PYTHON' || fail "no package with a damaged second member"
import sys, zipfile
data = bytearray(open(sys.argv[1], "rb").read())
member = zipfile.ZipFile(sys.argv[1]).infolist()[1]
local = member.header_offset
start = local + 30 + int.from_bytes(data[local + 26:local + 28], "little") + \
    int.from_bytes(data[local + 28:local + 30], "little")
data[start + member.compress_size // 2] ^= 0xFF
open(sys.argv[2], "wb").write(data)
PYTHON
second=$(python3 -c 'import sys, zipfile; print(zipfile.ZipFile(sys.argv[1]).infolist()[1].filename)' "$package")
refused package-second-member-damaged EXTENSION_PACKAGE "is a damaged ZIP archive: its member '$second'" \
  "EXTENSION_PACKAGE=$mine/damaged-second.vsix"
printf 'Corvala licence\r\n\r\nThe terms\nof use.\r\nEnd\n' >"$mine/licence-mixed.txt"
refused licence-mixed-line-ends LICENCE_TEXT "line ends without CR (the first at line 3)" \
  "LICENCE_TEXT=$mine/licence-mixed.txt"
# A payload that grows or shrinks between its check and its copy: the
# assembler copies exactly the checked bytes and refuses the changed file.
for change in grow shrink same-size; do
  printf 'Corvala licence\r\n\r\nThe terms before the copy.\r\n' >"$mine/licence-$change.txt"
  /usr/bin/python3 - "$source/tools" "$engine" "$mine/licence-$change.txt" "$change" "$out/changed-$change.exe" \
      >"$work/changed-$change.err" 2>&1 <<'PYTHON'
import sys
sys.path.insert(0, sys.argv[1])
import assemble, bundle_settings
engine = assemble.read_engine(sys.argv[2])
settings = dict(bundle_settings.check({}, cmake=False), PACKAGE_ID="Corvala")
payload = assemble.open_payload(132, "LICENCE_TEXT", sys.argv[3], "LICENCE_TEXT")
text = open(sys.argv[3], "rb").read()
changed = {"grow": text + b"More.\r\n", "shrink": text[:-8], "same-size": text.replace(b"before", b"BEFORE")}
open(sys.argv[3], "wb").write(changed[sys.argv[4]])
try:
    assemble.assemble(engine, [payload], settings, sys.argv[5])
except assemble.Refused as error:
    sys.exit(f"refused: {error}")
PYTHON
  contains "$work/changed-$change.err" "refused: LICENCE_TEXT: the file changed while the bundle was written" ||
    fail "changed-$change: the changed payload was not refused: $(tail -n 2 "$work/changed-$change.err")"
  [ ! -e "$out/changed-$change.exe" ] && [ -z "$(find "$out" -maxdepth 1 -name '.bundle-*')" ] ||
    fail "changed-$change: a file was left"
done
# A file that is not a bundle, put at OUTPUT while the run signs (by a
# stand-in osslsigncode that then fails), is not removed by the failed run.
cat >"$mine/osslsigncode" <<SCRIPT
#!/bin/sh
printf 'notes written while it signs\n' >"$out/swapped.exe"
exit 1
SCRIPT
chmod +x "$mine/osslsigncode"
cp "$older" "$out/swapped.exe"
run_make bundle "LEGACY_SETUP=$legacy" "EXTENSION_PACKAGE=$package" "LICENCE_TEXT=$licence" "SUPPORT_URL=$url" \
  "OUTPUT=$out/swapped.exe" "ENGINE=$engine" "SIGN_PKCS12=$in/cert.p12" SIGN_PASSWORD_ENV=CORVALA_TEST_PASSWORD \
  "BUNDLE_SETTINGS=-DCORVALA_OSSLSIGNCODE=$mine/osslsigncode" >"$work/swapped.out" 2>"$work/swapped.err" &&
  fail "swapped: the run succeeded"
[ "$(cat "$out/swapped.exe")" = "notes written while it signs" ] || fail "swapped: the file put at OUTPUT is gone"
tail -n 2 "$work/swapped.err" | grep -q "^bundle.py: signing failed: osslsigncode could not sign it$" ||
  fail "swapped: not the failed signing alone: $(tail -n 2 "$work/swapped.err")"
# BUNDLE_BUILD names no build any more: said in one line, and a CMake tree
# named there is left as it was.
(cd "$work/tree" && find . -exec sha256sum {} + 2>&1) >"$work/tree.sha256"
built bundle-build "$out/bundle-build.exe" "$legacy" "$package" "$licence" "$url" "BUNDLE_BUILD=$work/tree" &&
  { [ "$(grep -c '^bundle.py: BUNDLE_BUILD names no build any more' "$work/bundle-build.err")" -eq 1 ] ||
      fail "bundle-build: BUNDLE_BUILD is not said to name no build"; }
(cd "$work/tree" && find . -exec sha256sum {} + 2>&1) | cmp -s - "$work/tree.sha256" ||
  fail "bundle-build: the CMake tree named by BUNDLE_BUILD changed"
# A package whose manifest part is spelt Extension.vsixmanifest is a package with a manifest.
python3 - "$mine/capital.vsix" <<'PYTHON' || fail "no package with Extension.vsixmanifest"
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as archive:
    archive.writestr("[Content_Types].xml", "<Types/>")
    archive.writestr("Extension.vsixmanifest", '<Vsix xmlns="http://schemas.microsoft.com/developer/vsx-schema/2010">'
                     '<Identifier Id="Brightmoor.Corvala.Capital"/></Vsix>')
PYTHON
built manifest-capital "$out/capital.exe" "$legacy" "$mine/capital.vsix" "$licence" "$url" &&
  texts manifest-capital PackageId=Brightmoor.Corvala.Capital
# The identifier at its 4096 bytes of UTF-8 in two- and three-byte
# characters builds, one byte more is refused; and the version texts likewise.
python3 - "$mine" <<'PYTHON' || fail "no identifiers in two- and three-byte characters"
import sys, zipfile
for name, identifier in (("id-2-at", "é" * 2048), ("id-3-at", "€" * 1365 + "x"), ("id-2-over", "é" * 2048 + "x"),
                         ("id-3-over", "€" * 1366)):
    with zipfile.ZipFile(f"{sys.argv[1]}/{name}.vsix", "w") as archive:
        archive.writestr("[Content_Types].xml", "<Types/>")
        archive.writestr("extension.vsixmanifest", '<Vsix xmlns="http://schemas.microsoft.com/developer/vsx-schema/2010">'
                         f'<Identifier Id="{identifier}"/></Vsix>')
PYTHON
at2=$(repeat é 2048) at3=$(repeat € 1365)x
built id-2-at "$out/id-2.exe" "$legacy" "$mine/id-2-at.vsix" "$licence" "$url" && texts id-2-at "PackageId=$at2"
built id-3-at "$out/id-3.exe" "$legacy" "$mine/id-3-at.vsix" "$licence" "$url" && texts id-3-at "PackageId=$at3"
for over in id-2-over id-3-over; do
  refused "$over" EXTENSION_PACKAGE "which is longer than the bundle can record (4096 bytes of UTF-8)" \
    "EXTENSION_PACKAGE=$mine/$over.vsix"
done
if built version-texts-multibyte "$out/multibyte.exe" "$legacy" "$package" "$licence" "$url" "PRODUCT_NAME=$at2" \
    "COMPANY_NAME=$at3" "FILE_DESCRIPTION=$at2" "COPYRIGHT=$at3"; then
  texts version-texts-multibyte "ProductName=$at2" "CompanyName=$at3" "FileDescription=$at2" "LegalCopyright=$at3"
fi
# Each setting through make bundle, one row each, as the engine reads it.
setting_row() {
  row=setting-$1
  expected=$2
  shift 2
  built "$row" "$out/$row.exe" "$legacy" "$package" "$licence" "$url" "$@" && texts "$row" "$expected"
}
built setting-support-url "$out/setting-support-url.exe" "$legacy" "$package" "$licence" https://brightmoor.example/one
setting_row exit-codes ExitCodes=ON EXIT_CODES=ON
setting_row log Log=ON LOG=ON
setting_row wait-limit WaitLimit=45 EXIT_CODES=ON WAIT_LIMIT=45
setting_row code-page CodePage=1251 LICENCE_CODE_PAGE=1251
setting_row version Build=1926 VERSION=1.0.1926
setting_row product-name "ProductName=Corvala Pro" "PRODUCT_NAME=Corvala Pro"
setting_row company-name "CompanyName=Brightmoor Ltd" "COMPANY_NAME=Brightmoor Ltd"
setting_row file-description "FileDescription=Corvala Pro Setup" "FILE_DESCRIPTION=Corvala Pro Setup"
setting_row copyright "LegalCopyright=© Brightmoor 2026" "COPYRIGHT=© Brightmoor 2026"
setting_row original-filename "OriginalFilename=Setup.exe" BUNDLE_SETTINGS=-DCORVALA_ORIGINAL_FILENAME=Setup.exe
setting_row package-id PackageId=Brightmoor.Corvala.Inputs
# Legacy setups whose section table Windows will not load.
python3 - "$legacy" "$mine" <<'PYTHON' || fail "no legacy setups with bad section tables"
import struct, sys
data = open(sys.argv[1], "rb").read()
pe = int.from_bytes(data[60:64], "little")
count, optional = struct.unpack_from("<H", data, pe + 6)[0], struct.unpack_from("<H", data, pe + 20)[0]
table = pe + 24 + optional
def section(image, index, field):  # field 2: VirtualAddress
    return table + 40 * index + 8 + 4 * (field - 1)
swapped = bytearray(data)
first, second = swapped[table:table + 40], swapped[table + 40:table + 80]
swapped[table:table + 80] = second + first
open(f"{sys.argv[2]}/sections-out-of-order.exe", "wb").write(swapped)
overlapping = bytearray(data)
address = struct.unpack_from("<I", data, section(data, 0, 2))[0]
struct.pack_into("<I", overlapping, section(data, 1, 2), address + 0x10)
open(f"{sys.argv[2]}/sections-overlapping.exe", "wb").write(overlapping)
into = bytearray(data)
struct.pack_into("<I", into, section(data, 0, 4), table + 40)
open(f"{sys.argv[2]}/table-into-section.exe", "wb").write(into)
PYTHON
refused legacy-sections-out-of-order LEGACY_SETUP "has sections out of order" "LEGACY_SETUP=$mine/sections-out-of-order.exe"
refused legacy-sections-overlapping LEGACY_SETUP "has overlapping sections" "LEGACY_SETUP=$mine/sections-overlapping.exe"
refused legacy-table-into-section LEGACY_SETUP "its section table ends at byte" "LEGACY_SETUP=$mine/table-into-section.exe"

# make inspect hands its variables over as typed.
odd_bundle="$work/inspect dollar\$(x) 'q'/Setup \$ref.exe"
mkdir -p "$(dirname "$odd_bundle")"
cp "$out/odd.exe" "$odd_bundle"
run_make inspect "BUNDLE=$odd_bundle" JSON=1 "EXPECT_LICENCE=$in/Grüße semi;colon #hash %percent :colon/licence.txt" \
  "EXTRACT=$work/extracted \$(x)" >"$work/inspect.json" 2>"$work/inspect.err" ||
  fail "make inspect: $(cat "$work/inspect.err")"
python3 -c 'import json, sys; r = json.load(open(sys.argv[1])); sys.exit(r["file"] != sys.argv[2] or not r["checks"][0]["same"])' \
  "$work/inspect.json" "$odd_bundle" || fail "make inspect did not read $odd_bundle"
cmp -s "$work/extracted \$(x)/CVLSetup.exe" "$legacy" || fail "make inspect did not extract into the folder named"
# inspect_refused NAME TEXT MAKE-ARGUMENTS...: make inspect, under a memory
# limit of 1 GiB and a time limit, ends with make's 2 and one line that
# says TEXT (naming the variable), with no traceback.
inspect_refused() {
  name=$1 text=$2
  shift 2
  (ulimit -v 1048576 && exec timeout 60 env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL \
    make -s --no-print-directory -C "$source" inspect "$@") >"$work/$name.out" 2>"$work/$name.err"
  status=$?
  [ "$status" -eq 2 ] || fail "$name: make inspect exits $status, not 2"
  [ "$(grep -vc '^make' "$work/$name.err")" -eq 1 ] && contains "$work/$name.err" "bundle_contents.py: $text" ||
    fail "$name: not the one line \"$text\": $(head -c 600 "$work/$name.err")"
}
mkfifo "$work/fifo"
inspect_refused inspect-device "BUNDLE=/dev/zero: cannot be read: a device, not a regular file" BUNDLE=/dev/zero
inspect_refused inspect-fifo "BUNDLE=$work/fifo: cannot be read: a FIFO, not a regular file" "BUNDLE=$work/fifo"
inspect_refused inspect-expected-device "EXPECT_LICENCE=/dev/zero: cannot be read: a device, not a regular file" \
  "BUNDLE=$out/odd.exe" EXPECT_LICENCE=/dev/zero

# Build machines: parallel runs, killed runs, hung servers, odd names,
# and payloads that are cut short or of the other kind.
odd=$work/odd-payloads
mkdir -p "$odd"
head -c 2048 "$legacy" >"$odd/setup-cut.exe"
echo 'int __stdcall DllMain(void *module, unsigned reason, void *reserved) { return 1; }' >"$work/dll.c"
i686-w64-mingw32-gcc -shared -s -o "$odd/setup.dll" "$work/dll.c" || fail "no DLL fixture"
python3 - "$odd" <<'PYTHON' || fail "no 64-bit and stub fixtures"
import struct, sys
folder = sys.argv[1]
# The MZ header and its "PE\0\0", nothing more: 68 bytes.
open(f"{folder}/stub.exe", "wb").write(b"MZ" + bytes(58) + struct.pack("<I", 64) + b"PE\0\0")
# A whole 64-bit console program of one section that returns at once.
optional = bytearray(240)
struct.pack_into("<HBBIII", optional, 0, 0x20B, 14, 0, 0x200, 0, 0)
struct.pack_into("<IQII", optional, 16, 0x1000, 0x140000000, 0x1000, 0x200)
struct.pack_into("<HHHHHH", optional, 40, 6, 0, 0, 0, 6, 0)
struct.pack_into("<IIIIHH", optional, 52, 0, 0x2000, 0x200, 0, 3, 0x8160)
struct.pack_into("<QQQQII", optional, 72, 0x100000, 0x1000, 0x100000, 0x1000, 0, 16)
section = struct.pack("<8sIIIIIIHHI", b".text", 0x10, 0x1000, 0x200, 0x200, 0, 0, 0, 0, 0x60000020)
headers = b"MZ" + bytes(58) + struct.pack("<I", 64) + b"PE\0\0" + \
    struct.pack("<HHIIIHH", 0x8664, 1, 0, 0, 0, len(optional), 0x22) + bytes(optional) + section
open(f"{folder}/setup64.exe", "wb").write(headers.ljust(0x200, b"\0") + b"\x31\xc0\xc3".ljust(0x200, b"\0"))
PYTHON
# in_background NAME ROW-ARGUMENTS...: runs the row `built NAME ...` in the
# background; joined later, its failures count here.
in_background() {
  (built "$@" || true) 2>"$work/$1.failures" &
}
# joined NAME...: waits for the rows in the background and counts their failures.
joined() {
  wait
  for name in "$@"; do
    count=$(grep -c '^FAILED:' "$work/$name.failures")
    [ "$count" -eq 0 ] || { cat "$work/$name.failures" >&2; failures=$((failures + count)); }
  done
}
# Two runs started together each ship their own address.
# The first with a 64-bit legacy setup, which is allowed and reported.
in_background together-a "$out/together-a.exe" "$odd/setup64.exe" "$package" "$licence" \
  https://a.brightmoor.example/support
# The second with a file name of 244 characters, which leaves no room for a
# longer name beside it.
long_name=$(printf 'b%.0s' $(seq 240)).exe
in_background together-b "$out/$long_name" "$legacy" "$package" "$licence" https://b.brightmoor.example/support
joined together-a together-b
[ -z "$(find "$out" -name '*.partial')" ] || fail "together: files were left beside the outputs"
contains "$work/together-a.out" "legacy setup setup64.exe (64-bit) " || fail "together-a: the summary does not say 64-bit"
contains "$work/together-a.err" "is a 64-bit program; the bundle can run it only on 64-bit Windows" ||
  fail "together-a: the 64-bit legacy setup is not reported"
python3 -c 'import json, sys; sys.exit(json.load(open(sys.argv[1]))["payloads"]["legacy_setup"]["bits"] != "64-bit")' \
  "$work/together-a.json" || fail "together-a: the inspector does not say 64-bit"
# make bundle's own engine, in a copy of the checkout: two runs at once
# without ENGINE both succeed, the engine built once for both (flock);
# then, with the engine built, no compiler, linker or CMake is started, with
# ENGINE or without; a changed source builds the engine again.
copy=$work/checkout
copy_checkout "$source" "$copy"
rm -rf "$copy/build-engine" "$copy/dist"
engine_run() {
  name=$1
  shift
  env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -s --no-print-directory -C "$copy" bundle "LEGACY_SETUP=$legacy" \
    "EXTENSION_PACKAGE=$package" "LICENCE_TEXT=$licence" "SUPPORT_URL=$url" "OUTPUT=$out/$name.exe" "$@" \
    >"$work/$name.out" 2>"$work/$name.err" || fail "$name: make bundle exits $?: $(tail -n 3 "$work/$name.err")"
}
engine_run engine-a &
engine_run engine-b &
wait
[ -f "$copy/build-engine/CVSetupEngine.exe" ] || fail "engine: make bundle built no engine in build-engine"
[ "$(cat "$work/engine-a.err" "$work/engine-b.err" | grep -c '^Building the engine')" -ge 1 ] ||
  fail "engine: the engine was not built"
for name in engine-a engine-b; do
  [ "$(wc -l <"$work/$name.out")" -eq 1 ] || fail "$name: no summary"
done
mkdir -p "$work/no-tools"
for tool in cmake i686-w64-mingw32-gcc i686-w64-mingw32-g++ i686-w64-mingw32-windres i686-w64-mingw32-ld windres ld; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/no-tools.called"\nexit 1\n' "$tool" "$work" >"$work/no-tools/$tool"
  chmod +x "$work/no-tools/$tool"
done
PATH="$work/no-tools:$PATH" engine_run engine-built
PATH="$work/no-tools:$PATH" engine_run engine-given "ENGINE=$engine"
[ ! -e "$work/no-tools.called" ] || fail "engine: a compiler, linker or CMake was started: $(cat "$work/no-tools.called")"
contains "$work/engine-given.out" "engine " || fail "engine-given: no summary"
touch "$copy/src/driver/main.cpp"
env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -n -C "$copy" bundle | grep -q "cmake --build build-engine" ||
  fail "engine: a changed source does not build the engine again"
rm -rf "$copy"

# Legacy setups that are cut short, a bare stub, or a DLL.
refused legacy-cut-short LEGACY_SETUP "is cut short: its section .text ends at byte" "LEGACY_SETUP=$odd/setup-cut.exe"
refused legacy-stub LEGACY_SETUP "is cut short: the file (68 bytes) ends inside its headers" "LEGACY_SETUP=$odd/stub.exe"
refused legacy-dll LEGACY_SETUP "is a DLL, not a program" "LEGACY_SETUP=$odd/setup.dll"
# OUTPUT in a folder that takes no new file, or whose name is longer than a
# folder takes; an older bundle that cannot be removed is named.
refused output-folder-unwritable OUTPUT 'cannot be written: no file can be made and renamed in "/proc"' \
  OUTPUT=/proc/CVSetupBundle.exe
refused output-name-too-long OUTPUT "the file name is 256 bytes long; the folder takes names of at most 255" \
  "OUTPUT=$out/$(printf 'n%.0s' $(seq 252)).exe"
# An older bundle that not even root can remove (immutable; without chattr, in
# a folder without write permission): the run's one line names it.
mkdir -p "$out/unremovable"
cp "$older" "$out/unremovable/CVSetupBundle.exe"
chattr +i "$out/unremovable/CVSetupBundle.exe" 2>/dev/null || chmod a-w "$out/unremovable"
run_make bundle "LEGACY_SETUP=$legacy" "EXTENSION_PACKAGE=$package" "LICENCE_TEXT=$licence" SUPPORT_URL=ftp://typo \
  "OUTPUT=$out/unremovable/CVSetupBundle.exe" "ENGINE=$engine" \
  >"$work/unremovable.out" 2>"$work/unremovable.err"
chattr -i "$out/unremovable/CVSetupBundle.exe" 2>/dev/null
chmod u+w "$out/unremovable"
[ "$(grep -vc '^make' "$work/unremovable.err")" -eq 1 ] && says "$work/unremovable.err" "bundle.py: SUPPORT_URL:" &&
  says "$work/unremovable.err" "(the older $out/unremovable/CVSetupBundle.exe could not be removed: " ||
  fail "unremovable: the older bundle that stays is not named in one line: $(cat "$work/unremovable.err")"
cmp -s "$out/unremovable/CVSetupBundle.exe" "$older" || fail "unremovable: the older bundle changed"
# A malformed address and ports out of range: refused, exit code 2.
refused url-unclosed-bracket SUPPORT_URL "is not a web address" "SUPPORT_URL=https://[::1/support"
refused url-port-too-large SUPPORT_URL "has a port that is not a number from 1 to 65535" \
  SUPPORT_URL=https://brightmoor.example:99999/support
refused url-port-word SUPPORT_URL "has a port that is not a number" SUPPORT_URL=https://brightmoor.example:abc/support
env CORVALA_BUNDLE_LEGACY_SETUP="$legacy" CORVALA_BUNDLE_EXTENSION_PACKAGE="$package" \
  CORVALA_BUNDLE_LICENCE_TEXT="$licence" 'CORVALA_BUNDLE_SUPPORT_URL=https://[::1/support' \
  CORVALA_BUNDLE_OUTPUT="$out/bracket.exe" CORVALA_BUNDLE_ENGINE="$engine" \
  "$source/tools/bundle.py" >/dev/null 2>&1
status=$?
[ "$status" -eq 2 ] || fail "url-unclosed-bracket: bundle.py exits $status, not 2"
# Certificates that Windows does not trust for code: one that expired (made
# with openssl ca, which takes dates in the past), one for web servers.
ca=$work/expired-ca
mkdir -p "$ca"
: >"$ca/index.txt"
echo 01 >"$ca/serial"
printf '%s\n' '[ ca ]' 'default_ca = expired' '[ expired ]' "database = $ca/index.txt" "serial = $ca/serial" \
  "new_certs_dir = $ca" 'default_md = sha256' 'policy = any' 'unique_subject = no' '[ any ]' \
  'commonName = supplied' '[ signing ]' 'extendedKeyUsage = codeSigning' >"$ca/ca.cnf"
{ openssl req -new -newkey rsa:2048 -nodes -keyout "$ca/key.pem" -out "$ca/req.csr" -subj "/CN=Corvala Expired" &&
  openssl ca -batch -config "$ca/ca.cnf" -selfsign -keyfile "$ca/key.pem" -in "$ca/req.csr" -out "$ca/cert.pem" \
    -startdate 20200101000000Z -enddate 20210101000000Z -extensions signing &&
  openssl pkcs12 -export -inkey "$ca/key.pem" -in "$ca/cert.pem" -out "$odd/expired.p12" \
    -passout env:CORVALA_TEST_PASSWORD &&
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -keyout "$odd/web.key" -out "$odd/web.pem" \
    -subj "/CN=Corvala Web" -addext "extendedKeyUsage=serverAuth" &&
  openssl pkcs12 -export -inkey "$odd/web.key" -in "$odd/web.pem" -out "$odd/web.p12" \
    -passout env:CORVALA_TEST_PASSWORD; } >"$work/certificates.log" 2>&1 || fail "no certificate fixtures"
refused certificate-expired SIGN_PKCS12 "the certificate expired on 2021-01-01 00:00:00Z; Windows does not trust" \
  "SIGN_PKCS12=$odd/expired.p12" SIGN_PASSWORD_ENV=CORVALA_TEST_PASSWORD
refused certificate-for-web-servers SIGN_PKCS12 \
  "the certificate is not for code signing (its extended key usage is TLS Web Server Authentication)" \
  "SIGN_PKCS12=$odd/web.p12" SIGN_PASSWORD_ENV=CORVALA_TEST_PASSWORD
# A version number with a leading zero, which the texts would keep and the numbers drop.
refused version-leading-zero "BUNDLE_SETTINGS: -DCORVALA_VERSION" "has a number with a leading zero" \
  BUNDLE_SETTINGS=-DCORVALA_VERSION=1.02
# A licence with CR-only line ends.
printf 'A\rB\r' >"$odd/licence-cr.txt"
refused licence-cr LICENCE_TEXT "has line ends without LF (a CR alone, the first at line 1)" \
  "LICENCE_TEXT=$odd/licence-cr.txt"
# A timestamp server that takes the connection and never answers: the run
# stops at the time limit with one line that names the setting.
python3 "$here/silent_server.py" >"$work/silent.port" &
silent=$!
while kill -0 "$silent" 2>/dev/null && ! [ -s "$work/silent.port" ]; do sleep 0.1; done
cp "$older" "$out/silent.exe"
CORVALA_SIGN_TIMEOUT=3 run_make bundle "LEGACY_SETUP=$legacy" "EXTENSION_PACKAGE=$package" \
  "LICENCE_TEXT=$licence" "SUPPORT_URL=$url" "OUTPUT=$out/silent.exe" "ENGINE=$engine" \
  "SIGN_PKCS12=$in/cert.p12" SIGN_PASSWORD_ENV=CORVALA_TEST_PASSWORD \
  "SIGN_TIMESTAMP_URL=http://127.0.0.1:$(cat "$work/silent.port")/" >"$work/silent.out" 2>"$work/silent.err"
status=$?
kill "$silent"
[ "$status" -ne 0 ] || fail "timestamp-silent: make bundle succeeded"
grep -q '^bundle\.py: signing failed: the timestamp server .* (SIGN_TIMESTAMP_URL) did not answer within 3 s' \
  "$work/silent.err" || fail "timestamp-silent: no line that names SIGN_TIMESTAMP_URL: $(tail -n 2 "$work/silent.err")"
[ ! -e "$out/silent.exe" ] || fail "timestamp-silent: a file is at OUTPUT"
unchanged timestamp-silent

# A timestamp server that refuses the connection: the last line names the setting.
cp "$older" "$out/refused-tsa.exe"
run_make bundle "LEGACY_SETUP=$legacy" "EXTENSION_PACKAGE=$package" "LICENCE_TEXT=$licence" "SUPPORT_URL=$url" \
  "OUTPUT=$out/refused-tsa.exe" "ENGINE=$engine" "SIGN_PKCS12=$in/cert.p12" SIGN_PASSWORD_ENV=CORVALA_TEST_PASSWORD \
  SIGN_TIMESTAMP_URL=http://127.0.0.1:9/ >"$work/refused-tsa.out" 2>"$work/refused-tsa.err" &&
  fail "timestamp-refused: make bundle succeeded"
grep -v '^make' "$work/refused-tsa.err" | tail -n 1 |
  grep -q '^bundle\.py: signing failed: the timestamp server http://127.0.0.1:9/ (SIGN_TIMESTAMP_URL) gave no timestamp' ||
  fail "timestamp-refused: the last line does not name SIGN_TIMESTAMP_URL: $(tail -n 2 "$work/refused-tsa.err")"
[ ! -e "$out/refused-tsa.exe" ] || fail "timestamp-refused: a file is at OUTPUT"

# CMake alone refuses a wait limit that is not a whole number of seconds from
# 0 to 86400, naming the setting, and takes one with leading zeros and the
# longest, a day.
for wait_limit in ten 86401 123456 -5 2.5; do
  if cmake -S "$source" -B "$work/cmake-wait-limit" -DCMAKE_TOOLCHAIN_FILE="$source/cmake/mingw-i686.cmake" \
      -DBUILD_TESTING=OFF "-DCORVALA_WAIT_LIMIT=$wait_limit" >"$work/cmake-wait-limit.log" 2>&1; then
    fail "cmake with CORVALA_WAIT_LIMIT=$wait_limit: configuring succeeded"
  fi
  says "$work/cmake-wait-limit.log" \
    "CORVALA_WAIT_LIMIT: must be a whole number of seconds from 0 to 86400, not \"$wait_limit\"" ||
    fail "cmake with CORVALA_WAIT_LIMIT=$wait_limit: no line that names the setting: $(tail -n 3 "$work/cmake-wait-limit.log")"
done
for given in 0030 86400; do
  cmake -S "$source" -B "$work/cmake-wait-limit" -DCMAKE_TOOLCHAIN_FILE="$source/cmake/mingw-i686.cmake" \
    -DBUILD_TESTING=OFF -DCORVALA_EXIT_CODES=ON "-DCORVALA_WAIT_LIMIT=$given" \
    >"$work/cmake-wait-limit.log" 2>&1 || fail "cmake with CORVALA_WAIT_LIMIT=$given: configuring failed"
done
# And, as make bundle, a wait limit without exit codes, naming both in CMake's words.
cmake -S "$source" -B "$work/cmake-wait-limit" -DCMAKE_TOOLCHAIN_FILE="$source/cmake/mingw-i686.cmake" \
  -DBUILD_TESTING=OFF -DCORVALA_EXIT_CODES=OFF -DCORVALA_WAIT_LIMIT=30 >"$work/cmake-wait-limit.log" 2>&1 &&
  fail "cmake with CORVALA_WAIT_LIMIT and no exit codes: configuring succeeded"
says "$work/cmake-wait-limit.log" "CORVALA_WAIT_LIMIT is set but CORVALA_EXIT_CODES is not ON" ||
  fail "cmake with CORVALA_WAIT_LIMIT and no exit codes: both are not named: $(tail -n 3 "$work/cmake-wait-limit.log")"
rm -rf "$work/cmake-wait-limit"

# A legacy setup of 1 GiB (a program with a sparse gigabyte after it) makes a
# bundle in an address space of 128 MiB: every piece is read, copied and read
# back within the bound, whatever the payload's size.
cp "$legacy" "$work/large-setup.exe"
truncate -s +1G "$work/large-setup.exe"
(ulimit -v 131072 && exec timeout 120 env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -s --no-print-directory \
  -C "$source" bundle "LEGACY_SETUP=$work/large-setup.exe" "EXTENSION_PACKAGE=$package" "LICENCE_TEXT=$licence" \
  SUPPORT_URL=https://brightmoor.example/support "OUTPUT=$out/large.exe" "ENGINE=$engine") \
  >"$work/large.out" 2>"$work/large.err" || fail "large: make bundle in 128 MiB failed: $(tail -n 3 "$work/large.err")"
contains "$work/large.out" "legacy setup large-setup.exe $(wc -c <"$work/large-setup.exe") bytes" ||
  fail "large: the summary does not name the 1 GiB legacy setup: $(head -c 400 "$work/large.out")"
rm -f "$work/large-setup.exe" "$out/large.exe"

finish "$work"
