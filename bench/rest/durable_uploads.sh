#!/usr/bin/env bash
# Durable uploads against the disk's own limit, on this machine's disk:
# ostrel-host storing uploads with --durable-uploads on and off, beside fio
# writing and flushing the same files, in one run.
#
#   bench/rest/durable_uploads.sh [BUILD_DIR]      (default: build)
#
# For each size of SIZES (default "1k 100k 1m") and each count of
# CONNECTIONS (default "16 256"), in turn:
#   fio       as many jobs, each writing new files of that size and flushing
#             each one (fdatasync): the disk's limit for the work, since an
#             upload writes a new file too before it takes its name
#   store     the store alone, without HTTP (build/bench/methods/store_bench):
#             as many threads as uploads can be in the extension at once
#             (the connections, at most its 25 workers), each storing files
#             of that size flushed, as a durable upload does: the protocol's
#             own limit on this disk, with its two flushes in turn
#   durable   wrk posting uploads of that size to ostrel-host with
#             --durable-uploads on (the default)
#   cached    the same with --durable-uploads off
#   base      with BASE=DIR, the same against DIR's ostrel-host and extension
#             (a build of an earlier commit, which never flushed)
# Each line gives the rate, the processor time per upload (the server's, from
# /proc; fio's own and its jobs') and the flushes per upload that the disk
# was sent (from /sys/class/block/DEV/stat). The summary gives the medians
# over the rounds, durable ÷ fio, durable ÷ store, and cached ÷ base.
#
# Environment: DURATION seconds per run (default 5), ROUNDS (default 3; the
# order of the runs alternates from round to round), THREADS of wrk (4),
# WORK_PARENT a folder on the disk to measure (default /var/tmp; a memory file
# system is refused).
set -euo pipefail

build=${1:-build}
build=$(cd "$build" && pwd)
duration=${DURATION:-5}
rounds=${ROUNDS:-3}
threads=${THREADS:-4}
read -r -a sizes <<<"${SIZES:-1k 100k 1m}"
read -r -a connection_counts <<<"${CONNECTIONS:-16 256}"
base=${BASE:-}
[ -n "$base" ] && base=$(cd "$base" && pwd)

. "$(dirname "$0")/../lib/nginx_peer.sh"
. "$(dirname "$0")/../lib/ostrel_bench.sh"
WORK_PARENT=${WORK_PARENT:-/var/tmp}
prepare_run "$build" durable-uploads wrk fio curl python3 base64
store_bench=$build/bench/methods/store_bench
[ -x "$store_bench" ] || { echo "durable_uploads.sh: no $store_bench" >&2; exit 1; }
durable_pid= cached_pid= base_pid=
clean_up_at_exit durable_pid cached_pid base_pid
if [ "$(stat -f -c %T "$work")" = tmpfs ]; then
  echo "durable_uploads.sh: $work is in memory; set WORK_PARENT to a folder on the disk" >&2
  exit 1
fi
device=$(basename "$(df --output=source "$work" | tail -1)")
flush_stat=/sys/class/block/$device/stat
[ -r "$flush_stat" ] || flush_stat= device=
# The flush requests the disk has completed (the stat file's 16th field).
flushes() { if [ -n "$flush_stat" ]; then awk '{print $16}' "$flush_stat"; else echo 0; fi; }

# Every server serves a copy of its extension folder, uploads landing in MobileLog/bench.
copy_site "$build"
if [ -n "$base" ]; then
  mkdir -p "$work/base"
  (work=$work/base && copy_site "$base")
fi

# start_host NAME BINARY SITE [options...]: sets started_pid and started_url.
start_host() {
  local name=$1 binary=$2 site=$3 port
  shift 3
  port=$(free_port)
  "$binary" --extension "$site/OstrelHelper.dll" --listen "127.0.0.1:$port" "$@" >"$work/$name.out" 2>"$work/$name.err" &
  started_pid=$!
  wait_port "$port" || { echo "durable_uploads.sh: ostrel-host ($name) did not start" >&2; cat "$work/$name.err" >&2; exit 1; }
  started_url=http://127.0.0.1:$port
}
declare -A server_pid server_url server_site
start_host durable "$build/ostrel-host" "$work/site"
durable_pid=$started_pid server_pid[durable]=$started_pid server_url[durable]=$started_url
start_host cached "$build/ostrel-host" "$work/site" --durable-uploads off
cached_pid=$started_pid server_pid[cached]=$started_pid server_url[cached]=$started_url
server_site[durable]=$work/site server_site[cached]=$work/site
servers="durable cached"
if [ -n "$base" ]; then
  start_host base "$base/ostrel-host" "$work/base/site"
  base_pid=$started_pid server_pid[base]=$started_pid server_url[base]=$started_url server_site[base]=$work/base/site
  servers+=" base"
fi

declare -A image_bytes=([1k]=1024 [100k]=102400 [1m]=1048576)
for size in "${sizes[@]}"; do
  [ -n "${image_bytes[$size]:-}" ] || { echo "durable_uploads.sh: no size $size" >&2; exit 1; }
  upload_body "${image_bytes[$size]}" "$work/image_$size.b64" "$work/upload_$size.json" probe.bin
  for server in $servers; do
    reply=$(curl -s -H 'Content-Type: application/json' --data-binary @"$work/upload_$size.json" \
      "${server_url[$server]}$rest/UploadImage")
    [ "$reply" = '{"result":["{\"result\":\"success\"}"]}' ] ||
      { echo "durable_uploads.sh: $server answered $reply" >&2; exit 1; }
    cmp -s <(base64 -d "$work/image_$size.b64") "${server_site[$server]}/MobileLog/bench/probe.bin" ||
      { echo "durable_uploads.sh: $server stored other bytes" >&2; exit 1; }
  done
done

declare -A rate cpu_us requests flush_per
declare -A runs # "KIND SIZE CONNS" -> the rounds' "rate cpu flushes" triples
# Eight names per connection: a name comes round again only long after its
# last upload, so that no two uploads in flight write one file (the second
# would be refused) even when flushes keep one waiting.
names_per_thread() { echo $((8 * $1 / threads > 0 ? 8 * $1 / threads : 1)); }

run_upload() { # SERVER SIZE CONNECTIONS
  local server=$1 size=$2 c=$3 key="$1 $2 $3" before
  local lua
  lua=$(upload_lua "$work/upload_${size}_$c.lua" "$work/upload_$size.json" "$(names_per_thread "$c")")
  rm -rf "${server_site[$server]}/MobileLog/bench" && mkdir -p "${server_site[$server]}/MobileLog/bench"
  sync -f "$work"
  before=$(flushes)
  measure "$key" "$c" "${server_pid[$server]}" "${server_url[$server]}$rest/UploadImage" -s "$lua"
  flush_per[$key]=$(python3 -c "print(f'{($(flushes) - $before) / max(${requests[$key]}, 1):.2f}')")
  runs[$key]+="${rate[$key]} ${cpu_us[$key]} ${flush_per[$key]};"
}

run_store() { # SIZE CONNECTIONS
  local size=$1 c=$2 key="store $1 $2" out
  local workers=$((c < 25 ? c : 25))
  out=$(STORE_BENCH_DIR=$work "$store_bench" --benchmark_format=json --benchmark_min_time="$duration" \
    --benchmark_filter="^Flushed/bytes:${image_bytes[$size]}/real_time/threads:$workers\$" 2>/dev/null)
  local figures
  figures=$(python3 -c "
import json, sys
run = json.loads(sys.argv[1])['benchmarks'][0]
print(f\"{run['items_per_second']:.2f} {run['flushes'] / run['items_per_second']:.2f}\")" "$out")
  rate[$key]=${figures% *} flush_per[$key]=${figures#* }
  cpu_us[$key]=-
  printf '%-26s %12s req/s (%s threads)\n' "$key" "${rate[$key]}" "$workers"
  runs[$key]+="${rate[$key]} 0 ${flush_per[$key]};"
}

run_fio() { # SIZE CONNECTIONS
  local size=$1 c=$2 key="fio $1 $2" before times ios
  rm -rf "$work/fio" && mkdir -p "$work/fio"
  sync -f "$work"
  before=$(flushes)
  # Each job writes new files of the size (created on open, blocks allocated
  # as written, removed after each pass), each write flushed with fdatasync.
  times=$( { TIMEFORMAT='%U %S'; time fio --name=upload --directory="$work/fio" --rw=write \
    --bs="${image_bytes[$size]}" --filesize="${image_bytes[$size]}" --nrfiles=2 --file_service_type=sequential \
    --fdatasync=1 --fallocate=none --create_on_open=1 --unlink_each_loop=1 --loops=100000000 \
    --time_based --runtime="$duration" --numjobs="$c" --group_reporting --output-format=json \
    --output="$work/fio.json" >/dev/null 2>"$work/fio.err"; } 2>&1)
  ios=$(python3 -c "import json; print(json.load(open('$work/fio.json'))['jobs'][0]['write']['total_ios'])")
  rate[$key]=$(python3 -c "print(f'{$ios / $duration:.2f}')")
  cpu_us[$key]=$(python3 -c "u, s = '$times'.split(); print(f'{(float(u) + float(s)) * 1e6 / max($ios, 1):.1f}')")
  flush_per[$key]=$(python3 -c "print(f'{($(flushes) - $before) / max($ios, 1):.2f}')")
  printf '%-26s %12s req/s %9s us/req\n' "$key" "${rate[$key]}" "${cpu_us[$key]}"
  runs[$key]+="${rate[$key]} ${cpu_us[$key]} ${flush_per[$key]};"
}

echo "uploads on $work (device ${device:-unknown, no flush counts}), $(nproc) processors;" \
  "wrk: $threads threads, ${duration}s per run; $rounds rounds; load now: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((round = 1; round <= rounds; round++)); do
  echo "round $round of $rounds"
  for size in "${sizes[@]}"; do
    for c in "${connection_counts[@]}"; do
      # The order alternates, so that a drift of the machine's load spreads over all.
      order="fio store $servers"
      ((round % 2 == 0)) && order=$(tr ' ' '\n' <<<"$order" | tac | tr '\n' ' ')
      for kind in $order; do
        case $kind in
        fio) run_fio "$size" "$c" ;;
        store) run_store "$size" "$c" ;;
        *) run_upload "$kind" "$size" "$c" ;;
        esac
      done
    done
  done
done

# field KEY N: the median of the Nth figure of the rounds' runs of KEY.
field() {
  local figures
  figures=$(tr ';' '\n' <<<"${runs[$1]}" | awk -v n="$2" 'NF {print $n}' | tr '\n' ' ')
  # shellcheck disable=SC2086 # the figures split
  median "$3" $figures
}
echo
printf '%-5s %5s %8s %8s %10s %7s %7s %10s' size conns "fio/s" "store/s" "durable/s" "÷ fio" "÷ store" "cached/s"
[ -n "$base" ] && printf ' %10s %7s' "base/s" "÷ base"
printf '  %s\n' "us/upload durable cached fio; flushes/upload durable store fio"
for size in "${sizes[@]}"; do
  for c in "${connection_counts[@]}"; do
    fio_rate=$(field "fio $size $c" 1 0) store_rate=$(field "store $size $c" 1 0)
    durable_rate=$(field "durable $size $c" 1 0) cached_rate=$(field "cached $size $c" 1 0)
    printf '%-5s %5s %8s %8s %10s %7s %7s %10s' "$size" "$c" "$fio_rate" "$store_rate" "$durable_rate" \
      "$(ratio "$durable_rate" "$fio_rate")" "$(ratio "$durable_rate" "$store_rate")" "$cached_rate"
    if [ -n "$base" ]; then
      base_rate=$(field "base $size $c" 1 0)
      printf ' %10s %7s' "$base_rate" "$(ratio "$cached_rate" "$base_rate")"
    fi
    printf '  %s %s %s; %s %s %s\n' "$(field "durable $size $c" 2 1)" "$(field "cached $size $c" 2 1)" \
      "$(field "fio $size $c" 2 1)" "$(field "durable $size $c" 3 2)" "$(field "store $size $c" 3 2)" \
      "$(field "fio $size $c" 3 2)"
  done
done
