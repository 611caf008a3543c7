#!/bin/sh
# Signs a bundle in place with Authenticode (SHA-256), after linking:
#   sign-bundle.sh --pkcs12 FILE --password-env NAME [--osslsigncode PROGRAM]
#                  [--description TEXT] [--url URL] [--timestamp URL] [--texts FILE] BUNDLE.exe
# --texts names a file whose three lines are the description, the URL and
# the timestamp server (an empty line for none), read byte for byte: the
# build writes them there rather than on a command line that make expands.
# The PKCS#12 password is read from the environment variable NAME and handed
# to osslsigncode through a pipe, so that it never appears on a command line,
# in a file or in the build's output. With SOURCE_DATE_EPOCH set and no
# timestamp server, that time is the signing time, so signing is repeatable.
# When signing fails the unsigned bundle is removed, so that it cannot be
# shipped by mistake and the next build links and signs it again.
# osslsigncode, which reaches the timestamp server over the network, is
# stopped after CORVALA_SIGN_TIMEOUT seconds (120 unless set), so that a
# server that takes the connection and never answers fails the build.
set -eu

osslsigncode=osslsigncode
pkcs12=
password_env=
description=
url=
timestamp=
texts=
while [ $# -gt 1 ]; do
  case $1 in
    --osslsigncode) osslsigncode=$2 ;;
    --pkcs12) pkcs12=$2 ;;
    --password-env) password_env=$2 ;;
    --description) description=$2 ;;
    --url) url=$2 ;;
    --timestamp) timestamp=$2 ;;
    --texts) texts=$2 ;;
    *) break ;;
  esac
  shift 2
done
if [ $# -ne 1 ] || [ -z "$pkcs12" ] || [ -z "$password_env" ]; then
  echo "usage: sign-bundle.sh --pkcs12 FILE --password-env NAME [options] BUNDLE.exe" >&2
  exit 2
fi
bundle=$1

fail() {
  echo "sign-bundle.sh: $*; $bundle is not signed and has been removed" >&2
  rm -f "$bundle"
  exit 1
}

case $password_env in
  [!A-Za-z_]* | *[!A-Za-z0-9_]*) fail "the password variable's name \"$password_env\" is not a name" ;;
esac
eval "password_set=\${$password_env+set}"
[ "$password_set" = set ] || fail "the environment variable $password_env (the PKCS#12 password) is not set"
eval "password=\${$password_env}"
[ -f "$pkcs12" ] || fail "the PKCS#12 file $pkcs12 does not exist"
limit=${CORVALA_SIGN_TIMEOUT:-120}
case $limit in
  '' | *[!0-9]* | 0*) fail "CORVALA_SIGN_TIMEOUT (\"$limit\") is not a number of seconds" ;;
esac
if [ -n "$texts" ]; then
  { IFS= read -r description && IFS= read -r url && IFS= read -r timestamp; } <"$texts" ||
    fail "the texts file $texts does not hold three lines"
fi

# The signature's description and "more information" address, and either a
# timestamp or a fixed signing time.
set -- -h sha256
if [ -n "$description" ]; then set -- "$@" -n "$description"; fi
if [ -n "$url" ]; then set -- "$@" -i "$url"; fi
if [ -n "$timestamp" ]; then
  set -- "$@" -ts "$timestamp"
elif [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
  set -- "$@" -time "$SOURCE_DATE_EPOCH"
fi

# osslsigncode writes a new file; it goes into a folder of this run's own.
work=$(mktemp -d "$bundle.signing.XXXXXX")
trap 'rm -rf "$work"' EXIT
signed=$work/signed.exe
log=$work/osslsigncode.log
# printf is a shell builtin: the password reaches osslsigncode's standard
# input without any program being started with it as an argument.
# timeout exits 124 when it stopped osslsigncode.
status=0
printf '%s' "$password" | timeout "$limit" "$osslsigncode" sign -pkcs12 "$pkcs12" -readpass - "$@" \
  -in "$bundle" -out "$signed" >"$log" 2>&1 || status=$?
if [ "$status" -eq 124 ] && [ -n "$timestamp" ]; then
  fail "the timestamp server $timestamp (SIGN_TIMESTAMP_URL) did not answer within $limit s (CORVALA_SIGN_TIMEOUT)"
elif [ "$status" -eq 124 ]; then
  fail "osslsigncode did not finish within $limit s (CORVALA_SIGN_TIMEOUT)"
elif [ "$status" -ne 0 ] && [ -n "$timestamp" ]; then
  cat "$log" >&2
  # Signed again without the timestamp: when that works, the server was the cause.
  count=$(($# - 2))
  for argument; do
    [ "$count" -gt 0 ] && set -- "$@" "$argument"
    count=$((count - 1))
    shift
  done
  printf '%s' "$password" | timeout "$limit" "$osslsigncode" sign -pkcs12 "$pkcs12" -readpass - "$@" \
    -in "$bundle" -out "$work/untimestamped.exe" >/dev/null 2>&1 &&
    fail "the timestamp server $timestamp (SIGN_TIMESTAMP_URL) gave no timestamp (refused or unreachable; osslsigncode's lines above)"
  fail "osslsigncode could not sign it"
elif [ "$status" -ne 0 ]; then
  cat "$log" >&2
  fail "osslsigncode could not sign it"
fi
# Copied over the bundle, which keeps its permissions.
cat "$signed" >"$bundle" || fail "the signed bundle could not be written"
echo "Signed $bundle with $pkcs12${timestamp:+, timestamp from $timestamp}"
