#!/usr/bin/env bash
# A neighbour's short requests beside long cpu work: first ARRIVING (512)
# sync chunk downloads of 1,000 distinct 64-byte chunks, all sent at once
# and read to their end; then LONG (4) downloads whose lists name one chunk
# 1.9 million times (a 127 MB body each), read to their end. Throughout
# each, a neighbour's download of one chunk and GET /v1/me are timed
# (target: within 100 ms). A download's size look-ups run in slices that
# take turns with the other cpu jobs, each listed hash looked up once.
# Installs curl and b3sum when missing.
#
# usage: bench/cpu_lane_bench.sh [BINARY]   (default: build/release's)
# BASELINE_BINARY=path also measures that build, in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

bin=${1:-$PWD/build/release/src/tolvo-server}
port=${SERVER_PORT:-18763}
arriving=${ARRIVING:-512}
long=${LONG:-4}
repeats=${REPEATS:-1900000}

install_missing cpu_lane_bench curl b3sum
make_work cpu_lane_bench tolvo_cpu_lane_bench
trap cleanup EXIT

# The chunks, their pack, the lists, and the neighbour's own chunk.
python3 - "$work" "$repeats" <<'PY'
import json, os, subprocess, sys
work, repeats = sys.argv[1], int(sys.argv[2])
hashes = []
with open(f"{work}/pack", "wb") as pack:
    for i in range(1001):
        data = os.urandom(64)
        h = subprocess.run(["b3sum", "--no-names"], input=data, capture_output=True, check=True).stdout.split()[0]
        hashes.append(h.decode())
        pack.write(bytes.fromhex(h.decode()) + len(data).to_bytes(4, "big") + data)
with open(f"{work}/many.json", "w") as f:
    json.dump({"hashes": hashes[:1000]}, f)
with open(f"{work}/repeats.json", "w") as f:
    f.write('{"hashes":[' + ",".join(['"%s"' % hashes[0]] * repeats) + "]}")
with open(f"{work}/neighbour", "w") as f:
    f.write(hashes[1000])
PY
chunk=$(cat "$work/neighbour")

# Sends count downloads of the list in file at once, each on its own
# connection, and reads every reply to its end.
cat >"$work/burst.py" <<'PY'
import socket, sys, threading
port, token, path, count = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
body = open(path, "rb").read()
head = (f"POST /v1/ns/docs/chunks/download HTTP/1.1\r\nHost: t\r\nConnection: close\r\nAuthorization: Bearer {token}\r\n"
        f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n").encode()
socks = [socket.create_connection(("127.0.0.1", port)) for _ in range(count)]
def one(s):
    s.sendall(head + body)
    while s.recv(1 << 20):
        pass
threads = [threading.Thread(target=one, args=(s,)) for s in socks]
for t in threads: t.start()
for t in threads: t.join()
PY

measure() {
  local binary=$1
  rm -rf "$work/data"
  "$binary" init --data "$work/data" >/dev/null
  local token
  token=$(cat "$work/data/token")
  start_server cpu_lane_bench "$binary" "$port"
  new_folder "$port" "$token" docs
  curl -sf -o /dev/null -H "Authorization: Bearer $token" --data-binary @"$work/pack" \
    "http://127.0.0.1:$port/v1/ns/docs/chunks/upload"
  local t0 t1
  echo "$arriving downloads of 1,000 chunks arriving at once ($binary):"
  PROBE_PREFIX="  " KINDS=chunk,me python3 bench/probe_latency.py \
    127.0.0.1 "$port" "$token" docs - 0 8 "$chunk" >"$work/probe" &
  sleep 0.5
  t0=$(date +%s.%N)
  python3 "$work/burst.py" "$port" "$token" "$work/many.json" "$arriving"
  t1=$(date +%s.%N)
  wait $!
  cat "$work/probe"
  echo "  the burst took $(echo "$t1 - $t0" | bc) s"
  echo "$long downloads of one chunk listed $repeats times ($binary):"
  PROBE_PREFIX="  " KINDS=chunk,me python3 bench/probe_latency.py \
    127.0.0.1 "$port" "$token" docs - 0 8 "$chunk" >"$work/probe" &
  sleep 0.5
  t0=$(date +%s.%N)
  python3 "$work/burst.py" "$port" "$token" "$work/repeats.json" "$long"
  t1=$(date +%s.%N)
  wait $!
  cat "$work/probe"
  echo "  the downloads took $(echo "$t1 - $t0" | bc) s"
  kill -TERM "$server_pid"
  wait "$server_pid" || true
}

measure "$bin"
[ -z "${BASELINE_BINARY:-}" ] || measure "$BASELINE_BINARY"
