#!/usr/bin/env bash
# Memory of many uploads stored together: 32 uploads of 64 MiB each, their
# bytes sent first, then all committed at once, against a Release server on
# the disk; prints the server's peak resident memory before and after
# storing, the most threads seen and the time it took. Store jobs take
# turns (as many at once as the server has cores), so the peak stays near
# that many jobs' buffers whatever the number of commits. SERVER_BIN runs
# another build of the server (an earlier one, to compare).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup --bench

. bench/lib.sh

build=${BUILD_DIR:-build/bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVO_TESTS=OFF -DTOLVO_BENCH=ON >/dev/null
cmake --build "$build" --target tolvo-server -j "${JOBS:-$(nproc)}" >/dev/null
bin=${SERVER_BIN:-"$PWD/$build/src/tolvo-server"}

port=${SERVER_PORT:-18746}
count=${COUNT:-32}
size=${SIZE:-67108864}

make_work upload_store_memory tolvo_upload_store_memory
trap cleanup EXIT

"$bin" init --data "$work/data" >/dev/null
token=$(cat "$work/data/token")
start_server upload_store_memory "$bin" "$port"
python3 bench/upload_store_memory.py 127.0.0.1 "$port" "$token" cloud "$server_pid" "$count" "$size"
