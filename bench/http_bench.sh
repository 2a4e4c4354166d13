#!/usr/bin/env bash
# The HTTP engine's speed beside nginx, and the memory an idle keep-alive
# connection costs, on loopback only.
#
# Builds the Release program, serves a fresh data directory and has nginx
# serve a small static file on another port; runs wrk -t4 -c64 -d10s against
# each; then, on a fresh server, holds IDLE_CONNECTIONS keep-alive
# connections open and reports the growth of its resident memory per
# connection. Installs nginx and wrk when they are missing.
#
# BASELINE_BINARY=path also runs that build of the program (an earlier
# commit's, say) in the same run, on the same data directory, so that its
# figure and this build's are measured beside the same nginx figure.
# TOLVO_JOBS sets the build's parallelism (default: one per CPU).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup --bench

. bench/lib.sh
install_missing http_bench nginx wrk

build=build/run
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVO_TESTS=OFF >/dev/null
cmake --build "$build" --target tolvo-server -j "${TOLVO_JOBS:-$(nproc)}" >/dev/null
bin="$PWD/$build/src/tolvo-server"

server_port=${SERVER_PORT:-18733}
nginx_port=${NGINX_PORT:-18734}
idle_connections=${IDLE_CONNECTIONS:-10000}
path=${BENCH_PATH:-/v1/me}

ulimit -n "$(( idle_connections + 1024 ))" 2>/dev/null || ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d /tmp/tolvo_http_bench.XXXXXX)
chmod 755 "$work"
trap cleanup EXIT

"$bin" init --data "$work/data" >/dev/null
token=$(cat "$work/data/token")

# Starts the server (the binary given, else this build's); sets server_pid
# once it listens.
start_server() {
  : >"$work/server.out"
  "${1:-$bin}" serve --data "$work/data" --listen "127.0.0.1:$server_port" >"$work/server.out" 2>"$work/server.err" &
  server_pid=$!
  pids+=("$server_pid")
  for _ in $(seq 100); do
    grep -q '^listening on ' "$work/server.out" && return 0
    sleep 0.1
  done
  echo "http_bench: the server did not start:" >&2
  cat "$work/server.err" >&2
  exit 1
}

stop_server() {
  kill -TERM "$server_pid"
  wait "$server_pid" || { echo "http_bench: the server did not stop cleanly" >&2; exit 1; }
}

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# The server's CPU time so far in clock ticks (user and system): CPU time
# per request is steadier than requests/s on a machine that others share.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
# us_per_request TICKS WRK_OUTPUT: server CPU microseconds per request.
us_per_request() {
  awk -v t="$1" -v hz="$(getconf CLK_TCK)" '/ requests in / { printf "%.1f", t / hz * 1e6 / $1 }' "$2"
}

start_server
sleep 0.5
# nginx serves the very bytes the server answers, so that both replies are
# the same size.
mkdir -p "$work/www" "$work/nginx"
curl -sf -H "Authorization: Bearer $token" "http://127.0.0.1:$server_port$path" >"$work/www/me"
reply_bytes=$(stat -c %s "$work/www/me")

# nginx with one worker per CPU, as the server has one thread per CPU.
chmod -R a+rX "$work/www"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
    location = $path { default_type application/json; try_files /me =404; }
  }
}
CONF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
pids+=($!)
sleep 0.5

requests_per_second() { awk '/^Requests\/sec:/ { print $2 }'; }

echo "== wrk -t4 -c64 -d10s, GET $path with a bearer token, keep-alive"
ticks=$(cpu_ticks "$server_pid")
wrk -t4 -c64 -d10s -H "Authorization: Bearer $token" "http://127.0.0.1:$server_port$path" | tee "$work/wrk_server.txt"
server_us=$(us_per_request $(( $(cpu_ticks "$server_pid") - ticks )) "$work/wrk_server.txt")
wrk -t4 -c64 -d10s -H "Authorization: Bearer $token" "http://127.0.0.1:$nginx_port$path" | tee "$work/wrk_nginx.txt"
server_rps=$(requests_per_second <"$work/wrk_server.txt")
nginx_rps=$(requests_per_second <"$work/wrk_nginx.txt")
stop_server
baseline_rps=
if [ -n "${BASELINE_BINARY:-}" ]; then
  echo "== the same against $BASELINE_BINARY"
  start_server "$BASELINE_BINARY"
  sleep 0.5
  ticks=$(cpu_ticks "$server_pid")
  wrk -t4 -c64 -d10s -H "Authorization: Bearer $token" "http://127.0.0.1:$server_port$path" | tee "$work/wrk_baseline.txt"
  baseline_us=$(us_per_request $(( $(cpu_ticks "$server_pid") - ticks )) "$work/wrk_baseline.txt")
  baseline_rps=$(requests_per_second <"$work/wrk_baseline.txt")
  stop_server
fi

echo "== $idle_connections idle keep-alive connections"
start_server
sleep 0.5
python3 bench/idle_connections.py 127.0.0.1 "$server_port" 1 "$path" "$token" </dev/null >/dev/null
before=$(rss_kib "$server_pid")
coproc HOLD { python3 bench/idle_connections.py 127.0.0.1 "$server_port" "$idle_connections" "$path" "$token"; }
read -r ready <&"${HOLD[0]}"
[ "$ready" = ready ] || { echo "http_bench: the client did not open its connections" >&2; exit 1; }
sleep 1
after=$(rss_kib "$server_pid")
exec {HOLD[1]}>&-
wait "$HOLD_PID" || true
stop_server

echo
server_note=$(grep -o 'Non-2xx or 3xx responses: [0-9]*' "$work/wrk_server.txt" || echo "all 2xx")
echo "server (GET $path; $server_note): $server_rps requests/s, $server_us us of server CPU per request"
echo "nginx (the same $reply_bytes bytes as a static file): $nginx_rps requests/s"
awk -v s="$server_rps" -v n="$nginx_rps" 'BEGIN { printf "ratio server/nginx: %.2f (target at least 0.8)\n", s / n }'
if [ -n "$baseline_rps" ]; then
  echo "baseline $BASELINE_BINARY: $baseline_rps requests/s, $baseline_us us of server CPU per request"
  awk -v s="$baseline_rps" -v n="$nginx_rps" -v a="$server_rps" \
    'BEGIN { printf "ratio baseline/nginx: %.2f; this build/baseline: %.2f\n", s / n, a / s }'
fi
awk -v b="$before" -v a="$after" -v c="$idle_connections" \
  'BEGIN { printf "resident memory: %d KiB before, %d KiB with %d idle connections: %.2f KiB per connection (target under 8)\n", b, a, c, (a - b) / c }'
