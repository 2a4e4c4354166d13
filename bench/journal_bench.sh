#!/usr/bin/env bash
# The journal's speed on loopback: commits per second from one client and
# from COMMIT_CLIENTS concurrent clients, held against the disk's bare
# SQLite rate of one-row durable transactions, and how fast POLLS waiting
# long polls are answered after one commit, with the server's resident
# memory while they wait.
#
# Builds the Release program and bench/journal_client. Each commit figure is
# taken against a fresh data directory whose folder's chunk store already
# holds a tiny file's chunk and manifest, as an upload leaves them; every
# commit is one create of a file naming that manifest, so the server reads
# and checks the manifest on each. A commit run ends after COMMIT_SECONDS or
# COMMIT_MAX commits, whichever comes first; the data directory is then
# checked with fsck.
#
# The bare rate (journal_client bare: a database opened as the server opens
# its own, one INSERT per BEGIN IMMEDIATE ... COMMIT) is measured for
# COMMIT_SECONDS in a file of the same work directory, right before and
# right after the commit runs, so that both see the disk as the commits
# did; the comparisons use the mean of the two. A commit has to beat that
# rate by sharing transactions and fsyncs between clients.
#
# What a commit writes: journal_client pages counts the WAL frames (pages
# dirtied) of one-commit groups and of groups of 8 and 16 on a data
# directory prefilled with 4,000 commits, and which table or index owns
# them; then the bare loop is run again, for BARE_PAGES_SECONDS each,
# rewriting as many pages per transaction as each of those groups writes:
# the rate this disk allows for that much data per sync, the ceiling of the
# commit rates beside it.
#
# TRACE=1 runs this build's servers with TOLVO_COMMIT_TRACE (commit_trace.h)
# and prints where each commit's time went, stage by stage, with the sizes
# of the groups: tracing costs a few clock reads a commit, so take the
# figures of a traced run as a breakdown, not as rates.
#
# BASELINE_BINARY=path also runs the two commit figures with that build of
# the program (an earlier commit's, say), between the same two bare runs.
# BENCH_DIR puts the work directory on another disk (default /tmp; a RAM
# disk is refused). TOLVO_JOBS sets the build's parallelism (default: one
# per CPU).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup --bench
. bench/lib.sh

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVO_TESTS=OFF -DTOLVO_BENCH=ON >/dev/null
cmake --build "$build" --target tolvo-server journal_client -j "${TOLVO_JOBS:-$(nproc)}" >/dev/null
bin="$PWD/$build/src/tolvo-server"
client="$PWD/$build/bench/journal_client"

commit_clients=${COMMIT_CLIENTS:-16}
commit_seconds=${COMMIT_SECONDS:-10}
commit_max=${COMMIT_MAX:-200000}
bare_pages_seconds=${BARE_PAGES_SECONDS:-5}
polls=${POLLS:-10000}
token=bench-token-0123456789abcdef

ulimit -n "$(( polls + 1024 ))" 2>/dev/null || ulimit -n "$(ulimit -Hn)"
if [ "$(ulimit -n)" -lt "$(( polls + 64 ))" ]; then
  echo "journal_bench: ulimit -n is $(ulimit -n), too few for $polls polls" >&2
  exit 1
fi

make_work journal_bench tolvo_journal_bench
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

# Serves $data on a port of the system's choosing with the binary given,
# else this build's, tracing its commits into the file $2 when given; sets
# server_pid and port.
start_server() {
  TOLVO_COMMIT_TRACE="${2:-}" "${1:-$bin}" serve --data "$data" --listen 127.0.0.1:0 >"$work/server.out" 2>"$work/server.err" &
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

# bare NAME [PAGES]: the bare rate for COMMIT_SECONDS into $work/NAME.txt;
# with PAGES, PAGES rewritten pages a transaction for BARE_PAGES_SECONDS.
bare() {
  if [ -z "${2:-}" ]; then
    echo "== bare SQLite one-row durable transactions, ${commit_seconds}s ($1)"
    "$client" bare "$work/$1.sqlite" "$commit_seconds" | tee "$work/$1.txt"
  else
    echo "== bare SQLite durable transactions of $2 pages, ${bare_pages_seconds}s ($1)"
    "$client" bare "$work/$1.sqlite" "$bare_pages_seconds" "$2" | tee "$work/$1.txt"
  fi
  rm -f "$work/$1.sqlite"*
}

# commit_runs BIN TAG: the commits of 1 and of $commit_clients clients with
# the server BIN, into $work/TAG1.txt and $work/TAG$commit_clients.txt.
commit_runs() {
  local clients
  for clients in 1 "$commit_clients"; do
    echo "== commits from $clients client(s), ${commit_seconds}s or $commit_max commits ($1)"
    fresh_data "$2$clients"
    local trace=""
    [ -z "${TRACE:-}" ] || [ "$1" != "$bin" ] || trace="$work/trace$clients.txt"
    start_server "$1" "$trace"
    "$client" commits "$port" "$token" "$manifest" "$clients" "$commit_seconds" "$commit_max" \
      | tee "$work/$2$clients.txt"
    stop_server
    [ -z "$trace" ] || { echo "-- where the time went ($clients client(s))"; cat "$trace"; }
    "$1" fsck --data "$data" | tail -n 1 | grep -qx clean \
      || { echo "journal_bench: fsck after $clients client(s) of $1 is not clean" >&2; exit 1; }
  done
}

bare bare_before
commit_runs "$bin" commits
[ -z "${BASELINE_BINARY:-}" ] || commit_runs "$BASELINE_BINARY" baseline
bare bare_after

echo "== pages a group of commits writes"
fresh_data pages
"$client" pages "$data" "$manifest" 4000 30 | tee "$work/pages.txt"
for size in 1 8 16; do
  bare "bare_pages$size" "$(awk -v g="$size" '$1 == "frames_per_group_" g ":" { printf "%.0f", $2 }' "$work/pages.txt")"
done

echo "== $polls long polls woken by one commit"
fresh_data polls
start_server
"$client" polls "$port" "$token" "$manifest" "$polls" "$server_pid" | tee "$work/polls.txt"
stop_server

bare_before=$(figure transactions_per_second "$work/bare_before.txt")
bare_after=$(figure transactions_per_second "$work/bare_after.txt")
bare_mean=$(awk -v a="$bare_before" -v b="$bare_after" 'BEGIN { printf "%.0f", (a + b) / 2 }')

# report TAG WHO: the two commit figures of a build and how they compare.
report() {
  local single many
  single=$(figure commits_per_second "$work/${1}1.txt")
  many=$(figure commits_per_second "$work/$1$commit_clients.txt")
  echo "$2:"
  echo "  commits/s, 1 client:  $single (p50 $(figure latency_ms_p50 "$work/${1}1.txt") ms)"
  echo "  commits/s, $commit_clients clients: $many (p50 $(figure latency_ms_p50 "$work/$1$commit_clients.txt") ms, p99 $(figure latency_ms_p99 "$work/$1$commit_clients.txt") ms)"
  awk -v s="$single" -v m="$many" -v b="$bare_mean" -v n="$commit_clients" 'BEGIN {
    verdict(sprintf("%d clients / 1 client", n), m / s, 4)
    verdict(sprintf("%d clients / bare rate", n), m / b, 1)
    verdict("1 client / bare rate", s / b, 0.4)
  }
  function verdict(what, r, target) {
    printf "  %s: %.2f (target at least %s): %s\n", what, r, target, (r >= target ? "met" : "MISSED")
  }'
}

echo
echo "bare SQLite one-row durable transactions/s: $bare_before before, $bare_after after, mean $bare_mean"
for size in 1 8 16; do
  awk -v g="$size" -v p="$(figure pages_per_transaction "$work/bare_pages$size.txt")" \
    -v r="$(figure transactions_per_second "$work/bare_pages$size.txt")" \
    'BEGIN { printf "bare transactions of %.0f pages (a group of %d commits): %d/s, %d commits/s\n", p, g, r, r * g }'
done
report commits "this build"
[ -z "${BASELINE_BINARY:-}" ] || report baseline "baseline $BASELINE_BINARY"
echo "wake of $polls polls after the commit's reply: last $(figure wake_ms_last "$work/polls.txt") ms, median $(figure wake_ms_p50 "$work/polls.txt") ms (target: last under 1000 ms)"
awk -v b="$(figure rss_kib_before "$work/polls.txt")" -v w="$(figure rss_kib_waiting "$work/polls.txt")" -v n="$polls" \
  'BEGIN { printf "resident memory: %.1f MiB before, %.1f MiB with %d polls waiting (target under 100 MiB)\n", b / 1024, w / 1024, n }'
