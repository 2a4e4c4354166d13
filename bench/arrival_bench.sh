#!/usr/bin/env bash
# Readers that stop, and readers that come all at once, beside their
# neighbours: for this build and, with BASE_BIN, an earlier server binary in
# the same run, each on a data directory seeded alike, the server pinned to
# SERVER_CPUS (4-7) and the clients to CLIENT_CPUS (0-1):
#  - first, the neighbours' requests below for 5 s with nothing else going
#    on, as a yardstick of what the machine gives;
#  - STALLED (512) sync chunk downloads, each a POST of chunks/download for
#    1,000 copies of one 11 kB chunk whose client reads nothing (a 4 KiB
#    receive buffer); meanwhile /v1/me, a commit (a web mkdir), a 4 KiB
#    range and a one-chunk download, each timed over PROBE seconds; the
#    server's resident growth per reader, and its threads before the
#    readers came, at most while they came, and once they are all in;
#  - ARRIVING (512) public-link readers arriving at once at the ZIP of a
#    folder that holds a 256 MiB file, then at that file's content, reading
#    nothing past the status line; /v1/me, a commit and a 4 KiB range timed
#    from a second before they arrive until PROBE seconds later, and the
#    server's threads at most meanwhile.
# Installs curl and b3sum when missing; removes its data directories at the
# end.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup --bench

. bench/lib.sh
install_missing arrival_bench curl b3sum

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVO_TESTS=OFF -DTOLVO_BENCH=ON >/dev/null
cmake --build "$build" --target tolvo-server web_seed -j "${TOLVO_JOBS:-3}" >/dev/null
bin="$PWD/$build/src/tolvo-server"

port=${SERVER_PORT:-18781}
stalled=${STALLED:-512}
arriving=${ARRIVING:-512}
probe=${PROBE:-15}
settle=${SETTLE:-5}
server_cpus=${SERVER_CPUS:-4-7}
client_cpus=${CLIENT_CPUS:-0-1}

make_work arrival_bench tolvo_arrival_bench
trap cleanup EXIT

"$bin" init --data "$work/seeded" >/dev/null
"$build/bench/web_seed" "$work/seeded" "$work/www" 256 >"$work/ids"
big=$(awk '$1 == "big" { print $2 }' "$work/ids")
size=$(stat -c %s "$work/www/big.bin")
rm -rf "$work/www"

# One 11 kB chunk and its pack: hash, length (4 bytes, high first), bytes.
head -c 11000 /dev/urandom >"$work/chunk"
chunk=$(b3sum --no-names "$work/chunk")
{ printf '%s%08x' "$chunk" 11000 | xxd -r -p; cat "$work/chunk"; } >"$work/pack"

client() { taskset -c "$client_cpus" "$@"; }
status_of() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
# sample_threads PID FILE: the server's thread count every 0.1 s into FILE
# until killed.
sample_threads() {
  while [ -e "/proc/$1" ]; do
    status_of "$1" Threads >>"$2"
    sleep 0.1
  done
}
most() { sort -n "$1" | tail -1; }

# wait_for FILE PATTERN: until a line of FILE matches (120 s at most).
wait_for() {
  for _ in $(seq 1200); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "arrival_bench: no '$2' in $1" >&2
  cat "$1" >&2
  exit 1
}

# wait_idle PID: until the server used under a tenth of a core over a
# second (what readers that left started may still be running), 120 s at
# most.
wait_idle() {
  local before after
  for _ in $(seq 120); do
    before=$(awk '{ print $14 + $15 }' "/proc/$1/stat")
    sleep 1
    after=$(awk '{ print $14 + $15 }' "/proc/$1/stat")
    [ $((after - before)) -ge 10 ] || return 0
  done
}

run() {
  local name=$1 server_bin=$2
  rm -rf "$work/data"
  cp -a "$work/seeded" "$work/data"
  # taskset execs the server: the pid is the server's.
  PIN_CPUS=$server_cpus start_server arrival_bench "$server_bin" "$port"
  local server=$server_pid
  local token auth
  token=$(cat "$work/data/token")
  auth="Authorization: Bearer $token"
  local content="/v1/ns/cloud/content/$big"
  curl -sf -o /dev/null -H "$auth" --data-binary @"$work/pack" "http://127.0.0.1:$port/v1/ns/cloud/chunks/upload"
  curl -sf -o /dev/null -H "$auth" "http://127.0.0.1:$port$content"
  local probe_args=(127.0.0.1 "$port" "$token" cloud "$content" "$size" "$probe")
  # The same requests with nothing else going on: what the machine gives.
  echo "$name: quiet, 5 s:"
  client python3 bench/probe_latency.py 127.0.0.1 "$port" "$token" cloud "$content" "$size" 5 "$chunk" |
    sed "s/^/$name:   /"

  # Stalled sync chunk downloads.
  local idle threads_idle
  idle=$(status_of "$server" VmRSS)
  threads_idle=$(status_of "$server" Threads)
  rm -f "$work/hold" "$work/threads"
  mkfifo "$work/hold"
  sample_threads "$server" "$work/threads" &
  local sampler=$!
  client python3 bench/stalled_readers.py 127.0.0.1 "$port" "$token" cloud "$stalled" 1000 "$chunk" 4096 \
    <"$work/hold" >"$work/stalled.out" &
  local holder=$!
  exec 3>"$work/hold"
  wait_for "$work/stalled.out" '^sent'
  sleep "$settle"
  local held threads_held
  held=$(status_of "$server" VmRSS)
  threads_held=$(status_of "$server" Threads)
  echo "$name: $(cat "$work/stalled.out") stalled chunk downloads (1,000 x 11 kB each):"
  client python3 bench/probe_latency.py "${probe_args[@]}" "$chunk" | sed "s/^/$name:   /"
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  awk -v i="$idle" -v h="$held" -v n="$stalled" -v who="$name" \
    'BEGIN { printf "%s:   RSS %.1f MiB idle, %.1f MiB with the readers: %.2f MiB per reader\n", who, i / 1024, h / 1024, (h - i) / 1024 / n }'
  echo "$name:   threads: $threads_idle before, at most $(most "$work/threads") while they came, $threads_held once in"
  exec 3>&-
  wait "$holder" 2>/dev/null || true

  # Link readers arriving at once at a ZIP, then at content.
  local link
  link=$(curl -sf -H "$auth" -H 'Content-Type: application/json' -d '{"object":"00000000000000000000000000000000"}' \
    "http://127.0.0.1:$port/v1/ns/cloud/shares" | python3 -c 'import json, sys; print(json.load(sys.stdin)["link"])')
  local what path
  for what in zip content; do
    if [ "$what" = zip ]; then path="/v1/links/$link/zip/root"; else path="/v1/links/$link/content/$big"; fi
    wait_idle "$server"
    threads_idle=$(status_of "$server" Threads)
    rm -f "$work/hold" "$work/threads"
    mkfifo "$work/hold"
    sample_threads "$server" "$work/threads" &
    sampler=$!
    client python3 bench/probe_latency.py "${probe_args[@]}" >"$work/probe.out" &
    local prober=$!
    sleep 1
    client python3 bench/stalled_downloads.py 127.0.0.1 "$port" "$path" "$arriving" <"$work/hold" \
      >"$work/arrived.out" &
    holder=$!
    exec 3>"$work/hold"
    wait "$prober"
    kill "$sampler" 2>/dev/null || true
    wait "$sampler" 2>/dev/null || true
    echo "$name: $arriving link readers arriving at once at the $what ($(cat "$work/arrived.out" 2>/dev/null || true) within ${probe}s):"
    sed "s/^/$name:   /" "$work/probe.out"
    echo "$name:   threads: $threads_idle before, at most $(most "$work/threads") meanwhile"
    exec 3>&-
    wait "$holder" 2>/dev/null || true
  done
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
}

[ -z "${BASE_BIN:-}" ] || run base "$BASE_BIN"
run this "$bin"
