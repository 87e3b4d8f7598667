#!/usr/bin/env bash
# Static files through ostrel-host beside nginx serving the same files from
# the same folder under the same path: a 1 KB style sheet and a 1 MiB image,
# measured with wrk on loopback in one run. Prints each rate and the ratio
# ostrel-host / nginx.
#
#   bench/web/static_files.sh [BUILD_DIR] [SECONDS] [CONNECTIONS]
set -euo pipefail

build=$(cd "${1:-$(dirname "$0")/../../build}" && pwd)
seconds=${2:-10}
connections=${3:-32}
threads=2
script=/scripts/OstrelHelper.dll

for tool in wrk nginx node; do
  command -v "$tool" >/dev/null || { echo "static_files: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done
[ -x "$build/ostrel-host" ] && [ -f "$build/site/OstrelHelper.dll" ] ||
  { echo "static_files: build $build first (ostrel-host and site/OstrelHelper.dll)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-bench-web-XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  [ -n "${KEEP_WORK:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
# nginx started by root runs its workers as another user, who must read the files.
chmod 755 "$work"

cp -r "$build/site" "$work/site"
site=$work/site
mkdir -p "$site/bench"
head -c 1024 /dev/urandom | base64 -w 64 | head -c 1024 > "$site/bench/small.css"
head -c 1048576 /dev/urandom > "$site/bench/large.png"

free_port() {
  node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close();});'
}

# ostrel-host prints one line naming its address once it listens.
"$build/ostrel-host" --listen 127.0.0.1:0 --extension "$site/OstrelHelper.dll" > "$work/host.out" 2> "$work/host.err" &
pids+=($!)
for _ in $(seq 100); do
  grep -q '^listening on ' "$work/host.out" 2>/dev/null && break
  sleep 0.1
done
host_url=$(sed -n 's/^listening on \(http:\/\/[^/]*\).*/\1/p' "$work/host.out")
[ -n "$host_url" ] || { echo "static_files: ostrel-host did not start" >&2; cat "$work/host.err" >&2; exit 1; }

nginx_port=$(free_port)
mkdir -p "$work/nginx"
cat > "$work/nginx/nginx.conf" <<CONF
daemon off;
master_process on;
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  types { text/css css; image/x-png png; }
  server {
    listen 127.0.0.1:$nginx_port;
    location $script/ { alias $site/; }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
pids+=($!)
nginx_url=http://127.0.0.1:$nginx_port
for _ in $(seq 100); do
  curl -fso /dev/null "$nginx_url$script/bench/small.css" && break
  sleep 0.1
done

# Both servers must send the same bytes before their rates mean anything.
for file in small.css large.png; do
  for url in "$host_url" "$nginx_url"; do
    curl -fso "$work/check" "$url$script/bench/$file" || { echo "static_files: $url gives no $file" >&2; exit 1; }
    cmp -s "$work/check" "$site/bench/$file" || { echo "static_files: $url sends other bytes for $file" >&2; exit 1; }
  done
done

rate() { # URL -> requests per second
  wrk -t"$threads" -c"$connections" -d"${seconds}s" "$1" | awk '/^Requests\/sec:/ { print $2 }'
}

echo "wrk -t$threads -c$connections -d${seconds}s on $(nproc) cores"
printf '%-10s %14s %14s %8s\n' file ostrel-host nginx ratio
for file in small.css large.png; do
  ours=$(rate "$host_url$script/bench/$file")
  theirs=$(rate "$nginx_url$script/bench/$file")
  printf '%-10s %12s/s %12s/s %8s\n' "$file" "$ours" "$theirs" "$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.2f", a / b }')"
done
