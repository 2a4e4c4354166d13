#!/usr/bin/env bash
# One file of 1 GiB put into a folder through the server on loopback and on
# the disk (never a RAM disk), both ways in one run, alternating:
#  - web: the browser's resumable upload in 16 MiB parts, committed and
#    stored by the server (which cuts, hashes and writes the chunks itself),
#    timed from the first part to the status "done";
#  - sync: the same bytes cut and hashed by the client beforehand, sent as
#    chunk packs and committed, as a device does.
# Each round goes into fresh folders, so nothing is deduplicated. Removes
# its data directory at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup

. bench/lib.sh

build=${BUILD_DIR:-build/bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVO_TESTS=OFF -DTOLVO_BENCH=ON >/dev/null
cmake --build "$build" --target tolvo-server upload_client -j "${JOBS:-$(nproc)}" >/dev/null
bin="$PWD/$build/src/tolvo-server"
client="$PWD/$build/bench/upload_client"

server_port=${SERVER_PORT:-18745}
rounds=${ROUNDS:-3}

work=$(mktemp -d "${BENCH_DIR:-/tmp}/tolvo_upload_bench.XXXXXX")
if [ "$(stat -f -c %T "$work")" = tmpfs ]; then
  echo "upload_bench: $work is on a RAM disk; set BENCH_DIR to a directory on a disk" >&2
  rm -rf "$work"
  exit 1
fi
trap cleanup EXIT

"$bin" init --data "$work/data" >/dev/null
token=$(cat "$work/data/token")
"$bin" serve --data "$work/data" --listen "127.0.0.1:$server_port" >"$work/server.out" 2>"$work/server.err" &
pids+=($!)
for _ in $(seq 100); do
  grep -q '^listening on ' "$work/server.out" && break
  sleep 0.1
done
grep -q '^listening on ' "$work/server.out" || { echo "upload_bench: the server did not start:" >&2; cat "$work/server.err" >&2; exit 1; }

new_folder() {
  curl -sf -o /dev/null -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    --data "{\"folder\":\"$1\"}" "http://127.0.0.1:$server_port/v1/folders"
}
mb_per_s() { sed -n 's/.*: \([0-9.]*\) MB\/s$/\1/p'; }
best() { sort -g | tail -1; }

: >"$work/web.txt"
: >"$work/sync.txt"
for r in $(seq "$rounds"); do
  new_folder "web$r"
  new_folder "sync$r"
  sync
  "$client" web "$server_port" "$token" "web$r" | tee -a "$work/web.txt"
  sync
  "$client" sync "$server_port" "$token" "sync$r" | tee -a "$work/sync.txt"
done
web_best=$(mb_per_s <"$work/web.txt" | best)
sync_best=$(mb_per_s <"$work/sync.txt" | best)

echo
echo "web upload, stored (best of $rounds): $web_best MB/s"
echo "sync upload (best of $rounds):        $sync_best MB/s"
awk -v a="$web_best" -v b="$sync_best" 'BEGIN { printf "ratio web/sync:                     %.2f (target at least 0.5)\n", a / b }'
