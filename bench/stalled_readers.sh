#!/usr/bin/env bash
# Memory under stalled readers: 32 chunk downloads of 1,900,000 hashes each
# (a body just under the 128 MiB limit, a 68 MB reply) whose clients never
# read, against a Release server; prints the server's resident memory once
# they are all in, and its peak. Large replies share one server-wide bound
# (512 MiB by default): the downloads past it wait for room before their
# bodies are read.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup --bench

. bench/lib.sh

build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVO_TESTS=OFF -DTOLVO_BENCH=ON >/dev/null
cmake --build "$build" --target tolvo-server -j "$(nproc)" >/dev/null
# SERVER_BIN runs another build of the server (an earlier one, to compare).
bin=${SERVER_BIN:-"$PWD/$build/src/tolvo-server"}

port=${SERVER_PORT:-18745}
count=${COUNT:-32}
hashes=${HASHES:-1900000}
settle=${SETTLE:-20}

work=$(mktemp -d "${BENCH_DIR:-/tmp}/tolvo_stalled_bench.XXXXXX")
trap cleanup EXIT

"$bin" init --data "$work/data" >/dev/null
token=$(cat "$work/data/token")
"$bin" serve --data "$work/data" --listen "127.0.0.1:$port" >"$work/server.out" 2>"$work/server.err" &
server=$!
pids+=("$server")
for _ in $(seq 100); do
  grep -q '^listening on ' "$work/server.out" && break
  sleep 0.1
done
grep -q '^listening on ' "$work/server.out" || { echo "stalled_readers: the server did not start:" >&2; cat "$work/server.err" >&2; exit 1; }

# The empty chunk, stored once: its record is 36 bytes.
printf 'af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f326200000000' | xxd -r -p |
  curl -sf -o /dev/null -H "Authorization: Bearer $token" --data-binary @- \
    "http://127.0.0.1:$port/v1/ns/cloud/chunks/upload"

rss() { awk -v k="$1:" '$1 == k { printf "%.0f MB\n", $2 / 1024 }' "/proc/$server/status"; }
echo "idle: $(rss VmRSS)"
mkfifo "$work/hold"
python3 bench/stalled_readers.py 127.0.0.1 "$port" "$token" cloud "$count" "$hashes" <"$work/hold" &
pids+=($!)
exec 3>"$work/hold"
sleep "$settle"
echo "$count stalled downloads of $hashes hashes, after ${settle}s: $(rss VmRSS) resident, peak $(rss VmHWM)"
exec 3>&-
