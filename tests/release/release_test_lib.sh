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
