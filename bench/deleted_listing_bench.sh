#!/usr/bin/env bash
# Deleted-items listings (GET /v1/ns/cloud/deleted) of a folder with COUNT
# deleted files (each its own entry), on the disk (never a RAM disk): one
# listing timed alone (best of ROUNDS) with the server's CPU for the last
# one, then CLIENTS listings at once, each client giving up after GIVE_UP s:
# the server's CPU in each second after they gave up, until it is idle
# (under 5% of a core) or 30 s passed, and meanwhile a neighbour's commits
# (a web mkdir in another folder every 50 ms). BASELINE_BINARY measures an
# earlier build of the server in the same run, on its own copy of the data.
# Installs curl and python3 when missing; removes its data at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup --bench

. bench/lib.sh
install_missing deleted_listing_bench curl python3

build=${BENCH_BUILD:-build/bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVO_TESTS=OFF -DTOLVO_BENCH=ON >/dev/null
cmake --build "$build" --target tolvo-server listing_seed -j "${TOLVO_JOBS:-3}" >/dev/null
bin=${SERVER_BIN:-"$PWD/$build/src/tolvo-server"}
seed_bin="$PWD/$build/bench/listing_seed"
port=${SERVER_PORT:-18793}
count=${COUNT:-200000}
rounds=${ROUNDS:-3}
clients=${CLIENTS:-64}
give_up=${GIVE_UP:-2}
make_work deleted_bench tolvo_deleted_bench
trap cleanup EXIT

"$bin" init --data "$work/seeded" >/dev/null
token=$(cat "$work/seeded/token")
"$seed_bin" seed "$work/seeded" "$count" >"$work/ids"
# The folder of COUNT files; then every one of them deleted, 5,000 a commit.
dir=$(awk -v n="d$count" '$1 == n { print $2 }' "$work/ids")
cp -a "$work/seeded" "$work/data"
start_server deleted_bench "$bin" "$port"
python3 - "$port" "$token" "$dir" <<'PY'
import http.client, json, os, sys
port, token, d = int(sys.argv[1]), sys.argv[2], sys.argv[3]
def call(method, path, body=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    c.request(method, path, body=body, headers={"Authorization": "Bearer " + token, "Content-Type": "application/json"})
    r = c.getresponse(); data = r.read(); c.close()
    if r.status != 200: sys.exit(f"{method} {path}: {r.status} {data[:200]!r}")
    return json.loads(data)
entries = call("GET", f"/v1/ns/cloud/dir/{d}")["entries"]
for i in range(0, len(entries), 5000):
    ops = [{"op": "unlink", "object": e["object"], "link": {"parent": d, "name": e["name"]}} for e in entries[i:i + 5000]]
    r = call("POST", "/v1/ns/cloud/commit", json.dumps({"op_id": os.urandom(16).hex(), "device": "de" * 16,
                                                        "device_name": "bench", "ops": ops}))
    if r.get("result") != "committed": sys.exit(f"commit: {r}")
PY
kill "$server_pid"; wait "$server_pid" 2>/dev/null || true
rm -rf "$work/seeded"; mv "$work/data" "$work/seeded"


measure() {
  local name=$1 server=$2
  rm -rf "$work/data"
  cp -a "$work/seeded" "$work/data"
  start_server deleted_bench "$server" "$port"
  local auth=(-H "Authorization: Bearer $token")
  local url="http://127.0.0.1:$port/v1/ns/cloud/deleted"
  new_folder "$port" "$token" other
  curl -sf "${auth[@]}" -o /dev/null "$url"  # the index replayed
  local best="" t bytes t0 t1
  for _ in $(seq "$rounds"); do
    t0=$(cpu_ticks "$server_pid")
    read -r t bytes < <(curl -sf "${auth[@]}" -o /dev/null -w '%{time_total} %{size_download}\n' "$url")
    t1=$(cpu_ticks "$server_pid")
    best=$(printf '%s\n%s\n' "$best" "$t" | sed '/^$/d' | sort -g | head -1)
  done
  echo "$name: one listing of $count deleted files: best ${best} s (${bytes} bytes), last one's server CPU $(awk -v d=$((t1 - t0)) -v hz="$hz" 'BEGIN { printf "%.2f", d / hz }') s"
  KINDS=commit python3 bench/probe_latency.py 127.0.0.1 "$port" "$token" other - 0 10 >"$work/commits" &
  local probe=$!
  sleep 1
  local i
  for i in $(seq "$clients"); do
    curl -s "${auth[@]}" -o /dev/null --max-time "$give_up" "$url" &
  done
  wait $(jobs -p | grep -v "^$probe$" | grep -v "^$server_pid$") 2>/dev/null || true
  cpu_until_idle 30
  echo "$name: $clients listings given up after $give_up s; server CPU in each second after:$cpu_line (total $cpu_total s)"
  wait "$probe"
  echo "$name: meanwhile $(cat "$work/commits")"
  kill -KILL "$server_pid"
  wait "$server_pid" 2>/dev/null || true
}

if [ -n "${BASELINE_BINARY:-}" ]; then measure baseline "$BASELINE_BINARY"; fi
measure current "$bin"
