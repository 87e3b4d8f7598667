#!/usr/bin/env bash
# REST load benchmark: ostrel-host serving the extension beside nginx, both on
# loopback, measured with wrk in one run.
#
#   bench/rest/run_wrk.sh [BUILD_DIR]      (default: build)
#
# Runs, each DURATION seconds:
#   nginx      GET of a fixed small body
#   ostrel     GET .../TOstrelHelper/EchoString/abc without a session id
#              (every request opens a REST session), then the process's memory
#   ostrel     the same GET with one session's id sent back in "Pragma"
#   floor      the same GET through ostrel-host serving the floor extension
#              (the same hand-off and reply, no web, REST or method work)
#   nginx      the small GET again
#   nginx      POSTs of the upload bodies, which nginx only reads
#   ostrel     the same POSTs to .../TOstrelHelper/UploadImage (1 MiB images),
#              then the memory, and again at the end after the idle runs
#   floor      the same POSTs: the body read whole and 768 KiB of it stored
#   nginx      the reading POSTs again
#   nginx      one of the bodies posted over and over, for comparison
# and prints the ratios to the mean of each pair of nginx runs. The floor's
# ratios bound what any extension that hands requests off the same way can
# reach through ostrel-host on this machine.
#
# Environment: DURATION (default 10), CONNECTIONS (64), THREADS (4),
# WORKERS network threads / processes of both servers (4), WORK_PARENT the
# folder that holds the extension folder copy and so the uploaded files
# (default /tmp; /dev/shm keeps the disk out of the upload figure).
set -euo pipefail

build=${1:-build}
build=$(cd "$build" && pwd)
duration=${DURATION:-10}
connections=${CONNECTIONS:-64}
threads=${THREADS:-4}
workers=${WORKERS:-4}
script_name=/scripts/OstrelHelper.dll
rest=$script_name/datasnap/rest/TOstrelHelper

for tool in wrk nginx curl python3 base64; do
  command -v "$tool" >/dev/null || { echo "run_wrk.sh: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done
[ -x "$build/ostrel-host" ] || { echo "run_wrk.sh: no $build/ostrel-host; build first" >&2; exit 1; }
[ -f "$build/site/OstrelHelper.dll" ] || { echo "run_wrk.sh: no $build/site/OstrelHelper.dll" >&2; exit 1; }
floor_library=$build/bench/rest/libostrel_rest_floor_extension.so
[ -f "$floor_library" ] || { echo "run_wrk.sh: no $floor_library" >&2; exit 1; }

work=$(mktemp -d "${WORK_PARENT:-/tmp}/ostrel-rest-wrk-XXXXXX")
host_pid= floor_pid= nginx_pid=
cleanup() {
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null && wait "$host_pid" 2>/dev/null
  [ -n "$floor_pid" ] && kill "$floor_pid" 2>/dev/null && wait "$floor_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

. "$(dirname "$0")/../lib/nginx_peer.sh"

# A private extension folder: uploads land in its MobileLog/bench.
cp -r "$build/site" "$work/site"
rm -rf "$work/site/CMakeFiles" "$work/site/"*.cmake
mkdir -p "$work/site/MobileLog/bench"

# start_host NAME LIBRARY: an ostrel-host serving LIBRARY on a free port, its
# output in NAME.out and NAME.err; sets started_pid and started_url.
start_host() {
  local port
  port=$(free_port)
  "$build/ostrel-host" --extension "$2" --listen "127.0.0.1:$port" \
    --io-threads "$workers" >"$work/$1.out" 2>"$work/$1.err" &
  started_pid=$!
  wait_port "$port" || { echo "run_wrk.sh: ostrel-host ($1) did not start" >&2; cat "$work/$1.err" >&2; exit 1; }
  started_url=http://127.0.0.1:$port
}

start_host host "$work/site/OstrelHelper.dll"
host_pid=$started_pid host=$started_url

# The floor extension in a folder of its own: it stores beside itself.
mkdir -p "$work/floor/MobileLog/bench"
cp "$floor_library" "$work/floor/floor.so"
start_host floor "$work/floor/floor.so"
floor_pid=$started_pid floor=$started_url

# The upload body: a 1 MiB image as Base64; the file name is set per request.
head -c 1048576 /dev/urandom | base64 -w0 >"$work/image.b64"
printf '{"sessionid":"bench","image":"%s","filename":"probe.bin"}' "$(cat "$work/image.b64")" >"$work/upload.json"
body_bytes=$(stat -c %s "$work/upload.json")

small_body='{"result":["abc"]}'
start_nginx "$work/nginx" "$workers" "$small_body" 4m
nginx=$nginx_url

# Checks before measuring: the replies are the ones expected.
echo_reply=$(curl -s "$host$rest/EchoString/abc")
[ "$echo_reply" = "$small_body" ] || { echo "run_wrk.sh: EchoString answered $echo_reply" >&2; exit 1; }
upload_reply=$(curl -s -H 'Content-Type: application/json' --data-binary @"$work/upload.json" "$host$rest/UploadImage")
[ "$upload_reply" = '{"result":["{\"result\":\"success\"}"]}' ] || { echo "run_wrk.sh: upload answered $upload_reply" >&2; exit 1; }
cmp -s <(base64 -d "$work/image.b64") "$work/site/MobileLog/bench/probe.bin" || { echo "run_wrk.sh: uploaded file differs" >&2; exit 1; }
floor_reply=$(curl -s "$floor$rest/EchoString/abc")
[ "$floor_reply" = "$small_body" ] || { echo "run_wrk.sh: the floor answered $floor_reply" >&2; exit 1; }
curl -s -o /dev/null --data-binary @"$work/upload.json" "$floor$rest/UploadImage"
[ "$(stat -c %s "$work/floor/MobileLog/bench/floor-0.bin" 2>/dev/null)" = $((body_bytes / 4 * 3)) ] ||
  { echo "run_wrk.sh: the floor did not store the upload" >&2; exit 1; }
# A fresh session just before its run: the sessionless run fills the bound
# and ends the least recently used sessions.
new_session() {
  session=$(curl -s -D - -o /dev/null "$host$rest/EchoString/abc" | tr -d '\r' | sed -n 's/^[Pp]ragma: dssession=\([0-9.]*\),.*/\1/p')
  [ -n "$session" ] || { echo "run_wrk.sh: no session id in Pragma" >&2; exit 1; }
}

# Each thread cycles through its own file names, so that no two uploads in
# flight write the same file (a second writer of one file is refused). The
# requests are built once, so that wrk spends no time on them while it runs,
# and go to the path of the URL that wrk is given: nginx reads these same
# requests. They are too many to stay in the processor's caches, so wrk
# spends more on sending them than on one body sent over and over; giving
# both servers the same requests keeps that cost out of the ratio.
cat >"$work/upload.lua" <<LUA
local body = io.open("$work/upload.json", "rb"):read("*a")
local head, tail = body:match('^(.*"filename":")probe%.bin("}%s*)$')
-- Globals: setup() runs in the main state and sets "id" in each thread's state.
id, counter, names = 0, 0, 4 * $connections / $threads
setup = function(thread) id = id + 1; thread:set("id", id) end
init = function()
  prepared = {}
  for i = 1, names do
    prepared[i] = wrk.format("POST", nil, {["Content-Type"] = "application/json"},
                             head .. "t" .. id .. "-" .. i .. ".bin" .. tail)
  end
end
request = function()
  counter = counter % names + 1
  return prepared[counter]
end
LUA
cat >"$work/post.lua" <<LUA
wrk.method = "POST"
wrk.body = io.open("$work/upload.json", "rb"):read("*a")
wrk.headers["Content-Type"] = "application/json"
LUA

declare -A rate errors
run() { # key url [wrk options...]
  local key=$1 url=$2 label=${2#http://127.0.0.1:}
  shift 2
  local out
  out=$(wrk -t"$threads" -c"$connections" -d"${duration}s" "$@" "$url")
  rate[$key]=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  errors[$key]=$(awk '/Non-2xx/ {print $NF} /Socket errors/ {print "socket:" $0}' <<<"$out" | tr '\n' ' ')
  printf '%-17s %-52s %12s req/s  %s\n' "$key" "$label" "${rate[$key]}" "${errors[$key]:+errors: ${errors[$key]}}"
}
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$host_pid/status"; }

echo "wrk: $threads threads, $connections connections, ${duration}s per run; $workers workers per server"
echo "upload body: $body_bytes bytes (a 1 MiB image as Base64)"
printf 'ostrel-host memory before: %s KiB\n' "$(rss_kib)"
# Each nginx figure is taken before and after the runs it is compared with,
# and the two are averaged: on a shared machine the rate drifts over a run.
run nginx_small "$nginx/small"
run echo_new "$host$rest/EchoString/abc"
printf 'ostrel-host memory after the sessionless run: %s KiB\n' "$(rss_kib)"
new_session
run echo_session "$host$rest/EchoString/abc" -H "Pragma: dssession=$session"
run floor_small "$floor$rest/EchoString/abc"
run nginx_small_after "$nginx/small"
run nginx_read "$nginx/upload" -s "$work/upload.lua"
run upload "$host$rest/UploadImage" -s "$work/upload.lua"
printf 'ostrel-host memory after the uploads: %s KiB\n' "$(rss_kib)"
run floor_upload "$floor$rest/UploadImage" -s "$work/upload.lua"
run nginx_read_after "$nginx/upload" -s "$work/upload.lua"
run nginx_read_one "$nginx/upload" -s "$work/post.lua"
printf 'ostrel-host memory at the end, idle since the uploads: %s KiB\n' "$(rss_kib)"

mean() { python3 -c "print((float(\"$1\") + float(\"$2\")) / 2)"; }
ratio() { python3 -c "print(f'{float(\"$1\") / float(\"$2\"):.2f}')"; }
small=$(mean "${rate[nginx_small]}" "${rate[nginx_small_after]}")
read=$(mean "${rate[nginx_read]}" "${rate[nginx_read_after]}")
echo
echo "EchoString without session / nginx small:   $(ratio "${rate[echo_new]}" "$small")"
echo "EchoString with session   / nginx small:   $(ratio "${rate[echo_session]}" "$small")"
echo "1 MiB uploads             / nginx reading: $(ratio "${rate[upload]}" "$read")"
echo "floor: small GET          / nginx small:   $(ratio "${rate[floor_small]}" "$small")"
echo "floor: read and store     / nginx reading: $(ratio "${rate[floor_upload]}" "$read")"
echo "1 MiB uploads             / nginx reading one body: $(ratio "${rate[upload]}" "${rate[nginx_read_one]}")"
