#!/usr/bin/env bash
# A one-op commit's server CPU beside large folders, against the same on an
# empty server: after each commit the server brings what it keeps of the
# journal up to date (the index of what is deleted), and what other folders
# hold must cost such a commit nothing.
#
# Two data directories, each served in turn by every binary measured:
#   empty  a fresh data directory;
#   large  a folder of ENTRIES (400,000) files, made in commits of 1,000
#          (listing_seed), and a folder "docs" holding one commit whose note
#          is NOTE_MB (115) megabytes, made through the API.
# On each, COMMITS (500) commits of one create (a directory) go one after
# another into a folder of their own ("small", made first), on one
# keep-alive connection; the server's CPU time (user and system, from
# /proc) from just before the first until it is idle again after the last,
# over COMMITS, is a commit's CPU. The ratio large / empty is the figure
# (target: at most 2).
#
# INTO=cloud sends the commits into the seeded folder instead: its journal
# comes right before the large commit in the journal's key order, and its
# index of deleted items is kept from the server's start, so that each
# commit is followed by a read of its page (a few COMMITS are enough; on
# the large data each such commit copies the large commit at least once,
# for its own insert: see CONTRIBUTING.md). WARM=N (default 0) sends N
# commits first, uncounted, so that the count starts once the journal's
# tree has grown past the large row (the first 200 or so commits into
# "small" pass it). POLLS=N (default 0) has N long polls (ops=false) wait
# at the seeded folder's head, each on a connection of its own, while the
# commits go on: every commit wakes them, and each reads its folder's page
# again (the seeded folder's, whose next row is the large commit).
#
# usage: bench/commit_cpu_bench.sh [BINARY]   (default: build/release's)
# BASELINE_BINARY=path also measures that build, on copies of the same data.
# PIN_CPUS pins the servers (taskset list). Installs curl and python3 when
# missing; removes its data directories at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup --bench
. bench/lib.sh
install_missing commit_cpu_bench curl python3

build=${BENCH_BUILD:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVO_TESTS=OFF -DTOLVO_BENCH=ON >/dev/null
cmake --build "$build" --target tolvo-server listing_seed -j "${TOLVO_JOBS:-3}" >/dev/null
bin=${1:-"$PWD/$build/src/tolvo-server"}
port=${SERVER_PORT:-18771}
entries=${ENTRIES:-400000}
note_mb=${NOTE_MB:-115}
commits=${COMMITS:-500}
into=${INTO:-small}
polls=${POLLS:-0}
warm=${WARM:-0}

make_work commit_cpu_bench tolvo_commit_cpu_bench
trap cleanup EXIT

# commits.py PORT TOKEN FOLDER COUNT [FIRST]: COUNT one-create commits into
# FOLDER, numbered from FIRST (0), one after another on one connection;
# prints the mean wall time of one.
cat >"$work/commits.py" <<'PY'
import base64, http.client, json, sys, time
port, token, folder, count = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
first = int(sys.argv[5]) if len(sys.argv) > 5 else 0
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
headers = {"Authorization": f"Bearer {token}", "Content-Type": "application/json"}
dir_body = {"content": {"type": "dir"}, "metadata": {"mode": 1, "mtime": {"sec": 0, "nsec": 0}}}
start = time.monotonic()
for i in range(first, first + count):
    batch = {"op_id": f"{0xc0000000 + i:032x}", "device": f"{7:032x}", "device_name": "bench", "ops": [{
        "op": "create", "object": f"{0xd0000000 + i:032x}", "revision": f"{0xe0000000 + i:032x}",
        "body": dir_body, "link": {"parent": f"{0:032x}", "name": base64.b64encode(f"d{i}".encode()).decode()}}]}
    conn.request("POST", f"/v1/ns/{folder}/commit", body=json.dumps(batch), headers=headers)
    reply = conn.getresponse()
    reply.read()
    if reply.status != 200:
        sys.exit(f"commit {i}: status {reply.status}")
print(f"{(time.monotonic() - start) * 1000 / count:.2f}")
PY

# poll.py PORT TOKEN FOLDER: long polls at FOLDER's head, one after another,
# until the server goes.
cat >"$work/poll.py" <<'PY'
import http.client, json, sys
port, token, folder = int(sys.argv[1]), sys.argv[2], sys.argv[3]
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=200)
headers = {"Authorization": f"Bearer {token}"}
try:
    conn.request("GET", f"/v1/ns/{folder}/info", headers=headers)
    head = json.loads(conn.getresponse().read())["head"]
    while True:
        conn.request("GET", f"/v1/ns/{folder}/changes?after={head}&wait=60&ops=false", headers=headers)
        reply = conn.getresponse()
        page = json.loads(reply.read())
        if reply.status != 200:
            sys.exit(f"poll: status {reply.status}")
        head = page["head"]
except (ConnectionError, http.client.HTTPException):
    pass
PY

# The large data: the listing seeder's folder, then the note through the API.
"$bin" init --data "$work/seeded" >/dev/null
token=$(cat "$work/seeded/token")
cp -a "$work/seeded" "$work/empty"
"$build/bench/listing_seed" seed "$work/seeded" "$entries" >/dev/null
python3 - "$note_mb" >"$work/note.json" <<'PY'
import sys
dir_body = '"body":{"content":{"type":"dir"},"metadata":{"mode":1,"mtime":{"sec":0,"nsec":0}}}'
sys.stdout.write('{"op_id":"%032x","device":"%032x","device_name":"bench","ops":[' % (1, 2))
sys.stdout.write('{"op":"create","object":"%032x","revision":"%032x",%s,' % (3, 4, dir_body))
sys.stdout.write('"link":{"parent":"%032x","name":"YQ=="}},' % 0)
sys.stdout.write('{"op":"note","object":"%032x","text":"%s"}]}' % (3, "n" * (int(sys.argv[1]) * 1000 * 1000)))
PY
rm -rf "$work/data"
mv "$work/seeded" "$work/data"
start_server commit_cpu_bench "$bin" "$port"
new_folder "$port" "$token" docs
curl -sf -o /dev/null -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
  --data-binary @"$work/note.json" "http://127.0.0.1:$port/v1/ns/docs/commit"
kill -TERM "$server_pid"
wait "$server_pid" || true
mv "$work/data" "$work/large"
rm -f "$work/note.json"

# measure NAME BIN DATA: the commits on a fresh copy of DATA; one line.
measure() {
  local name=$1 server=$2
  rm -rf "$work/data"
  cp -a "$work/$3" "$work/data"
  start_server commit_cpu_bench "$server" "$port"
  new_folder "$port" "$token" small
  # At its start the server reads every folder's journal once.
  cpu_until_idle 120
  if [ "$warm" -gt 0 ]; then
    python3 "$work/commits.py" "$port" "$token" "$into" "$warm" >/dev/null
    cpu_until_idle 120
  fi
  local p
  for ((p = 0; p < polls; p++)); do
    python3 "$work/poll.py" "$port" "$token" cloud &
    pids+=($!)
  done
  [ "$polls" -eq 0 ] || sleep 2
  local before wall
  before=$(cpu_ticks "$server_pid")
  wall=$(python3 "$work/commits.py" "$port" "$token" "$into" "$commits" "$warm")
  cpu_until_idle 60
  local used=$(($(cpu_ticks "$server_pid") - before))
  awk -v n="$name" -v d="$3" -v u="$used" -v hz="$hz" -v c="$commits" -v w="$wall" \
    'BEGIN { printf "%s, %s: %.2f ms of server CPU a commit (%d commits, %.2f ms each)\n", n, d, 1000 * u / hz / c, c, w }' \
    | tee -a "$work/figures"
  kill -TERM "$server_pid"
  wait "$server_pid" || true
}

# ratio NAME: large over empty for that build.
ratio() {
  awk -v n="$1" '$1 == n "," { sub(":", "", $2); ms[$2] = $3 }
    END { printf "%s: large / empty %.2f (target at most 2)\n", n, ms["large"] / ms["empty"] }' "$work/figures"
}

for data in empty large; do
  measure current "$bin" "$data"
  [ -z "${BASELINE_BINARY:-}" ] || measure baseline "$BASELINE_BINARY" "$data"
done
ratio current
[ -z "${BASELINE_BINARY:-}" ] || ratio baseline
