#!/bin/sh
# Two clean release builds of the same checkout give a byte-identical
# CVSetupBundle.exe and CVSetupEngine.exe, the engine of the tested tree: one from the checkout itself, one from a copy of it in
# another folder, built into folders of different depth, under another time
# zone, locale and umask. Neither build is signed, and both say so.
#   reproducible_test.sh SOURCE WORK
set -u
here=$(cd "$(dirname "$0")" && pwd -P)
. "$here/release_test_lib.sh"
source=$1
work=$(scratch_folder "$2")

copy="$work/second checkout/corvala"
copy_checkout "$source" "$copy"

(export TZ=UTC LC_ALL=C; umask 022; build_bundle "$source" "$work/a") || fail "build A failed"
(export TZ=Pacific/Auckland LC_ALL=C.UTF-8; umask 077
 build_bundle "$copy" "$work/b/a deeper build folder") || fail "build B failed"
a=$work/a
b="$work/b/a deeper build folder"
[ "$failures" -eq 0 ] || finish "$work"

if [ "$(sha256 "$a/CVSetupBundle.exe")" = "$(sha256 "$b/CVSetupBundle.exe")" ]; then
  echo "CVSetupBundle.exe: $(sha256 "$a/CVSetupBundle.exe") in both builds"
else
  fail "the two builds' CVSetupBundle.exe differ"
  # Where: the sample payloads, then the sections of the two images.
  for payload in CVSampleLegacySetup.exe CorvalaSample.vsix; do
    cmp -s "$a/samples/$payload" "$b/samples/$payload" || echo "the sample $payload differs" >&2
  done
  for section in .text .rdata .data .rsrc .reloc; do
    i686-w64-mingw32-objcopy -O binary -j "$section" "$a/CVSetupBundle.exe" "$work/a$section"
    i686-w64-mingw32-objcopy -O binary -j "$section" "$b/CVSetupBundle.exe" "$work/b$section"
    cmp -s "$work/a$section" "$work/b$section" || echo "section $section differs" >&2
  done
fi

# The engine is the same in both, and the same as this tree's, whose bundles
# the other suites ran: the engine a release ships is the one they tested.
for engine in "$a/CVSetupEngine.exe" "$b/CVSetupEngine.exe"; do
  [ "$(sha256 "$engine")" = "$(sha256 "${CORVALA_TEST_ENGINE:?this tree's engine}")" ] ||
    fail "$engine is not the engine of the tested tree, $CORVALA_TEST_ENGINE"
done

# An unsigned build says so when it is configured and when it is linked, and
# carries no signature.
for build in "$a" "$b"; do
  contains "$build/configure.log" "CVSetupBundle: not signed" ||
    fail "$build: configuring does not say that the bundle is not signed"
  contains "$build/build.log" "CVSetupBundle.exe is not signed" ||
    fail "$build: building does not say that the bundle is not signed"
  if osslsigncode verify -in "$build/CVSetupBundle.exe" >"$build/verify.log" 2>&1 ||
      ! contains "$build/verify.log" "No signature found"; then
    fail "$build: CVSetupBundle.exe has a signature"
  fi
done

finish "$work"
