#!/usr/bin/env bash
# Several hosts behind HAProxy, measured with wrk in one run: ostrel-host
# nodes through the recipe's deploy/haproxy/haproxy.cfg, to one node and to
# three, beside nginx as the peer (directly, and as nodes behind the same
# HAProxy, which shows what HAProxy itself can carry).
#
#   bench/haproxy/run_wrk.sh [BUILD_DIR]      (default: build)
#
# Processors (taskset): node I on NODE_CORES[I] (default 0-2, 3-5, 6-8),
# HAProxy on HAPROXY_CORES (9-11), wrk on WRK_CORES (12-14). The nginx nodes
# take the same cores as the ostrel-host nodes; nginx alone takes all of the
# nodes' cores.
#
# Scenarios, each at every connection count of CONNECTIONS (default "16 256"):
#   echo_session  GET .../EchoString/abc with a session id in "Pragma": one
#                 session per wrk thread, opened through HAProxy first, so
#                 that they are spread over the nodes; nginx: /small with the
#                 same headers
#   upload_1m     POSTs of a 1 MiB image as Base64 to .../UploadImage, each
#                 thread cycling through file names of its own; nginx reads
#                 each body whole
# Besides the rate, each run records the processor time of HAProxy and of
# the servers per request and as a share of their cores: HAProxy is the
# limit where its share nears 100 % while the nodes' does not.
#
# Environment: DURATION seconds per run (default 5), SCENARIOS, CONNECTIONS,
# WORK_PARENT (default /dev/shm when it exists, else /tmp).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
duration=${DURATION:-5}
read -r -a connection_counts <<<"${CONNECTIONS:-16 256}"
scenarios=${SCENARIOS:-echo_session upload_1m}
node_cores=(${NODE_CORES:-0-2 3-5 6-8})
haproxy_cores=${HAPROXY_CORES:-9-11}
wrk_cores=${WRK_CORES:-12-14}
. "$here/../lib/nginx_peer.sh"
. "$here/../lib/ostrel_bench.sh"
prepare_run "$build" haproxy-wrk wrk nginx haproxy curl python3 base64 taskset
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The number of processors in a taskset list such as "0-2,5".
core_count() { python3 -c "import sys; print(sum(int(b) - int(a) + 1 for a, _, b in (p.partition('-') if '-' in p else (p, '', p) for p in sys.argv[1].split(','))))" "$1"; }
wrk_threads=$(core_count "$wrk_cores")
sessions=$wrk_threads
haproxy_share=$(core_count "$haproxy_cores")
copy_site "$build"

# The ostrel-host nodes, each on its cores, all serving the one site folder.
node_ports=() node_metrics=() node_pids=()
for i in "${!node_cores[@]}"; do
  port=$(free_port) metrics=$(free_port)
  cores=${node_cores[$i]}
  taskset -c "$cores" "$build/ostrel-host" --extension "$work/site/OstrelHelper.dll" --listen "127.0.0.1:$port" \
    --metrics-listen "127.0.0.1:$metrics" --proxy-protocol-from 127.0.0.1 --io-threads "$(core_count "$cores")" \
    >"$work/node$i.out" 2>&1 &
  pids+=($!) node_pids+=($!) node_ports+=("$port") node_metrics+=("$metrics")
  wait_port "$port" || { echo "run_wrk.sh: node $i did not start" >&2; cat "$work/node$i.out" >&2; exit 1; }
done

# The nginx peers: one on all of the nodes' cores, and one per node's cores.
pin_nginx() { # pid cores
  local task
  for task in "$1" $(pgrep -P "$1"); do taskset -a -p -c "$2" "$task" >/dev/null; done
}
small_body='{"result":["abc"]}'
all_node_cores=$(IFS=,; echo "${node_cores[*]}")
start_nginx "$work/nginx" "$(core_count "$all_node_cores")" "$small_body" 16m
pids+=("$nginx_pid"); pin_nginx "$nginx_pid" "$all_node_cores"
nginx_alone=$nginx_url nginx_alone_pid=$nginx_pid
nginx_node_ports=() nginx_node_pids=()
for i in "${!node_cores[@]}"; do
  start_nginx "$work/nginx$i" "$(core_count "${node_cores[$i]}")" "$small_body" 16m
  pids+=("$nginx_pid"); pin_nginx "$nginx_pid" "${node_cores[$i]}"
  nginx_node_ports+=("${nginx_url##*:}") nginx_node_pids+=("$nginx_pid")
done

# start_haproxy NAME SERVER_LINES: HAProxy from the recipe with these
# servers in place of its example ones; sets haproxy_pid and haproxy_url.
start_haproxy() {
  local port
  port=$(free_port)
  printf '%s\n' "$2" >"$work/$1.servers"
  sed -e "/# --- nodes/r $work/$1.servers" -e '/# --- nodes/,/# --- end of nodes/{/^ *server /d}' \
    "$here/../../deploy/haproxy/haproxy.cfg" >"$work/$1.cfg"
  OSTREL_FRONT=127.0.0.1:$port taskset -c "$haproxy_cores" haproxy -db -f "$work/$1.cfg" >"$work/$1.out" 2>&1 &
  haproxy_pid=$!
  pids+=("$haproxy_pid")
  wait_port "$port" || { echo "run_wrk.sh: haproxy ($1) did not start" >&2; cat "$work/$1.out" >&2; exit 1; }
  haproxy_url=http://127.0.0.1:$port
  sleep 1 # the first health checks
}
ostrel_lines() { # count
  local i
  for ((i = 0; i < $1; i++)); do
    echo "    server node$((i + 1)) 127.0.0.1:${node_ports[$i]} check port ${node_metrics[$i]}"
  done
}
nginx_lines() { # count
  local i
  for ((i = 0; i < $1; i++)); do
    echo "    server nginx$((i + 1)) 127.0.0.1:${nginx_node_ports[$i]} no-check no-send-proxy-v2"
  done
}
declare -A front front_pid
for n in 1 3; do
  start_haproxy "ostrel$n" "$(ostrel_lines $n)"
  front[ostrel$n]=$haproxy_url front_pid[ostrel$n]=$haproxy_pid
  start_haproxy "nginx$n" "$(nginx_lines $n)"
  front[nginx$n]=$haproxy_url front_pid[nginx$n]=$haproxy_pid
done

# The upload body and a wrk script that posts it under names of its own per
# thread, more names than connections so that no two uploads in flight
# write one file.
upload_body 1048576 "$work/image.b64" "$work/upload.json" probe.png
upload_script() { upload_lua "$work/upload_$1.lua" "$work/upload.json" $((4 * $1 / wrk_threads + 4)); } # connections
# A wrk script in which each thread keeps to one of the given session ids,
# as a client does.
session_script() { # name ids...
  local lua=$work/sessions_$1.lua
  shift
  {
    echo "ids = {$(printf '"%s",' "$@")}"
    cat <<'LUA'
id = 0
setup = function(thread) id = id + 1; thread:set("session", ids[(id - 1) % #ids + 1]) end
init = function() prepared = wrk.format("GET", nil, {["Pragma"] = "dssession=" .. session}) end
request = function() return prepared end
LUA
  } >"$lua"
  echo "$lua"
}
open_sessions() { # url
  local i id
  for ((i = 0; i < sessions; i++)); do
    id=$(session_of "$1$rest/EchoString/abc")
    [ -n "$id" ] || { echo "run_wrk.sh: no session id from $1" >&2; exit 1; }
    echo "$id"
  done
}

# Checks before measuring.
success='{"result":["{\"result\":\"success\"}"]}'
for n in 1 3; do
  [ "$(curl -s "${front[ostrel$n]}$rest/EchoString/abc")" = "$small_body" ] || { echo "run_wrk.sh: echo through ostrel$n" >&2; exit 1; }
  [ "$(curl -s -H 'Content-Type: application/json' --data-binary @"$work/upload.json" "${front[ostrel$n]}$rest/UploadImage")" = "$success" ] ||
    { echo "run_wrk.sh: upload through ostrel$n" >&2; exit 1; }
  cmp -s <(base64 -d "$work/image.b64") "$work/site/MobileLog/bench/probe.png" || { echo "run_wrk.sh: uploaded bytes differ" >&2; exit 1; }
  [ "$(curl -s "${front[nginx$n]}/small")" = "$small_body" ] || { echo "run_wrk.sh: nginx$n" >&2; exit 1; }
done

with_children() { local pid; for pid in "$@"; do echo "$pid" $(pgrep -P "$pid"); done; }

declare -A rate
# run KEY CONNECTIONS URL HAPROXY_PID "SERVER_PIDS" SERVER_CORES [wrk options...]
run() {
  local key=$1 c=$2 url=$3 hpid=$4 spids=$5 score=$6
  shift 6
  local hb sb ha sa out requests start end
  hb=$(cpu_ticks $hpid) sb=$(cpu_ticks $spids) start=$(date +%s.%N)
  out=$(taskset -c "$wrk_cores" wrk -t"$wrk_threads" -c"$c" -d"${duration}s" "$@" "$url")
  end=$(date +%s.%N) ha=$(cpu_ticks $hpid) sa=$(cpu_ticks $spids)
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  rate[$key]=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  local errors
  errors=$(awk '/Non-2xx/ {print "non-2xx:" $NF} /Socket errors/ {print "socket:" $0}' <<<"$out" | tr '\n' ' ')
  python3 - "$key" "${rate[$key]}" "$requests" "$((ha - hb))" "$((sa - sb))" "$start" "$end" "$haproxy_share" "$score" "$ticks_per_second" "$errors" <<'PY'
import sys
key, rate, requests, hticks, sticks, start, end, hcores, scores, tps, errors = sys.argv[1:]
seconds = float(end) - float(start)
requests = max(int(requests), 1)
def use(ticks, cores):
    return f"{int(ticks) / float(tps) * 1e6 / requests:7.1f} us/req {int(ticks) / float(tps) / seconds / cores * 100:5.1f} %"
hap = use(hticks, float(hcores)) if hticks != "0" or key.find("alone") < 0 else "-"
print(f"{key:28s} {float(rate):11.1f} req/s  haproxy {hap:>24s}  servers {use(sticks, float(scores)):>24s}  {errors}")
PY
}
node_share() { core_count "$(IFS=,; echo "${node_cores[*]:0:$1}")"; }

echo "wrk: $wrk_threads threads on $wrk_cores, ${duration}s per run; HAProxy on $haproxy_cores; nodes on ${node_cores[*]}; $(nproc) processors"
echo "(shares: of HAProxy's cores, and of the cores of the servers in the run)"
declare -a summary
for c in "${connection_counts[@]}"; do
  for name in $scenarios; do
    case $name in
    echo_session)
      s1=$(session_script ostrel1 $(open_sessions "${front[ostrel1]}"))
      s3=$(session_script ostrel3 $(open_sessions "${front[ostrel3]}"))
      path=$rest/EchoString/abc nginx_path=/small
      args1=(-s "$s1") args3=(-s "$s3") nargs=(-s "$s3")
      ;;
    upload_1m)
      path=$rest/UploadImage nginx_path=/upload
      args1=(-s "$(upload_script "$c")") args3=("${args1[@]}") nargs=("${args1[@]}")
      ;;
    *) echo "run_wrk.sh: no scenario $name" >&2; exit 1 ;;
    esac
    run "nginx alone:$name/$c" "$c" "$nginx_alone$nginx_path" 0 "$(with_children "$nginx_alone_pid")" "$(node_share 3)" "${nargs[@]}"
    run "nginx x1:$name/$c" "$c" "${front[nginx1]}$nginx_path" "${front_pid[nginx1]}" "$(with_children "${nginx_node_pids[0]}")" "$(node_share 1)" "${nargs[@]}"
    run "nginx x3:$name/$c" "$c" "${front[nginx3]}$nginx_path" "${front_pid[nginx3]}" "$(with_children "${nginx_node_pids[@]}")" "$(node_share 3)" "${nargs[@]}"
    run "ostrel x1:$name/$c" "$c" "${front[ostrel1]}$path" "${front_pid[ostrel1]}" "${node_pids[0]}" "$(node_share 1)" "${args1[@]}"
    run "ostrel x3:$name/$c" "$c" "${front[ostrel3]}$path" "${front_pid[ostrel3]}" "${node_pids[*]}" "$(node_share 3)" "${args3[@]}"
    summary+=("$(python3 -c "
r = {k: float(v) for k, v in [$(for k in "nginx alone" "nginx x1" "nginx x3" "ostrel x1" "ostrel x3"; do printf '("%s", "%s"),' "$k" "${rate[$k:$name/$c]}"; done)]}
print(f\"$name/$c: ostrel x3 / x1 {r['ostrel x3'] / r['ostrel x1']:.2f}; nginx x3 / x1 {r['nginx x3'] / r['nginx x1']:.2f}; ostrel x3 / nginx x3 {r['ostrel x3'] / r['nginx x3']:.2f}; nginx x3 through HAProxy / nginx alone {r['nginx x3'] / r['nginx alone']:.2f}\")
")")
  done
done
echo
printf '%s\n' "${summary[@]}"
