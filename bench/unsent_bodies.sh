#!/usr/bin/env bash
# Bodies that are declared but never sent, in two crowds (ONLY=bodies or
# ONLY=parts runs one), each on a fresh server:
#   bodies  STALLED (default 64) connections each POST a chunk download to
#           a folder of their own with `Content-Length: 134217728` and send
#           one byte of it, then hold the connection; a neighbour's download
#           of one chunk, a changes page and GET /v1/me are timed for
#           SECONDS (default 5) each (target: within 250 ms). A body takes
#           room only as its bytes arrive, so the stalled ones hold none of
#           the room that replies share.
#   parts   STALLED connections each start an upload of 64 MiB and PUT its
#           part with `Content-Length: 67108864`, send one byte of it, then
#           hold the connection; the growth of the server's resident memory
#           while they wait is printed, and a neighbour's download of one
#           chunk and GET /v1/me are timed. A part's buffers grow only as
#           its bytes arrive, so the stalled ones hold a first small buffer
#           each, not room for what they only declared.
#   signins ANON (default 300) connections each POST /v1/session (no
#           credential needed) declaring DECLARED_KIB (2048) of body, send
#           SENT_KIB (1100) of it, then a byte a minute; the growth of the
#           server's anonymous memory once they are in is printed, and a
#           neighbour's 3 MiB chunk upload, a 1.2 MB note commit and GET
#           /v1/me are timed (target: within 250 ms). ANON=2000 SENT_KIB=500
#           is the memory crowd (target: anonymous growth within 256 MiB).
#   small   SMALL (default 4000) connections from SMALL_SOURCES (16)
#           addresses 127.0.0.x each POST /v1/session (no credential
#           needed) declaring 64 KiB of body, and send it at SMALL_RATE
#           (1024) bytes a second; the server's anonymous memory is
#           printed once they are in (after SMALL_SETTLE s, 20), and 10 s
#           after they closed, with its resident peak, and a neighbour's
#           web commit, 4 kB note commit and GET /v1/me are timed
#           meanwhile (target: within 250 ms). A small body takes room
#           before its buffer: those past the anonymous share wait
#           holding none.
#   posts   wrk -t4 -c64 (POST_SECONDS, 10 s) posts a 2 KiB sign-in body
#           that is refused once read (401), for the requests a second
#           of reading small bodies; best of POST_REPEAT (3) runs.
#
# Installs curl and b3sum when missing, and wrk for posts.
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
only=${ONLY:-}
anon=${ANON:-300}
small=${SMALL:-4000}
small_sources=${SMALL_SOURCES:-16}
small_rate=${SMALL_RATE:-1024}
small_settle=${SMALL_SETTLE:-20}
post_seconds=${POST_SECONDS:-10}
post_repeat=${POST_REPEAT:-3}
declared_kib=${DECLARED_KIB:-2048}
sent_kib=${SENT_KIB:-1100}
# The crowds hold thousands of connections, the server as many.
ulimit -n 16384 2>/dev/null || ulimit -n "$(ulimit -Hn)"

install_missing unsent_bodies curl b3sum
make_work unsent_bodies tolvo_unsent_bodies
trap cleanup EXIT

# One 11 kB chunk and its pack: hash, length (4 bytes, high first), bytes.
head -c 11000 /dev/urandom >"$work/chunk"
chunk=$(b3sum --no-names "$work/chunk")
{ printf '%s%08x' "$chunk" 11000 | xxd -r -p; cat "$work/chunk"; } >"$work/pack"

# A 3 MiB pack of three 1 MiB chunks, for the neighbour's upload.
for i in 1 2 3; do
  head -c 1048576 /dev/urandom >"$work/big$i"
  printf '%s%08x' "$(b3sum --no-names "$work/big$i")" 1048576 | xxd -r -p >>"$work/bigpack"
  cat "$work/big$i" >>"$work/bigpack"
done

# The sign-in crowd: each sends its head and SENT bytes of the body, then a
# byte of it a minute, until standard input closes.
cat >"$work/signins.py" <<'PY'
import socket, sys, threading, time, os
port, count, declared, sent = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
head = (f"POST /v1/session HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
        f"Content-Length: {declared}\r\n\r\n").encode()
part = b'{"user":"' + b"x" * (sent - 9)
socks = []
for i in range(count):
    s = socket.socket()
    s.connect(("127.0.0.1", port))
    s.sendall(head + part)
    socks.append(s)
print("held", len(socks), flush=True)
threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
while True:
    time.sleep(60)
    for s in socks:
        try:
            s.send(b"x")
        except OSError:
            pass
PY

# The small bodies' crowd: each connection, from one of SOURCES addresses
# in turn, sends a sign-in's head declaring DECLARED bytes, then RATE bytes
# of the body a second until it is sent or standard input closes; prints
# "held N" once every head is sent.
cat >"$work/small.py" <<'PY'
import socket, sys, threading, time, os
port, count, sources, declared, rate = (int(a) for a in sys.argv[1:6])
head = (f"POST /v1/session HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
        f"Content-Length: {declared}\r\n\r\n").encode()
piece = b"x" * rate
socks = []
for i in range(count):
    s = socket.socket()
    s.bind((f"127.0.0.{2 + i % sources}", 0))
    s.connect(("127.0.0.1", port))
    s.sendall(head)
    s.setblocking(False)
    socks.append([s, 0])
print("held", len(socks), flush=True)
threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
while True:
    start = time.monotonic()
    for entry in socks:
        s, sent = entry
        if sent >= declared:
            continue
        try:
            entry[1] += s.send(piece[:min(rate, declared - sent)])
        except (BlockingIOError, InterruptedError):
            pass
        except OSError:
            entry[1] = declared
    time.sleep(max(0.0, 1.0 - (time.monotonic() - start)))
PY

# The stalled senders: each sends its head and one byte (a part's sender
# first starts its upload), then holds its connection until standard input
# closes.
cat >"$work/hold.py" <<'PY'
import base64, http.client, json, socket, sys
kind, port, token, count = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
size = 64 << 20
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
socks = []
for i in range(count):
    if kind == "bodies":
        head = (f"POST /v1/ns/mine/chunks/download HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer {token}\r\n"
                "Content-Type: application/json\r\nContent-Length: 134217728\r\n\r\n{")
    else:
        start = {"parent": "0" * 32, "name": base64.b64encode(f"stalled-{i}".encode()).decode(), "size": size}
        conn.request("POST", "/v1/ns/mine/uploads", body=json.dumps(start),
                     headers={"Authorization": "Bearer " + token, "Content-Type": "application/json"})
        r = conn.getresponse()
        reply = r.read()
        if r.status != 201:
            sys.exit(f"upload start: {r.status} {reply[:200]!r}")
        upload = json.loads(reply)["id"]
        head = (f"PUT /v1/ns/mine/uploads/{upload}?offset=0 HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer {token}\r\n"
                f"Content-Type: application/octet-stream\r\nContent-Length: {size}\r\n\r\nx")
    s = socket.socket()
    s.connect(("127.0.0.1", port))
    s.sendall(head.encode())
    socks.append(s)
print("held", len(socks), flush=True)
sys.stdin.read()
PY

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
anon_kib() { awk '/^RssAnon:/ { print $2 }' "/proc/$1/status"; }

# fresh_server BINARY: a new data directory served by BINARY, with the
# folder "docs" holding the 11 kB chunk.
fresh_server() {
  rm -rf "$work/data"
  "$1" init --data "$work/data" >/dev/null
  local token
  token=$(cat "$work/data/token")
  start_server unsent_bodies "$1" "$port"
  new_folder "$port" "$token" docs
  curl -sf -o /dev/null -H "Authorization: Bearer $token" --data-binary @"$work/pack" \
    "http://127.0.0.1:$port/v1/ns/docs/chunks/upload"
  sleep 0.5
}

# The sign-in crowd on a fresh server, the neighbours timed meanwhile.
measure_signins() {
  local binary=$1 token
  fresh_server "$binary"
  token=$(cat "$work/data/token")
  local before after
  before=$(anon_kib "$server_pid")
  rm -f "$work/hold"
  mkfifo "$work/hold"
  python3 "$work/signins.py" "$port" "$anon" $((declared_kib * 1024)) $((sent_kib * 1024)) <"$work/hold" \
    >"$work/held" &
  local holder=$!
  pids+=("$holder")
  exec 3>"$work/hold"
  for _ in $(seq 600); do grep -q held "$work/held" && break; sleep 0.1; done
  grep -q held "$work/held" || { echo "unsent_bodies: the sign-in senders did not start" >&2; exit 1; }
  sleep 2
  after=$(anon_kib "$server_pid")
  echo "$anon sign-in bodies declared at $declared_kib KiB, $sent_kib KiB sent ($binary):"
  awk -v b="$before" -v a="$after" 'BEGIN { printf "  anonymous memory grew %.1f MiB once they were in\n", (a - b) / 1024 }'
  PROBE_PREFIX="  " KINDS=upload,note,me UPLOAD_PACK="$work/bigpack" python3 bench/probe_latency.py \
    127.0.0.1 "$port" "$token" docs - 0 "$seconds" "$chunk"
  after=$(anon_kib "$server_pid")
  awk -v b="$before" -v a="$after" 'BEGIN { printf "  anonymous memory %.1f MiB over idle after the probes\n", (a - b) / 1024 }'
  exec 3>&-
  wait "$holder" || true
  kill -TERM "$server_pid"
  wait "$server_pid" || true
}

measure() {
  local kind=$1 binary=$2 token
  fresh_server "$binary"
  token=$(cat "$work/data/token")
  new_folder "$port" "$token" mine
  local before after
  before=$(rss_kib "$server_pid")
  rm -f "$work/hold"
  mkfifo "$work/hold"
  python3 "$work/hold.py" "$kind" "$port" "$token" "$stalled" <"$work/hold" >"$work/held" &
  local holder=$!
  pids+=("$holder")
  exec 3>"$work/hold"
  for _ in $(seq 100); do grep -q held "$work/held" && break; sleep 0.1; done
  grep -q held "$work/held" || { echo "unsent_bodies: the $kind senders did not start" >&2; exit 1; }
  sleep 1
  after=$(rss_kib "$server_pid")
  if [ "$kind" = bodies ]; then
    echo "$stalled bodies declared at 128 MiB, one byte sent ($binary):"
    PROBE_PREFIX="  " KINDS=chunk,me,changes python3 bench/probe_latency.py \
      127.0.0.1 "$port" "$token" docs - 0 "$seconds" "$chunk"
  else
    echo "$stalled parts declared at 64 MiB, one byte sent ($binary):"
    awk -v b="$before" -v a="$after" 'BEGIN { printf "  resident memory grew %.1f MiB while they wait\n", (a - b) / 1024 }'
    PROBE_PREFIX="  " KINDS=chunk,me python3 bench/probe_latency.py \
      127.0.0.1 "$port" "$token" docs - 0 "$seconds" "$chunk"
  fi
  exec 3>&-
  wait "$holder" || true
  kill -TERM "$server_pid"
  wait "$server_pid" || true
}

# The small bodies' crowd on a fresh server, the neighbours timed meanwhile.
measure_small() {
  local binary=$1 token
  fresh_server "$binary"
  token=$(cat "$work/data/token")
  local before
  before=$(anon_kib "$server_pid")
  rm -f "$work/hold"
  mkfifo "$work/hold"
  python3 "$work/small.py" "$port" "$small" "$small_sources" 65536 "$small_rate" <"$work/hold" >"$work/held" &
  local holder=$!
  pids+=("$holder")
  exec 3>"$work/hold"
  for _ in $(seq 1200); do grep -q held "$work/held" && break; sleep 0.1; done
  grep -q held "$work/held" || { echo "unsent_bodies: the small senders did not start" >&2; exit 1; }
  sleep "$small_settle"
  echo "$small sign-in bodies of 64 KiB at $small_rate B/s from $small_sources addresses ($binary):"
  awk -v b="$before" -v a="$(anon_kib "$server_pid")" \
    'BEGIN { printf "  anonymous memory grew %.1f MiB once they were in\n", (a - b) / 1024 }'
  PROBE_PREFIX="  " KINDS=commit,note,me NOTE_KB=4 python3 bench/probe_latency.py \
    127.0.0.1 "$port" "$token" docs - 0 "$seconds" "$chunk"
  awk -v b="$before" -v a="$(anon_kib "$server_pid")" \
    'BEGIN { printf "  anonymous memory %.1f MiB over idle after the probes\n", (a - b) / 1024 }'
  exec 3>&-
  wait "$holder" || true
  sleep 10
  awk -v b="$before" -v a="$(anon_kib "$server_pid")" -v p="$(awk '/^VmHWM:/ { print $2 }' "/proc/$server_pid/status")" \
    -v r="$(rss_kib "$server_pid")" \
    'BEGIN { printf "  anonymous memory %.1f MiB over idle 10 s after they closed (resident peak %.1f MiB, now %.1f MiB)\n", (a - b) / 1024, p / 1024, r / 1024 }'
  kill -TERM "$server_pid"
  wait "$server_pid" || true
}

# Small sign-in bodies as fast as wrk sends them, on a fresh server.
measure_posts() {
  local binary=$1
  fresh_server "$binary"
  printf '%s' '{"token":"not-a-token"}' >"$work/post_body"
  head -c 2000 /dev/zero | tr '\0' ' ' >>"$work/post_body"
  cat >"$work/post.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
local f = io.open("$work/post_body", "rb")
wrk.body = f:read("*a")
f:close()
LUA
  local best=0 i rate
  for i in $(seq "$post_repeat"); do
    rate=$(wrk -t4 -c64 -d"${post_seconds}s" -s "$work/post.lua" "http://127.0.0.1:$port/v1/session" |
      awk '/^Requests\/sec:/ { print $2 }')
    best=$(awk -v a="$best" -v b="$rate" 'BEGIN { print (b > a ? b : a) }')
  done
  echo "small sign-in bodies refused once read ($binary): best of $post_repeat: $best requests/s"
  kill -TERM "$server_pid"
  wait "$server_pid" || true
}

for kind in bodies parts; do
  [ -z "$only" ] || [ "$only" = "$kind" ] || continue
  measure "$kind" "$bin"
  [ -z "${BASELINE_BINARY:-}" ] || measure "$kind" "$BASELINE_BINARY"
done
if [ -z "$only" ] || [ "$only" = signins ]; then
  measure_signins "$bin"
  [ -z "${BASELINE_BINARY:-}" ] || measure_signins "$BASELINE_BINARY"
fi
if [ -z "$only" ] || [ "$only" = small ]; then
  [ -z "${BASELINE_BINARY:-}" ] || measure_small "$BASELINE_BINARY"
  measure_small "$bin"
fi
if [ -z "$only" ] || [ "$only" = posts ]; then
  install_missing unsent_bodies wrk
  for _ in 1 2; do
    [ -z "${BASELINE_BINARY:-}" ] || measure_posts "$BASELINE_BINARY"
    measure_posts "$bin"
  done
fi
