#!/usr/bin/env bash
# The journal's speed on loopback: commits per second from one client and
# from COMMIT_CLIENTS concurrent clients, and how fast POLLS waiting long
# polls are answered after one commit, with the server's resident memory
# while they wait.
#
# Builds the Release program and bench/journal_client. Each figure is taken
# against a fresh data directory whose folder's chunk store already holds a
# tiny file's chunk and manifest, as an upload leaves them; every commit is
# one create of a file naming that manifest, so the server reads and checks
# the manifest on each. A commit run ends after COMMIT_SECONDS or
# COMMIT_MAX commits, whichever comes first; the data directory is then
# checked with fsck.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVO_TESTS=OFF -DTOLVO_BENCH=ON >/dev/null
cmake --build "$build" --target tolvo-server journal_client -j "$(nproc)" >/dev/null
bin="$PWD/$build/src/tolvo-server"
client="$PWD/$build/bench/journal_client"

commit_clients=${COMMIT_CLIENTS:-16}
commit_seconds=${COMMIT_SECONDS:-10}
commit_max=${COMMIT_MAX:-200000}
polls=${POLLS:-10000}
token=bench-token-0123456789abcdef

ulimit -n "$(( polls + 1024 ))" 2>/dev/null || ulimit -n "$(ulimit -Hn)"
if [ "$(ulimit -n)" -lt "$(( polls + 64 ))" ]; then
  echo "journal_bench: ulimit -n is $(ulimit -n), too few for $polls polls" >&2
  exit 1
fi

work=$(mktemp -d /tmp/tolvo_journal_bench.XXXXXX)
server_pid=""
cleanup() {
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A fresh data directory under $work/$1; sets manifest.
fresh_data() {
  data="$work/$1"
  manifest=$("$client" seed "$data" "$token")
}

# Serves $data on a port of the system's choosing; sets server_pid and port.
start_server() {
  "$bin" serve --data "$data" --listen 127.0.0.1:0 >"$work/server.out" 2>"$work/server.err" &
  server_pid=$!
  for _ in $(seq 100); do
    port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/server.out")
    [ -z "$port" ] || return 0
    sleep 0.1
  done
  echo "journal_bench: the server did not start:" >&2
  cat "$work/server.err" >&2
  exit 1
}

stop_server() {
  kill -TERM "$server_pid"
  wait "$server_pid" || { echo "journal_bench: the server did not stop cleanly" >&2; exit 1; }
  server_pid=""
}

figure() { awk -v k="$1:" '$1 == k { print $2 }' "$2"; }

for clients in 1 "$commit_clients"; do
  echo "== commits from $clients client(s), ${commit_seconds}s or $commit_max commits"
  fresh_data "commits$clients"
  start_server
  "$client" commits "$port" "$token" "$manifest" "$clients" "$commit_seconds" "$commit_max" \
    | tee "$work/commits$clients.txt"
  stop_server
  "$bin" fsck --data "$data" | tail -n 1 | grep -qx clean \
    || { echo "journal_bench: fsck after $clients client(s) is not clean" >&2; exit 1; }
done

echo "== $polls long polls woken by one commit"
fresh_data polls
start_server
"$client" polls "$port" "$token" "$manifest" "$polls" "$server_pid" | tee "$work/polls.txt"
stop_server

single=$(figure commits_per_second "$work/commits1.txt")
many=$(figure commits_per_second "$work/commits$commit_clients.txt")
echo
echo "commits/s, 1 client:  $single (p50 $(figure latency_ms_p50 "$work/commits1.txt") ms)"
echo "commits/s, $commit_clients clients: $many (p50 $(figure latency_ms_p50 "$work/commits$commit_clients.txt") ms, p99 $(figure latency_ms_p99 "$work/commits$commit_clients.txt") ms)"
awk -v s="$single" -v m="$many" 'BEGIN { printf "ratio %d clients / 1 client: %.2f\n", '"$commit_clients"', m / s }'
echo "wake of $polls polls after the commit's reply: last $(figure wake_ms_last "$work/polls.txt") ms, median $(figure wake_ms_p50 "$work/polls.txt") ms (target: last under 1000 ms)"
awk -v b="$(figure rss_kib_before "$work/polls.txt")" -v w="$(figure rss_kib_waiting "$work/polls.txt")" -v n="$polls" \
  'BEGIN { printf "resident memory: %.1f MiB before, %.1f MiB with %d polls waiting (target under 100 MiB)\n", b / 1024, w / 1024, n }'
