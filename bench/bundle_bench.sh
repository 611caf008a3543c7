#!/bin/sh
# Building a bundle, side by side with the tools a release engineer would
# otherwise use, in one run: bench/bundle_bench.sh BUILD_DIR [MIB]
# Around a legacy setup of MIB MiB (1024 unless given: a real program with
# that many bytes of data after it), it times `make bundle` with the engine
# built (ENGINE=), `makensis` making an uninstalled, uncompressed installer of
# the same file, and a plain copy of it, and takes each one's largest
# process (GNU time's maximum resident set); then `make inspect` of that
# bundle, and `make bundle` around the sample payloads. It prints each
# figure and the ratios. The files (about 3 times MIB on disk) are removed.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd -P)
build=$(cd "$1" && pwd -P)
mib=${2:-1024}
"$root/tools/install-deps.sh" nsis time
folder=$(mktemp -d "${TMPDIR:-/tmp}/corvala-bundle-bench.XXXXXX")
trap 'rm -rf "$folder"' EXIT
engine=$build/CVSetupEngine.exe
samples=$build/samples
setup=$folder/CVLSetup.exe
cp "$samples/CVSampleLegacySetup.exe" "$setup"
# Data that does not compress, as a real setup's payload.
head -c $((mib * 1048576)) /dev/urandom >>"$setup"
sync

# measure NAME COMMAND...: runs the command, prints its seconds and the
# largest resident set of it and its children, in MiB, and keeps them.
measure() {
  name=$1
  shift
  # What the step before wrote goes to disk first, so that it slows no other step.
  sync
  /usr/bin/time -f "%e %M" -o "$folder/time" "$@" >"$folder/out" 2>&1 || { cat "$folder/out"; exit 1; }
  read -r seconds kib <"$folder/time"
  eval "${name}_s=$seconds; ${name}_mib=$((kib / 1024))"
  printf '%-44s %8.2f s %6d MiB\n' "$name" "$seconds" $((kib / 1024))
}

# make bundle with the engine built and the sample package and licence.
set -- make -s -C "$root" bundle ENGINE="$engine" SUPPORT_URL=https://brightmoor.example/support \
  EXTENSION_PACKAGE="$samples/CorvalaSample.vsix" LICENCE_TEXT="$root/samples/licence.txt"

echo "Around a legacy setup of $mib MiB:"
measure make_bundle "$@" LEGACY_SETUP="$setup" OUTPUT="$folder/dist/CVSetupBundle.exe"
cat >"$folder/setup.nsi" <<NSI
SetCompress off
OutFile "$folder/nsis-setup.exe"
RequestExecutionLevel user
Section
SetOutPath \$TEMP
File "$setup"
SectionEnd
NSI
measure makensis makensis -V1 "$folder/setup.nsi"
measure copy cp "$setup" "$folder/copy.exe"
measure make_inspect make -s -C "$root" inspect BUNDLE="$folder/dist/CVSetupBundle.exe"
rm -f "$folder/copy.exe" "$folder/nsis-setup.exe"
echo "Around the sample payloads:"
measure sample_bundle "$@" LEGACY_SETUP="$samples/CVSampleLegacySetup.exe" OUTPUT="$folder/dist/Sample.exe"
awk -v b="$make_bundle_s" -v n="$makensis_s" -v c="$copy_s" 'BEGIN {
  printf "make bundle / makensis: %.2fx the time (goal: at most 0.5x)\n", b / n
  printf "make bundle / copy:     %.2fx the time\n", b / c }'
