#!/usr/bin/env bash
# Changes pages over HTTP on loopback: how fast one follower, and then four
# at once, read a folder's journal from the start with operations, in MB
# (10^6 bytes) of reply bodies and pages per second.
#
# Builds the Release program and bench/changes_client, which seeds a fresh
# data directory with one folder of CHANGES_COMMITS (10,000) commits of 10
# operations each (a directory and files made, earlier files updated, each
# with its body) written through the store, then serves it. The followers
# each hold one keep-alive connection and ask for
# GET /v1/ns/{folder}/changes?after=0&limit=10000 again and again for
# FOLLOW_SECONDS; the server's page byte budget ends the page before the
# limit, so the number of commits a page held is reported too, and so is the
# server's CPU time per page and the cores it kept busy, which say more than
# the rates do on a machine that others share. The seeded
# files name manifests that were never uploaded: fsck would not find the
# folder clean, and nothing here needs it to.
#
# BENCH_DIR puts the work directory on another disk (default /tmp; a RAM
# disk is refused). TOLVO_JOBS sets the build's parallelism (default: one
# per CPU).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup --bench
. bench/lib.sh

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVO_TESTS=OFF -DTOLVO_BENCH=ON >/dev/null
cmake --build "$build" --target tolvo-server changes_client -j "${TOLVO_JOBS:-$(nproc)}" >/dev/null
bin="$PWD/$build/src/tolvo-server"
client="$PWD/$build/bench/changes_client"

commits=${CHANGES_COMMITS:-10000}
seconds=${FOLLOW_SECONDS:-10}
token=bench-token-0123456789abcdef

make_work changes_http_bench tolvo_changes_http_bench
trap cleanup EXIT

echo "== seeding $commits commits of 10 operations"
"$client" seed "$work/data" "$token" "$commits"

# The server's CPU time so far in clock ticks (user and system).
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
figure() { awk -v k="$1:" '$1 == k { print $2 }' "$2"; }

# follow BINARY TAG: serves the seeded folder with BINARY and runs the
# followers against it, their figures in $work/follow{1,4}TAG.txt.
follow() {
  local binary=$1 tag=$2 port ticks followers f
  start_server changes_http_bench "$binary" 0
  port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/server.out")
  for followers in 1 4; do
    echo "== $followers follower(s) reading the first page for ${seconds}s ($binary)"
    f="$work/follow$followers$tag.txt"
    ticks=$(cpu_ticks "$server_pid")
    "$client" follow "$port" "$token" "$followers" "$seconds" | tee "$f"
    ticks=$(( $(cpu_ticks "$server_pid") - ticks ))
    awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" -v p="$(figure pages "$f")" -v s="$(figure seconds "$f")" \
      'BEGIN { printf "server_cpu_ms_per_page: %.1f\nserver_cores_busy: %.2f\n", t / hz * 1e3 / p, t / hz / s }' \
      | tee -a "$f"
  done
  kill -TERM "$server_pid"
  wait "$server_pid" || true
  echo
  echo "page: $(figure page_commits "$work/follow1$tag.txt") of $commits commits, $(figure page_bytes "$work/follow1$tag.txt") bytes ($binary)"
  for f in 1 4; do
    echo "$f follower(s): $(figure mb_per_second "$work/follow$f$tag.txt") MB/s, $(figure pages_per_second "$work/follow$f$tag.txt") pages/s (p50 $(figure page_ms_p50 "$work/follow$f$tag.txt") ms a page; server: $(figure server_cpu_ms_per_page "$work/follow$f$tag.txt") ms of CPU a page, $(figure server_cores_busy "$work/follow$f$tag.txt") cores busy)"
  done
}

# BASELINE_BINARY=path also follows the same data with that build, in the
# same run.
follow "$bin" ""
[ -z "${BASELINE_BINARY:-}" ] || follow "$BASELINE_BINARY" .base
one_mb=$(figure mb_per_second "$work/follow1.txt")
four_mb=$(figure mb_per_second "$work/follow4.txt")
awk -v one="$one_mb" -v four="$four_mb" 'BEGIN {
  printf "1 follower: %.1f MB/s (target at least 200): %s\n", one, (one >= 200 ? "met" : "MISSED")
  printf "4 followers / 1 follower: %.2f (target at least 3): %s\n", four / one, (four / one >= 3 ? "met" : "MISSED")
}'
