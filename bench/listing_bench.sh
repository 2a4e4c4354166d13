#!/usr/bin/env bash
# Folder listings through GET /v1/ns/cloud/dir/{object}, on the disk (never
# a RAM disk), beside their yardstick in one run:
#  - a folder of 100,000 files, listed one at a time (best of ROUNDS),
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

# cpu_ticks PID: the process's user and system time, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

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

  python3 - "$port" "$token" 10 >"$work/commits" <<'PY' &
import base64, http.client, json, random, sys, time
port, token, seconds = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
times = []
until = time.monotonic() + seconds
while time.monotonic() < until:
    name = base64.b64encode(("p%d" % random.getrandbits(48)).encode()).decode()
    start = time.monotonic()
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        c.request("POST", "/v1/ns/other/mkdir", body=json.dumps({"parent": "0" * 32, "name": name}),
                  headers={"Authorization": "Bearer " + token, "Content-Type": "application/json"})
        r = c.getresponse(); r.read(); c.close()
        took = time.monotonic() - start if r.status < 300 else 30.0
    except OSError:
        took = 30.0
    times.append(took)
    time.sleep(0.05)
times.sort()
ms = lambda q: times[min(len(times) - 1, int(q * len(times)))] * 1000
print(f"{len(times)} commits, median {ms(0.5):.1f} ms, p99 {ms(0.99):.1f} ms, slowest {times[-1] * 1000:.1f} ms")
PY
  local probe=$!
  sleep 1
  local i
  for i in $(seq "$clients"); do
    curl -s "${auth[@]}" -o /dev/null --max-time 3 "$url/$large" &
  done
  wait $(jobs -p | grep -v "^$probe$" | grep -v "^$server_pid$") 2>/dev/null || true
  local before after s line=""
  for s in $(seq 20); do
    before=$(cpu_ticks "$server_pid")
    sleep 1
    after=$(cpu_ticks "$server_pid")
    line="$line $(awk -v d=$((after - before)) -v hz="$hz" 'BEGIN { printf "%.0f%%", 100 * d / hz }')"
    [ $((after - before)) -gt $((hz / 20)) ] || break
  done
  echo "$name: $clients listings of 400,000 entries given up after 3 s; server CPU in each second after:$line"
  wait "$probe"
  echo "$name: meanwhile $(cat "$work/commits")"
  # Killed outright: a server still busy with the abandoned listings would
  # finish them before it stops.
  kill -KILL "$server_pid"
  wait "$server_pid" 2>/dev/null || true
}

if [ -n "${BASELINE_BINARY:-}" ]; then measure baseline "$BASELINE_BINARY"; fi
measure current "$bin"
