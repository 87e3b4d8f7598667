# Sourced by the load benchmarks: loopback ports and the nginx that the
# extension's figures are compared with.

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }

# start_nginx FOLDER WORKERS SMALL_BODY MAX_BODY [STATIC_PREFIX STATIC_FOLDER]
# Starts nginx with its files in FOLDER on a free loopback port, tuned as a
# production peer (keep-alive without a request limit, no access log): /small
# answers SMALL_BODY, /upload reads a body of up to MAX_BODY (nginx's size
# syntax) whole into memory and answers "ok", and STATIC_PREFIX/ serves the
# files of STATIC_FOLDER. With nginx_tls_cert and nginx_tls_key set, it
# speaks HTTPS with them, with the TLS settings ostrel-host has, and with
# nginx_http2=1 HTTP/2 beside HTTP/1.1 there (ALPN). Sets nginx_pid and
# nginx_url; exits the script when nginx does not start.
start_nginx() {
  local folder=$1 workers=$2 small_body=$3 max_body=$4 static_prefix=${5:-} static_folder=${6:-}
  local echo_module=/usr/lib/nginx/modules/ngx_http_echo_module.so port
  port=$(free_port)
  mkdir -p "$folder/logs"
  {
    [ -f "$echo_module" ] && echo "load_module $echo_module;"
    [ "$(id -u)" -eq 0 ] && echo "user root;"
    cat <<CONF
worker_processes $workers;
pid $folder/nginx.pid;
error_log $folder/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  sendfile on;
  tcp_nopush on;
  types { text/css css; image/x-png png; }
  client_body_temp_path $folder/body;
  server {
CONF
    if [ -n "${nginx_tls_cert:-}" ]; then
      cat <<CONF
    listen 127.0.0.1:$port ssl${nginx_http2:+ http2};
    ssl_certificate $nginx_tls_cert;
    ssl_certificate_key $nginx_tls_key;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_ciphers ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305;
    ssl_ecdh_curve X25519:prime256v1:secp384r1;
    ssl_session_cache shared:SSL:10m;
    ssl_session_tickets on;
CONF
    else
      echo "    listen 127.0.0.1:$port;"
    fi
    [ -n "$static_prefix" ] && echo "    location $static_prefix/ { alias $static_folder/; }"
    cat <<CONF
    location = /small { default_type text/html; return 200 '$small_body'; }
    location = /upload {
      client_max_body_size $max_body;
      client_body_buffer_size $max_body;
CONF
    # Without the echo module nginx answers without reading the body.
    if [ -f "$echo_module" ]; then
      echo '      echo_read_request_body; echo "ok";'
    else
      echo '      return 200 "ok\n";'
    fi
    cat <<CONF
    }
  }
}
CONF
  } >"$folder/nginx.conf"
  nginx -p "$folder" -c "$folder/nginx.conf" -g 'daemon off;' 2>"$folder/nginx.err" &
  nginx_pid=$!
  wait_port "$port" || { echo "nginx did not start" >&2; cat "$folder/nginx.err" >&2; exit 1; }
  nginx_url=http${nginx_tls_cert:+s}://127.0.0.1:$port
}
