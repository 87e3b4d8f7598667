#!/usr/bin/env bash
# Configures and builds one tree. Usage: scripts/build.sh DIR [cmake options...]
# CMake's configure output is shown only when the configure fails.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1; shift
if ! configure_log=$(cmake -S . -B "$dir" -G Ninja "$@" 2>&1); then
  printf '%s\n' "$configure_log" >&2
  echo "build.sh: configuring $dir failed" >&2
  exit 1
fi
cmake --build "$dir"
