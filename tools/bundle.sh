#!/bin/sh
# Builds a release bundle around the given payloads and prints a one-line
# summary of it (`make bundle` runs this; see the README and docs/):
#   bundle.sh --legacy-setup FILE --extension-package FILE --licence-text FILE
#             --support-url URL [--output FILE] [--build-dir DIR] [--exit-codes ON|OFF]
#             [--sign-pkcs12 FILE --sign-password-env NAME [--sign-timestamp-url URL]]
#             [-- CMAKE-SETTINGS...]
# The build is a fresh Release configuration of this checkout in its own
# folder (default build-bundle), with only the bundle built. Relative paths
# are taken from the current folder. Progress goes to standard error, the
# summary to standard output.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd -P)
legacy=
extension=
licence=
support_url=
output=dist/CVSetupBundle.exe
build=build-bundle
exit_codes=
sign_pkcs12=
sign_password_env=
sign_timestamp_url=

usage() {
  echo "usage: make bundle LEGACY_SETUP=FILE EXTENSION_PACKAGE=FILE LICENCE_TEXT=FILE SUPPORT_URL=URL" >&2
  echo "         [OUTPUT=FILE] [EXIT_CODES=ON]" >&2
  echo "         [SIGN_PKCS12=FILE SIGN_PASSWORD_ENV=NAME [SIGN_TIMESTAMP_URL=URL]]" >&2
  exit 2
}
fail() {
  echo "bundle.sh: $*" >&2
  exit 1
}

while [ $# -gt 0 ]; do
  case $1 in
    --) shift; break ;;
    --*) [ $# -ge 2 ] || usage ;;
    *) usage ;;
  esac
  case $1 in
    --legacy-setup) legacy=$2 ;;
    --extension-package) extension=$2 ;;
    --licence-text) licence=$2 ;;
    --support-url) support_url=$2 ;;
    --output) output=$2 ;;
    --build-dir) build=$2 ;;
    --exit-codes) exit_codes=$2 ;;
    --sign-pkcs12) sign_pkcs12=$2 ;;
    --sign-password-env) sign_password_env=$2 ;;
    --sign-timestamp-url) sign_timestamp_url=$2 ;;
    *) usage ;;
  esac
  shift 2
done
# Whatever is left are extra CMake settings (-DCORVALA_COMPANY_NAME=...).

# show_log: the end of the build's output, after a failure.
show_log() {
  tail -n 40 "$log" >&2
  echo "(the whole output is in $log)" >&2
}

[ -n "$legacy" ] && [ -n "$extension" ] && [ -n "$licence" ] && [ -n "$support_url" ] || usage
[ -z "$output" ] && usage
[ -z "$build" ] && usage
if [ -n "$sign_pkcs12" ] && [ -z "$sign_password_env" ]; then
  fail "SIGN_PKCS12 needs SIGN_PASSWORD_ENV, the name of the variable that holds its password"
fi
if [ -n "$sign_password_env" ]; then
  case $sign_password_env in
    [!A-Za-z_]* | *[!A-Za-z0-9_]*) fail "SIGN_PASSWORD_ENV must name an environment variable" ;;
  esac
  eval "password_set=\${$sign_password_env+set}"
  [ "$password_set" = set ] ||
    fail "SIGN_PASSWORD_ENV: the environment variable $sign_password_env is not set (export it)"
fi

# An absolute path of an existing file, from the current folder.
payload_path() {
  [ -f "$2" ] || fail "$1: \"$2\" is not a file"
  [ -r "$2" ] || fail "$1: \"$2\" cannot be read"
  (cd "$(dirname "$2")" && printf '%s/%s\n' "$(pwd -P)" "$(basename "$2")")
}
legacy=$(payload_path LEGACY_SETUP "$legacy")
extension=$(payload_path EXTENSION_PACKAGE "$extension")
licence=$(payload_path LICENCE_TEXT "$licence")
if [ -n "$sign_pkcs12" ]; then
  sign_pkcs12=$(payload_path SIGN_PKCS12 "$sign_pkcs12")
fi

# The licence dialog's edit box breaks lines at CRLF only.
if ! python3 -c 'import sys; t = open(sys.argv[1], "rb").read(); sys.exit(t.count(b"\n") != t.count(b"\r\n"))' "$licence"; then
  echo "bundle.sh: warning: $licence has line ends without CR; the licence dialog needs CRLF" >&2
fi

case $build in /*) ;; *) build=$(pwd -P)/$build ;; esac
case $output in /*) ;; *) output=$(pwd -P)/$output ;; esac
mkdir -p "$build" "$(dirname "$output")"
log=$build/bundle.log

echo "Configuring $build" >&2
if ! cmake --fresh -S "$root" -B "$build" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_TESTING=OFF \
    -DCORVALA_LEGACY_SETUP="$legacy" -DCORVALA_EXTENSION_PACKAGE="$extension" \
    -DCORVALA_LICENCE_TEXT="$licence" -DCORVALA_SUPPORT_URL="$support_url" \
    -DCORVALA_ORIGINAL_FILENAME="$(basename "$output")" -DCORVALA_EXIT_CODES="${exit_codes:-OFF}" \
    -DCORVALA_SIGN_PKCS12="$sign_pkcs12" -DCORVALA_SIGN_PASSWORD_ENV="$sign_password_env" \
    -DCORVALA_SIGN_TIMESTAMP_URL="$sign_timestamp_url" "$@" >"$log" 2>&1; then
  show_log
  fail "configuring failed"
fi
echo "Building CVSetupBundle" >&2
if ! cmake --build "$build" --target CVSetupBundle -j "$(nproc)" >>"$log" 2>&1; then
  show_log
  fail "building failed"
fi
cp "$build/CVSetupBundle.exe" "$output"

size() { wc -c <"$1" | tr -d ' '; }
sha256() { sha256sum "$1" | cut -d' ' -f1; }
payload() { printf '%s %s %s bytes sha256 %s' "$1" "$(basename "$2")" "$(size "$2")" "$(sha256 "$2")"; }

# Signed when the image's certificate table (data directory 4) is not empty.
pe=$(od -An -tu4 -j 60 -N 4 "$output" | tr -d ' ')
certificates=$(od -An -tu4 -j $((pe + 156)) -N 4 "$output" | tr -d ' ')
if [ "$certificates" -gt 0 ]; then
  signature="signed ($certificates-byte signature, counted in the engine's share)"
else
  signature=unsigned
fi

# The exit-code setting as the configuration took it (extra settings may give it too).
case $(sed -n 's/^CORVALA_EXIT_CODES:BOOL=//p' "$build/CMakeCache.txt" | tr '[:lower:]' '[:upper:]') in
  ON | TRUE | YES | Y | 1) exit_codes=ON ;;
  *) exit_codes=OFF ;;
esac

bytes=$(size "$output")
engine=$((bytes - $(size "$legacy") - $(size "$extension") - $(size "$licence")))
printf '%s: %s bytes, sha256 %s, engine %s bytes (%s KiB), %s, exit codes %s; %s; %s; %s\n' \
  "$output" "$bytes" "$(sha256 "$output")" "$engine" \
  "$(awk -v b="$engine" 'BEGIN { printf "%.1f", b / 1024 }')" "$signature" "$exit_codes" \
  "$(payload "legacy setup" "$legacy")" "$(payload "extension package" "$extension")" \
  "$(payload licence "$licence")"
