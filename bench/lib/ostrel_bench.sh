# Sourced by the load benchmarks beside nginx_peer.sh: what a run against
# ostrel-host sets up (its tools, a work folder, a private extension folder),
# the servers' processor time and memory, REST session ids, and the upload
# that wrk posts.

script_name=/scripts/OstrelHelper.dll
rest=$script_name/datasnap/rest/TOstrelHelper
ticks_per_second=$(getconf CLK_TCK)

# prepare_run BUILD NAME TOOL...: exits unless every TOOL and BUILD/ostrel-host
# are there, then makes the work folder ostrel-NAME-* in WORK_PARENT (by
# default /dev/shm when it can be written, else /tmp) and sets work.
prepare_run() {
  local build=$1 name=$2 tool parent=/tmp
  shift 2
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "${0##*/}: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
  done
  [ -x "$build/ostrel-host" ] || { echo "${0##*/}: no $build/ostrel-host; build first" >&2; exit 1; }
  [ -d /dev/shm ] && [ -w /dev/shm ] && parent=/dev/shm
  work=$(mktemp -d "${WORK_PARENT:-$parent}/ostrel-$name-XXXXXX")
  # nginx started by root runs its workers as root; otherwise they run as the
  # user who started it. Either way they must read the files in it.
  chmod 755 "$work"
}

# copy_site BUILD: the built extension folder in $work/site, uploads landing
# in its MobileLog/bench.
copy_site() {
  cp -r "$1/site" "$work/site"
  rm -rf "$work/site/CMakeFiles" "$work/site/"*.cmake
  mkdir -p "$work/site/MobileLog/bench"
}

# proc_sum FILE PROGRAM PID...: the figure the awk PROGRAM reads from
# /proc/PID/FILE, summed over the processes (nothing for one that is gone).
proc_sum() {
  local file=$1 program=$2 pid value total=0
  shift 2
  for pid in "$@"; do
    value=$(awk "$program" "/proc/$pid/$file" 2>/dev/null || true)
    total=$((total + ${value:-0}))
  done
  echo "$total"
}
# Processor time of the processes (user and system), in clock ticks.
cpu_ticks() { proc_sum stat '{print $14 + $15}' "$@"; }
# Resident memory of the processes, in KiB.
rss_kib() { proc_sum status '/^VmRSS/ {print $2}' "$@"; }
# stop_processes PID...: ends each of the script's own processes named (an
# empty name is skipped) and waits for it.
stop_processes() {
  local pid
  for pid in "$@"; do
    [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  done
}
# clean_up_at_exit VAR...: once the script ends, the processes whose numbers
# the variables named then hold are stopped and the work folder is removed.
clean_up_at_exit() {
  exit_stops=("$@")
  trap 'for name in "${exit_stops[@]}"; do stop_processes "${!name:-}"; done; rm -rf "$work"' EXIT
}
# The nginx master (nginx_pid, from start_nginx) and its workers.
nginx_processes() { echo "$nginx_pid" $(pgrep -P "$nginx_pid"); }
# server_rss ostrel|nginx: resident memory of ostrel-host (host_pid), or of
# all nginx processes.
server_rss() {
  if [ "$1" = ostrel ]; then rss_kib "$host_pid"; else rss_kib $(nginx_processes); fi
}

# ratio A B: A / B to two places.
ratio() { python3 -c "print(f'{float(\"$1\") / float(\"$2\"):.2f}')"; }
# median PLACES FIGURE...: the median of the figures to PLACES places.
median() { python3 -c "import statistics, sys; print(f'{statistics.median(map(float, sys.argv[1:])):.${1}f}')" "${@:2}"; }

# measure KEY CONNECTIONS SERVER_PIDS URL [wrk options...]: one wrk run of
# $duration seconds with $threads threads against URL; sets rate[KEY] (per
# second), requests[KEY] and cpu_us[KEY] (the servers' processor time per
# request, from /proc) in the caller's associative arrays, and prints them.
measure() {
  local key=$1 connections=$2 pids=$3 url=$4
  shift 4
  local out before after errors
  before=$(cpu_ticks $pids)
  out=$(wrk -t"$threads" -c"$connections" -d"${duration}s" "$@" "$url")
  after=$(cpu_ticks $pids)
  [ -n "${WRK_SHOW_ERRORS:-}" ] && grep -E "^[0-9]{3}\s" <<<"$out" >&2 || true
  requests[$key]=$(awk '/requests in/ {print $1}' <<<"$out")
  rate[$key]=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  cpu_us[$key]=$(python3 -c "print(f'{($after - $before) / $ticks_per_second * 1e6 / max(${requests[$key]}, 1):.1f}')")
  errors=$(awk '/Non-2xx/ {print $NF} /Socket errors/ {print "socket:" $0}' <<<"$out" | tr '\n' ' ')
  printf '%-26s %12s req/s %9s us/req  %s\n' "$key" "${rate[$key]}" "${cpu_us[$key]}" "${errors:+errors: $errors}"
}

# measure_h2load KEY SERVER_PIDS [h2load options... URL]: as measure, one
# h2load run of $duration seconds (its own -c, -m, --h1 and -d among the
# options). With h2load_bodies (an array of files) set, one h2load per file
# runs at once instead, each posting its file over one connection, and the
# figures are their sums: an upload's name is in its body, and two uploads
# of one name at once would refuse one another.
measure_h2load() {
  local key=$1 pids=$2 before after run out total=0 rate_sum=0 failed=0 problems
  shift 2
  local outs=()
  before=$(cpu_ticks $pids)
  if [ -n "${h2load_bodies[*]:-}" ]; then
    local body i=0 clients=()
    for body in "${h2load_bodies[@]}"; do
      h2load -D "$duration" -c 1 -m 1 -d "$body" "$@" >"$work/h2load.$i" 2>&1 &
      clients+=($!)
      outs+=("$work/h2load.$i")
      i=$((i + 1))
    done
    wait "${clients[@]}"
  else
    h2load -D "$duration" "$@" >"$work/h2load.0" 2>&1
    outs=("$work/h2load.0")
  fi
  after=$(cpu_ticks $pids)
  for run in "${outs[@]}"; do
    out=$(cat "$run")
    total=$((total + $(awk '/^requests:/ {print $8}' <<<"$out")))
    failed=$((failed + $(awk '/^requests:/ {print $10 + $12}' <<<"$out") + $(awk '/^status codes:/ {print $5 + $7 + $9}' <<<"$out")))
    rate_sum=$(python3 -c "print($rate_sum + $(awk '/^finished in/ {print $4}' <<<"$out"))")
  done
  requests[$key]=$total
  rate[$key]=$(python3 -c "print(f'{$rate_sum:.2f}')")
  cpu_us[$key]=$(python3 -c "print(f'{($after - $before) / $ticks_per_second * 1e6 / max($total, 1):.1f}')")
  problems=
  ((failed == 0)) || problems="failed or not 2xx: $failed"
  printf '%-26s %12s req/s %9s us/req  %s\n' "$key" "${rate[$key]}" "${cpu_us[$key]}" "$problems"
}

# use_tls: a certificate (P-256) made for the run in $work/cert.pem and
# $work/key.pem, and what the scripts then speak: scheme, listen_option and
# tls_options for ostrel-host, nginx_tls_cert and nginx_tls_key for
# start_nginx, and a curl that takes the certificate no one has signed.
use_tls() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost \
    -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
  scheme=https listen_option=--tls-listen
  tls_options=(--tls-cert "$work/cert.pem" --tls-key "$work/key.pem")
  nginx_tls_cert=$work/cert.pem nginx_tls_key=$work/key.pem
  curl() { command curl --insecure "$@"; }
}

# The established connections to a local port.
held() { ss -Htn state established "( sport = :$1 )" | wc -l; }

# session_of URL: the REST session id that a request to URL opens, from the
# reply's Pragma; empty when there is none.
session_of() {
  curl -s -D - -o /dev/null "$1" | tr -d '\r' | sed -n 's/^[Pp]ragma: dssession=\([^,]*\),.*/\1/p'
}

# upload_body BYTES B64 JSON FILE_NAME: BYTES random bytes as Base64 in B64,
# and in JSON the upload of them to the session folder "bench" as FILE_NAME.
upload_body() {
  head -c "$1" /dev/urandom | base64 -w0 >"$2"
  printf '{"sessionid":"bench","image":"%s","filename":"%s"}' "$(cat "$2")" "$4" >"$3"
}

# upload_lua LUA JSON NAMES [SESSIONS]: writes LUA, a wrk script that posts
# the upload in JSON, and prints its path. Each thread cycles through NAMES
# file names of its own (the upload's name with "t<thread>-<turn>" before its
# extension); with SESSIONS above 1, turn after turn goes to the session
# folders "bench1" to "bench<SESSIONS>" in place of "bench" (the caller makes
# them),
# so that no two uploads in flight write the same file (a second writer of
# one file is refused). The requests are built once, so that wrk spends no
# time on them while it runs. WRK_SHOW_ERRORS=1 prints the first replies
# that are not 200.
upload_lua() {
  cat >"$1" <<LUA
local body = io.open("$2", "rb"):read("*a")
local head, name, tail = body:match('^(.*"filename":")([^"]*)("}%s*)$')
local extension = name:match("%.[^.]*$") or ""
local sessions = ${4:-1}
-- Globals: setup() runs in the main state and sets "id" in each thread's state.
id, counter, names = 0, 0, $3
setup = function(thread) id = id + 1; thread:set("id", id) end
init = function()
  prepared = {}
  for i = 1, names do
    local start = head
    if sessions > 1 then
      start = head:gsub('"sessionid":"bench"', '"sessionid":"bench' .. (i % sessions + 1) .. '"', 1)
    end
    prepared[i] = wrk.format("POST", nil, {["Content-Type"] = "application/json"},
                             start .. "t" .. id .. "-" .. i .. extension .. tail)
  end
end
if os.getenv("WRK_SHOW_ERRORS") then
  shown = 0
  response = function(status, headers, body)
    if status ~= 200 and shown < 3 then shown = shown + 1; print(status, body) end
  end
end
request = function()
  counter = counter % names + 1
  return prepared[counter]
end
LUA
  echo "$1"
}
