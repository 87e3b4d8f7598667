#!/usr/bin/env bash
# Runs one fuzz target for long: scripts/fuzz.sh TARGET SECONDS [libFuzzer options...]
# Builds the clang tree build-fuzz first. New inputs go to build-fuzz/corpus/TARGET
# (the seed corpus in fuzz/corpus/TARGET is read, never written); a crash,
# leak or hang leaves its input in build-fuzz/fuzz/ to be added to the seeds.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 2 ]; then
  echo "usage: scripts/fuzz.sh TARGET SECONDS [libFuzzer options...]" >&2
  ls fuzz/corpus >&2
  exit 2
fi
target=$1 seconds=$2; shift 2
[ -d "fuzz/corpus/$target" ] || { echo "fuzz: no target $target" >&2; exit 2; }
scripts/build-fuzz.sh >/dev/null
work=build-fuzz/corpus/$target
mkdir -p "$work"
dict=()
[ -f "fuzz/dict/$target.dict" ] && dict=(-dict="fuzz/dict/$target.dict")
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:quarantine_size_mb=64}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# One process; rss_limit and timeout make a memory blow-up or a hang a finding
# (TIMEOUT seconds per input, default 30: a loaded machine stalls for seconds).
exec nice -n 10 "build-fuzz/fuzz/fuzz_$target" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=${TIMEOUT:-30} \
  -print_final_stats=1 -artifact_prefix="build-fuzz/fuzz/$target-" "${dict[@]}" "$@" "$work" "fuzz/corpus/$target"
