#!/usr/bin/env bash
# REST load benchmark: ostrel-host serving the extension beside a tuned nginx,
# both on loopback, measured with wrk in one run.
#
#   bench/rest/run_wrk.sh [BUILD_DIR]      (default: build)
#
# Scenarios, each at every connection count of CONNECTIONS (uploads of 1 MiB
# and more at the first count only):
#   echo          GET .../TOstrelHelper/EchoString/abc without a session id
#                 (every request opens a REST session); nginx: return 200
#                 with the same JSON
#   echo_session  the same GET with one session's id sent back in "Pragma"
#   static        a 1 KiB style sheet from the extension folder; nginx serves
#                 the same file from the same folder
#   upload_1k, upload_100k, upload_1m, upload_10m
#                 POSTs to .../TOstrelHelper/UploadImage of an image of that
#                 size as Base64; nginx reads each body whole into memory
#   floor_*       with FLOOR=1: echo and upload_1k through the floor
#                 extension (bench/rest/floor_extension.cpp), which hands
#                 requests off the same way and does none of the work
#   handshake     echo with "Connection: close": a new connection, and under
#                 TLS a full handshake, per request
# With TLS=1 both servers speak HTTPS only, with one certificate (P-256)
# made for the run and the same TLS settings; the default scenarios are then
# echo, upload_1m and handshake.
# Each scenario runs nginx first, then ostrel-host (and the floor), so that
# every ratio compares runs seconds apart. Besides the rate, each run records
# the server's processor time (user and system, from /proc, summed over all
# of nginx's processes) per request.
#
# Environment: DURATION seconds per run (default 5), CONNECTIONS (default
# "16 256"), THREADS of wrk (4), WORKERS worker processes of nginx (default:
# the processor count), HOST_IO_THREADS network threads of ostrel-host
# (default: its own choice from the processor count), SCENARIOS (a
# subset of the names above), ROUNDS (default 1): the scenarios run that
# many times over, and each figure printed is the median of the rounds
# (with each round's ratio beside it), UPLOAD_SESSIONS (default 1): uploads go to
# that many session folders in turn instead of all to one (where the
# folder's lock in the kernel orders every store), WORK_PARENT the folder that holds the
# extension folder copy and so the uploaded files (default /dev/shm when it
# exists, else /tmp), BASELINE another build folder: its ostrel-host serves
# the same extension folder beside ours, each scenario runs it right after
# or right before ours (in turns from round to round), and the summary adds
# our ratio to it with its processor time per request.
set -euo pipefail

build=${1:-build}
build=$(cd "$build" && pwd)
duration=${DURATION:-5}
rounds=${ROUNDS:-1}
upload_sessions=${UPLOAD_SESSIONS:-1}
read -r -a connection_counts <<<"${CONNECTIONS:-16 256}"
threads=${THREADS:-4}
workers=${WORKERS:-$(nproc)}
tls=${TLS:-0}
default_scenarios="echo echo_session static upload_1k upload_100k upload_1m upload_10m"
[ "$tls" = 1 ] && default_scenarios="echo upload_1m handshake"
scenarios=${SCENARIOS:-$default_scenarios}
[ "${FLOOR:-0}" = 1 ] && [ -z "${SCENARIOS:-}" ] && scenarios+=" floor_echo floor_upload_1k"

. "$(dirname "$0")/../lib/nginx_peer.sh"
. "$(dirname "$0")/../lib/ostrel_bench.sh"
prepare_run "$build" rest-wrk wrk nginx curl python3 base64
host_pid= floor_pid= nginx_pid= baseline_pid=
clean_up_at_exit host_pid floor_pid nginx_pid baseline_pid
baseline=${BASELINE:+$(cd "$BASELINE" && pwd)}
[ -z "$baseline" ] || [ -x "$baseline/ostrel-host" ] || { echo "run_wrk.sh: no $baseline/ostrel-host" >&2; exit 1; }
[ -f "$build/site/OstrelHelper.dll" ] || { echo "run_wrk.sh: no $build/site/OstrelHelper.dll" >&2; exit 1; }
floor_library=$build/bench/rest/libostrel_rest_floor_extension.so
[ -f "$floor_library" ] || { echo "run_wrk.sh: no $floor_library" >&2; exit 1; }

listen_option=--listen scheme=http
[ "$tls" = 1 ] && use_tls

# A private extension folder: uploads land in its MobileLog/bench.
copy_site "$build"
mkdir -p "$work/site/bench"
for ((i = 1; i <= upload_sessions; i++)); do mkdir -p "$work/site/MobileLog/bench$i"; done
head -c 768 /dev/urandom | base64 -w 64 | head -c 1024 >"$work/site/bench/small.css"

# start_host NAME LIBRARY: an ostrel-host serving LIBRARY on a free port, its
# output in NAME.out and NAME.err; sets started_pid and started_url.
start_host() {
  local port
  port=$(free_port)
  "${3:-$build}/ostrel-host" --extension "$2" "$listen_option" "127.0.0.1:$port" ${tls_options[@]+"${tls_options[@]}"} \
    ${HOST_IO_THREADS:+--io-threads "$HOST_IO_THREADS"} >"$work/$1.out" 2>"$work/$1.err" &
  started_pid=$!
  wait_port "$port" || { echo "run_wrk.sh: ostrel-host ($1) did not start" >&2; cat "$work/$1.err" >&2; exit 1; }
  started_url=$scheme://127.0.0.1:$port
}

start_host host "$work/site/OstrelHelper.dll"
host_pid=$started_pid host=$started_url
# The floor extension in a folder of its own: it stores beside itself.
mkdir -p "$work/floor/MobileLog/bench"
cp "$floor_library" "$work/floor/floor.so"
start_host floor "$work/floor/floor.so"
floor_pid=$started_pid floor=$started_url
if [ -n "$baseline" ]; then
  start_host baseline "$work/site/OstrelHelper.dll" "$baseline"
  baseline_pid=$started_pid baseline_host=$started_url
fi

small_body='{"result":["abc"]}'
start_nginx "$work/nginx" "$workers" "$small_body" 16m "$script_name" "$work/site"
nginx=$nginx_url

# The upload bodies: an image of each size as Base64; the file name is set
# per request.
declare -A image_bytes=([1k]=1024 [100k]=102400 [1m]=1048576 [10m]=10485760)
for size in "${!image_bytes[@]}"; do
  upload_body "${image_bytes[$size]}" "$work/image_$size.b64" "$work/upload_$size.json" probe.bin
done

# Checks before measuring: both servers give the replies expected.
expect() { # what got wanted
  [ "$2" = "$3" ] || { echo "run_wrk.sh: $1 answered $2, not $3" >&2; exit 1; }
}
expect "EchoString" "$(curl -s "$host$rest/EchoString/abc")" "$small_body"
expect "nginx /small" "$(curl -s "$nginx/small")" "$small_body"
expect "the floor" "$(curl -s "$floor$rest/EchoString/abc")" "$small_body"
[ -z "$baseline" ] || expect "the baseline" "$(curl -s "$baseline_host$rest/EchoString/abc")" "$small_body"
for url in "$host" "$nginx"; do
  curl -s "$url$script_name/bench/small.css" | cmp -s - "$work/site/bench/small.css" ||
    { echo "run_wrk.sh: $url sends other bytes for the style sheet" >&2; exit 1; }
done
for size in "${!image_bytes[@]}"; do
  expect "an upload of $size" \
    "$(curl -s -H 'Content-Type: application/json' --data-binary @"$work/upload_$size.json" "$host$rest/UploadImage")" \
    '{"result":["{\"result\":\"success\"}"]}'
  cmp -s <(base64 -d "$work/image_$size.b64") "$work/site/MobileLog/bench/probe.bin" ||
    { echo "run_wrk.sh: the uploaded file of $size differs" >&2; exit 1; }
  expect "nginx reading $size" "$(curl -s --data-binary @"$work/upload_$size.json" "$nginx/upload")" ok
done
# A fresh session just before its run: the sessionless run fills the bound
# and ends the least recently used sessions.
new_session() {
  session=$(session_of "$host$rest/EchoString/abc")
  [ -n "$session" ] || { echo "run_wrk.sh: no session id in Pragma" >&2; exit 1; }
  [ -z "$baseline" ] || baseline_session=$(session_of "$baseline_host$rest/EchoString/abc")
}

# upload_script SIZE CONNECTIONS: a wrk script posting the SIZE body (nginx
# reads these same requests).
upload_script() {
  # The smaller the upload, the more names: a name must wait long enough for
  # its next turn that a worker preempted meanwhile has let go of its file.
  local factor
  case $1 in 1k) factor=16 ;; 100k) factor=8 ;; 1m) factor=4 ;; *) factor=2 ;; esac
  upload_lua "$work/upload_$1_$2.lua" "$work/upload_$1.json" $((factor * $2 / threads)) "$upload_sessions"
}


declare -A rate cpu_us requests
# Per scenario and connection count, in the order first run: each round's
# ratio and both servers' processor time per request.
declare -a compared
declare -A ratios ours_cpu nginx_cpu baseline_ratios baseline_cpu
# compare NAME CONNECTIONS NGINX_URL OSTREL_URL [wrk options...]: nginx, then ostrel-host.
compare() {
  local name=$1 c=$2 nginx_url=$3 ours_url=$4 server=$host_pid ours=ostrel
  shift 4
  [[ $name == floor_* ]] && server=$floor_pid ours=floor
  local against=
  [ -n "$baseline" ] && [ "$ours" = ostrel ] && against=${ours_url/#$host/$baseline_host}
  measure "nginx:$name/$c" "$c" "$(nginx_processes)" "$nginx_url" "$@"
  # The baseline's own session where the request names ours.
  local options=("$@")
  [ -n "$against" ] && [ "$name" = echo_session ] && options=("${@//$session/$baseline_session}")
  [ -n "$against" ] && ((round % 2 == 0)) && measure "baseline:$name/$c" "$c" "$baseline_pid" "$against" "${options[@]}"
  measure "$ours:$name/$c" "$c" "$server" "$ours_url" "$@"
  [ -n "$against" ] && ((round % 2 == 1)) && measure "baseline:$name/$c" "$c" "$baseline_pid" "$against" "${options[@]}"
  local key="$name $c"
  [ -n "${ratios[$key]:-}" ] || compared+=("$key")
  ratios[$key]+=" $(ratio "${rate[$ours:$name/$c]}" "${rate[nginx:$name/$c]}")"
  ours_cpu[$key]+=" ${cpu_us[$ours:$name/$c]}"
  nginx_cpu[$key]+=" ${cpu_us[nginx:$name/$c]}"
  if [ -n "$against" ]; then
    baseline_ratios[$key]+=" $(ratio "${rate[$ours:$name/$c]}" "${rate[baseline:$name/$c]}")"
    baseline_cpu[$key]+=" ${cpu_us[baseline:$name/$c]}"
  fi
}

echo "wrk: $threads threads, ${duration}s per run; ostrel-host: ${HOST_IO_THREADS:-its default number of} network threads; nginx: $workers worker processes; $(nproc) processors; uploads to $upload_sessions session folder(s)"
[ -z "$baseline" ] || echo "baseline: $baseline/ostrel-host, in turns with ours"
echo "files under $work"
for ((round = 1; round <= rounds; round++)); do
  [ "$rounds" -gt 1 ] && echo "round $round of $rounds"
  for c in "${connection_counts[@]}"; do
    for name in $scenarios; do
      case $name in
      echo) compare echo "$c" "$nginx/small" "$host$rest/EchoString/abc" ;;
      echo_session)
        new_session
        compare echo_session "$c" "$nginx/small" "$host$rest/EchoString/abc" -H "Pragma: dssession=$session"
        ;;
      static) compare static "$c" "$nginx$script_name/bench/small.css" "$host$script_name/bench/small.css" ;;
      upload_1m | upload_10m)
        [ "$c" = "${connection_counts[0]}" ] || continue
        compare "$name" "$c" "$nginx/upload" "$host$rest/UploadImage" -s "$(upload_script "${name#upload_}" "$c")"
        ;;
      upload_*) compare "$name" "$c" "$nginx/upload" "$host$rest/UploadImage" -s "$(upload_script "${name#upload_}" "$c")" ;;
      handshake) compare handshake "$c" "$nginx/small" "$host$rest/EchoString/abc" -H "Connection: close" ;;
      floor_echo) compare floor_echo "$c" "$nginx/small" "$floor$rest/EchoString/abc" ;;
      floor_upload_1k) compare floor_upload_1k "$c" "$nginx/upload" "$floor$rest/UploadImage" -s "$(upload_script 1k "$c")" ;;
      *) echo "run_wrk.sh: no scenario $name" >&2; exit 1 ;;
      esac
    done
  done
done
printf 'ostrel-host memory at the end: %s KiB\n' "$(awk '/^VmRSS/ {print $2}' "/proc/$host_pid/status")"

echo
printf '%-16s %5s %8s %12s %12s' scenario conns "÷ nginx" "us/req ours" "us/req nginx"
[ -n "$baseline" ] && printf ' %10s %15s' "÷ baseline" "us/req baseline"
[ "$rounds" -gt 1 ] && printf '  %s' "÷ nginx, each round"
[ "$rounds" -gt 1 ] && [ -n "$baseline" ] && printf ' | %s' "÷ baseline, each round"
echo
for key in "${compared[@]}"; do
  read -r name c <<<"$key"
  # shellcheck disable=SC2086 # the lists split into their figures
  printf '%-16s %5s %8s %12s %12s' "$name" "$c" "$(median 2 ${ratios[$key]})" "$(median 1 ${ours_cpu[$key]})" \
    "$(median 1 ${nginx_cpu[$key]})"
  # shellcheck disable=SC2086
  [ -n "${baseline_ratios[$key]:-}" ] &&
    printf ' %10s %15s' "$(median 2 ${baseline_ratios[$key]})" "$(median 1 ${baseline_cpu[$key]})"
  [ "$rounds" -gt 1 ] && printf ' %s' "${ratios[$key]}"
  [ "$rounds" -gt 1 ] && [ -n "${baseline_ratios[$key]:-}" ] && printf ' |%s' "${baseline_ratios[$key]}"
  echo
done
