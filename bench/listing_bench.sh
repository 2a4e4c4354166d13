#!/usr/bin/env bash
# Folder listings through GET /v1/ns/cloud/dir/{object}, on the disk (never
# a RAM disk), beside their yardsticks in one run:
#  - a folder of 100,000 files and one of 100,000 folders, each listed
#    ROUNDS times once the server is idle after its start, each listing
#    right beside bare SQLite running the listing's join on the same
#    database with the memory map on, both through the library
#    (listing_seed bare, reading every column of every row) and through
#    the sqlite3 shell (its rows written to /dev/null); the speed is the
#    yardstick's time over the listing's, round by round, best and median;
#  - 64 listings of a folder of 400,000 files at once, each client giving
#    up after 3 s: the server's CPU time (from /proc) in each second after
#    they gave up, until it is idle (under 5% of a core) or 20 s passed,
#    and meanwhile a neighbour's commits (a web mkdir in another folder
#    every 50 ms): their count, median, 99th percentile and slowest.
#    CLIENTS=0 leaves this part out (and its folder unseeded).
# BASELINE_BINARY measures an earlier build of the server in the same run,
# on its own copy of the same data. PIN_CPUS (a taskset list) pins the
# server and the yardsticks to those cores. Installs curl, python3 and
# sqlite3 when missing; removes its data directory at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup --bench

. bench/lib.sh
install_missing listing_bench curl python3 sqlite3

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
if [ "$clients" -gt 0 ]; then
  "$build/bench/listing_seed" seed "$work/seeded" 100000 s100000 400000 >"$work/ids"
else
  "$build/bench/listing_seed" seed "$work/seeded" 100000 s100000 >"$work/ids"
fi
files=$(awk '$1 == "d100000" { print $2 }' "$work/ids")
folders=$(awk '$1 == "s100000" { print $2 }' "$work/ids")
large=$(awk '$1 == "d400000" { print $2 }' "$work/ids")
pin=(${PIN_CPUS:+taskset -c "$PIN_CPUS"})

# The best and the median of a list of times, one a line.
best_of() { sort -g | head -1; }
median_of() { sort -g | awk '{ t[NR] = $1 } END { print t[int((NR + 1) / 2)] }'; }

# shell_time OBJECT: one run of the listing's join by the sqlite3 shell
# with the memory map on, its rows written to /dev/null, in seconds.
shell_time() {
  local sql="SELECT e.name, e.object, o.kind, o.head, r.body FROM entries e
    JOIN objects o ON o.ns = e.ns AND o.id = e.object
    JOIN revisions r ON r.ns = o.ns AND r.id = o.head
    WHERE e.ns = (SELECT id FROM namespaces WHERE name = 'cloud') AND e.parent = x'$1' ORDER BY e.name;"
  local start end
  start=$(date +%s%N)
  "${pin[@]}" sqlite3 -readonly -cmd 'PRAGMA mmap_size=1073741824;' "$work/data/meta.sqlite" "$sql" >/dev/null
  end=$(date +%s%N)
  awk -v d=$((end - start)) 'BEGIN { printf "%.3f\n", d / 1e9 }'
}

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

  # Each round lists the files and the folders, each right beside its
  # yardsticks (bare SQLite best of two, its map warm; the shell once), so
  # that a listing and its yardsticks see the same neighbours: the ratios
  # are taken round by round, and their best and median given.
  local t bytes kind object bare shell
  for kind in files folders; do : >"$work/rounds.$kind"; done
  for _ in $(seq "$rounds"); do
    for kind in files folders; do
      object=${!kind}
      read -r t bytes < <(curl -sf "${auth[@]}" -o /dev/null -w '%{time_total} %{size_download}\n' "$url/$object")
      [ "$bytes" -gt 1000000 ] || { echo "listing_bench: $name: a short listing ($bytes bytes)" >&2; exit 1; }
      echo "$bytes" >"$work/bytes.$kind"
      bare=$("${pin[@]}" "$build/bench/listing_seed" bare "$work/data" "$object" 2 | awk '{ print $3 }')
      shell=$(shell_time "$object")
      echo "$t $bare $shell" >>"$work/rounds.$kind"
    done
  done
  for kind in files folders; do
    echo "$name: 100,000 $kind ($(cat "$work/bytes.$kind") bytes), $rounds rounds: listed in" \
      "$(awk '{ print $1 }' "$work/rounds.$kind" | best_of) s best, $(awk '{ print $1 }' "$work/rounds.$kind" | median_of) s median;" \
      "bare SQLite with mmap $(awk '{ print $2 }' "$work/rounds.$kind" | best_of) s best," \
      "the sqlite3 shell $(awk '{ print $3 }' "$work/rounds.$kind" | best_of) s best;" \
      "speed of bare $(awk '{ printf "%.2f\n", $2 / $1 }' "$work/rounds.$kind" | sort -g | tail -1) best," \
      "$(awk '{ printf "%.2f\n", $2 / $1 }' "$work/rounds.$kind" | median_of) median;" \
      "of the shell $(awk '{ printf "%.2f\n", $3 / $1 }' "$work/rounds.$kind" | sort -g | tail -1) best," \
      "$(awk '{ printf "%.2f\n", $3 / $1 }' "$work/rounds.$kind" | median_of) median"
  done
  [ "$clients" -gt 0 ] || {
    kill -KILL "$server_pid"
    wait "$server_pid" 2>/dev/null || true
    return 0
  }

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
