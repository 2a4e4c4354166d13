#!/usr/bin/env bash
# How long a large JSON body holds up the other connections of the server:
# while one commit of a NOTE_MB (default 100) megabyte note is sent and
# answered, 32 keep-alive connections (spread over every I/O thread) each
# ask for /v1/me in turn, and the slowest of those answers is printed.
#
# usage: bench/big_body_neighbours.sh [BINARY]   (default: build/release's)
# BASELINE_BINARY=path also measures that build, in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

bin=${1:-$PWD/build/release/src/tolvo-server}
port=${SERVER_PORT:-18749}
note_mb=${NOTE_MB:-100}
repeat=${REPEAT:-3}

make_work big_body_neighbours tolvo_big_body
trap cleanup EXIT

cat >"$work/client.py" <<'PY'
import socket, sys, threading, time
port, token, note_mb = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
text = "n" * (note_mb * 1000 * 1000)
body = ('{"op_id":"%032x","device":"%032x","device_name":"bench","ops":[{"op":"note","object":"%032x","text":"%s"}]}'
        % (1, 2, 3, text)).encode()
ask = f"GET /v1/me HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer {token}\r\n\r\n".encode()

def reply(s):
    data = b""
    while b"\r\n\r\n" not in data:
        data += s.recv(65536)
    head, _, rest = data.partition(b"\r\n\r\n")
    length = int([l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0].split(b":")[1])
    while len(rest) < length:
        rest += s.recv(65536)
    return head.split(b"\r\n")[0]

neighbours = [socket.create_connection(("127.0.0.1", port)) for _ in range(32)]
for s in neighbours:
    s.sendall(ask); reply(s)
done = threading.Event()
def commit():
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"POST /v1/ns/docs/commit HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " + token.encode() +
              b"\r\nContent-Type: application/json\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
    status = reply(s)
    done.set()
    if not status.startswith(b"HTTP/1.1 200"):
        raise SystemExit(status)
t = threading.Thread(target=commit)
t.start()
slowest = 0.0
while not done.is_set():
    for s in neighbours:
        began = time.monotonic()
        s.sendall(ask); reply(s)
        slowest = max(slowest, time.monotonic() - began)
t.join()
print(f"{slowest * 1000:.0f}")
PY

measure() {
  local binary=$1 figures=()
  rm -rf "$work/data"
  "$binary" init --data "$work/data" >/dev/null
  local token
  token=$(cat "$work/data/token")
  start_server big_body_neighbours "$binary" "$port"
  new_folder "$port" "$token" docs
  for _ in $(seq "$repeat"); do figures+=("$(python3 "$work/client.py" "$port" "$token" "$note_mb")"); done
  echo "slowest /v1/me during a ${note_mb} MB commit: ${figures[*]} ms ($binary)"
  kill -TERM "$server_pid"
  wait "$server_pid" || true
}

measure "$bin"
[ -z "${BASELINE_BINARY:-}" ] || measure "$BASELINE_BINARY"
