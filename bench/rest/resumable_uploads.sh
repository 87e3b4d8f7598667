#!/usr/bin/env bash
# Resumable uploads (tus) against UploadImage, in one run: the bytes a client
# sends and the server's processor time per image, on a clean link and on one
# that drops every connection after 2 MiB; beside nginx reading the image's
# bytes in one POST, the floor for taking that many bytes in.
#
#   bench/rest/resumable_uploads.sh [BUILD_DIR]      (default: build)
#
# Scenarios (each COUNT images, CONCURRENCY at a time, through a relay that
# counts the bytes clients send; bench/rest/upload_driver.js):
#   image       UploadImage: the image as Base64 in its JSON
#   tus         tus-js-client's default: POST, then the image in one PATCH
#   raw         nginx reading the image's bytes (its /upload)
#   *_drops     the same through a relay that cuts every connection after
#               2 MiB: tus goes on from the server's offset, UploadImage
#               starts again (at most 20 times an image, then given up)
# for 1 MiB images at 16 and 256 at a time and 10 MiB ones at 16 (256 of them
# in flight would need several GB of memory on a shared machine).
# Each line gives the images stored, the rate, the bytes sent per image over
# the image's size, and the server's processor time per image stored and per
# MiB (from /proc: ostrel-host's, or all of nginx's processes). The order of
# the scenarios alternates from round to round.
#
# Environment: ROUNDS (default 3), SCENARIOS (default "image tus raw"),
# WORK_PARENT (default /dev/shm).
set -euo pipefail

build=${1:-build}
build=$(cd "$build" && pwd)
rounds=${ROUNDS:-3}
here=$(cd "$(dirname "$0")" && pwd)
workers=$(nproc)

. "$here/../lib/nginx_peer.sh"
. "$here/../lib/ostrel_bench.sh"
prepare_run "$build" resumable-uploads node nginx curl python3
host_pid= nginx_pid=
clean_up_at_exit host_pid nginx_pid
[ -d "$here/../../vendor/node_modules/tus-js-client" ] ||
  { echo "resumable_uploads.sh: no vendor/node_modules: run scripts/setup.sh" >&2; exit 1; }

copy_site "$build"
port=$(free_port)
# Every client uploads to the one session folder "bench": no bound but the disk's.
"$build/ostrel-host" --extension "$work/site/OstrelHelper.dll" --listen "127.0.0.1:$port" \
  --extension-setting tus-max-uploads-per-session=100000 --extension-setting tus-max-uploads=100000 \
  --extension-setting tus-max-bytes=$((1 << 40)) >"$work/host.out" 2>"$work/host.err" &
host_pid=$!
wait_port "$port" || { echo "resumable_uploads.sh: ostrel-host did not start" >&2; cat "$work/host.err" >&2; exit 1; }
host=http://127.0.0.1:$port
start_nginx "$work/nginx" "$workers" ok 16m
nginx=$nginx_url

# run NAME MODE SIZE CONCURRENCY COUNT [CUT_AFTER]: one scenario; prints its line.
run() {
  local name=$1 mode=$2 size=$3 concurrency=$4 count=$5 cut=${6:-} url pids before after out
  if [ "$mode" = raw ]; then url=$nginx/upload pids=$(nginx_processes); else pids=$host_pid; fi
  [ "$mode" = image ] && url=$host$rest/UploadImage
  [ "$mode" = tus ] && url=$host$script_name/uploads/
  before=$(cpu_ticks $pids)
  out=$(node "$here/upload_driver.js" "$mode" "$url" "$size" "$concurrency" "$count" $cut)
  after=$(cpu_ticks $pids)
  python3 - "$name" "$size" "$concurrency" "$((after - before))" "$ticks_per_second" "$out" <<'PY'
import json, sys
name, size, concurrency, ticks, hz, out = sys.argv[1:]
r = json.loads(out)
size, ticks, hz = int(size), int(ticks), int(hz)
line = (f"{name:<22} c={concurrency:<4} stored {r['stored']:>4}/{r['stored'] + r['failed']:<4} "
        f"{r['stored'] / r['seconds']:8.1f} img/s  sent {r['sentPerImage'] / size:5.3f} x image  ")
if r["stored"]:
    cpu_ms = ticks / hz * 1000 / r["stored"]
    line += f"cpu {cpu_ms:7.2f} ms/img {cpu_ms / (size / 1048576):6.2f} ms/MiB"
else:
    line += f"none stored: {r['attempts']} attempts"
print(line)
PY
}

mib=1048576
cut=$((2 * mib))
for ((round = 1; round <= rounds; round++)); do
  echo "== round $round"
  read -r -a order <<<"${SCENARIOS:-image tus raw}"
  ((round % 2 == 0)) && order=($(printf '%s\n' "${order[@]}" | tac))
  for size in $mib $((10 * mib)); do
    label=$((size / mib))m
    counts=("16 200" "256 512")
    [ "$size" -gt "$mib" ] && counts=("16 48")
    for pair in "${counts[@]}"; do
      read -r concurrency count <<<"$pair"
      for mode in "${order[@]}"; do
        run "${mode}_$label" "$mode" "$size" "$concurrency" "$count"
      done
    done
    for mode in "${order[@]}"; do
      [ "$mode" = raw ] && continue
      run "${mode}_${label}_drops" "$mode" "$size" 16 $((640 * mib / size)) "$cut"
    done
  done
done
