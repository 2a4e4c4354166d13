#!/usr/bin/env bash
# Upload parts that are declared but never sent: STALLED (default 64)
# connections each start an upload of 64 MiB and PUT its part with
# `Content-Length: 67108864`, send one byte of it, then hold the connection.
# Prints the growth of the server's resident memory while they wait, and
# times a neighbour's download of one chunk and GET /v1/me for SECONDS
# (default 5) each. A part's buffers grow only as its bytes arrive, so the
# stalled ones hold a first small buffer each, not room for what they only
# declared.
#
# Installs curl and b3sum when missing.
#
# usage: bench/unsent_parts.sh [BINARY]   (default: build/release's)
# BASELINE_BINARY=path also measures that build, in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

bin=${1:-$PWD/build/release/src/tolvo-server}
port=${SERVER_PORT:-18762}
stalled=${STALLED:-64}
seconds=${SECONDS_EACH:-5}

install_missing unsent_parts curl b3sum
make_work unsent_parts tolvo_unsent_parts
trap cleanup EXIT

# One 11 kB chunk and its pack: hash, length (4 bytes, high first), bytes.
head -c 11000 /dev/urandom >"$work/chunk"
chunk=$(b3sum --no-names "$work/chunk")
{ printf '%s%08x' "$chunk" 11000 | xxd -r -p; cat "$work/chunk"; } >"$work/pack"

# The stalled senders: each starts its upload, sends its part's head and
# one byte, then holds its connection until standard input closes.
cat >"$work/hold.py" <<'PY'
import base64, http.client, json, socket, sys
port, token, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
size = 64 << 20
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
socks = []
for i in range(count):
    start = {"parent": "0" * 32, "name": base64.b64encode(f"stalled-{i}".encode()).decode(), "size": size}
    conn.request("POST", "/v1/ns/mine/uploads", body=json.dumps(start),
                 headers={"Authorization": "Bearer " + token, "Content-Type": "application/json"})
    r = conn.getresponse()
    reply = r.read()
    if r.status != 201:
        sys.exit(f"upload start: {r.status} {reply[:200]!r}")
    upload = json.loads(reply)["id"]
    s = socket.socket()
    s.connect(("127.0.0.1", port))
    s.sendall(f"PUT /v1/ns/mine/uploads/{upload}?offset=0 HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer {token}\r\n"
              f"Content-Type: application/octet-stream\r\nContent-Length: {size}\r\n\r\nx".encode())
    socks.append(s)
print("held", len(socks), flush=True)
sys.stdin.read()
PY

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

measure() {
  local binary=$1
  rm -rf "$work/data"
  "$binary" init --data "$work/data" >/dev/null
  local token
  token=$(cat "$work/data/token")
  start_server unsent_parts "$binary" "$port"
  new_folder "$port" "$token" docs
  new_folder "$port" "$token" mine
  curl -sf -o /dev/null -H "Authorization: Bearer $token" --data-binary @"$work/pack" \
    "http://127.0.0.1:$port/v1/ns/docs/chunks/upload"
  sleep 0.5
  local before after
  before=$(rss_kib "$server_pid")
  rm -f "$work/hold"
  mkfifo "$work/hold"
  python3 "$work/hold.py" "$port" "$token" "$stalled" <"$work/hold" >"$work/held" &
  local holder=$!
  pids+=("$holder")
  exec 3>"$work/hold"
  for _ in $(seq 100); do grep -q held "$work/held" && break; sleep 0.1; done
  grep -q held "$work/held" || { echo "unsent_parts: the senders did not start" >&2; exit 1; }
  sleep 1
  after=$(rss_kib "$server_pid")
  echo "$stalled parts declared at 64 MiB, one byte sent ($binary):"
  awk -v b="$before" -v a="$after" 'BEGIN { printf "  resident memory grew %.1f MiB while they wait\n", (a - b) / 1024 }'
  python3 bench/neighbour_probe.py "$port" "$token" docs "$chunk" "$seconds"
  exec 3>&-
  wait "$holder" || true
  kill -TERM "$server_pid"
  wait "$server_pid" || true
}

measure "$bin"
[ -z "${BASELINE_BINARY:-}" ] || measure "$BASELINE_BINARY"
