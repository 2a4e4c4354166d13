#!/usr/bin/env bash
# Others' downloads beside many stalled link readers, for this build and,
# with BASELINE_BINARY, an earlier server binary in the same run (each on a
# data directory seeded alike): STALLED (2,000) anonymous readers of a large
# file through its public link read nothing past their status line; then,
# REPEAT times, a signed-in download of that file, a 4 KiB range of it and a
# ZIP of a folder start side by side, and the time to their first byte is
# printed (slowest and median; the target is within 100 ms), with the
# download's whole time, and beforehand a download's speed alone. Also the server's resident memory growth per
# stalled reader once they are all in (target at most 256 KiB), and how many
# of them the server still holds, its peak, and what it still holds 10 s
# after they closed. Each request waits at most 70 s (the
# write timeout cuts a stalled reader after 60 s).
#
# Then, on a fresh server, PACED (6,000; 0 skips them) readers of the same
# link that keep reading at PACED_RATE bytes a second (9,523: just above
# the rate below which the server counts a reader as stopped, so none may
# be cut), from PACED_SOURCES (16) addresses 127.0.0.x, each a party of its
# own; once they have read for PACED_SETTLE s (30: past the window the
# server judges a reader's rate over), PACED_REPEAT (20) times, a second
# apart, a fresh anonymous reader of the link (from an address of its
# own), a signed-in download of one 1 MiB chunk through the sync API and a
# signed-in 4 KiB range start side by side, and the time to their first
# byte is printed (slowest, median, and how many took over 1 s: the target
# is none), with how many of the paced readers were cut, what they read a
# second on average, and the server's resident memory with them. The
# crowd's blocks come back in waves (readers that began together need their
# next blocks together): the probes span several.
#
# TOTAL_MIB sizes the file (default 256); 2,000 sockets need a file
# descriptor limit above that in this shell, which the server inherits.
# STALLED=0 skips the stalled readers.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup --bench

. bench/lib.sh
install_missing stalled_link_readers curl b3sum xxd

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVO_TESTS=OFF -DTOLVO_BENCH=ON >/dev/null
cmake --build "$build" --target tolvo-server web_seed -j "${TOLVO_JOBS:-3}" >/dev/null
bin="$PWD/$build/src/tolvo-server"

port=${SERVER_PORT:-18781}
stalled=${STALLED:-2000}
repeat=${REPEAT:-3}
settle=${SETTLE:-5}
total_mib=${TOTAL_MIB:-256}
paced=${PACED:-6000}
paced_rate=${PACED_RATE:-9523}
paced_sources=${PACED_SOURCES:-16}
paced_settle=${PACED_SETTLE:-30}
paced_repeat=${PACED_REPEAT:-20}

raise_fds stalled_link_readers $(((stalled > paced ? stalled : paced) + 2500)) "$stalled readers"

make_work stalled_link_readers tolvo_stalled_link_readers
trap cleanup EXIT
seed_link_data "$bin" "$build" "$total_mib"
tree=$(awk '$1 == "tree" { print $2 }' "$work/ids")

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
open_conns() { ls "/proc/$1/fd" | wc -l; }
# first_byte NAME CURL-ARGS...: one request; prints NAME, the time to its
# first byte and its whole time in ms, and its size.
first_byte() {
  local name=$1
  shift
  curl -s --max-time 70 -o /dev/null -w "$name %{time_starttransfer} %{time_total} %{size_download}\n" "$@" |
    awk '{ printf "%s %.1f %.1f %d\n", $1, $2 * 1000, $3 * 1000, $4 }'
}

# fresh_server BIN: BIN serving a fresh copy of the seeded data; sets token,
# auth, base and link (a public link to the file).
fresh_server() {
  rm -rf "$work/data"
  cp -a "$work/seeded" "$work/data"
  start_server stalled_link_readers "$1" "$port"
  token=$(cat "$work/data/token")
  auth="Authorization: Bearer $token"
  base="http://127.0.0.1:$port/v1/ns/cloud"
}

# run NAME BIN: the stalled readers' series against one server.
run() {
  local name=$1 server_bin=$2
  local token auth base
  fresh_server "$server_bin"
  # Once through, so that the file and its manifest are in memory; then
  # the best of three whole downloads alone, for a reader's own speed.
  curl -sf -o /dev/null -H "$auth" "$base/content/$big"
  local alone
  alone=$(for _ in 1 2 3; do curl -sf -o /dev/null -w '%{time_total}\n' -H "$auth" "$base/content/$big"; done |
    sort -g | head -1 | awk -v s="$size" '{ printf "%.0f MB/s", s / $1 / 1e6 }')
  echo "$name: a download alone: $alone"
  local link
  link=$(share_link)
  local idle idle_fds
  idle=$(rss_kib "$server_pid")
  idle_fds=$(open_conns "$server_pid")
  local holder
  start_crowd stalled.out 1200 \
    python3 bench/stalled_downloads.py 127.0.0.1 "$port" "/v1/links/$link/content/$big" "$stalled"
  sleep "$settle"
  local held held_fds
  held=$(rss_kib "$server_pid")
  held_fds=$(open_conns "$server_pid")
  : >"$work/times"
  for _ in $(seq "$repeat"); do
    local at=$(((RANDOM * 32768 + RANDOM) % (size / 4096) * 4096)) asked=()
    first_byte download -H "$auth" "$base/content/$big" >>"$work/times" &
    asked+=($!)
    first_byte range -H "$auth" -H "Range: bytes=$at-$((at + 4095))" "$base/content/$big" >>"$work/times" &
    asked+=($!)
    first_byte zip -H "$auth" "$base/zip/$tree" >>"$work/times" &
    asked+=($!)
    wait "${asked[@]}"
  done
  echo "$name: $(cat "$work/stalled.out") of $stalled stalled link readers; first byte in ms (slowest, median of $repeat):"
  for kind in download range zip; do
    awk -v k="$kind" '$1 == k { print $2, $3, $4 }' "$work/times" | sort -g | awk -v k="$kind" -v size="$size" '
      { first[NR] = $1; whole = ($2 > whole ? $2 : whole); if ($3 < least || NR == 1) least = $3 }
      END {
        if (NR == 0) { printf "  %s: none answered\n", k; exit }
        printf "  %s: %.1f, %.1f", k, first[NR], first[int((NR + 1) / 2)]
        if (k == "download") printf " (whole: slowest %.0f ms%s)", whole, (least < size ? ", some cut short" : "")
        printf "\n"
      }'
  done
  awk -v i="$idle" -v h="$held" -v n="$stalled" -v who="$name" \
    'BEGIN { printf "%s: RSS %.1f MiB idle, %.1f MiB with the stalled readers: %.0f KiB per reader\n", who, i / 1024, h / 1024, (h - i) / n }'
  echo "$name: server file descriptors $idle_fds idle, $held_fds with the readers, $(open_conns "$server_pid") after the requests"
  exec 3>&-
  wait "$holder" 2>/dev/null || true
  sleep 10
  awk -v i="$idle" -v a="$(rss_kib "$server_pid")" -v p="$(awk '/^VmHWM:/ { print $2 }' "/proc/$server_pid/status")" \
    -v who="$name" 'BEGIN { printf "%s: RSS peak %.1f MiB over idle; 10 s after the readers closed %.1f MiB over idle\n", who, (p - i) / 1024, (a - i) / 1024 }'
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
}

# slowest_median KIND FILE: "slowest, median, N over 1 s" of the first
# column of FILE's lines for KIND (a failed request counts as 70 s).
slowest_median() {
  awk -v k="$1" '$1 == k { print ($2 < 0 ? 70000 : $2) }' "$2" | sort -g |
    awk '{ v[NR] = $1; if ($1 > 1000) ++over }
      END { if (NR == 0) print "none answered"; else printf "%.1f, %.1f, %d over 1 s\n", v[NR], v[int((NR + 1) / 2)], over }'
}

# run_paced NAME BIN: the paced readers' series against one server.
run_paced() {
  local name=$1 server_bin=$2
  local token auth base
  fresh_server "$server_bin"
  curl -sf -o /dev/null -H "$auth" --data-binary @"$work/pack" "$base/chunks/upload"
  local link
  link=$(share_link)
  local idle
  idle=$(rss_kib "$server_pid")
  local holder
  start_crowd paced.out 1200 \
    python3 bench/paced_readers.py 127.0.0.1 "$port" "/v1/links/$link/content/$big" "$paced" "$paced_sources" \
    "$paced_rate"
  sleep "$paced_settle"
  local held
  held=$(rss_kib "$server_pid")
  : >"$work/times"
  local i
  for i in $(seq "$paced_repeat"); do
    local at=$(((RANDOM * 32768 + RANDOM) % (size / 4096) * 4096)) asked=()
    # A fresh address each time: a party that holds nothing yet.
    echo "fresh $(python3 bench/paced_readers.py probe 127.0.0.1 "$port" "/v1/links/$link/content/$big" \
      "127.0.0.$((200 + i % 50))")" >>"$work/times" &
    asked+=($!)
    first_byte chunk -H "$auth" -H 'Content-Type: application/json' -d "{\"hashes\":[\"$chunk\"]}" \
      "$base/chunks/download" >>"$work/times" &
    asked+=($!)
    first_byte range -H "$auth" -H "Range: bytes=$at-$((at + 4095))" "$base/content/$big" >>"$work/times" &
    asked+=($!)
    wait "${asked[@]}"
    sleep 1
  done
  exec 3>&-
  wait "$holder" 2>/dev/null || true
  echo "$name: $paced readers at $paced_rate B/s from $paced_sources addresses ($(tail -1 "$work/paced.out"));" \
    "first byte in ms (slowest, median of $paced_repeat):"
  echo "  fresh link reader: $(slowest_median fresh "$work/times")"
  echo "  one-chunk download: $(slowest_median chunk "$work/times")"
  echo "  4 KiB range: $(slowest_median range "$work/times")"
  awk -v i="$idle" -v h="$held" -v p="$(awk '/^VmHWM:/ { print $2 }' "/proc/$server_pid/status")" -v who="$name" \
    'BEGIN { printf "%s: RSS %.1f MiB idle, %.1f MiB with the paced readers, peak %.1f MiB\n", who, i / 1024, h / 1024, p / 1024 }'
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
}

if [ "$stalled" -gt 0 ]; then
  [ -z "${BASELINE_BINARY:-}" ] || run base "$BASELINE_BINARY"
  run this "$bin"
fi
if [ "$paced" -gt 0 ]; then
  [ -z "${BASELINE_BINARY:-}" ] || run_paced base "$BASELINE_BINARY"
  run_paced this "$bin"
fi
