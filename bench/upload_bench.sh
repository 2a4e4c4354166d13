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
scripts/setup --bench

. bench/lib.sh

build=${BUILD_DIR:-build/bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVO_TESTS=OFF -DTOLVO_BENCH=ON >/dev/null
cmake --build "$build" --target tolvo-server upload_client -j "${JOBS:-$(nproc)}" >/dev/null
bin="$PWD/$build/src/tolvo-server"
client="$PWD/$build/bench/upload_client"

server_port=${SERVER_PORT:-18745}
rounds=${ROUNDS:-3}

make_work upload_bench tolvo_upload_bench
trap cleanup EXIT

"$bin" init --data "$work/data" >/dev/null
token=$(cat "$work/data/token")
start_server upload_bench "$bin" "$server_port"

: >"$work/web.txt"
: >"$work/sync.txt"
for r in $(seq "$rounds"); do
  new_folder "$server_port" "$token" "web$r"
  new_folder "$server_port" "$token" "sync$r"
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
