# Shell functions the loopback benchmarks share; sourced by them, not run.

# install_missing WHO PACKAGE...: installs those of the Debian packages that
# are missing, naming them on stderr after WHO (the benchmark's name).
install_missing() {
  local who=$1
  shift
  local sudo="" missing=() p
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "$who: installing ${missing[*]}" >&2
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq >/dev/null
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# The processes a benchmark starts go into pids; at exit cleanup kills them
# and removes the work directory in $work.
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}

# make_work WHO NAME: a fresh work directory for the benchmark in $work,
# under BENCH_DIR (default /tmp); refuses a RAM disk, whose figures would say
# nothing about the disk.
make_work() {
  work=$(mktemp -d "${BENCH_DIR:-/tmp}/$2.XXXXXX")
  if [ "$(stat -f -c %T "$work")" = tmpfs ]; then
    echo "$1: $work is on a RAM disk; set BENCH_DIR to a directory on a disk" >&2
    rm -rf "$work"
    exit 1
  fi
}

# start_crowd OUT TENTHS COMMAND...: runs COMMAND, a crowd of clients that
# hold their connections until their standard input closes, with its output
# in $work/OUT and its pid in holder (declare it local first), file
# descriptor 3 holding that input open; then waits until the crowd prints
# "ready", TENTHS tenths of a second at most.
start_crowd() {
  local out=$1 tenths=$2
  shift 2
  rm -f "$work/hold" "$work/$out"
  mkfifo "$work/hold"
  "$@" <"$work/hold" >"$work/$out" &
  holder=$!
  exec 3>"$work/hold"
  for _ in $(seq "$tenths"); do
    grep -q '^ready' "$work/$out" && break
    sleep 0.1
  done
}

# start_server WHO BIN PORT [DATA]: serves DATA (default $work/data) on
# 127.0.0.1:PORT, its pid in server_pid, and waits until it listens (10 s at
# most). With PIN_CPUS (a taskset list) the server runs on those cores only,
# from its start.
start_server() {
  ${PIN_CPUS:+taskset -c "$PIN_CPUS"} "$2" serve --data "${4:-$work/data}" --listen "127.0.0.1:$3" \
    >"$work/server.out" 2>"$work/server.err" &
  server_pid=$!
  pids+=($server_pid)
  for _ in $(seq 100); do
    grep -q '^listening on ' "$work/server.out" && break
    sleep 0.1
  done
  grep -q '^listening on ' "$work/server.out" || { echo "$1: the server did not start:" >&2; cat "$work/server.err" >&2; exit 1; }
}

# process_running PID: whether PID runs (a zombie, not waited for yet, has
# ended).
process_running() { awk '$3 != "Z" { found = 1 } END { exit !found }' "/proc/$1/stat" 2>/dev/null; }

# stop_server WHO: ends the server start_server started as a signal asks
# it to; one that has not ended 60 s after its TERM is said to hang, on
# stderr after WHO, and killed.
stop_server() {
  kill "$server_pid" 2>/dev/null || return 0
  local _
  for _ in $(seq 600); do
    process_running "$server_pid" || break
    sleep 0.1
  done
  if process_running "$server_pid"; then
    echo "$1: the server did not end within 60 s of its TERM" >&2
    kill -9 "$server_pid" 2>/dev/null || true
  fi
  wait "$server_pid" 2>/dev/null || true
}

# start_nginx PORT ROOT [DIRECTIVE...]: nginx as Debian configures it for
# static files (sendfile on), serving ROOT on 127.0.0.1:PORT with one worker
# per CPU, its files in $work/nginx; each DIRECTIVE is one more line of its
# http block. NGINX_TCP_NOPUSH=off turns off TCP_CORK for a bench of many
# small replies on one connection (with sendfile it holds each back for the
# 40 ms of a delayed ACK).
start_nginx() {
  local port=$1 root=$2 extra="" nopush=${NGINX_TCP_NOPUSH:-on}
  shift 2
  [ $# -eq 0 ] || extra=$(printf '  %s\n' "$@")
  mkdir -p "$work/nginx"
  cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush $nopush;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
${extra:+$extra
}  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$port;
    root $root;
  }
}
CONF
  nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
  pids+=($!)
}

# new_folder PORT TOKEN NAME: makes the folder NAME through the API.
new_folder() {
  curl -sf -o /dev/null -H "Authorization: Bearer $2" -H 'Content-Type: application/json' \
    --data "{\"folder\":\"$3\"}" "http://127.0.0.1:$1/v1/folders"
}

# The figure of a client line ending in "N MB/s", and the best of a column.
mb_per_s() { sed -n 's/.*: \([0-9.]*\) MB\/s$/\1/p'; }
best() { sort -g | tail -1; }

# A process's CPU time in clock ticks (user and system), from /proc.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

# Watches the server's CPU second by second until it is idle (under 5% of a
# core) or MOST seconds passed: sets cpu_line (each second's share of a
# core) and cpu_total (its CPU seconds in all).
cpu_until_idle() {
  local most=$1 before after s total=0
  cpu_line=""
  for s in $(seq "$most"); do
    before=$(cpu_ticks "$server_pid")
    sleep 1
    after=$(cpu_ticks "$server_pid")
    total=$((total + after - before))
    cpu_line="$cpu_line $(awk -v d=$((after - before)) -v hz="$hz" 'BEGIN { printf "%.0f%%", 100 * d / hz }')"
    [ $((after - before)) -gt $((hz / 20)) ] || break
  done
  cpu_total=$(awk -v d=$total -v hz="$hz" 'BEGIN { printf "%.1f", d / hz }')
}

# raise_fds WHO N WHAT: raises this shell's file descriptor limit to N (the
# server inherits it), or exits saying WHAT needs them. The server holds
# connections only up to its limit less a reserve for the files its
# requests open (an eighth of the limit, at most 1,024): a benchmark of C
# connections asks for C + 2500.
raise_fds() {
  if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt "$2" ]; then
    ulimit -n "$2" 2>/dev/null || {
      echo "$1: $3 need $2 file descriptors; ulimit -Hn is $(ulimit -Hn)" >&2
      exit 1
    }
  fi
}

# seed_link_data BIN BUILD TOTAL_MIB: a data directory in $work/seeded with
# a file of TOTAL_MIB MiB and a tree (their ids in $work/ids; the file's in
# big, its size in size), and a 1 MiB chunk in $work/chunk (its hash in
# chunk) with its pack (hash, length as 4 bytes high first, bytes) in
# $work/pack, for a one-chunk download once uploaded.
seed_link_data() {
  "$1" init --data "$work/seeded" >/dev/null
  "$2/bench/web_seed" "$work/seeded" "$work/www" "$3" 1 >"$work/ids"
  big=$(awk '$1 == "big" { print $2 }' "$work/ids")
  size=$(stat -c %s "$work/www/big.bin")
  rm -rf "$work/www"
  head -c 1048576 /dev/urandom >"$work/chunk"
  chunk=$(b3sum --no-names "$work/chunk")
  { printf '%s%08x' "$chunk" 1048576 | xxd -r -p; cat "$work/chunk"; } >"$work/pack"
}

# share_link: a public link to the file $big, made with $auth through $base.
share_link() {
  curl -sf -H "$auth" -H 'Content-Type: application/json' -d "{\"object\":\"$big\"}" "$base/shares" |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["link"])'
}

# raise_client_tcp_mem WHO READERS: with CLIENT_TCP_MEM=1 (as root), raises
# the host's TCP memory bound (net.ipv4.tcp_mem) by what READERS receive
# buffers of 64 KiB (128 KiB to the kernel) can hold, keeping the bound
# before in tcp_mem_before for restore_tcp_mem. On one host the crowd's
# buffers count against the bound the server's connections live under.
tcp_mem_before=
raise_client_tcp_mem() {
  [ "${CLIENT_TCP_MEM:-0}" = 1 ] && [ "$2" -gt 0 ] || return 0
  tcp_mem_before=$(cat /proc/sys/net/ipv4/tcp_mem)
  local extra=$(($2 * 2 * 65536 / $(getconf PAGESIZE)))
  echo "$tcp_mem_before" | awk -v e="$extra" '{ print $1 + e, $2 + e, $3 + e }' >/proc/sys/net/ipv4/tcp_mem
  echo "$1: the host's TCP memory bound raised for the crowd's buffers: $(cat /proc/sys/net/ipv4/tcp_mem)"
}

# restore_tcp_mem: puts back what raise_client_tcp_mem raised, then cleans
# up as cleanup does; the scripts that raise it trap it on exit.
restore_tcp_mem() {
  [ -z "$tcp_mem_before" ] || echo "$tcp_mem_before" >/proc/sys/net/ipv4/tcp_mem
  cleanup
}
