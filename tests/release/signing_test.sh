#!/bin/sh
# Signing after linking: a release build given a throwaway PKCS#12 file and
# the name of the variable that holds its password yields a bundle whose
# Authenticode signature osslsigncode verifies, and the password appears in
# no file of the build tree, no log and no command line of osslsigncode.
# Then the signing step alone: wrong or missing passwords and an unreachable
# timestamp server fail and remove the unsigned file, a local timestamp
# server's stamp verifies, and a fixed signing time signs repeatably; and the
# settings that cannot work stop the configuration.
#   signing_test.sh SOURCE WORK
set -u
here=$(cd "$(dirname "$0")" && pwd -P)
. "$here/release_test_lib.sh"
source=$1
work=$(scratch_folder "$2")
mkdir -p "$work/cases"
sign="$source/tools/sign-bundle.sh"
real_osslsigncode=$(command -v osslsigncode) || { fail "osslsigncode is missing"; finish "$work"; }

# The password has spaces, quotes and a dollar sign, and a random part, so
# that finding it anywhere is a leak and not a coincidence.
CORVALA_TEST_SIGN_PASSWORD="Corvala \"test\" \$pass $(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
export CORVALA_TEST_SIGN_PASSWORD
password=$CORVALA_TEST_SIGN_PASSWORD
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -keyout "$work/key.pem" -out "$work/cert.pem" \
  -subj "/CN=Corvala Release Test/O=Brightmoor" -addext "extendedKeyUsage=codeSigning" \
  -addext "keyUsage=critical,digitalSignature" >"$work/openssl.log" 2>&1 &&
openssl pkcs12 -export -inkey "$work/key.pem" -in "$work/cert.pem" -out "$work/cert.p12" \
  -passout env:CORVALA_TEST_SIGN_PASSWORD >>"$work/openssl.log" 2>&1 ||
  { cat "$work/openssl.log" >&2; fail "no test certificate"; finish "$work"; }

# osslsigncode as the build runs it, with each argument it gets recorded.
cat >"$work/osslsigncode" <<WRAPPER
#!/bin/sh
for argument in "\$@"; do printf '%s\n' "\$argument"; done >>"$work/osslsigncode.args"
exec "$real_osslsigncode" "\$@"
WRAPPER
chmod +x "$work/osslsigncode"

build=$work/build
bundle=$build/CVSetupBundle.exe
build_bundle "$source" "$build" -DCORVALA_SIGN_PKCS12="$work/cert.p12" \
  -DCORVALA_SIGN_PASSWORD_ENV=CORVALA_TEST_SIGN_PASSWORD \
  -DCORVALA_OSSLSIGNCODE="$work/osslsigncode" || { fail "the signed build failed"; finish "$work"; }
# The default support address, which the README's table gives.
support_url=https://example.com/contact

contains "$build/configure.log" "CVSetupBundle: signed after assembling" ||
  fail "configuring does not say that the bundle is signed"
contains "$build/build.log" "Signed $bundle" || fail "building does not say that it signed the bundle"
if osslsigncode verify -CAfile "$work/cert.pem" -in "$bundle" >"$work/verify.log" 2>&1; then
  for expected in "Signature verification: ok" "Subject: /CN=Corvala Release Test/O=Brightmoor" \
      "Message digest algorithm  : SHA256" "Text description: Corvala" \
      "URL description: $support_url" "Timestamp is not available"; do
    contains "$work/verify.log" "$expected" || fail "the verification does not show \"$expected\""
  done
else
  cat "$work/verify.log" >&2
  fail "osslsigncode does not verify the signed bundle"
fi

# The inspector on the signed bundle: its sample payloads byte for byte, the
# signature, and the signer that osslsigncode names.
inspected signed "$bundle" "$build/CVSetupBundle.settings.txt" \
  "$build/samples/CVSampleLegacySetup.exe" "$build/samples/CorvalaSample.vsix" "$source/samples/licence.txt"
contains "$work/inspect-signed/report.txt" "    signer: /CN=Corvala Release Test/O=Brightmoor" ||
  fail "the inspector does not name the signer"
python3 -c 'import json, sys; sys.exit(json.load(open(sys.argv[1]))["signature"]["verify"]["subject"] != sys.argv[2])' \
  "$work/inspect-signed/report.json" "/CN=Corvala Release Test/O=Brightmoor" ||
  fail "the inspector's JSON does not name the signer"
# The signer's certificate: its validity dates and key use, as openssl reads them.
expected_dates=$(openssl x509 -in "$work/cert.pem" -noout -startdate -enddate -dateopt iso_8601 |
  sed 's/^[^=]*=//' | paste -sd '|' | sed 's/|/ until /')
contains "$work/inspect-signed/report.txt" "    certificate: valid from $expected_dates; key usage Digital Signature; extended key usage Code Signing" ||
  fail "the inspector does not report the certificate's dates ($expected_dates) and key use"

# The password went through a pipe: no argument of osslsigncode holds it.
if ! [ -s "$work/osslsigncode.args" ]; then
  fail "the build did not run osslsigncode"
else
  grep -qxF -- "-readpass" "$work/osslsigncode.args" || fail "osslsigncode was not told to read the password"
  grep -qxF -- "-pass" "$work/osslsigncode.args" && fail "osslsigncode got the password as an argument"
  contains "$work/osslsigncode.args" "$password" && fail "an argument of osslsigncode holds the password"
fi
leaks=$(grep -rlF -- "$password" "$build" "$work/osslsigncode.args")
[ -z "$leaks" ] || fail "the password is written in: $leaks"
grep -q '^CORVALA_SIGN_PASSWORD_ENV:STRING=CORVALA_TEST_SIGN_PASSWORD$' "$build/CMakeCache.txt" ||
  fail "the cache does not name the password's variable"

# The signing step alone, on copies of the bundle without its signature.
osslsigncode remove-signature -in "$bundle" -out "$work/unsigned.exe" >/dev/null 2>&1 ||
  fail "the signature could not be removed for the signing cases"

# sign_case NAME [ENV-ARGUMENTS...] -- [SIGN-OPTIONS...]: signs a copy of
# the unsigned bundle as cases/NAME.exe with the environment changed by env's
# arguments (VARIABLE=VALUE, -u VARIABLE); output in cases/NAME.log, the exit
# status in $status.
sign_case() {
  name=$1
  shift
  cp "$work/unsigned.exe" "$work/cases/$name.exe"
  # The arguments, rotated once through: "--" becomes the signing command.
  count=$#
  separator=no
  while [ "$count" -gt 0 ]; do
    argument=$1
    shift
    count=$((count - 1))
    if [ "$separator" = no ] && [ "$argument" = -- ]; then
      separator=yes
      set -- "$@" sh "$sign" --osslsigncode "$real_osslsigncode" --pkcs12 "$work/cert.p12"
    else
      set -- "$@" "$argument"
    fi
  done
  env "$@" "$work/cases/$name.exe" >"$work/cases/$name.log" 2>&1
  status=$?
  if contains "$work/cases/$name.log" "$password"; then fail "$name: the log shows the password"; fi
}

# expect_refused NAME TEXT: the case failed, said TEXT and left no file.
expect_refused() {
  [ "$status" -ne 0 ] || fail "$1: signing succeeded"
  contains "$work/cases/$1.log" "$2" || fail "$1: the output does not say \"$2\""
  [ ! -e "$work/cases/$1.exe" ] || fail "$1: the unsigned bundle is still there"
}

sign_case wrong-password CORVALA_TEST_SIGN_PASSWORD=wrong -- --password-env CORVALA_TEST_SIGN_PASSWORD
expect_refused wrong-password "osslsigncode could not sign it"

sign_case variable-unset -u CORVALA_TEST_NO_PASSWORD -- --password-env CORVALA_TEST_NO_PASSWORD
expect_refused variable-unset "CORVALA_TEST_NO_PASSWORD (the PKCS#12 password) is not set"

sign_case timestamp-unreachable -- --password-env CORVALA_TEST_SIGN_PASSWORD \
  --timestamp http://127.0.0.1:9/
# Signing works without the server: the last line names the server's setting.
expect_refused timestamp-unreachable "the timestamp server http://127.0.0.1:9/ (SIGN_TIMESTAMP_URL) gave no timestamp"
tail -n 1 "$work/cases/timestamp-unreachable.log" | grep -q "SIGN_TIMESTAMP_URL" ||
  fail "timestamp-unreachable: the last line does not name SIGN_TIMESTAMP_URL"

# A timestamp server that takes the connection and never answers: signing
# stops at the time limit and names the setting.
python3 "$here/silent_server.py" >"$work/silent.port" &
silent_pid=$!
while ! [ -s "$work/silent.port" ]; do sleep 0.1; done
sign_case timestamp-silent CORVALA_SIGN_TIMEOUT=2 -- --password-env CORVALA_TEST_SIGN_PASSWORD \
  --timestamp "http://127.0.0.1:$(cat "$work/silent.port")/"
expect_refused timestamp-silent "did not answer within 2 s"
contains "$work/cases/timestamp-silent.log" "SIGN_TIMESTAMP_URL" || fail "timestamp-silent: SIGN_TIMESTAMP_URL is not named"
kill "$silent_pid"
sign_case timeout-not-a-number CORVALA_SIGN_TIMEOUT=2s -- --password-env CORVALA_TEST_SIGN_PASSWORD
expect_refused timeout-not-a-number 'CORVALA_SIGN_TIMEOUT ("2s") is not a number of seconds'

# Signed twice at the same fixed time, the two files are the same bytes.
sign_case fixed-time-1 SOURCE_DATE_EPOCH=1347408000 -- --password-env CORVALA_TEST_SIGN_PASSWORD
first=$status
sign_case fixed-time-2 SOURCE_DATE_EPOCH=1347408000 -- --password-env CORVALA_TEST_SIGN_PASSWORD
if [ "$first" -ne 0 ] || [ "$status" -ne 0 ]; then
  fail "fixed-time: signing failed"
else
  [ "$(sha256 "$work/cases/fixed-time-1.exe")" = "$(sha256 "$work/cases/fixed-time-2.exe")" ] ||
    fail "fixed-time: two signatures at the same time differ"
  osslsigncode verify -CAfile "$work/cert.pem" -in "$work/cases/fixed-time-1.exe" \
    >"$work/cases/fixed-time.verify" 2>&1 || fail "fixed-time: the signature does not verify"
  contains "$work/cases/fixed-time.verify" "Signing time: Sep 12 00:00:00 2012 GMT" ||
    fail "fixed-time: the signing time is not SOURCE_DATE_EPOCH"
fi

# A local timestamp server: the stamp is there and verifies.
tsa=$work/tsa
mkdir -p "$tsa"
echo 01 >"$tsa/serial"
cat >"$tsa/tsa.cnf" <<'CONFIG'
[ req ]
distinguished_name = subject
[ subject ]
[ timestamping ]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, timeStamping
[ tsa ]
default_tsa = corvala_test_tsa
[ corvala_test_tsa ]
serial = ./serial
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256
accuracy = secs:1
ess_cert_id_alg = sha256
CONFIG
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -keyout "$tsa/tsa.key" -out "$tsa/tsa.pem" \
  -subj "/CN=Corvala Test Timestamps" -config "$tsa/tsa.cnf" -extensions timestamping \
  >"$tsa/openssl.log" 2>&1 || fail "no timestamp server certificate"
python3 "$here/tsa_server.py" "$tsa" >"$tsa/port" 2>"$tsa/server.log" &
tsa_pid=$!
trap 'kill "$tsa_pid" 2>/dev/null' EXIT
tries=0
while ! [ -s "$tsa/port" ] && [ $tries -lt 50 ]; do sleep 0.1; tries=$((tries + 1)); done
sign_case timestamped -- --password-env CORVALA_TEST_SIGN_PASSWORD \
  --timestamp "http://127.0.0.1:$(cat "$tsa/port")/"
if [ "$status" -ne 0 ]; then
  cat "$work/cases/timestamped.log" "$tsa/server.log" >&2
  fail "timestamped: signing failed"
else
  contains "$work/cases/timestamped.log" "timestamp from http://127.0.0.1:" ||
    fail "timestamped: the output does not name the timestamp server"
  osslsigncode verify -CAfile "$work/cert.pem" -TSA-CAfile "$tsa/tsa.pem" \
    -in "$work/cases/timestamped.exe" >"$work/cases/timestamped.verify" 2>&1 ||
    fail "timestamped: the signature does not verify"
  contains "$work/cases/timestamped.verify" "Timestamp Server Signature verification: ok" ||
    fail "timestamped: the bundle has no valid timestamp"
fi
kill "$tsa_pid" 2>/dev/null

# Settings that cannot sign stop the configuration with a reason.
# refused_setting NAME TEXT CMAKE-SETTINGS...
refused_setting() {
  name=$1
  text=$2
  shift 2
  if cmake -S "$source" -B "$build" "$@" >"$work/cases/$name.log" 2>&1; then
    fail "$name: configuring succeeded"
  fi
  says "$work/cases/$name.log" "$text" || fail "$name: configuring does not say \"$text\""
}
refused_setting password-env-not-a-name "CORVALA_SIGN_PASSWORD_ENV: must name an environment variable" \
  -DCORVALA_SIGN_PKCS12="$work/cert.p12" "-DCORVALA_SIGN_PASSWORD_ENV=not a name"
refused_setting password-env-without-pkcs12 "is set but CORVALA_SIGN_PKCS12 is not" \
  -DCORVALA_SIGN_PKCS12= -DCORVALA_SIGN_PASSWORD_ENV=CORVALA_TEST_SIGN_PASSWORD
refused_setting pkcs12-missing "does not exist" \
  -DCORVALA_SIGN_PKCS12="$work/missing.p12" -DCORVALA_SIGN_PASSWORD_ENV=CORVALA_TEST_SIGN_PASSWORD

finish "$work"
