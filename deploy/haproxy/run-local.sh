#!/usr/bin/env bash
# Starts N ostrel-host nodes on loopback, all serving one site folder (so
# one MobileLog), and HAProxy in front of them from haproxy.cfg.
# Runs until interrupted, then stops HAProxy and the nodes and removes the
# run folder it made.
#
#   deploy/haproxy/run-local.sh N
#
# Environment:
#   OSTREL_BUILD      build tree with ostrel-host and site/ (default: build)
#   OSTREL_EXTENSION  the extension every node loads; its folder is the one
#                     shared site (default: site/OstrelHelper.dll of the build)
#   OSTREL_FRONT      HAProxy's address (default: 127.0.0.1:8480)
#   OSTREL_RUN_DIR    folder for the generated config, node output and access
#                     logs, kept (default: a new temporary folder, removed on
#                     exit)
#   OSTREL_HAPROXY_SOURCE
#                     the address HAProxy connects to the nodes from, the only
#                     one whose connections must begin with a PROXY header, so
#                     that the nodes also take clients directly
#                     (default: 127.0.0.2)
#   OSTREL_DRAIN      each node's --drain-seconds (default: 2)
#   OSTREL_NODE_ARGS  further ostrel-host options for every node
#   OSTREL_NODE_TLS_CERT, OSTREL_NODE_TLS_KEY
#                     give every node a TLS listener too, behind the
#                     passthrough frontend (OSTREL_TLS_PASSTHROUGH_FRONT)
#   OSTREL_HAPROXY_LOG set: HAProxy logs each request to RUN_DIR/haproxy.out
#
# It prints "run folder DIR", and once everything is up one line per node,
#   node I pid PID http://127.0.0.1:PORT/ metrics http://127.0.0.1:PORT/metrics
# and then "ready http://FRONT/scripts/OstrelHelper.dll/".
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
count=${1:?usage: run-local.sh N}
[[ $count =~ ^[1-9][0-9]*$ ]] || { echo "run-local: N must be a positive number" >&2; exit 2; }
build=$(cd "${OSTREL_BUILD:-$here/../../build}" && pwd)
extension=${OSTREL_EXTENSION:-$build/site/OstrelHelper.dll}
front=${OSTREL_FRONT:-127.0.0.1:8480}
source_address=${OSTREL_HAPROXY_SOURCE:-127.0.0.2}
command -v haproxy >/dev/null || { echo "run-local: haproxy is not installed (scripts/setup.sh)" >&2; exit 1; }
if [ -n "${OSTREL_RUN_DIR:-}" ]; then
  run=$OSTREL_RUN_DIR
  mkdir -p "$run"
  echo "run folder $run"
else
  run=$(mktemp -d -t ostrel-haproxy.XXXXXX)
  made_run=1
  echo "run folder $run (removed on exit; set OSTREL_RUN_DIR to keep one)"
fi

pids=()
stop() {
  trap - EXIT INT TERM
  # HAProxy first, so that no request reaches a node that is stopping.
  if [ -n "${haproxy_pid:-}" ]; then kill -TERM "$haproxy_pid" 2>/dev/null || true; wait "$haproxy_pid" 2>/dev/null || true; fi
  for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ -n "${made_run:-}" ]; then rm -rf "$run"; fi
}
trap stop EXIT
trap 'exit 0' INT TERM

# Waits for a line matching $2 in file $1 and prints its port.
port_of() {
  local line
  for _ in $(seq 200); do
    line=$(grep -m1 -E "$2" "$1" 2>/dev/null || true)
    if [ -n "$line" ]; then sed -E 's#.*https?://[^ ]*:([0-9]+)/.*#\1#' <<<"$line"; return 0; fi
    sleep 0.05
  done
  echo "run-local: no \"$2\" from $1:" >&2; cat "$1" >&2; return 1
}

servers=$run/servers.cfg tls_servers=$run/tls-servers.cfg
: >"$servers"
: >"$tls_servers"
tls=()
[ -n "${OSTREL_NODE_TLS_CERT:-}" ] &&
  tls=(--tls-listen 127.0.0.1:0 --tls-cert "$OSTREL_NODE_TLS_CERT" --tls-key "${OSTREL_NODE_TLS_KEY:?with OSTREL_NODE_TLS_CERT}")
nodes=()
for i in $(seq "$count"); do
  # shellcheck disable=SC2086 # OSTREL_NODE_ARGS is a list of options
  "$build/ostrel-host" --extension "$extension" --listen 127.0.0.1:0 "${tls[@]}" --metrics-listen 127.0.0.1:0 \
    --proxy-protocol-from "$source_address" --drain-seconds "${OSTREL_DRAIN:-2}" --access-log "$run/node$i.log" \
    ${OSTREL_NODE_ARGS:-} >"$run/node$i.out" 2>&1 &
  pids+=($!)
  port=$(port_of "$run/node$i.out" '^listening on http://')
  metrics=$(port_of "$run/node$i.out" '^metrics on ')
  printf '    server node%d 127.0.0.1:%d check port %d source %s\n' "$i" "$port" "$metrics" "$source_address" >>"$servers"
  if ((${#tls[@]})); then
    tls_port=$(port_of "$run/node$i.out" '^listening on https://')
    printf '    server node%d-tls 127.0.0.1:%d check port %d source %s\n' "$i" "$tls_port" "$metrics" "$source_address" \
      >>"$tls_servers"
  fi
  nodes+=("node $i pid ${pids[-1]} http://127.0.0.1:$port/ metrics http://127.0.0.1:$metrics/metrics")
done

# The recipe's config with these nodes in place of its example ones.
sed -e "/# --- nodes/r $servers" -e '/# --- nodes/,/# --- end of nodes/{/^ *server /d}' \
  -e "/# --- TLS nodes/r $tls_servers" -e '/# --- TLS nodes/,/# --- end of TLS nodes/{/^ *server /d}' \
  "$here/haproxy.cfg" >"$run/haproxy.cfg"
OSTREL_FRONT=$front OSTREL_HAPROXY_SOCKET=$run/haproxy.sock haproxy -db -f "$run/haproxy.cfg" >"$run/haproxy.out" 2>&1 &
haproxy_pid=$!

# HAProxy's view of the nodes, from its admin socket.
servers_state() {
  python3 - "$run/haproxy.sock" <<'PY' 2>/dev/null || true
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.sendall(b"show servers state\n")
print(b"".join(iter(lambda: s.recv(65536), b"")).decode())
PY
}

# Ready once HAProxy answers on its admin socket (it has bound the frontend
# by then) and counts every node as running.
for _ in $(seq 200); do
  state=$(servers_state)
  if [ "$(awk '!/^#/ && NF > 5' <<<"$state" | wc -l)" -ge "$count" ] && awk '!/^#/ && NF > 5 && $6 != 2 {exit 1}' <<<"$state"; then
    break
  fi
  kill -0 "$haproxy_pid" 2>/dev/null || { echo "run-local: haproxy ended:" >&2; cat "$run/haproxy.out" >&2; exit 1; }
  sleep 0.05
done
printf '%s\n' "${nodes[@]}"
echo "(each node takes clients directly too; HAProxy reaches them from $source_address, with a PROXY header)"
echo "ready http://$front/scripts/OstrelHelper.dll/"
wait "$haproxy_pid"
