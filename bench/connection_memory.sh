#!/usr/bin/env bash
# The server memory that a waiting connection costs: an idle keep-alive
# connection (after one GET of /v1/me) and a waiting long poll of changes.
#
# For each build, on a fresh server each time, opens CONNECTIONS (default
# 19500: the server needs a descriptor for each, within a limit of 20000)
# from SOURCES source addresses 127.0.0.x and reports the growth of the
# server's resident memory per connection. Runs each measure REPEAT times
# (default 2), the builds taking turns, so that both see the same machine.
#
# usage: bench/connection_memory.sh [BINARY]   (default: build/release's)
# BASELINE_BINARY=path also measures that build (an earlier commit's).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

bin=${1:-$PWD/build/release/src/tolvo-server}
connections=${CONNECTIONS:-19500}
sources=${SOURCES:-8}
repeat=${REPEAT:-2}
port=${SERVER_PORT:-18741}

ulimit -n "$(ulimit -Hn)"
if [ "$(ulimit -n)" -lt "$(( connections + 64 ))" ]; then
  echo "connection_memory: ulimit -n is $(ulimit -n), too few for $connections connections" >&2
  exit 1
fi

make_work connection_memory tolvo_connection_memory
trap cleanup EXIT

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# measure BINARY KIND: the server's growth in KiB per connection while
# CONNECTIONS connections of KIND (idle, poll) wait.
measure() {
  local binary=$1 kind=$2 before after client_args path
  rm -rf "$work/data"
  "$binary" init --data "$work/data" >/dev/null
  local token
  token=$(cat "$work/data/token")
  start_server connection_memory "$binary" "$port"
  new_folder "$port" "$token" docs
  if [ "$kind" = poll ]; then
    path="/v1/ns/docs/changes?after=0&wait=120"
    client_args=(--wait --sources "$sources")
  else
    path=/v1/me
    client_args=(--sources "$sources")
  fi
  # One of each first, so that what every connection shares is in place.
  python3 bench/idle_connections.py 127.0.0.1 "$port" 1 /v1/me "$token" </dev/null >/dev/null
  sleep 0.5
  before=$(rss_kib "$server_pid")
  coproc HOLD { python3 bench/idle_connections.py "${client_args[@]}" 127.0.0.1 "$port" "$connections" "$path" "$token"; }
  local ready
  read -r ready <&"${HOLD[0]}"
  [ "$ready" = ready ] || { echo "connection_memory: the client did not open its connections" >&2; exit 1; }
  sleep 2
  after=$(rss_kib "$server_pid")
  exec {HOLD[1]}>&-
  wait "$HOLD_PID" || true
  kill -TERM "$server_pid"
  wait "$server_pid" || true
  awk -v b="$before" -v a="$after" -v c="$connections" 'BEGIN { printf "%.2f", (a - b) / c }'
}

builds=("$bin")
[ -z "${BASELINE_BINARY:-}" ] || builds+=("$BASELINE_BINARY")
for kind in idle poll; do
  for build in "${builds[@]}"; do
    figures=()
    for _ in $(seq "$repeat"); do figures+=("$(measure "$build" "$kind")"); done
    echo "$kind: ${figures[*]} KiB per connection ($connections from $sources addresses; $build)"
  done
done
