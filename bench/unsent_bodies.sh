#!/usr/bin/env bash
# Replies beside bodies that are declared but never sent: STALLED (default
# 64) connections each POST a chunk download to a folder of their own with
# `Content-Length: 134217728` and send one byte of it, then hold the
# connection. Meanwhile a neighbour's download of one chunk, a changes page
# and GET /v1/me are timed for SECONDS (default 5) each (target: within 250
# ms). A body takes room only as its bytes arrive, so the stalled ones hold
# none of the room that replies share.
#
# Installs curl and b3sum when missing.
#
# usage: bench/unsent_bodies.sh [BINARY]   (default: build/release's)
# BASELINE_BINARY=path also measures that build, in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

bin=${1:-$PWD/build/release/src/tolvo-server}
port=${SERVER_PORT:-18761}
stalled=${STALLED:-64}
seconds=${SECONDS_EACH:-5}

install_missing unsent_bodies curl b3sum
make_work unsent_bodies tolvo_unsent_bodies
trap cleanup EXIT

# One 11 kB chunk and its pack: hash, length (4 bytes, high first), bytes.
head -c 11000 /dev/urandom >"$work/chunk"
chunk=$(b3sum --no-names "$work/chunk")
{ printf '%s%08x' "$chunk" 11000 | xxd -r -p; cat "$work/chunk"; } >"$work/pack"

# The stalled senders: each sends its head and one byte, then holds its
# connection until standard input closes.
cat >"$work/hold.py" <<'PY'
import socket, sys
port, token, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
socks = []
for _ in range(count):
    s = socket.socket()
    s.connect(("127.0.0.1", port))
    s.sendall(f"POST /v1/ns/mine/chunks/download HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer {token}\r\n"
              "Content-Type: application/json\r\nContent-Length: 134217728\r\n\r\n{".encode())
    socks.append(s)
print("held", len(socks), flush=True)
sys.stdin.read()
PY

measure() {
  local binary=$1
  rm -rf "$work/data"
  "$binary" init --data "$work/data" >/dev/null
  local token
  token=$(cat "$work/data/token")
  start_server unsent_bodies "$binary" "$port"
  new_folder "$port" "$token" docs
  new_folder "$port" "$token" mine
  curl -sf -o /dev/null -H "Authorization: Bearer $token" --data-binary @"$work/pack" \
    "http://127.0.0.1:$port/v1/ns/docs/chunks/upload"
  rm -f "$work/hold"
  mkfifo "$work/hold"
  python3 "$work/hold.py" "$port" "$token" "$stalled" <"$work/hold" >"$work/held" &
  local holder=$!
  pids+=("$holder")
  exec 3>"$work/hold"
  for _ in $(seq 100); do grep -q held "$work/held" && break; sleep 0.1; done
  sleep 1
  echo "$stalled bodies declared at 128 MiB, one byte sent ($binary):"
  python3 bench/neighbour_probe.py "$port" "$token" docs "$chunk" "$seconds" 1
  exec 3>&-
  wait "$holder" || true
  kill -TERM "$server_pid"
  wait "$server_pid" || true
}

measure "$bin"
[ -z "${BASELINE_BINARY:-}" ] || measure "$BASELINE_BINARY"
