#!/usr/bin/env bash
# Memory under stalled readers of a large changes page: one commit whose
# note is NOTE_MB (default 60) megabytes, then READERS (default 20) clients
# ask for the folder's changes and never read their replies. Prints the
# server's resident memory once they are all in and its peak, and how long a
# GET of /v1/me then takes. Large replies share one server-wide bound (512
# MiB by default): the pages past it wait for room before they are built.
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

# The readers: each asks for the page and never reads, holding its
# connection until standard input closes.
cat >"$work/hold.py" <<'PY'
import socket, sys
port, token, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
socks = []
for _ in range(count):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    s.sendall(f"GET /v1/ns/docs/changes HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer {token}\r\n\r\n".encode())
    socks.append(s)
sys.stdin.read()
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
