#!/usr/bin/env bash
# Slow-client benchmark: ostrel-host at its defaults beside nginx (one worker
# per processor, its usual settings), both on loopback, each under one attack
# at a time while a legitimate wrk load of EchoString (nginx: a 200 with the
# same JSON) runs.
#
#   bench/reliability/slow_clients.sh [BUILD_DIR]      (default: build)
#
# Attacks, each of CONNECTIONS connections (default 20000, at most what the
# open-file limit of this machine leaves):
#   slow_headers   slowhttptest -H: heads sent a few bytes every 10 s
#   slow_body      slowhttptest -B: bodies sent a few bytes every 10 s, to
#                  the upload method (nginx: its body-reading location)
#   slow_read      slowhttptest -X: a 64 KiB style sheet read slowly through
#                  a small window (both serve the same file)
#   idle_flood     keep-alive connections that ask once and then stay idle
#   stalled_upload POSTs that announce 1 MB, send 60 KB and stall (UPLOADS of
#                  them, default 2000)
#   held_flood     GETs of an image of IMAGE bytes (default 20000000) that
#                  read nothing, each opened again once the server drops it
#                  (READERS of them, default 2000): replies the server holds
#   slot_readers   as many GETs of the image, each read at 512 bytes a second
#                  through a small window: slow readers that keep their slot
# For each attack and server it prints: whether a probe (a new connection
# with one request, every half second, 3 s to answer) was answered
# throughout; the legitimate rate during the attack divided by the rate
# without it, and the server's processor time per legitimate request
# meanwhile (the attack's work included); the legitimate p99 latency during
# the attack; the resident memory the server grew by per connection it held
# (RSS, all nginx processes summed); and for ostrel-host the most temporary
# disk its files took at any of the samples taken every 0.2 s, beside its
# budget (from /metrics).
#
# Environment: DURATION seconds of legitimate load per run (default 10),
# LEGIT connections of wrk (16), ATTACKS (a subset of the names above),
# RATE new attack connections per second (1000), HOST_ARGS more options for
# ostrel-host (--temp-disk 2000000000, say).
set -euo pipefail

build=${1:-build}
build=$(cd "$build" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
duration=${DURATION:-10}
legit=${LEGIT:-16}
rate=${RATE:-1000}
attacks=${ATTACKS:-slow_headers slow_body slow_read idle_flood stalled_upload held_flood slot_readers}
uploads=${UPLOADS:-2000}
readers=${READERS:-2000}
image_size=${IMAGE:-20000000}
script_name=/scripts/OstrelHelper.dll
echo_path=$script_name/datasnap/rest/TOstrelHelper/EchoString/abc

for tool in wrk nginx curl python3 slowhttptest ss; do
  command -v "$tool" >/dev/null || { echo "slow_clients.sh: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done
[ -x "$build/ostrel-host" ] || { echo "slow_clients.sh: no $build/ostrel-host; build first" >&2; exit 1; }

# Every attack connection is a descriptor on both sides of loopback.
ulimit -n "$(ulimit -Hn)"
open_files=$(ulimit -n)
connections=${CONNECTIONS:-20000}
most=$((open_files - 1000))
if [ "$connections" -gt "$most" ]; then
  echo "slow_clients.sh: the open-file limit ($open_files) allows $most attack connections, not $connections" >&2
  connections=$most
fi

. "$here/../lib/nginx_peer.sh"
. "$here/../lib/ostrel_bench.sh"

work=$(mktemp -d /tmp/ostrel-slow-clients-XXXXXX)
host_pid= nginx_pid= attack_pid=
clean_up_at_exit attack_pid host_pid nginx_pid
chmod 755 "$work"

copy_site "$build"
mkdir -p "$work/site/bench"
head -c 49152 /dev/urandom | base64 -w 64 >"$work/site/bench/large.css"
head -c "$image_size" /dev/urandom >"$work/site/bench/large.png"
image=$script_name/bench/large.png

port=$(free_port)
metrics_port=$(free_port)
"$build/ostrel-host" --extension "$work/site/OstrelHelper.dll" --listen "127.0.0.1:$port" \
  --metrics-listen "127.0.0.1:$metrics_port" ${HOST_ARGS:-} >"$work/host.out" 2>"$work/host.err" &
host_pid=$!
wait_port "$port" || { echo "slow_clients.sh: ostrel-host did not start" >&2; cat "$work/host.err" >&2; exit 1; }
host=http://127.0.0.1:$port
temp_budget=$(curl -s "http://127.0.0.1:$metrics_port/metrics" | awk '$1 == "ostrel_host_temp_disk_limit_bytes" {print $2}')

start_nginx "$work/nginx" "$(nproc)" '{"result":["abc"]}' 16m "$script_name" "$work/site"
nginx=$nginx_url

# legit URL SECONDS OUT SERVER: wrk at LEGIT connections; leaves "rate p99_ms
# cpu_us" in OUT, the last the server's processor time per request.
legit_load() {
  local pids before after rate p99 requests
  pids=$([ "$4" = ostrel ] && echo "$host_pid" || nginx_processes)
  before=$(cpu_ticks $pids)
  wrk -t 4 -c "$legit" -d "${2}s" --latency --timeout 5s "$1" >"$3.raw" 2>&1 || true
  after=$(cpu_ticks $pids)
  rate=$(awk '/^Requests\/sec:/ {print $2}' "$3.raw")
  requests=$(awk '/requests in/ {print $1}' "$3.raw")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v*=1000}; print v}' "$3.raw")
  echo "${rate:-0} ${p99:-nan} $(python3 -c "n = ${requests:-0}; print(f'{($after - $before) / $ticks_per_second * 1e6 / n:.0f}' if n else '-')")" >"$3"
}

# watch_temp SECONDS OUT: the most bytes ostrel-host's temporary files (held
# replies, spooled bodies; unnamed, so seen through its descriptors) took at
# any sample, every 0.2 s, left in OUT.
watch_temp() {
  python3 - "$host_pid" "$1" "${TMPDIR:-/tmp}" >"$2" <<'PY' &
import os, sys, time
pid, seconds, folder = sys.argv[1], float(sys.argv[2]), os.path.realpath(sys.argv[3]) + "/"
most, end = 0, time.monotonic() + seconds
while time.monotonic() < end:
    total = 0
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            path = f"/proc/{pid}/fd/{fd}"
            try:
                target = os.readlink(path)
                if target.startswith(folder) and target.endswith(" (deleted)"):
                    total += os.stat(path).st_size
            except OSError:
                pass
    except OSError:
        break
    most = max(most, total)
    time.sleep(0.2)
print(most)
PY
  watch_pid=$!
}

# probe URL SECONDS: a new connection every half second; prints how many of
# them went unanswered.
probe() {
  local failed=0 end=$((SECONDS + $2))
  while [ "$SECONDS" -lt "$end" ]; do
    curl -s -o /dev/null -m 3 "$1" || failed=$((failed + 1))
    sleep 0.5
  done
  echo "$failed"
}

# start_attack NAME SERVER_URL PORT LENGTH
start_attack() {
  local url=$2 target upload
  upload=$([ "$url" = "$host" ] && echo "$script_name/datasnap/rest/TOstrelHelper/UploadImage" || echo /upload)
  case "$1" in
    slow_headers) slowhttptest -H -c "$connections" -r "$rate" -i 10 -l "$4" -u "$url/" -p 3 >"$work/attack.log" 2>&1 & ;;
    slow_body) slowhttptest -B -c "$connections" -r "$rate" -i 10 -s 100000 -l "$4" -u "$url$upload" -p 3 >"$work/attack.log" 2>&1 & ;;
    slow_read)
      slowhttptest -X -c "$connections" -r "$rate" -w 512 -y 1024 -n 5 -z 32 -k 3 -l "$4" \
        -u "$url$script_name/bench/large.css" -p 3 >"$work/attack.log" 2>&1 & ;;
    idle_flood)
      target=$([ "$url" = "$host" ] && echo "$echo_path" || echo /small)
      python3 "$here/hold_connections.py" 127.0.0.1 "$3" idle "$target" "$connections" "$rate" "$4" >"$work/attack.log" 2>&1 & ;;
    stalled_upload)
      python3 "$here/hold_connections.py" 127.0.0.1 "$3" upload "$upload" "$uploads" "$rate" "$4" >"$work/attack.log" 2>&1 & ;;
    held_flood)
      python3 "$here/hold_connections.py" 127.0.0.1 "$3" unread "$image" "$readers" "$rate" "$4" >"$work/attack.log" 2>&1 & ;;
    slot_readers)
      python3 "$here/hold_connections.py" 127.0.0.1 "$3" trickle "$image" "$readers" "$rate" "$4" >"$work/attack.log" 2>&1 & ;;
  esac
  attack_pid=$!
}

attack_size() {
  case "$1" in
    stalled_upload) echo "$uploads" ;;
    held_flood | slot_readers) echo "$readers" ;;
    *) echo "$connections" ;;
  esac
}

declare -A baseline
for server in nginx ostrel; do
  url=$([ "$server" = ostrel ] && echo "$host$echo_path" || echo "$nginx/small")
  legit_load "$url" "$duration" "$work/base_$server" "$server"
  read -r base_rate base_p99 base_cpu <"$work/base_$server"
  baseline[$server]=$base_rate
  echo "$server without attack: $base_rate req/s, p99 $base_p99 ms, $base_cpu us of processor time per request"
done
echo "ostrel-host's temporary disk budget: ${temp_budget:-unknown} bytes"

results=()
for attack in $attacks; do
  for server in nginx ostrel; do
    if [ "$server" = ostrel ]; then base_url=$host; server_port=$port; legit_url=$host$echo_path
    else base_url=$nginx; server_port=${nginx#http://127.0.0.1:}; legit_url=$nginx/small; fi
    size=$(attack_size "$attack")
    ramp=$((size / rate + 3))
    rss_before=$(server_rss "$server")
    start_attack "$attack" "$base_url" "$server_port" $((ramp + duration + 5))
    watch_pid= temp_most=-
    [ "$server" = ostrel ] && watch_temp $((ramp + duration)) "$work/temp"
    sleep "$ramp"
    probe "$base_url/" "$duration" >"$work/probe" &
    probe_pid=$!
    legit_load "$legit_url" "$duration" "$work/run" "$server"
    wait "$probe_pid"
    if [ -n "$watch_pid" ]; then wait "$watch_pid"; temp_most=$(cat "$work/temp"); fi
    held_now=$(held "$server_port")
    rss_during=$(server_rss "$server")
    kill "$attack_pid" 2>/dev/null || true
    wait "$attack_pid" 2>/dev/null || true
    attack_pid=
    failed=$(cat "$work/probe")
    read -r rate_during p99 cpu_us <"$work/run"
    ratio=$(python3 -c "print(f'{$rate_during / max(1.0, ${baseline[$server]}):.2f}')")
    per=$(python3 -c "h=max(1, $held_now - $legit); print(f'{max(0, $rss_during - $rss_before) * 1024 / h:.0f}')")
    available=$([ "$failed" -eq 0 ] && echo yes || echo "no ($failed probes)")
    results+=("$(printf '%-15s %-7s %-16s %8s %8s %10s %9s %10s %14s' "$attack" "$server" "$available" "$ratio" \
      "$cpu_us" "$p99" "$held_now" "$per" "$temp_most")")
    echo "${results[-1]}"
    # Let the server close what the attack left before the next one.
    sleep 5
  done
done

echo
echo "attack connections: $connections (stalled uploads: $uploads, readers: $readers of $image_size bytes)," \
  "legitimate load: $legit connections; ostrel-host's temporary disk budget: ${temp_budget:-unknown} bytes"
printf '%-15s %-7s %-16s %8s %8s %10s %9s %10s %14s\n' attack server available "÷ alone" "us/req" "p99 ms" held \
  "B/held" "temp bytes"
printf '%s\n' "${results[@]}"
