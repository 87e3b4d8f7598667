#!/usr/bin/env bash
# scripts/check-layers.py on small trees: one that keeps to its table
# passes; an include that points up, units in a circle, a table that runs
# back up and a folder without a row each fail, naming what is wrong.
set -uo pipefail
check=$(cd "$(dirname "$0")/../.." && pwd)/scripts/check-layers.py
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# A tree with a top, `high/` above `low/`, and the files given as PATH=TEXT.
tree() {
  local root=$work/$1
  shift
  mkdir -p "$root/high" "$root/low"
  cat >"$root/README.md" <<'TABLE'
| Folder | What | Includes from |
|---|---|---|
| `./` | the top | `high/` `low/` |
| `high/` | above | `low/` |
| `low/` | below | |
TABLE
  printf '#include "high/a.h"\n#include <vector>\n' >"$root/main.cpp"
  printf '#pragma once\n#include "low/b.h"\n' >"$root/high/a.h"
  printf '#include "high/a.h"\n#include "c.h"\n' >"$root/high/a.cpp"
  printf '#pragma once\n' >"$root/high/c.h"
  printf '#pragma once\n' >"$root/low/b.h"
  local file
  for file in "$@"; do
    mkdir -p "$(dirname "$root/${file%%=*}")"
    printf '%b' "${file#*=}" >"$root/${file%%=*}"
  done
  echo "$root"
}

# expect NAME STATUS TEXT [PATH=TEXT...]: the check of that tree ends with
# STATUS, and its output holds TEXT.
expect() {
  local name=$1 status=$2 text=$3
  shift 3
  local root output
  root=$(tree "$name" "$@")
  output=$("$check" "$root" 2>&1)
  local got=$?
  if [ "$got" != "$status" ] || ! grep -qF -- "$text" <<<"$output"; then
    echo "FAIL $name: status $got (wanted $status), output:"
    echo "$output"
    failures=$((failures + 1))
  fi
}

expect clean 0 "4 includes in"
expect points-up 1 "low/b.cpp: includes high/a.h from high/, which low/ may not include from" \
  'low/b.cpp=#include "low/b.h"\n#include "high/a.h"\n'
expect to-the-top 1 "includes main.h from ./, which high/ may not include from" \
  'main.h=#pragma once\n' 'high/c.h=#pragma once\n#include "main.h"\n'
expect circle 1 "units include each other in a circle: high/a -> high/c -> high/a" \
  'high/c.cpp=#include "high/a.h"\n'
expect table-runs-up 1 "low/ may include from high/, whose row is not below it" \
  'README.md=| `./` | top | `high/` `low/` |\n| `high/` | above | `low/` |\n| `low/` | below | `high/` |\n'
expect no-row 1 "its folder other/ has no row" 'other/d.h=#pragma once\n'

[ "$failures" = 0 ] && echo "check-layers: every case as expected"
exit $((failures > 0))
