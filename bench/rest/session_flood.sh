#!/usr/bin/env bash
# Session flood over loopback: wrk sends REST requests without a session id
# (each opens a session) to ostrel-host until FLOOD of them are answered,
# while one client uses its own session every INTERVAL seconds. The client
# must never see 403 "Session has expired"; the script says what it saw.
#
#   bench/rest/session_flood.sh [BUILD_DIR]   (default: build)
#
# Environment: FLOOD requests (default 200000), INTERVAL seconds (10),
# CONNECTIONS of wrk (16), THREADS of wrk (4).
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
flood=${FLOOD:-200000}
interval=${INTERVAL:-10}
connections=${CONNECTIONS:-16}
threads=${THREADS:-4}
rest=/scripts/OstrelHelper.dll/datasnap/rest/TOstrelHelper

for tool in wrk curl python3; do
  command -v "$tool" >/dev/null || { echo "session_flood.sh: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done
[ -x "$build/ostrel-host" ] || { echo "session_flood.sh: no $build/ostrel-host; build first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-session-flood-XXXXXX")
host_pid= client_pid=
cleanup() {
  [ -n "$client_pid" ] && kill "$client_pid" 2>/dev/null && wait "$client_pid" 2>/dev/null
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null && wait "$host_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

. "$(dirname "$0")/../lib/nginx_peer.sh" # free_port, wait_port

cp -r "$build/site" "$work/site"
port=$(free_port)
"$build/ostrel-host" --extension "$work/site/OstrelHelper.dll" --listen "127.0.0.1:$port" \
  >"$work/host.out" 2>"$work/host.err" &
host_pid=$!
wait_port "$port" || { echo "session_flood.sh: ostrel-host did not start" >&2; cat "$work/host.err" >&2; exit 1; }
url=http://127.0.0.1:$port

# The client's session: the id from the Pragma of its first reply.
session=$(curl -s -D - -o /dev/null "$url$rest/EchoString/client" | tr -d '\r' |
  sed -n 's/^[Pp]ragma: dssession=\([^,]*\),.*/\1/p')
[ -n "$session" ] || { echo "session_flood.sh: no session id in the first reply" >&2; exit 1; }

# The client, every INTERVAL seconds: one status per line.
(
  while true; do
    curl -s -o /dev/null -w '%{http_code}\n' -H "Pragma: dssession=$session" "$url$rest/EchoString/client"
    sleep "$interval"
  done
) >"$work/client.txt" &
client_pid=$!

sent=0 runs=0
start=$(date +%s)
while ((sent < flood)); do
  wrk -t "$threads" -c "$connections" -d 2s "$url$rest/EchoString/flood" >"$work/wrk.txt"
  got=$(awk '/requests in/ {print $1}' "$work/wrk.txt")
  sent=$((sent + got)) runs=$((runs + 1))
done
seconds=$(($(date +%s) - start))
# One more use after the flood, then the tally.
sleep 1
curl -s -o /dev/null -w '%{http_code}\n' -H "Pragma: dssession=$session" "$url$rest/EchoString/client" >>"$work/client.txt"
kill "$client_pid" 2>/dev/null && wait "$client_pid" 2>/dev/null || true
client_pid=

uses=$(wc -l <"$work/client.txt")
expired=$(grep -c '^403$' "$work/client.txt" || true)
other=$(grep -vc '^200$' "$work/client.txt" || true)
echo "flood: $sent session-less requests in ${seconds}s ($runs wrk runs of 2 s, $connections connections)"
echo "client: $uses uses of its session every ${interval}s, $expired answered 403, $other not 200"
[ "$other" -eq 0 ]
