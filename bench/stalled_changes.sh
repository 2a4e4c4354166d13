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
# same page at PHONE_KIBPS KiB a second (default 50), and for PROBE seconds
# (default 60) bench/probe_latency.py times /v1/me and a small folder's
# changes page beside them. Prints how much each phone got against its due
# and whether it was cut.
#
# usage: bench/stalled_changes.sh [BINARY]   (default: build/release's)
# BASELINE_BINARY=path also measures that build, in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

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

rss() { awk -v k="$2:" '$1 == k { printf "%.0f MB", $2 / 1024 }' "/proc/$1/status"; }

measure() {
  local binary=$1
  rm -rf "$work/data"
  "$binary" init --data "$work/data" >/dev/null
  local token
  token=$(cat "$work/data/token")
  start_server stalled_changes "$binary" "$port"
  new_folder "$port" "$token" docs
  curl -sf -o /dev/null -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    --data-binary @"$work/batch.json" "http://127.0.0.1:$port/v1/ns/docs/commit"
  local before
  before=$(rss "$server_pid" VmRSS)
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
    new_folder "$port" "$token" small
    local phones=()
    for _ in $(seq "${PHONES:-0}"); do
      python3 "$work/phone.py" "$port" "$token" $(( ${PHONE_KIBPS:-50} * 1024 )) "${PROBE:-60}" &
      phones+=($!)
    done
    KINDS=me,changes PROBE_PREFIX="  " python3 bench/probe_latency.py 127.0.0.1 "$port" "$token" small /x 1 \
      "${PROBE:-60}"
    for p in "${phones[@]}"; do wait "$p" || true; done
  fi
  local me
  me=$(curl -sf -o /dev/null -w '%{time_total}' -H "Authorization: Bearer $token" "http://127.0.0.1:$port/v1/me")
  echo "$readers stalled readers of a ${note_mb} MB page: $before before, $(rss "$server_pid" VmRSS) after ${settle}s, peak $(rss "$server_pid" VmHWM); /v1/me in ${me}s ($binary)"
  exec 3>&-
  wait "$holder" || true
  kill -TERM "$server_pid"
  wait "$server_pid" || true
}

measure "$bin"
[ -z "${BASELINE_BINARY:-}" ] || measure "$BASELINE_BINARY"
