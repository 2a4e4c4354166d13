#!/usr/bin/env bash
# Folder listings through GET /v1/ns/cloud/dir/{object}, on the disk (never
# a RAM disk), beside their yardstick in one run:
#  - a folder of 100,000 files, listed one at a time (best of ROUNDS) once
#    the server is idle after its start,
#    beside bare SQLite running the listing's join on the same database
#    with the memory map on (listing_seed bare); the ratio is bare time
#    over listing time;
#  - 64 listings of a folder of 400,000 files at once, each client giving
#    up after 3 s: the server's CPU time (from /proc) in each second after
#    they gave up, until it is idle (under 5% of a core) or 20 s passed,
#    and meanwhile a neighbour's commits (a web mkdir in another folder
#    every 50 ms): their count, median, 99th percentile and slowest.
# BASELINE_BINARY measures an earlier build of the server in the same run,
# on its own copy of the same data. Installs curl and python3 when missing;
# removes its data directory at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup --bench

. bench/lib.sh
install_missing listing_bench curl python3

build=${BENCH_BUILD:-build/bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVO_TESTS=OFF -DTOLVO_BENCH=ON >/dev/null
cmake --build "$build" --target tolvo-server listing_seed -j "${TOLVO_JOBS:-3}" >/dev/null
bin=${SERVER_BIN:-"$PWD/$build/src/tolvo-server"}
port=${SERVER_PORT:-18763}
rounds=${ROUNDS:-5}
clients=${CLIENTS:-64}

make_work listing_bench tolvo_listing_bench
trap cleanup EXIT

"$bin" init --data "$work/seeded" >/dev/null
token=$(cat "$work/seeded/token")
"$build/bench/listing_seed" seed "$work/seeded" 100000 400000 >"$work/ids"
small=$(awk '$1 == "d100000" { print $2 }' "$work/ids")
large=$(awk '$1 == "d400000" { print $2 }' "$work/ids")

# measure NAME BIN: both figures for one server binary, on a fresh copy of
# the seeded data.
measure() {
  local name=$1 server=$2
  rm -rf "$work/data"
  cp -a "$work/seeded" "$work/data"
  start_server listing_bench "$server" "$port"
  local auth=(-H "Authorization: Bearer $token")
  local url="http://127.0.0.1:$port/v1/ns/cloud/dir"
  new_folder "$port" "$token" other
  # Listed once the server is idle: at start it brings the index of what is
  # deleted up to date from the journal, half a million creates here.
  cpu_until_idle 30

  local best="" t bytes
  for _ in $(seq "$rounds"); do
    read -r t bytes < <(curl -sf "${auth[@]}" -o /dev/null -w '%{time_total} %{size_download}\n' "$url/$small")
    [ "$bytes" -gt 1000000 ] || { echo "listing_bench: $name: a short listing ($bytes bytes)" >&2; exit 1; }
    best=$(printf '%s\n%s\n' "$best" "$t" | sed '/^$/d' | sort -g | head -1)
  done
  local bare
  bare=$("$build/bench/listing_seed" bare "$work/data" "$small" "$rounds" | awk '{ print $3 }')
  echo "$name: 100,000 entries listed in ${best} s (${bytes} bytes); bare SQLite with mmap ${bare} s;" \
    "speed $(awk -v b="$bare" -v t="$best" 'BEGIN { printf "%.2f", b / t }') of bare"

  KINDS=commit python3 bench/probe_latency.py 127.0.0.1 "$port" "$token" other - 0 10 >"$work/commits" &
  local probe=$!
  sleep 1
  local i
  for i in $(seq "$clients"); do
    curl -s "${auth[@]}" -o /dev/null --max-time 3 "$url/$large" &
  done
  wait $(jobs -p | grep -v "^$probe$" | grep -v "^$server_pid$") 2>/dev/null || true
  cpu_until_idle 20
  echo "$name: $clients listings of 400,000 entries given up after 3 s; server CPU in each second after:$cpu_line"
  wait "$probe"
  echo "$name: meanwhile $(cat "$work/commits")"
  # Killed outright: a server still busy with the abandoned listings would
  # finish them before it stops.
  kill -KILL "$server_pid"
  wait "$server_pid" 2>/dev/null || true
}

if [ -n "${BASELINE_BINARY:-}" ]; then measure baseline "$BASELINE_BINARY"; fi
measure current "$bin"
