#!/usr/bin/env bash
# Memory under stalled readers of a large changes page: one commit whose
# note is NOTE_MB (default 60) megabytes, then READERS (default 20) clients
# ask for the folder's changes and never read their replies. Prints the
# server's resident memory once they are all in and its peak, and how long a
# GET of /v1/me then takes. Large replies share one server-wide bound (512
# MiB by default): the pages past it wait for room before they are built.
#
# With TAKE_KIB (e.g. 64), each reader takes that many KiB of its reply
# every TAKE_EVERY seconds (default 20) instead of none, which keeps it
# under the write timeout; PHONES (default 0) more clients then read the
# same page at PHONE_KIBPS KiB a second (default 50), FAST (default 0) more
# read it at full speed again and again, LISTERS (default 0) more list a
# folder of 100,000 files (seeded by listing_seed) at full speed again and
# again, and for PROBE seconds (default 60)
# bench/probe_latency.py times /v1/me, a small folder's changes page, a
# one-chunk download of it and a fresh public link reader's first 64 KiB
# beside them. Prints how much each phone got against its due and whether
# it was cut.
#
# At the end the readers close, and the server's resident and anonymous
# memory 10 s later is printed beside what it held before they came.
#
# usage: bench/stalled_changes.sh [BINARY]   (default: build/release's)
# BASELINE_BINARY=path also measures that build, in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
install_missing stalled_changes curl b3sum

bin=${1:-$PWD/build/release/src/tolvo-server}
port=${SERVER_PORT:-18747}
readers=${READERS:-20}
note_mb=${NOTE_MB:-60}
settle=${SETTLE:-15}

make_work stalled_changes tolvo_stalled_changes
trap cleanup EXIT

python3 - "$note_mb" >"$work/batch.json" <<'PY'
import sys
text = "n" * (int(sys.argv[1]) * 1000 * 1000)
sys.stdout.write('{"op_id":"%032x","device":"%032x","device_name":"bench","ops":[' % (1, 2))
sys.stdout.write('{"op":"create","object":"%032x","revision":"%032x","body":{"content":{"type":"dir"},' % (3, 4))
sys.stdout.write('"metadata":{"mode":1,"mtime":{"sec":0,"nsec":0}}},"link":{"parent":"%032x","name":"YQ=="}},' % 0)
sys.stdout.write('{"op":"note","object":"%032x","text":"%s"}]}' % (3, text))
PY

# The readers: each asks for the page and never reads (or takes TAKE_KIB
# every TAKE_EVERY seconds), holding its connection until standard input
# closes.
cat >"$work/hold.py" <<'PY'
import os, socket, sys, threading, time
port, token, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
take, every = int(os.environ.get("TAKE_KIB", "0")) * 1024, float(os.environ.get("TAKE_EVERY", "20"))
socks = []
for _ in range(count):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    s.sendall(f"GET /v1/ns/docs/changes HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer {token}\r\n\r\n".encode())
    socks.append(s)
def trickle():
    while take:
        time.sleep(every)
        for s in socks:
            s.setblocking(False)
            got = 0
            try:
                while got < take:
                    b = s.recv(take - got)
                    if not b:
                        break
                    got += len(b)
            except OSError:
                pass
threading.Thread(target=trickle, daemon=True).start()
sys.stdin.read()
PY

# A phone: reads the page at RATE bytes a second for SECONDS, then prints
# what it got against its due, and whether the server cut it.
cat >"$work/phone.py" <<'PY'
import socket, sys, time
port, token, rate, seconds = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
s.connect(("127.0.0.1", port))
s.sendall(f"GET /v1/ns/docs/changes HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer {token}\r\n\r\n".encode())
start, got, cut = time.monotonic(), 0, False
s.settimeout(1.0)
while time.monotonic() - start < seconds:
    due = rate * (time.monotonic() - start)
    if got >= due:
        time.sleep(0.05)
        continue
    try:
        b = s.recv(min(65536, int(due - got) + 1))
    except socket.timeout:
        continue
    if not b:
        cut = True
        break
    got += len(b)
took = time.monotonic() - start
print(f"  phone: {got / 1024:.0f} KiB in {took:.0f} s, {got / 1024 / took:.1f} KiB/s of {rate / 1024:.0f}{', CUT' if cut else ''}")
PY

# A full-speed reader: reads PATH again and again until standard input
# closes.
cat >"$work/fast.py" <<'PY'
import http.client, sys, threading
port, token, path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
done = threading.Event()
threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
while not done.is_set():
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        conn.request("GET", path, headers={"Authorization": "Bearer " + token})
        conn.getresponse().read()
        conn.close()
    except OSError:
        pass
PY

# The small folder's neighbours: one 11 kB chunk uploaded (its hash
# printed) and a 1 MiB file stored through a web upload and shared by a
# public link (its content's path printed).
cat >"$work/seed_small.py" <<'PY'
import base64, http.client, json, os, sys, time
port, token = int(sys.argv[1]), sys.argv[2]
auth = {"Authorization": "Bearer " + token}
def call(method, path, body=None, headers={}):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    conn.request(method, path, body=body, headers=dict(auth, **headers))
    r = conn.getresponse()
    data = r.read()
    if r.status >= 300:
        sys.exit(f"{method} {path}: {r.status} {data[:200]!r}")
    return data
chunk = open(sys.argv[3], "rb").read()
call("POST", "/v1/ns/small/chunks/upload", open(sys.argv[4], "rb").read())
content = os.urandom(1 << 20)
start = {"parent": "0" * 32, "name": base64.b64encode(b"file.bin").decode(), "size": len(content)}
upload = json.loads(call("POST", "/v1/ns/small/uploads", json.dumps(start), {"Content-Type": "application/json"}))["id"]
call("PUT", f"/v1/ns/small/uploads/{upload}?offset=0", content, {"Content-Type": "application/octet-stream"})
call("POST", f"/v1/ns/small/uploads/{upload}/commit")
for _ in range(600):
    status = json.loads(call("GET", f"/v1/ns/small/uploads/{upload}"))
    if status["state"] == "done":
        break
    time.sleep(0.1)
obj = status["done"]["object"]
link = json.loads(call("POST", "/v1/ns/small/shares", json.dumps({"object": obj}), {"Content-Type": "application/json"}))["link"]
print(f"/v1/links/{link}/content/{obj}")
PY

head -c 11000 /dev/urandom >"$work/chunk"
chunk=$(b3sum --no-names "$work/chunk")
{ printf '%s%08x' "$chunk" 11000 | xxd -r -p; cat "$work/chunk"; } >"$work/pack"

lister_seed=${LISTING_SEED:-$PWD/build/release/bench/listing_seed}

rss() { awk -v k="$2:" '$1 == k { printf "%.0f MB", $2 / 1024 }' "/proc/$1/status"; }

measure() {
  local binary=$1
  rm -rf "$work/data"
  "$binary" init --data "$work/data" >/dev/null
  local listed=
  if [ "${LISTERS:-0}" -gt 0 ]; then
    listed=$("$lister_seed" seed "$work/data" 100000 | awk '{ print $2 }')
  fi
  local token
  token=$(cat "$work/data/token")
  start_server stalled_changes "$binary" "$port"
  new_folder "$port" "$token" docs
  curl -sf -o /dev/null -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    --data-binary @"$work/batch.json" "http://127.0.0.1:$port/v1/ns/docs/commit"
  if [ -n "${TAKE_KIB:-}" ]; then
    new_folder "$port" "$token" small
    link_path=$(python3 "$work/seed_small.py" "$port" "$token" "$work/chunk" "$work/pack")
  fi
  local before before_anon
  before=$(rss "$server_pid" VmRSS)
  before_anon=$(rss "$server_pid" RssAnon)
  # The commit's own peak is not the readers': start the peak afresh.
  echo 5 >"/proc/$server_pid/clear_refs"
  rm -f "$work/hold"
  mkfifo "$work/hold"
  python3 "$work/hold.py" "$port" "$token" "$readers" <"$work/hold" &
  local holder=$!
  pids+=("$holder")
  exec 3>"$work/hold"
  sleep "$settle"
  if [ -n "${TAKE_KIB:-}" ]; then
    local phones=() fast=()
    for _ in $(seq "${FAST:-0}"); do
      python3 "$work/fast.py" "$port" "$token" /v1/ns/docs/changes <"$work/hold" 3>&- &
      fast+=($!)
    done
    for _ in $(seq "${LISTERS:-0}"); do
      python3 "$work/fast.py" "$port" "$token" "/v1/ns/cloud/dir/$listed" <"$work/hold" 3>&- &
      fast+=($!)
    done
    for _ in $(seq "${PHONES:-0}"); do
      python3 "$work/phone.py" "$port" "$token" $(( ${PHONE_KIBPS:-50} * 1024 )) "${PROBE:-60}" &
      phones+=($!)
    done
    KINDS=me,changes,chunk,link LINK="$link_path" PROBE_PREFIX="  " python3 bench/probe_latency.py 127.0.0.1 \
      "$port" "$token" small /x 1 "${PROBE:-60}" "$chunk"
    for p in "${phones[@]}"; do wait "$p" || true; done
  fi
  local me
  me=$(curl -sf -o /dev/null -w '%{time_total}' -H "Authorization: Bearer $token" "http://127.0.0.1:$port/v1/me")
  echo "$readers stalled readers of a ${note_mb} MB page: $before before, $(rss "$server_pid" VmRSS) after ${settle}s, peak $(rss "$server_pid" VmHWM); /v1/me in ${me}s ($binary)"
  exec 3>&-
  wait "$holder" || true
  [ -z "${TAKE_KIB:-}" ] || for p in "${fast[@]}"; do wait "$p" || true; done
  sleep 10
  echo "  10 s after they closed: resident $(rss "$server_pid" VmRSS), anonymous $(rss "$server_pid" RssAnon) (before they came: $before, $before_anon)"
  kill -TERM "$server_pid"
  wait "$server_pid" || true
}

measure "$bin"
[ -z "${BASELINE_BINARY:-}" ] || measure "$BASELINE_BINARY"
