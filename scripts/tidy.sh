#!/usr/bin/env bash
# clang-tidy over src/ with the checks in .clang-tidy, from the compile
# commands of a configured tree. Usage: scripts/tidy.sh [BUILD_DIR] (build)
# Fails on any warning.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
[ -f "$build/compile_commands.json" ] || { echo "tidy: no $build/compile_commands.json: build first" >&2; exit 1; }
jobs=$(nproc 2>/dev/null || echo 2)
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# The GCC-only warning options of the build are no concern of clang's.
if run-clang-tidy -p "$build" -quiet -j "$jobs" -extra-arg=-Wno-unknown-warning-option "$PWD/src/" >"$log" 2>&1; then
  echo "tidy: src/ is clean"
else
  grep -E 'warning:|error:' -A3 "$log" | grep -v '^--$' >&2 || cat "$log" >&2
  echo "tidy: clang-tidy found problems in src/" >&2
  exit 1
fi
