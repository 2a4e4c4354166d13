#!/usr/bin/env bash
# How long the server takes to end on SIGTERM while READERS (1) readers take
# a large file (TOTAL_MIB, default 64) at RATE (10k, curl's --limit-rate),
# for this build and, with BASELINE_BINARY, an earlier server binary in the
# same run: COMMITS (20) commits are answered just before the TERM, and once
# the server has ended (or been killed WAIT s, default 60, after its TERM)
# it is started again to count those commits in the folder's journal. The
# target is an end within 30 s with every answered commit kept.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup --bench

. bench/lib.sh
install_missing stop_with_slow_reader curl b3sum xxd

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVO_TESTS=OFF -DTOLVO_BENCH=ON >/dev/null
cmake --build "$build" --target tolvo-server web_seed -j "${TOLVO_JOBS:-3}" >/dev/null
bin="$PWD/$build/src/tolvo-server"

port=${SERVER_PORT:-18791}
readers=${READERS:-1}
rate=${RATE:-10k}
commits=${COMMITS:-20}
wait_s=${WAIT:-60}
total_mib=${TOTAL_MIB:-64}

make_work stop_with_slow_reader tolvo_stop_with_slow_reader
trap cleanup EXIT
seed_link_data "$bin" "$build" "$total_mib"

# A note on the folder's root, answered with its sequence number.
commit_note() {
  local n=$1
  curl -sf -H "$auth" -H 'Content-Type: application/json' \
    -d "{\"op_id\":\"$(printf '%032x' $((n + 1000)))\",\"device\":\"$(printf '%032x' 7)\",\"device_name\":\"bench\",\"ops\":[{\"op\":\"note\",\"object\":\"$(printf '%032x' 0)\",\"text\":\"note $n\"}]}" \
    "$base/commit"
}

run() {
  local name=$1 server_bin=$2
  rm -rf "$work/data"
  cp -a "$work/seeded" "$work/data"
  start_server stop_with_slow_reader "$server_bin" "$port"
  local token auth base
  token=$(cat "$work/data/token")
  auth="Authorization: Bearer $token"
  base="http://127.0.0.1:$port/v1/ns/cloud"
  local i
  for i in $(seq "$readers"); do
    curl -s -o /dev/null --limit-rate "$rate" -H "$auth" "$base/content/$big" &
    pids+=($!)
  done
  sleep 2
  local answered=0
  for i in $(seq "$commits"); do
    commit_note "$i" | grep -q '"result":"committed"' && answered=$((answered + 1))
  done
  local started=$SECONDS ended
  kill -TERM "$server_pid"
  for _ in $(seq $((wait_s * 10))); do
    process_running "$server_pid" || { ended="ended $((SECONDS - started)) s after its TERM"; break; }
    sleep 0.1
  done
  if process_running "$server_pid"; then
    kill -9 "$server_pid" 2>/dev/null || true
    ended="still ran $wait_s s after its TERM (killed)"
  fi
  wait "$server_pid" 2>/dev/null || true
  start_server stop_with_slow_reader "$server_bin" "$port"
  local kept
  kept=$(curl -sf -H "$auth" "$base/changes?after=0" | grep -o '"note [0-9]*"' | wc -l)
  stop_server stop_with_slow_reader
  echo "$name: $readers reader(s) at $rate: $ended; $answered commits answered, $kept kept"
}

run this "$bin"
[ -z "${BASELINE_BINARY:-}" ] || run base "$BASELINE_BINARY"
