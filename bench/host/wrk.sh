#!/usr/bin/env bash
# Load benchmark of ostrel-host beside nginx, both on loopback, with wrk.
# Builds nothing: give it a build folder that holds ostrel-host and site/.
#
#   bench/host/wrk.sh BUILD_DIR
#
# Settings (environment):
#   EXTENSION  library to serve (default BUILD_DIR/site/OstrelHelper.dll)
#   GET_PATH   small GET through the extension (default the script name + "/")
#   POST_PATH  target of the 1 MB POST (default the script name + "/")
#   DURATION   seconds per run (default 5)   CONNECTIONS (default 32)
#   THREADS    wrk threads (default 2)       WORKERS network threads of both
#              servers (default 4)
#   HOST_ARGS  more ostrel-host options, e.g. "--extension-calls threads" to
#              compare with every call made from the server threads
set -euo pipefail

build=${1:?usage: $0 BUILD_DIR}
build=$(cd "$build" && pwd)
host_bin=$build/ostrel-host
extension=${EXTENSION:-$build/site/OstrelHelper.dll}
script_name=/scripts/OstrelHelper.dll
get_path=${GET_PATH:-$script_name/}
post_path=${POST_PATH:-$script_name/}
duration=${DURATION:-5}
connections=${CONNECTIONS:-32}
threads=${THREADS:-2}
workers=${WORKERS:-4}
read -r -a host_args <<<"${HOST_ARGS:-}"

for tool in wrk nginx python3; do
  command -v "$tool" >/dev/null || { echo "wrk.sh: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done
[ -x "$host_bin" ] || { echo "wrk.sh: no $host_bin; build first" >&2; exit 1; }
[ -f "$extension" ] || { echo "wrk.sh: no extension at $extension" >&2; exit 1; }

work=$(mktemp -d /tmp/ostrel-wrk-XXXXXX)
host_pid= nginx_pid=
cleanup() {
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null && wait "$host_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

. "$(dirname "$0")/../lib/nginx_peer.sh"

# --- ostrel-host ---
mkfifo "$work/host.out"
"$host_bin" --extension "$extension" --listen 127.0.0.1:0 --io-threads "$workers" "${host_args[@]}" >"$work/host.out" 2>"$work/host.err" &
host_pid=$!
read -r -t 30 line <"$work/host.out" || { echo "wrk.sh: host did not start" >&2; cat "$work/host.err" >&2; exit 1; }
host_url=${line#listening on }
host_url=${host_url%$script_name/}
host_url=${host_url%/}

# --- nginx: a fixed small body, and a location that reads a 1 MB body ---
start_nginx "$work/nginx" "$workers" '<html><body>small page</body></html>\n' 2m

# --- the runs ---
cat >"$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = string.rep("x", 1048576)
wrk.headers["Content-Type"] = "application/octet-stream"
LUA

status_of() { curl -s -o /dev/null -w '%{http_code}' -X "$1" ${3:+--data-binary @"$3"} "$2"; }
head -c 1048576 /dev/zero | tr '\0' x >"$work/body.bin"

run() { # label url [post]
  local label=$1 url=$2 script=()
  [ "${3:-}" = post ] && script=(-s "$work/post.lua")
  local rate
  rate=$(wrk -t"$threads" -c"$connections" -d"${duration}s" "${script[@]}" "$url" | awk '/Requests\/sec/ {print $2}')
  printf '%-44s %12s req/s\n' "$label" "${rate:-failed}"
}

echo "ostrel-host $host_url  extension $(basename "$extension")  nginx $nginx_url"
echo "wrk: $threads threads, $connections connections, ${duration}s per run; $workers network threads each server"
echo "GET $get_path answers $(status_of GET "$host_url$get_path"), POST $post_path answers $(status_of POST "$host_url$post_path" "$work/body.bin")"
run "ostrel-host: small GET through the extension" "$host_url$get_path"
run "ostrel-host: 1 MB POST" "$host_url$post_path" post
run "nginx: small fixed body" "$nginx_url/small"
run "nginx: reads a 1 MB body" "$nginx_url/upload" post
# What the host told the operator while it ran (where it calls the extension).
[ -s "$work/host.err" ] && sed 's/^/ostrel-host said: /' "$work/host.err"
true
