#!/usr/bin/env bash
# Resident memory around reads that pass a large journal row: one commit
# whose note is NOTE_MB (default 115) megabytes, beside a folder whose
# deletion is listed, then three crowds, each on a freshly started server
# over that data directory:
#   changes  CHANGES_READERS (64) clients ask for the folder's changes and
#            never read their replies;
#   history  HISTORY_READERS (160) clients ask at once for the history of the
#            noted item (a reply of a few hundred bytes) and read it;
#   deleted  DELETED_READERS (64) clients ask at once for the folder's
#            deleted items and read the listing;
#   pages    CHANGES_READERS (64) clients ask for the changes of a second
#            folder, whose one commit's note is PAGE_MB (17) megabytes, and
#            never read their replies: a page below glibc's largest mmap
#            threshold (32 MiB), built in the arena of the pool thread that
#            builds it, where the changes crowd's pages are mappings of
#            their own.
# For each it prints the server's resident memory when idle (started, one
# GET /v1/me answered), its peak growth over idle while the crowd is in
# (a stalled crowd for SETTLE seconds, 15 by default, and until the server
# is idle), the most threads it had, and its growth over idle AFTER seconds
# (10; a list such as "10 30" gives each) once the clients have closed:
# memory a read freed has to go back to the system, not stay with the
# allocator. The same again for anonymous memory alone (RssAnon, sampled):
# the readers map the database, and a page of it counts in the resident
# size once for each reader that touched it. Large replies share one
# server-wide bound (512 MiB by default); the reads' own working set is not
# in it.
#
# With ROUNDS (default 1) above one, each crowd comes that many times to the
# same server, one line a round (its peak and what is left over the idle
# level the server started at), and a last line gives what the server holds
# once idle after them all: what the allocator kept from one round and did
# not reuse in the next adds up there.
#
# usage: bench/large_read_memory.sh [BINARY]   (default: build/release's)
# BASELINE_BINARY=path also measures that build, in the same run. ONLY=name
# runs one crowd. A BINARY may be a wrapper script that execs the program
# (to try an allocator through LD_PRELOAD, say).
#
# The case of 64 stalled changes readers held a minute, three times over:
#   ONLY=changes SETTLE=60 AFTER="10 30" ROUNDS=3 bench/large_read_memory.sh
# and the same with pages of 17 MB: ONLY=pages.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

bin=${1:-$PWD/build/release/src/tolvo-server}
port=${SERVER_PORT:-18749}
note_mb=${NOTE_MB:-115}
page_mb=${PAGE_MB:-17}
settle=${SETTLE:-15}
after=${AFTER:-10}
rounds=${ROUNDS:-1}

make_work large_read_memory tolvo_large_read_memory
trap cleanup EXIT

# Object 3 (folder "a") carries the note; object 5 (folder "b") is deleted by
# the second commit, so that the deletions list it.
python3 - "$note_mb" >"$work/batch.json" <<'PY'
import sys
text = "n" * (int(sys.argv[1]) * 1000 * 1000)
dir_body = '"body":{"content":{"type":"dir"},"metadata":{"mode":1,"mtime":{"sec":0,"nsec":0}}}'
sys.stdout.write('{"op_id":"%032x","device":"%032x","device_name":"bench","ops":[' % (1, 2))
sys.stdout.write('{"op":"create","object":"%032x","revision":"%032x",%s,' % (3, 4, dir_body))
sys.stdout.write('"link":{"parent":"%032x","name":"YQ=="}},' % 0)
sys.stdout.write('{"op":"create","object":"%032x","revision":"%032x",%s,' % (5, 6, dir_body))
sys.stdout.write('"link":{"parent":"%032x","name":"Yg=="}},' % 0)
sys.stdout.write('{"op":"note","object":"%032x","text":"%s"}]}' % (3, text))
PY
# The second folder's one commit: a folder and its note.
python3 - "$page_mb" >"$work/page.json" <<'PY'
import sys
text = "p" * (int(sys.argv[1]) * 1000 * 1000)
sys.stdout.write('{"op_id":"%032x","device":"%032x","device_name":"bench","ops":[' % (8, 2))
sys.stdout.write('{"op":"create","object":"%032x","revision":"%032x",' % (9, 10))
sys.stdout.write('"body":{"content":{"type":"dir"},"metadata":{"mode":1,"mtime":{"sec":0,"nsec":0}}},')
sys.stdout.write('"link":{"parent":"%032x","name":"cA=="}},' % 0)
sys.stdout.write('{"op":"note","object":"%032x","text":"%s"}]}' % (9, text))
PY
printf '{"op_id":"%032x","device":"%032x","device_name":"bench","ops":[{"op":"unlink","object":"%032x","link":{"parent":"%032x","name":"Yg=="}}]}' \
  7 2 5 0 >"$work/unlink.json"

# The crowd: COUNT connections each send PATH at once; with "stall" they
# never read, otherwise each reads its whole reply. Prints "in" once every
# reply is read (or, stalled, once every request is sent), then holds the
# connections until standard input closes.
cat >"$work/crowd.py" <<'PY'
import socket, sys, threading
port, token, count, path, mode = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
request = f"GET {path} HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer {token}\r\n\r\n".encode()
socks, statuses = [], []
def read_reply(s):
    data = b""
    while b"\r\n\r\n" not in data:
        part = s.recv(65536)
        if not part:
            statuses.append("closed")
            return
        data += part
    head, body = data.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        part = s.recv(65536)
        if not part:
            break
        body += part
    statuses.append(head.split(b" ")[1].decode())
for _ in range(count):
    s = socket.socket()
    if mode == "stall":
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    socks.append(s)
for s in socks:
    s.sendall(request)
if mode != "stall":
    threads = [threading.Thread(target=read_reply, args=(s,)) for s in socks]
    for t in threads: t.start()
    for t in threads: t.join()
    bad = [x for x in statuses if x != "200"]
    if bad:
        print("unexpected replies:", sorted(set(bad)), file=sys.stderr)
print("in", flush=True)
sys.stdin.read()
for s in socks:
    s.close()
PY

mb() { awk -v k="$2:" '$1 == k { printf "%.0f", $2 / 1024 }' "/proc/$1/status"; }
me() { curl -sf -o /dev/null -H "Authorization: Bearer $token" "http://127.0.0.1:$port/v1/me"; }

# quiet: waits (120 s at most) until the server has used less than 50 ms
# of CPU in a second.
quiet() {
  local before now
  for _ in $(seq 120); do
    before=$(awk '{ print $14 + $15 }' "/proc/$server_pid/stat")
    sleep 1
    now=$(awk '{ print $14 + $15 }' "/proc/$server_pid/stat")
    [ $((now - before)) -ge $(($(getconf CLK_TCK) / 20)) ] || return 0
  done
}

# round NAME COUNT PATH MODE BINARY IDLE IDLE_ANON: one crowd on the running
# server, and its line; growth is counted over IDLE (MB).
round() {
  local name=$1 count=$2 path=$3 mode=$4 binary=$5 idle=$6 idle_anon=$7
  echo 5 >"/proc/$server_pid/clear_refs"
  rm -f "$work/hold" "$work/threads"
  mkfifo "$work/hold"
  python3 "$work/crowd.py" "$port" "$token" "$count" "$path" "$mode" <"$work/hold" >"$work/crowd.out" &
  local holder=$!
  pids+=("$holder")
  exec 3>"$work/hold"
  # The most threads the server had while the crowd was in, and its most
  # anonymous memory: pages of the database mapped by its readers count in
  # the resident size once for each reader that touched them, though they
  # are the one page cache.
  echo "$idle_anon" >"$work/anon"
  (
    most=0 anon=$idle_anon
    while kill -0 "$holder" 2>/dev/null; do
      n=$(awk '$1 == "Threads:" { print $2 }' "/proc/$server_pid/status" 2>/dev/null || echo 0)
      [ "${n:-0}" -le "$most" ] || { most=$n; echo "$most" >"$work/threads"; }
      a=$(mb "$server_pid" RssAnon 2>/dev/null || echo 0)
      [ "${a:-0}" -le "$anon" ] || { anon=$a; echo "$anon" >"$work/anon"; }
      sleep 0.2
    done
  ) 3>&- &
  local sampler=$!
  # A reading crowd is in once its replies are; a stalled one after SETTLE.
  local waited=0
  if [ "$mode" = stall ]; then
    # Then until the server is idle: the pages that had room are built.
    sleep "$settle"
    quiet
  else
    while ! grep -q '^in' "$work/crowd.out" && [ "$waited" -lt 600 ]; do
      sleep 1
      waited=$((waited + 1))
    done
  fi
  local peak threads
  exec 3>&-
  wait "$holder" || true
  wait "$sampler" || true
  threads=$(cat "$work/threads")
  local slept=0 t rests="" anon_rest
  for t in $after; do
    sleep $((t - slept))
    slept=$t
    me
    rests="$rests, +$(($(mb "$server_pid" VmRSS) - idle)) MB ${t}s"
  done
  # The peak since the crowd came, closing included.
  peak=$(mb "$server_pid" VmHWM)
  local anon_peak
  anon_peak=$(cat "$work/anon")
  anon_rest=$(mb "$server_pid" RssAnon)
  printf '%-8s x%-3s idle %4d MB, peak +%4d MB (at most %3d threads%s)%s after close; anonymous: peak +%4d MB, +%4d MB after (%s)\n' \
    "$name" "$count" "$idle" $((peak - idle)) "$threads" \
    "$([ "$mode" = stall ] || echo ", ${waited}s")" "$rests" \
    $((anon_peak - idle_anon)) $((anon_rest - idle_anon)) "$binary"
}

# crowd NAME COUNT PATH MODE BINARY: ROUNDS of one crowd on a fresh server.
crowd() {
  local name=$1
  [ -z "${ONLY:-}" ] || [ "$ONLY" = "$name" ] || return 0
  start_server large_read_memory "$5" "$port"
  me
  local idle idle_anon r
  idle=$(mb "$server_pid" VmRSS)
  idle_anon=$(mb "$server_pid" RssAnon)
  for r in $(seq "$rounds"); do
    round "$@" "$idle" "$idle_anon"
  done
  if [ "$rounds" -gt 1 ]; then
    quiet
    me
    printf '%-8s after %d rounds, idle: %4d MB resident against %4d MB at its start (+%d MB), anonymous +%d MB (%s)\n' \
      "$name" "$rounds" "$(mb "$server_pid" VmRSS)" "$idle" $(($(mb "$server_pid" VmRSS) - idle)) \
      $(($(mb "$server_pid" RssAnon) - idle_anon)) "$5"
  fi
  kill -TERM "$server_pid"
  wait "$server_pid" || true
}

measure() {
  local binary=$1
  rm -rf "$work/data"
  "$binary" init --data "$work/data" >/dev/null
  token=$(cat "$work/data/token")
  start_server large_read_memory "$binary" "$port"
  new_folder "$port" "$token" docs
  local f
  for f in batch unlink; do
    curl -sf -o /dev/null -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
      --data-binary @"$work/$f.json" "http://127.0.0.1:$port/v1/ns/docs/commit"
  done
  new_folder "$port" "$token" pages
  curl -sf -o /dev/null -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    --data-binary @"$work/page.json" "http://127.0.0.1:$port/v1/ns/pages/commit"
  kill -TERM "$server_pid"
  wait "$server_pid" || true
  crowd changes "${CHANGES_READERS:-64}" /v1/ns/docs/changes stall "$binary"
  crowd history "${HISTORY_READERS:-160}" "/v1/ns/docs/history/$(printf '%032x' 3)" read "$binary"
  crowd deleted "${DELETED_READERS:-64}" /v1/ns/docs/deleted read "$binary"
  crowd pages "${CHANGES_READERS:-64}" /v1/ns/pages/changes stall "$binary"
}

measure "$bin"
[ -z "${BASELINE_BINARY:-}" ] || measure "$BASELINE_BINARY"
