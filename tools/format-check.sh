#!/bin/sh
# Checks that the C++ sources under src, tests, samples and bench follow
# .clang-format, changing nothing. Lists each file that does not and exits 1;
# `clang-format -i FILE` fixes one. CLANG_FORMAT names another clang-format.
set -eu
cd "$(dirname "$0")/.."
clang_format=${CLANG_FORMAT:-clang-format}
command -v "$clang_format" >/dev/null 2>&1 || {
  echo "format-check: $clang_format is missing (Debian package clang-format)" >&2
  exit 2
}

files=$(find src tests samples bench \( -name '*.cpp' -o -name '*.h' \) -type f 2>/dev/null |
        LC_ALL=C sort)
checked=0
failed=0
for file in $files; do
  checked=$((checked + 1))
  if ! "$clang_format" --style=file --dry-run --Werror "$file" >/dev/null 2>&1; then
    lines=$("$clang_format" --style=file "$file" | diff "$file" - | grep -c '^<' || true)
    echo "$file: $lines lines differ from .clang-format"
    failed=$((failed + 1))
  fi
done
if [ "$failed" -gt 0 ]; then
  echo "format-check: $failed of $checked files need clang-format -i" >&2
  exit 1
fi
echo "format-check: $checked files follow .clang-format"
