# Shared by the release tests (sourced): checks that report and count
# failures, and clean release builds of one checkout.

failures=0

# fail MESSAGE: reports a failed check and carries on.
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

# finish WORK: the test's verdict; its scratch folder goes when it passed.
finish() {
  if [ "$failures" -gt 0 ]; then
    echo "$failures checks failed; the builds and logs are in $1" >&2
    exit 1
  fi
  rm -rf "$1"
  [ -z "${scratch_link:-}" ] || rm -f "$scratch_link"
  echo "all checks passed"
}

# contains FILE TEXT: whether FILE holds TEXT (fixed string).
contains() { grep -qF -- "$2" "$1"; }

# says FILE TEXT: whether FILE holds TEXT with its lines joined and runs of
# spaces made one, as CMake wraps its messages.
says() { tr '\n' ' ' <"$1" | tr -s ' ' | grep -qF -- "$2"; }

# scratch_folder WORK: makes WORK afresh and prints its absolute path.
scratch_folder() {
  rm -rf "$1"
  mkdir -p "$1"
  (cd "$1" && pwd -P)
}

# scratch_outside_builds WORK: as scratch_folder, but the folder is made in
# the temporary directory and WORK (in the test's build tree) becomes a link
# to it: make bundle refuses an OUTPUT inside a CMake build tree. finish
# removes both.
scratch_outside_builds() {
  rm -rf "$1"
  mkdir -p "$(dirname "$1")"
  folder=$(mktemp -d "${TMPDIR:-/tmp}/corvala-$(basename "$1").XXXXXX") || return 1
  ln -s "$folder" "$1"
  printf '%s\n' "$folder"
}

# build_bundle SOURCE BUILD [CMAKE-SETTINGS...]: a fresh Release
# configuration of SOURCE in BUILD with only the bundle built, the way the
# release build does it; output in BUILD/configure.log and BUILD/build.log.
# Returns non-zero (and shows the log) when either step fails.
build_bundle() {
  source_dir=$1
  build_dir=$2
  shift 2
  mkdir -p "$build_dir"
  if ! cmake -S "$source_dir" -B "$build_dir" \
      -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/mingw-i686.cmake" -DCMAKE_BUILD_TYPE=Release \
      -DBUILD_TESTING=OFF "$@" >"$build_dir/configure.log" 2>&1; then
    cat "$build_dir/configure.log" >&2
    return 1
  fi
  if ! cmake --build "$build_dir" --target CVSetupBundle -j 8 >"$build_dir/build.log" 2>&1; then
    cat "$build_dir/build.log" >&2
    return 1
  fi
}

# cmake_refuses NAME BUILD TEXT [CMAKE-SETTINGS...]: configuring $source in
# BUILD with the settings fails, and CMake's message says TEXT.
cmake_refuses() {
  name=$1 refused_dir=$2 text=$3
  shift 3
  if build_bundle "$source" "$refused_dir" "$@" 2>"$refused_dir.err"; then
    fail "$name: CMake configured it"
    return
  fi
  says "$refused_dir.err" "$text" ||
    fail "$name: CMake's message does not say \"$text\": $(grep -A3 'CMake Error' "$refused_dir.err")"
}

# copy_checkout SOURCE DEST: the checkout's files without build folders or
# other ignored files (when SOURCE is not the top of a git checkout, all but
# its build folders).
copy_checkout() {
  mkdir -p "$2"
  if [ "$(git -C "$1" rev-parse --show-toplevel 2>/dev/null)" = "$(cd "$1" && pwd -P)" ]; then
    git -C "$1" ls-files -z --cached --others --exclude-standard |
      tar -C "$1" --null --ignore-failed-read -T - -cf - 2>/dev/null | tar -C "$2" -xf -
  else
    tar -C "$1" --exclude='./build*' -cf - . | tar -C "$2" -xf -
  fi
}

sha256() { sha256sum "$1" | cut -d' ' -f1; }

# run_make ARGUMENTS...: make in the checkout $source as a user runs it,
# with nothing inherited from a make that runs the tests.
run_make() { env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -s --no-print-directory -C "$source" "$@"; }

# inspected NAME BUNDLE SETTINGS LEGACY EXTENSION [LICENCE]: runs
# tools/bundle_contents.py ($source's) on a built bundle in text and in JSON,
# extracting and comparing with the payload files it was built from. Every
# figure must be that of the files (SHA-256 and sizes, the engine's share,
# the licence's line ends and first line, the signature's size in the
# headers), the settings those of the assembler's settings file SETTINGS
# (BUNDLE.settings.txt beside a bundle that CMake assembles), the version
# resource the one pefile reads, the manifest and icon group those of res/,
# and the extracted files the payload files byte for byte. Output in
# $work/inspect-NAME.
inspected() {
  inspect_name=$1
  inspect_bundle=$2
  inspect_settings=$3
  inspect_legacy=$4
  inspect_extension=$5
  inspect_licence=${6:-}
  inspect_out=$work/inspect-$inspect_name
  rm -rf "$inspect_out"
  mkdir -p "$inspect_out"
  set -- --expect-legacy-setup "$inspect_legacy" --expect-extension-package "$inspect_extension"
  if [ -n "$inspect_licence" ]; then set -- "$@" --expect-licence "$inspect_licence"; fi
  "$source/tools/bundle_contents.py" "$@" --extract "$inspect_out/text" "$inspect_bundle" \
    >"$inspect_out/report.txt" 2>"$inspect_out/text.stderr" ||
    fail "$inspect_name: the inspector exits $? ($(cat "$inspect_out/text.stderr"))"
  "$source/tools/bundle_contents.py" --json "$@" --extract "$inspect_out/json" "$inspect_bundle" \
    >"$inspect_out/report.json" 2>"$inspect_out/json.stderr" ||
    fail "$inspect_name: the inspector exits $? with --json ($(cat "$inspect_out/json.stderr"))"
  /usr/bin/python3 "$source/tests/release/bundle_contents_check.py" "$inspect_out" "$inspect_bundle" \
      "$inspect_settings" "$source" "$inspect_legacy" "$inspect_extension" "$inspect_licence" \
      >"$inspect_out/checks.log" 2>&1 ||
    fail "$inspect_name: the inspector's report is not the bundle's: $(cat "$inspect_out/checks.log")"
}

# code_page_licences FOLDER: a licence for each code page that the docs
# accept for it (LICENCE_CODE_PAGE), written in that code page with letters
# outside ASCII in its first line: FOLDER/licence-PAGE.txt, and
# FOLDER/code-pages.txt with a line "PAGE<TAB>FIRST-LINE" for each (the
# first line as UTF-8). ANSI's is Windows-1252 bytes, which the inspector
# decodes as Windows-1252.
code_page_licences() {
  mkdir -p "$1"
  python3 - "$1" <<'PYTHON'
import sys
folder = sys.argv[1]
first_lines = {
    "874": "สัญญาอนุญาต Corvala", "932": "使用許諾契約 Corvala", "936": "许可协议 Corvala",
    "949": "사용권 계약 Corvala", "950": "授權合約 Corvala", "1250": "Licenční smlouva Corvala",
    "1251": "Лицензия Corvala", "1252": "Lizenz: Grüße Corvala", "1253": "Άδεια χρήσης Corvala",
    "1254": "Lisans sözleşmesi Corvala", "1255": "רישיון Corvala", "1256": "ترخيص Corvala",
    "1257": "Licencija ąčęėį Corvala", "1258": "Đơn ưng Corvala", "ANSI": "Lizenz: Grüße Corvala (ANSI)",
}
with open(f"{folder}/code-pages.txt", "w", encoding="utf-8") as table:
    for page, line in first_lines.items():
        codec = "cp1252" if page == "ANSI" else f"cp{page}"
        with open(f"{folder}/licence-{page}.txt", "wb") as licence:
            licence.write(f"{line}\r\nThe terms.\r\n".encode(codec))
        table.write(f"{page}\t{line}\n")
PYTHON
}
