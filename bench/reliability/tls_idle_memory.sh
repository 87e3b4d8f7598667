#!/usr/bin/env bash
# Memory per idle TLS keep-alive connection: ostrel-host beside nginx (one
# worker per processor) with the same certificate and TLS settings, both on
# loopback.
#
#   bench/reliability/tls_idle_memory.sh [BUILD_DIR]      (default: build)
#
# For each server and round, CONNECTIONS TLS connections (default 2000) are
# opened at RATE per second (500); each completes its handshake, asks once
# (ostrel-host: "/", which the host answers itself, so that no extension
# state is counted; nginx: /small) and then stays idle. Once they are all
# established and have settled, it prints the resident memory the server grew
# by per connection held (RSS, all nginx processes summed). With LARGE=1
# each asks instead for a 64 KiB style sheet (both servers send the same
# file), so that its record buffers were filled once before it fell idle.
# Each round starts both servers afresh, so that no round reuses memory an
# earlier one left resident; ROUNDS (2) repeats it, as the figure varies a
# little.
set -euo pipefail

build=${1:-build}
build=$(cd "$build" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
connections=${CONNECTIONS:-2000}
rate=${RATE:-500}
rounds=${ROUNDS:-2}

. "$here/../lib/nginx_peer.sh"
. "$here/../lib/ostrel_bench.sh"
prepare_run "$build" tls-idle nginx openssl python3 ss curl
host_pid= nginx_pid= hold_pid=
clean_up_at_exit hold_pid host_pid nginx_pid
ulimit -n "$(ulimit -Hn)"

use_tls
copy_site "$build"
mkdir -p "$work/site/bench"
head -c 49152 /dev/urandom | base64 -w 64 >"$work/site/bench/large.css"
large=$script_name/bench/large.css

# start SERVER: sets server_port and target.
start() {
  if [ "$1" = ostrel ]; then
    server_port=$(free_port) target=/
    "$build/ostrel-host" --extension "$work/site/OstrelHelper.dll" --tls-listen "127.0.0.1:$server_port" \
      "${tls_options[@]}" >"$work/host.out" 2>"$work/host.err" &
    host_pid=$!
    wait_port "$server_port" || { echo "tls_idle_memory.sh: ostrel-host did not start" >&2; cat "$work/host.err" >&2; exit 1; }
  else
    start_nginx "$work/nginx" "$(nproc)" '{"result":["abc"]}' 1m "$script_name" "$work/site"
    server_port=${nginx_url##*:} target=/small
  fi
  if [ "${LARGE:-0}" = 1 ]; then
    target=$large
  fi
}
stop() {
  local pid
  pid=$([ "$1" = ostrel ] && echo "$host_pid" || echo "$nginx_pid")
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  host_pid= nginx_pid=
}

results=()
for round in $(seq "$rounds"); do
  for server in nginx ostrel; do
    start "$server"
    # One-time allocations (threads' arenas, the session cache) come first.
    for _ in $(seq 20); do curl -sk -o /dev/null "https://127.0.0.1:$server_port$target"; done
    sleep 2
    before=$(server_rss "$server")
    ramp=$((connections / rate + 2))
    python3 "$here/hold_connections.py" 127.0.0.1 "$server_port" tls_idle "$target" "$connections" "$rate" \
      $((ramp + 30)) >"$work/hold.out" 2>&1 &
    hold_pid=$!
    for _ in $(seq $((ramp * 10 + 100))); do
      [ "$(held "$server_port")" -ge "$connections" ] && break
      sleep 0.1
    done
    # Replies read, tickets taken: the connections are idle now.
    sleep 3
    now=$(held "$server_port")
    during=$(server_rss "$server")
    kill "$hold_pid" 2>/dev/null || true
    wait "$hold_pid" 2>/dev/null || true
    hold_pid=
    per=$(python3 -c "print(f'{max(0, $during - $before) * 1024 / max(1, $now):.0f}')")
    stop "$server"
    results+=("$(printf '%-6s %-7s %9s %12s %12s %10s' "$round" "$server" "$now" "$before" "$during" "$per")")
    echo "${results[-1]}"
  done
done

echo
echo "idle TLS connections: $connections opened at $rate/s, each after one GET of $([ "${LARGE:-0}" = 1 ] && echo "64 KiB" || echo "a short reply"); RSS in KiB"
printf '%-6s %-7s %9s %12s %12s %10s\n' round server held "RSS before" "RSS held" "B/held"
printf '%s\n' "${results[@]}"
