#!/usr/bin/env bash
# HTTP/2 load benchmark: ostrel-host serving the extension beside nginx with
# HTTP/2 on the same certificate, both over TLS on loopback, driven by
# h2load in one run.
#
#   bench/rest/run_h2load.sh [BUILD_DIR]      (default: build)
#
# Scenarios:
#   echo          GET .../TOstrelHelper/EchoString/abc over HTTP/2, at each
#                 connection count of CONNECTIONS with STREAMS streams each;
#                 nginx: return 200 with the same JSON
#   upload_1m     POSTs of a 1 MiB image as Base64 to .../UploadImage at the
#                 first connection count, each connection posting a name of
#                 its own one at a time (one h2load per connection), over
#                 HTTP/2 and over HTTP/1.1, to ostrel-host and to nginx
#                 (which reads each body whole into memory)
#   one_vs_many   EchoString over one HTTP/2 connection with 100 streams,
#                 and over 100 HTTP/1.1 connections
#   floor_echo    EchoString over HTTP/2 as in echo, through the floor
#                 extension (bench/rest/floor_extension.cpp), which answers
#                 as OstrelHelper does but does none of its work: what the
#                 host itself reaches beside nginx
# Each scenario runs nginx first, then ostrel-host; besides the rate, each
# run records the server's processor time (user and system, from /proc,
# summed over all of nginx's processes) per request. With PERF=1 the last
# round's ostrel-host HTTP/2 EchoString run is recorded by perf, and the
# symbols that took most of its time are printed.
#
# Environment: DURATION seconds per run (default 5), CONNECTIONS (default
# "16 256"), STREAMS per connection (10), WORKERS worker processes of nginx
# (default: the processor count), HOST_IO_THREADS network threads of
# ostrel-host, H2LOAD_THREADS threads of h2load in the EchoString runs
# (default 4; one would be the limit, not the servers), SCENARIOS (a subset of the names above), ROUNDS (default 1):
# the figures printed are the medians of the rounds, with each round's ratio
# beside them; WORK_PARENT as for run_wrk.sh.
set -euo pipefail

build=${1:-build}
build=$(cd "$build" && pwd)
duration=${DURATION:-5}
rounds=${ROUNDS:-1}
read -r -a connection_counts <<<"${CONNECTIONS:-16 256}"
streams=${STREAMS:-10}
client_threads=${H2LOAD_THREADS:-4}
workers=${WORKERS:-$(nproc)}
scenarios=${SCENARIOS:-echo floor_echo upload_1m one_vs_many}

. "$(dirname "$0")/../lib/nginx_peer.sh"
. "$(dirname "$0")/../lib/ostrel_bench.sh"
prepare_run "$build" rest-h2load h2load nginx curl python3 base64
host_pid= floor_pid= nginx_pid=
clean_up_at_exit host_pid floor_pid nginx_pid
[ -f "$build/site/OstrelHelper.dll" ] || { echo "run_h2load.sh: no $build/site/OstrelHelper.dll" >&2; exit 1; }
floor_library=$build/bench/rest/libostrel_rest_floor_extension.so
[ -f "$floor_library" ] || { echo "run_h2load.sh: no $floor_library" >&2; exit 1; }
use_tls
copy_site "$build"

# start_host NAME LIBRARY: an ostrel-host over TLS serving LIBRARY on a free
# port; sets started_pid and started_url.
start_host() {
  local port
  port=$(free_port)
  "$build/ostrel-host" --extension "$2" --tls-listen "127.0.0.1:$port" "${tls_options[@]}" \
    ${HOST_IO_THREADS:+--io-threads "$HOST_IO_THREADS"} >"$work/$1.out" 2>"$work/$1.err" &
  started_pid=$!
  wait_port "$port" || { echo "run_h2load.sh: ostrel-host ($1) did not start" >&2; cat "$work/$1.err" >&2; exit 1; }
  started_url=https://127.0.0.1:$port
}
start_host host "$work/site/OstrelHelper.dll"
host_pid=$started_pid host=$started_url
# The floor extension in a folder of its own: it stores beside itself.
mkdir -p "$work/floor/MobileLog/bench"
cp "$floor_library" "$work/floor/floor.so"
start_host floor "$work/floor/floor.so"
floor_pid=$started_pid floor=$started_url

small_body='{"result":["abc"]}'
nginx_http2=1 start_nginx "$work/nginx" "$workers" "$small_body" 16m
nginx=$nginx_url

# One upload body per connection of the upload runs, each with a name of its own.
upload_connections=${connection_counts[0]}
head -c 1048576 /dev/urandom | base64 -w0 >"$work/image.b64"
h2load_uploads=()
for ((i = 0; i < upload_connections; i++)); do
  printf '{"sessionid":"bench","image":"%s","filename":"h2-%d.bin"}' "$(cat "$work/image.b64")" "$i" \
    >"$work/upload_$i.json"
  h2load_uploads+=("$work/upload_$i.json")
done

# Checks before measuring: both speak HTTP/2 and give the replies expected.
expect() { # what got wanted
  [ "$2" = "$3" ] || { echo "run_h2load.sh: $1 answered $2, not $3" >&2; exit 1; }
}
expect "EchoString over HTTP/2" "$(curl -s --http2 -w ' %{http_version}' "$host$rest/EchoString/abc")" \
  "$small_body 2"
expect "nginx over HTTP/2" "$(curl -s --http2 -w ' %{http_version}' "$nginx/small")" "$small_body 2"
expect "the floor over HTTP/2" "$(curl -s --http2 -w ' %{http_version}' "$floor$rest/EchoString/abc")" \
  "$small_body 2"
expect "an upload over HTTP/2" "$(curl -s --http2 --data-binary @"$work/upload_0.json" "$host$rest/UploadImage")" \
  '{"result":["{\"result\":\"success\"}"]}'
cmp -s <(base64 -d "$work/image.b64") "$work/site/MobileLog/bench/h2-0.bin" ||
  { echo "run_h2load.sh: the uploaded file differs" >&2; exit 1; }
expect "nginx reading an upload" "$(curl -s --http2 --data-binary @"$work/upload_0.json" "$nginx/upload")" ok

declare -A rate cpu_us requests
declare -a compared
declare -A ratios first_cpu second_cpu
# versus KEY A_KEY A_PIDS B_KEY B_PIDS OPTIONS_A -- OPTIONS_B: A, then B;
# KEY's ratio is B's rate over A's.
versus() {
  local key=$1 a=$2 a_pids=$3 b=$4 b_pids=$5
  shift 5
  local a_options=() b_options=()
  while [ "$1" != -- ]; do a_options+=("$1"); shift; done
  shift
  b_options=("$@")
  measure_h2load "$a" "$a_pids" "${a_options[@]}"
  measure_h2load "$b" "$b_pids" "${b_options[@]}"
  [ -n "${ratios[$key]:-}" ] || compared+=("$key")
  ratios[$key]+=" $(ratio "${rate[$b]}" "${rate[$a]}")"
  first_cpu[$key]+=" ${cpu_us[$a]}"
  second_cpu[$key]+=" ${cpu_us[$b]}"
}

echo "h2load, ${duration}s per run; ostrel-host: ${HOST_IO_THREADS:-its default number of} network threads; nginx: $workers worker processes; $(nproc) processors"
echo "files under $work"
for ((round = 1; round <= rounds; round++)); do
  [ "$rounds" -gt 1 ] && echo "round $round of $rounds"
  for name in $scenarios; do
    case $name in
    echo)
      for c in "${connection_counts[@]}"; do
        t=$((c < client_threads ? c : client_threads))
        versus "echo/$c x$streams: ours ÷ nginx, HTTP/2" "nginx:h2:echo/$c" "$(nginx_processes)" \
          "ostrel:h2:echo/$c" "$host_pid" -t "$t" -c "$c" -m "$streams" "$nginx/small" -- \
          -t "$t" -c "$c" -m "$streams" "$host$rest/EchoString/abc"
      done
      ;;
    floor_echo)
      for c in "${connection_counts[@]}"; do
        t=$((c < client_threads ? c : client_threads))
        versus "floor echo/$c x$streams: floor ÷ nginx, HTTP/2" "nginx:h2:echo/$c" "$(nginx_processes)" \
          "floor:h2:echo/$c" "$floor_pid" -t "$t" -c "$c" -m "$streams" "$nginx/small" -- \
          -t "$t" -c "$c" -m "$streams" "$floor$rest/EchoString/abc"
      done
      ;;
    upload_1m)
      h2load_bodies=("${h2load_uploads[@]}")
      versus "upload_1m/$upload_connections: nginx HTTP/2 ÷ HTTP/1.1" "nginx:h1:upload_1m" "$(nginx_processes)" \
        "nginx:h2:upload_1m" "$(nginx_processes)" --h1 "$nginx/upload" -- "$nginx/upload"
      versus "upload_1m/$upload_connections: ours HTTP/2 ÷ HTTP/1.1" "ostrel:h1:upload_1m" "$host_pid" \
        "ostrel:h2:upload_1m" "$host_pid" --h1 "$host$rest/UploadImage" -- "$host$rest/UploadImage"
      h2load_bodies=()
      ;;
    one_vs_many)
      versus "echo: 1 HTTP/2 x100 ÷ 100 HTTP/1.1" "ostrel:h1:echo/100" "$host_pid" "ostrel:h2:echo/1x100" \
        "$host_pid" --h1 -t "$client_threads" -c 100 "$host$rest/EchoString/abc" -- -c 1 -m 100 \
        "$host$rest/EchoString/abc"
      ;;
    *) echo "run_h2load.sh: no scenario $name" >&2; exit 1 ;;
    esac
  done
done

echo
printf '%-44s %8s %14s %14s' comparison ratio "us/req first" "us/req second"
[ "$rounds" -gt 1 ] && printf '  %s' "ratio, each round"
echo
for key in "${compared[@]}"; do
  # shellcheck disable=SC2086 # the lists split into their figures
  printf '%-44s %8s %14s %14s' "$key" "$(median 2 ${ratios[$key]})" "$(median 1 ${first_cpu[$key]})" \
    "$(median 1 ${second_cpu[$key]})"
  [ "$rounds" -gt 1 ] && printf ' %s' "${ratios[$key]}"
  echo
done

if [ "${PERF:-0}" = 1 ]; then
  echo
  echo "perf: ostrel-host over HTTP/2, EchoString at ${connection_counts[0]} x$streams"
  perf record -q -g -o "$work/perf.data" -p "$host_pid" -- sleep "$duration" >/dev/null 2>&1 &
  perf_pid=$!
  h2load -D "$duration" -t "$client_threads" -c "${connection_counts[0]}" -m "$streams" "$host$rest/EchoString/abc" \
    >/dev/null 2>&1
  wait "$perf_pid" || true
  perf report -i "$work/perf.data" --stdio --no-children --sort dso,symbol -g none >"$work/perf.txt" 2>/dev/null || true
  grep -E '^ +[0-9]' "$work/perf.txt" | tr -s ' ' | sed -n 1,25p
fi
