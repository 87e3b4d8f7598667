#!/usr/bin/env bash
# Slow-reader benchmark: READERS clients each ask for an image of SIZE bytes
# and read none of it, while wrk measures EchoString (nginx: a 200 with the
# same JSON) over 16 connections. ostrel-host and a tuned nginx in one run,
# one after the other, each serving the same image from the same folder.
#
#   bench/reliability/slow_readers.sh [BUILD_DIR]      (default: build)
#
# For each server it prints the legitimate rate without the readers, with
# them, and the second over the first. A worker that waits on a reader is
# one the extension cannot use: once every worker waits, EchoString stops.
#
# Environment: READERS (default 30), SIZE bytes of the image (default
# 5000000), DURATION seconds of each wrk run (default 5), TLS=1 for HTTPS on
# both servers with one certificate made for the run.
set -euo pipefail

build=${1:-build}
build=$(cd "$build" && pwd)
readers=${READERS:-30}
size=${SIZE:-5000000}
duration=${DURATION:-5}
tls=${TLS:-0}

. "$(dirname "$0")/../lib/nginx_peer.sh"
. "$(dirname "$0")/../lib/ostrel_bench.sh"
prepare_run "$build" slow-readers wrk nginx curl python3 openssl
host_pid= nginx_pid= readers_pid=
clean_up_at_exit readers_pid host_pid nginx_pid

copy_site "$build"
mkdir -p "$work/site/bench"
head -c "$size" /dev/urandom >"$work/site/bench/large.png"
image=$script_name/bench/large.png

scheme=http listen_option=--listen tls_options=()
[ "$tls" = 1 ] && use_tls

port=$(free_port)
"$build/ostrel-host" --extension "$work/site/OstrelHelper.dll" "$listen_option" "127.0.0.1:$port" \
  ${tls_options[@]+"${tls_options[@]}"} >"$work/host.out" 2>"$work/host.err" &
host_pid=$!
wait_port "$port" || { echo "slow_readers.sh: ostrel-host did not start" >&2; cat "$work/host.err" >&2; exit 1; }
host=$scheme://127.0.0.1:$port
small_body='{"result":["abc"]}'
start_nginx "$work/nginx" "$(nproc)" "$small_body" 1m "$script_name" "$work/site"

for url in "$host" "$nginx_url"; do
  curl -s "$url$image" | cmp -s - "$work/site/bench/large.png" ||
    { echo "slow_readers.sh: $url sends other bytes for the image" >&2; exit 1; }
done

# start_readers URL: READERS connections that each ask for URL once and then
# read nothing, until killed.
start_readers() {
  python3 - "$1" "$readers" <<'PY' &
import socket, ssl, sys, time, urllib.parse
url, count = urllib.parse.urlsplit(sys.argv[1]), int(sys.argv[2])
context = None
if url.scheme == "https":
    context = ssl.create_default_context()
    context.check_hostname, context.verify_mode = False, ssl.CERT_NONE
held = []
for _ in range(count):
    connection = socket.create_connection((url.hostname, url.port))
    if context:
        connection = context.wrap_socket(connection)
    connection.sendall(f"GET {url.path} HTTP/1.1\r\nHost: {url.hostname}\r\n\r\n".encode())
    held.append(connection)
while True:
    time.sleep(60)
PY
  readers_pid=$!
  # The replies fill the sockets and the servers' writes stall.
  sleep 3
}

rate_of() { # URL
  wrk -t4 -c16 -d"${duration}s" "$1" | awk '/Requests\/sec/ {print $2}'
}

measure() { # NAME BASE_URL ECHO_URL
  local quiet busy
  quiet=$(rate_of "$3")
  start_readers "$2$image"
  busy=$(rate_of "$3")
  stop_processes "$readers_pid"
  readers_pid=
  printf '%-12s %12s %12s %8s\n' "$1" "$quiet" "$busy" "$(ratio "$busy" "$quiet")"
}

echo "$readers readers of a $size-byte image over $scheme; wrk: 16 connections, ${duration}s per run"
printf '%-12s %12s %12s %8s\n' server "req/s alone" "req/s, readers" ratio
measure nginx "$nginx_url" "$nginx_url/small"
measure ostrel-host "$host" "$host$rest/EchoString/abc"
