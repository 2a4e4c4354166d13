#!/usr/bin/env bash
# Downloads under load, on loopback and on the disk, for this build and,
# with BASE_BIN, an earlier server binary in the same run (each on a data
# directory seeded alike):
#  - 10,000 random 64 KiB ranges of a 1 GiB file of 1 MiB chunks over 4
#    keep-alive connections, beside nginx serving the same bytes: a first
#    pass, in which the server reads and hashes each chunk a range covers
#    in part the first time it is touched, and the same ranges again, which
#    find their chunks known intact and read their part alone;
#  - 512 downloads of that file through a public link whose clients stop
#    reading (STALLED), and meanwhile a commit (a web mkdir), `/v1/me` and a
#    4 KiB range, each timed 5 times (the slowest is printed); the server's
#    resident memory growth per stalled reader;
#  - 16 readers looping over a file of 212,000 one-byte chunks (the whole
#    file as a range, with the writer's token, ONEBYTE_READS reads in all)
#    while 32 keep-alive neighbours (on every I/O thread) ask `/v1/me` in
#    turn: the neighbours' answer times (median, p99, slowest).
# PHASES picks some of "ranges stalled onebyte" (default: all three).
# Every range's length is checked. Installs nginx and curl when missing;
# removes its data directories at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup --bench

. bench/lib.sh
install_missing download_load_bench nginx curl

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVO_TESTS=OFF -DTOLVO_BENCH=ON >/dev/null
cmake --build "$build" --target tolvo-server web_seed range_client -j "${TOLVO_JOBS:-3}" >/dev/null
bin="$PWD/$build/src/tolvo-server"

port=${SERVER_PORT:-18771}
nginx_port=${NGINX_PORT:-18772}
ranges=${RANGES:-10000}
stalled=${STALLED:-512}
settle=${SETTLE:-10}
phases=${PHASES:-ranges stalled onebyte}
onebyte_reads=${ONEBYTE_READS:-64}
want() { case " $phases " in *" $1 "*) return 0 ;; *) return 1 ;; esac; }

make_work download_load_bench tolvo_download_load_bench
chmod 755 "$work"
trap cleanup EXIT

"$bin" init --data "$work/seeded" >/dev/null
"$build/bench/web_seed" "$work/seeded" "$work/www" 1024 1 >"$work/ids"
big=$(awk '$1 == "big" { print $2 }' "$work/ids")
onebyte=$(awk '$1 == "onebyte" { print $2 }' "$work/ids")
size=$(stat -c %s "$work/www/big.bin")
chmod -R a+rX "$work/www"
# nginx as start_nginx runs it, but for two settings: a keep-alive
# connection is not closed after 1,000 requests, and no TCP_CORK
# (tcp_nopush), which with sendfile holds each small reply back for the
# 40 ms of a delayed ACK on a connection that asks again at once: nginx
# would come out 100 times slower than it is.
NGINX_TCP_NOPUSH=off start_nginx "$nginx_port" "$work/www" "keepalive_requests 1000000;"
cat "$work/www/big.bin" >/dev/null

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
# slowest N CMD...: runs CMD N times, prints the slowest in ms.
slowest() {
  local n=$1 worst=0 t
  shift
  for _ in $(seq "$n"); do
    t=$("$@")
    worst=$(awk -v a="$worst" -v b="$t" 'BEGIN { print (b > a ? b : a) }')
  done
  echo "$worst"
}

# run NAME BIN: the whole series against one server.
run() {
  local name=$1 server_bin=$2
  rm -rf "$work/data"
  cp -a "$work/seeded" "$work/data"
  start_server download_load_bench "$server_bin" "$port"
  local token
  token=$(cat "$work/data/token")
  local content="/v1/ns/cloud/content/$big"
  # The page cache holds the chunk files, as nginx's file is held, but the
  # server has read none of them: a whole download would leave every chunk
  # known intact and make the first pass a second.
  find "$work/data" -type f -exec cat {} + >/dev/null

  if want ranges; then
    local first again theirs
    first=$("$build/bench/range_client" "$port" "$content" "$size" 65536 "$ranges" 4 "$token")
    theirs=$("$build/bench/range_client" "$nginx_port" /big.bin "$size" 65536 "$ranges" 4)
    again=$("$build/bench/range_client" "$port" "$content" "$size" 65536 "$ranges" 4 "$token")
    ratio() { awk -v a="$1" -v b="$theirs" 'BEGIN { printf "%.2f", a / b }'; }
    echo "$name: $ranges random 64 KiB ranges, 4 connections: first pass $first/s (ratio $(ratio "$first")), again $again/s (ratio $(ratio "$again")), nginx $theirs/s"
  fi
  want stalled && stalled_phase "$name" "$token"
  want onebyte && onebyte_phase "$name" "$token"
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
}

# onebyte_phase NAME TOKEN: the neighbours of readers of one-byte chunks.
onebyte_phase() {
  local name=$1 token=$2
  local path="/v1/ns/cloud/content/$onebyte"
  # The first read puts the manifest in the server's memory.
  curl -sf -o /dev/null -H "Authorization: Bearer $token" "http://127.0.0.1:$port$path"
  rm -f "$work/readers.done"
  ( local began=$SECONDS
    "$build/bench/range_client" "$port" "$path" 212000 212000 "$onebyte_reads" 16 "$token" >/dev/null
    echo "$onebyte_reads reads in $((SECONDS - began)) s" >"$work/readers.out"
    touch "$work/readers.done" ) &
  local readers=$!
  local figures
  figures=$(python3 "$work/neighbours.py" "$port" "$token" "$work/readers.done")
  wait "$readers"
  echo "$name: 16 readers of a file of one-byte chunks, $(cat "$work/readers.out"); /v1/me of 32 neighbours meanwhile: $figures"
}

# stalled_phase NAME TOKEN: stalled link readers and their neighbours.
stalled_phase() {
  local name=$1 token=$2
  local auth="Authorization: Bearer $token"
  local content="/v1/ns/cloud/content/$big"

  local link
  link=$(curl -sf -H "$auth" -H 'Content-Type: application/json' -d "{\"object\":\"$big\"}" \
    "http://127.0.0.1:$port/v1/ns/cloud/shares" | python3 -c 'import json, sys; print(json.load(sys.stdin)["link"])')
  local public="/v1/links/$link/content/$big"
  local idle
  idle=$(rss_kib "$server_pid")
  local holder
  start_crowd stalled.out 600 python3 bench/stalled_downloads.py 127.0.0.1 "$port" "$public" "$stalled"
  sleep "$settle"
  local held
  held=$(rss_kib "$server_pid")
  local root="00000000000000000000000000000000"
  mkdir_ms() {
    curl -sf --max-time 120 -o /dev/null -w '%{time_total}\n' -H "$auth" -H 'Content-Type: application/json' \
      -d "{\"parent\":\"$root\",\"name\":\"$(printf 'd%s' "$RANDOM$RANDOM" | base64)\"}" \
      "http://127.0.0.1:$port/v1/ns/cloud/mkdir" | awk '{ printf "%.1f\n", $1 * 1000 }'
  }
  me_ms() {
    curl -sf --max-time 120 -o /dev/null -w '%{time_total}\n' -H "$auth" "http://127.0.0.1:$port/v1/me" |
      awk '{ printf "%.1f\n", $1 * 1000 }'
  }
  range_ms() {
    local at=$((RANDOM * 4096))
    curl -sf --max-time 120 -o /dev/null -w '%{time_total}\n' -H "$auth" -H "Range: bytes=$at-$((at + 4095))" \
      "http://127.0.0.1:$port$content" | awk '{ printf "%.1f\n", $1 * 1000 }'
  }
  local commit_ms me range
  commit_ms=$(slowest 5 mkdir_ms)
  me=$(slowest 5 me_ms)
  range=$(slowest 5 range_ms)
  echo "$name: $(cat "$work/stalled.out") of $stalled stalled readers; slowest of 5: commit ${commit_ms} ms, /v1/me ${me} ms, 4 KiB range ${range} ms"
  awk -v i="$idle" -v h="$held" -v n="$stalled" -v who="$name" \
    'BEGIN { printf "%s: RSS %.1f MiB idle, %.1f MiB with the stalled readers: %.2f MiB per reader\n", who, i / 1024, h / 1024, (h - i) / 1024 / n }'
  exec 3>&-
  wait "$holder" 2>/dev/null || true
}

# The neighbours: 32 keep-alive connections ask /v1/me in turn until the
# file DONE exists; prints the answer times' median, p99 and slowest. Every
# answer is timed, the first ones too: they come while the readers start.
cat >"$work/neighbours.py" <<'PY'
import os, socket, sys, time
port, token, done = int(sys.argv[1]), sys.argv[2], sys.argv[3]
ask = f"GET /v1/me HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer {token}\r\n\r\n".encode()

def reply(s):
    data = b""
    while b"\r\n\r\n" not in data:
        more = s.recv(65536)
        if not more:
            raise SystemExit("a neighbour's connection closed")
        data += more
    head, _, rest = data.partition(b"\r\n\r\n")
    length = int([l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0].split(b":")[1])
    while len(rest) < length:
        rest += s.recv(65536)
    if not head.startswith(b"HTTP/1.1 200"):
        raise SystemExit(head.split(b"\r\n")[0].decode())

neighbours = [socket.create_connection(("127.0.0.1", port)) for _ in range(32)]
times = []
while not os.path.exists(done):
    for s in neighbours:
        began = time.monotonic()
        s.sendall(ask); reply(s)
        times.append(time.monotonic() - began)
times.sort()
pick = lambda q: times[min(len(times) - 1, int(q * len(times)))] * 1000
print(f"{len(times)} answers, median {pick(0.5):.1f} ms, p99 {pick(0.99):.1f} ms, slowest {times[-1] * 1000:.1f} ms")
PY

[ -z "${BASE_BIN:-}" ] || run base "$BASE_BIN"
run this "$bin"
