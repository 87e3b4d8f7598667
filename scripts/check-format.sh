#!/usr/bin/env bash
# Fails when a C or C++ file in the repository differs from the house style (.clang-format).
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.c' '*.h' '*.cpp' '*.hpp')
if ! clang-format --dry-run --Werror "${files[@]}" 2>/tmp/ostrel-format.$$; then
  grep -E '^[^ ].*: (warning|error):' /tmp/ostrel-format.$$ | cut -d: -f1 | sort -u | sed 's/^/not in house style: /'
  rm -f /tmp/ostrel-format.$$
  echo "run: clang-format -i FILE  (or: git ls-files '*.cpp' '*.h' | xargs clang-format -i)"
  exit 1
fi
rm -f /tmp/ostrel-format.$$
echo "format: ${#files[@]} files in house style"
