#!/usr/bin/env bash
# What the spool takes of a small data disk, each part on a fresh tmpfs of
# DISK_MIB (default 1024) MiB mounted as the data directory's disk (needs
# root; PARTS=a,b,c picks parts):
#   a  ANON (default 496) `POST /v1/session` bodies (no credential needed)
#      declaring 2 MiB from 8 client addresses (127.0.0.1-8), each sent but
#      its last 48 KiB and held open; meanwhile the admin's 3 MiB chunk
#      uploads are timed for SECONDS_EACH (default 10). Prints the lowest
#      free disk against the free disk before (target: never below half)
#      and the uploads' statuses and times (target: all 204, within 250 ms),
#      and the server's resident memory with the crowd in.
#   b  the disk filled to about 600 MiB free; the admin then stores a 96 MiB
#      chunk upload, a 95 MiB commit body and an 8 MiB chunked
#      (Transfer-Encoding: chunked) chunk upload, one after the other
#      (target: all stored).
#   c  6 read-only users with 6 readers each of a 33 MB changes page, each
#      taking 64 KiB every 20 s, while the admin uploads 3 MiB of new chunks
#      every second for PROBE seconds (default 90), which the disk keeps.
#      Prints the uploads' statuses (target: none refused), the lowest free
#      disk, and how many readers the server cut (its side of their
#      connections closed while they read).
#
# Installs curl and b3sum when missing.
#
# usage: sudo bench/spool_disk.sh [BINARY]   (default: build/release's)
# BASELINE_BINARY=path also measures that build, in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

bin=${1:-$PWD/build/release/src/tolvo-server}
port=${SERVER_PORT:-18150}
disk_mib=${DISK_MIB:-1024}
anon=${ANON:-496}
seconds=${SECONDS_EACH:-10}
probe=${PROBE:-90}
parts=${PARTS:-a,b,c}
ulimit -n 16384 2>/dev/null || ulimit -n "$(ulimit -Hn)"
[ "$(id -u)" -eq 0 ] || { echo "spool_disk: mounting a tmpfs needs root" >&2; exit 1; }

install_missing spool_disk curl b3sum
make_work spool_disk tolvo_spool_disk
disk="$work/disk"
mkdir -p "$disk"
unmount() { if mountpoint -q "$disk"; then umount "$disk"; fi; }
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; unmount; cleanup' EXIT

# A pack of N random 1 MiB chunks in FILE: hash, length (4 bytes, high
# first), bytes each.
make_pack() {
  local n=$1 file=$2 i
  : >"$file"
  for i in $(seq "$n"); do
    head -c 1048576 /dev/urandom >"$work/piece"
    printf '%s%08x' "$(b3sum --no-names "$work/piece")" 1048576 | xxd -r -p >>"$file"
    cat "$work/piece" >>"$file"
  done
}
make_pack 3 "$work/pack3"

# A commit of one directory with a note of NOTE bytes; BODY bytes in all
# when given instead.
commit_json() {
  python3 - "$@" <<'PY'
import sys
kind, size = sys.argv[1], int(sys.argv[2])
head = ('{"op_id":"%032x","device":"%032x","device_name":"bench","ops":[' % (1, 2) +
        '{"op":"create","object":"%032x","revision":"%032x","body":{"content":{"type":"dir"},' % (3, 4) +
        '"metadata":{"mode":1,"mtime":{"sec":0,"nsec":0}}},"link":{"parent":"%032x","name":"YQ=="}},' % 0 +
        '{"op":"note","object":"%032x","text":"' % 3)
tail = '"}]}'
text = size if kind == "note" else size - len(head) - len(tail)
sys.stdout.write(head + "n" * text + tail)
PY
}
commit_json note 33000000 >"$work/page.json"
commit_json body $((95 << 20)) >"$work/commit95.json"

# The lowest free space of DIR's file system, in MiB, sampled every 50 ms
# until standard input closes.
cat >"$work/low_free.py" <<'PY'
import os, sys, threading, time
done = threading.Event()
threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
low = None
while not done.is_set():
    st = os.statvfs(sys.argv[1])
    free = st.f_bavail * st.f_frsize
    low = free if low is None else min(low, free)
    time.sleep(0.05)
print(f"{low / 1048576:.0f}", flush=True)
PY

# The anonymous crowd: COUNT connections from 8 addresses, each sending its
# head and its body but the last 48 KiB; prints "sent" once all are (or
# after 30 s, with how many are), then holds them until standard input
# closes.
cat >"$work/crowd.py" <<'PY'
import selectors, socket, sys, time
port, count = int(sys.argv[1]), int(sys.argv[2])
declared = 2 << 20
head = (f"POST /v1/session HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
        f"Content-Length: {declared}\r\n\r\n").encode()
body = b'{"token":"' + b"x" * (declared - 10 - 48 * 1024)
sel = selectors.DefaultSelector()
left = {}
socks = []
for i in range(count):
    s = socket.socket()
    s.bind((f"127.0.0.{i % 8 + 1}", 0))
    s.connect(("127.0.0.1", port))
    s.setblocking(False)
    left[s] = memoryview(head + body)
    sel.register(s, selectors.EVENT_WRITE)
    socks.append(s)
start = time.monotonic()
while left and time.monotonic() - start < 30:
    for key, _ in sel.select(1.0):
        s = key.fileobj
        try:
            n = s.send(left[s][:1 << 20])
            left[s] = left[s][n:]
        except BlockingIOError:
            continue
        except OSError:
            left[s] = left[s][:0]
        if not left[s]:
            del left[s]
            sel.unregister(s)
print(f"sent {count - len(left)} of {count} in {time.monotonic() - start:.1f} s", flush=True)
sys.stdin.read()
PY

# Chunk uploads of the PACKs in turn, one every PERIOD seconds for SECONDS:
# their statuses, and the median, 99th percentile and slowest in
# milliseconds.
cat >"$work/uploads.py" <<'PY'
import collections, http.client, sys, time
port, token, seconds, period = int(sys.argv[1]), sys.argv[2], float(sys.argv[3]), float(sys.argv[4])
packs = sys.argv[5:]
statuses, times = collections.Counter(), []
start = time.monotonic()
while time.monotonic() - start < seconds:
    body = open(packs[len(times) % len(packs)], "rb").read()
    t = time.monotonic()
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        conn.request("POST", "/v1/ns/docs/chunks/upload", body=body,
                     headers={"Authorization": "Bearer " + token, "Content-Type": "application/octet-stream"})
        r = conn.getresponse()
        r.read()
        statuses[r.status] += 1
        conn.close()
    except OSError as e:
        statuses[type(e).__name__] += 1
    times.append((time.monotonic() - t) * 1000)
    time.sleep(max(0.0, period - (time.monotonic() - t)))
times.sort()
pick = lambda q: times[min(len(times) - 1, int(q * len(times)))]
print(f"{len(times)} uploads of {len(body) >> 20} MiB: " + ", ".join(f"{k}: {v}" for k, v in sorted(statuses.items(), key=str)) +
      f"; median {pick(0.5):.0f} ms, p99 {pick(0.99):.0f} ms, slowest {times[-1]:.0f} ms")
PY

# The slow readers: each of the tokens in the files given asks for the page
# PER times and takes 64 KiB every 20 s until standard input closes.
cat >"$work/readers.py" <<'PY'
import socket, sys, threading, time
port, per, tokens = int(sys.argv[1]), int(sys.argv[2]), [open(f).read().strip() for f in sys.argv[3:]]
socks = []
for token in tokens:
    for _ in range(per):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", port))
        s.sendall(f"GET /v1/ns/docs/changes HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer {token}\r\n\r\n".encode())
        socks.append(s)
def trickle():
    while True:
        time.sleep(20)
        for s in socks:
            s.setblocking(False)
            got = 0
            try:
                while got < 65536:
                    b = s.recv(65536 - got)
                    if not b:
                        break
                    got += len(b)
            except OSError:
                pass
threading.Thread(target=trickle, daemon=True).start()
sys.stdin.read()
PY

free_mib() { df -m --output=avail "$disk" | tail -1 | tr -d ' '; }
rss() { awk -v k="$2:" '$1 == k { printf "%.0f MiB", $2 / 1024 }' "/proc/$1/status"; }

# fresh BINARY [USERS]: a new tmpfs with a data directory initialised by
# BINARY, with users r1..rUSERS (their tokens in $work/rN), served on port.
fresh() {
  local binary=$1 users=${2:-0} i
  unmount
  mount -t tmpfs -o size="${disk_mib}m" tmpfs "$disk"
  "$binary" init --data "$disk/data" >/dev/null
  for i in $(seq "$users"); do
    rm -f "$work/r$i"
    "$binary" user add --data "$disk/data" "r$i" --token-file "$work/r$i" >/dev/null
  done
  token=$(cat "$disk/data/token")
  start_server spool_disk "$binary" "$port" "$disk/data"
  new_folder "$port" "$token" docs
}

stop() {
  kill -TERM "$server_pid"
  wait "$server_pid" || true
  if grep -q '^error' "$work/server.err"; then
    echo "  the server's errors:"
    grep '^error' "$work/server.err" | sort | uniq -c | sort -rn | head -5 | sed 's/^/    /'
  fi
  unmount
}

part_a() {
  local binary=$1 before
  fresh "$binary"
  sleep 0.5
  before=$(free_mib)
  rm -f "$work/hold" "$work/low"
  mkfifo "$work/hold"
  python3 "$work/low_free.py" "$disk" <"$work/hold" >"$work/low" &
  local low=$!
  python3 "$work/crowd.py" "$port" "$anon" <"$work/hold" >"$work/crowd" &
  local crowd=$!
  pids+=($low $crowd)
  exec 3>"$work/hold"
  for _ in $(seq 400); do grep -q sent "$work/crowd" && break; sleep 0.1; done
  echo "a) $anon anonymous 2 MiB bodies from 8 addresses, all but 48 KiB sent ($binary):"
  echo "  $(cat "$work/crowd"); server resident $(rss "$server_pid" VmRSS), free disk $(free_mib) MiB"
  echo "  $(python3 "$work/uploads.py" "$port" "$token" "$seconds" 0.25 "$work/pack3")"
  exec 3>&-
  wait "$low" "$crowd" || true
  echo "  lowest free disk $(cat "$work/low") MiB of $before MiB before"
  stop
}

part_b() {
  local binary=$1 fill status
  fresh "$binary"
  fill=$(( $(free_mib) - 600 ))
  head -c $((fill << 20)) /dev/zero >"$disk/fill"
  echo "b) one user's large bodies with $(free_mib) MiB free ($binary):"
  status=$(curl -s -o "$work/reply" -w '%{http_code}' -H "Authorization: Bearer $token" \
    --data-binary @"$work/pack96" "http://127.0.0.1:$port/v1/ns/docs/chunks/upload")
  echo "  96 MiB chunk upload: $status $(head -c 80 "$work/reply")"
  status=$(curl -s -o "$work/reply" -w '%{http_code}' -H "Authorization: Bearer $token" \
    -H 'Content-Type: application/json' --data-binary @"$work/commit95.json" \
    "http://127.0.0.1:$port/v1/ns/docs/commit")
  echo "  95 MiB commit: $status $(head -c 80 "$work/reply")"
  status=$(curl -s -o "$work/reply" -w '%{http_code}' -H "Authorization: Bearer $token" \
    -H 'Transfer-Encoding: chunked' --data-binary @"$work/pack8" "http://127.0.0.1:$port/v1/ns/docs/chunks/upload")
  echo "  8 MiB chunked upload: $status $(head -c 80 "$work/reply")"
  echo "  free disk after: $(free_mib) MiB"
  stop
}

part_c() {
  local binary=$1 i before
  fresh "$binary" 6
  curl -sf -o /dev/null -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    --data-binary @"$work/page.json" "http://127.0.0.1:$port/v1/ns/docs/commit"
  for i in $(seq 6); do
    curl -sf -o /dev/null -X PUT -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
      --data '{"access":"read"}' "http://127.0.0.1:$port/v1/ns/docs/access/r$i"
  done
  before=$(free_mib)
  rm -f "$work/hold" "$work/low"
  mkfifo "$work/hold"
  python3 "$work/low_free.py" "$disk" <"$work/hold" >"$work/low" &
  local low=$!
  python3 "$work/readers.py" "$port" 6 "$work"/r[1-6] <"$work/hold" &
  local readers=$!
  pids+=($low $readers)
  exec 3>"$work/hold"
  sleep 2
  echo "c) 36 readers of a 33 MB page from 6 users, 64 KiB each every 20 s ($binary):"
  echo "  $(python3 "$work/uploads.py" "$port" "$token" "$probe" 1 "$work"/new*)"
  # A connection the server closed while its reader still had bytes to
  # take waits on the server's side until they are taken.
  local cut
  cut=$(ss -Htn state fin-wait-1 state fin-wait-2 "( sport = :$port )" | wc -l)
  echo "  server resident $(rss "$server_pid" VmRSS); $cut of the 36 readers cut"
  exec 3>&-
  wait "$low" "$readers" || true
  echo "  lowest free disk $(cat "$work/low") MiB of $before MiB before"
  stop
}

case ",$parts," in *,b,*) make_pack 96 "$work/pack96"; make_pack 8 "$work/pack8" ;; esac
case ",$parts," in *,c,*) for i in $(seq "$probe"); do make_pack 3 "$work/new$i"; done ;; esac
for part in a b c; do
  case ",$parts," in *",$part,"*) ;; *) continue ;; esac
  "part_$part" "$bin"
  [ -z "${BASELINE_BINARY:-}" ] || "part_$part" "$BASELINE_BINARY"
done
