#!/usr/bin/env bash
# Everyone else's requests beside slow link readers from many addresses,
# each address a party of its own to the server, for this build and, with
# BASELINE_BINARY, an earlier server binary in the same run (each on a
# fresh copy of one seeded data directory). Each scenario of CASES
# (ADDRESSES:READERS, default "16:6000 650:2600 2500:10000") runs on a fresh
# server for each binary, the earlier one first: READERS anonymous readers
# of a large file through its public link read it at RATE (10,240) bytes a
# second, each with a 64 KiB receive buffer, from ADDRESSES loopback
# addresses (127.0.0.2 on, then 127.4.x.y). Every 0.25 s a signed-in
# /v1/me, a 4 KiB range of the file, a download of one 1 MiB chunk through
# the sync API and a commit (a new directory in the root of "cloud") start
# side by side without waiting for the ones before; each second a fresh
# anonymous reader of the link, from an address the crowd does not use,
# and a visitor who comes back every second from one address of its own,
# each wait for their first 64 KiB and close. They run in two phases,
# reported apart: while the crowd arrives, from its start until
# ARRIVAL_TAIL s (5) after every reader has asked; and, from SETTLE s (20;
# at least ARRIVAL_TAIL) after that, for PROBE_SECONDS (30), through the crowd's waves (its
# readers want their next blocks together). Printed per kind: the time to
# the first byte (to the 64 KiB
# for the link readers) in ms, slowest and median, and how many took over
# 250 ms (over 1 s for the link readers): the target is none; a request
# waits at most 70 s and one that failed counts as 70 s; replies that were
# not 2xx are counted. Also what the crowd did (cut, ended, a reader's
# rate, what it read), the server's CPU seconds per MB it wrote to the
# crowd's connections, from the crowd's start through the settle and over
# the probe window (the target: within 2x of the 16-address case's; the
# bytes are the kernel's count, as what the readers took lags by their
# buffers), its resident memory with the crowd, and the host's TCP memory
# as the probe window began and how long it was under the kernel's pressure
# (the crowd's receive buffers count against it too), with the part the
# server's own connections held.
#
# TOTAL_MIB sizes the file (default 64). The readers need file descriptors:
# the largest READERS + 2500 in this shell, which the server inherits. PROCS
# sets the crowd's processes (default 4, and 8 past 6,000 readers: a
# process reads all its sockets each quarter second). SERVER_PORT (18791).
# PIN_CPUS pins the servers (taskset list). SEGMENT sets the crowd's
# segment size (paced_readers.py; 0: loopback's 64 KiB).
#
# CLIENT_TCP_MEM=1 (as root) raises the host's TCP memory bound
# (net.ipv4.tcp_mem) for the run by what the crowd's receive buffers can
# hold, and puts it back at the end. On one host those buffers count
# against the bound the server's connections live under, and past its
# pressure mark the kernel drops segments of every socket; on a server the
# readers' buffers are on their own machines. 10,000 readers' 128 KiB
# buffers (the kernel doubles the 64 KiB asked for) are 1.25 GB, most of a
# 24 GB host's pressure mark.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup --bench

. bench/lib.sh
install_missing many_parties curl b3sum xxd python3 iproute2

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVO_TESTS=OFF -DTOLVO_BENCH=ON >/dev/null
cmake --build "$build" --target tolvo-server web_seed -j "${TOLVO_JOBS:-3}" >/dev/null
bin="$PWD/$build/src/tolvo-server"

port=${SERVER_PORT:-18791}
cases=${CASES:-16:6000 650:2600 2500:10000}
rate=${RATE:-10240}
settle=${SETTLE:-20}
probe_seconds=${PROBE_SECONDS:-30}
total_mib=${TOTAL_MIB:-64}

most=0
for c in $cases; do
  [ "${c#*:}" -le "$most" ] || most=${c#*:}
done
raise_fds many_parties $((most + 2500)) "$most readers"

make_work many_parties tolvo_many_parties
trap restore_tcp_mem EXIT
raise_client_tcp_mem many_parties "$most"
seed_link_data "$bin" "$build" "$total_mib"

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
id() { printf '%08x%08x%08x%08x' "$SRANDOM" "$SRANDOM" "$SRANDOM" "$SRANDOM"; }
device=$(id)

# first_byte NAME CURL-ARGS...: one request; prints NAME, the time to its
# first byte in ms (-1 when it failed or took over 70 s) and its status.
first_byte() {
  local name=$1 line
  shift
  if line=$(curl -s --max-time 70 -o /dev/null -w '%{http_code} %{time_starttransfer}' "$@"); then
    echo "$name $line" | awk '{ printf "%s %.1f %s\n", $1, $3 * 1000, $2 }'
  else
    echo "$name -1 ${line%% *}"
  fi
}

# commit_one: a commit that creates a directory of a fresh name in the
# folder's root, which needs no chunk and no head, so that it always applies.
commit_one() {
  local object name
  object=$(id)
  name=$(printf 'probe-%s' "$object" | base64 -w0)
  first_byte commit -H "$auth" -H 'Content-Type: application/json' -d "{\"op_id\":\"$(id)\",\"device\":\"$device\",
    \"device_name\":\"many_parties\",\"ops\":[{\"op\":\"create\",\"object\":\"$object\",\"revision\":\"$(id)\",
    \"body\":{\"content\":{\"type\":\"dir\"},\"metadata\":{\"mode\":493,\"mtime\":{\"sec\":$EPOCHSECONDS,\"nsec\":0}}},
    \"link\":{\"parent\":\"00000000000000000000000000000000\",\"name\":\"$name\"}}]}" "$base/commit"
}

# fresh_server BIN: BIN serving a fresh copy of the seeded data, with the
# chunk uploaded; sets token, auth and base.
fresh_server() {
  rm -rf "$work/data"
  cp -a "$work/seeded" "$work/data"
  start_server many_parties "$1" "$port"
  token=$(cat "$work/data/token")
  auth="Authorization: Bearer $token"
  base="http://127.0.0.1:$port/v1/ns/cloud"
  curl -sf -o /dev/null -H "$auth" --data-binary @"$work/pack" "$base/chunks/upload"
}

# crowd_sent ADDRESSES: the bytes the server wrote so far to the crowd's
# connections still open (acknowledged, or still in the kernel's queue),
# from the kernel's counters. What the readers took lags far behind: the
# server fills each connection's buffers, hundreds of KiB, in waves tens of
# seconds apart, and its CPU goes with those waves.
crowd_sent() {
  ss -Htin state established "( sport = :$port )" | awk -v n="$1" '
    /^[^ \t]/ {
      split($4, peer, ":")
      split(peer[1], o, ".")
      crowd = o[2] == 4 || (o[2] == 0 && o[4] >= 2 && o[4] <= 1 + n)
      if (crowd) sent += $2
      next
    }
    crowd { for (i = 1; i <= NF; ++i) if ($i ~ /^bytes_acked:/) sent += substr($i, 13) }
    END { printf "%.0f\n", sent }'
}

# pressure_ms: how long the host's TCP memory has been under pressure since
# boot, in ms (on one host the crowd's buffers count against the same bound
# as the server's, and past it the kernel drops segments of every socket).
pressure_ms() {
  awk '$1 == "TcpExt:" { if (!n) { for (i = 2; i <= NF; ++i) k[i] = $i; n = 1 } else for (i = 2; i <= NF; ++i)
    if (k[i] == "TCPMemoryPressuresChrono") print $i }' /proc/net/netstat
}

# tcp_mib: the host's TCP memory now, in MiB.
tcp_mib() { awk '$1 == "TCP:" { for (i = 2; i <= NF; ++i) if ($i == "mem") print int($(i + 1) * 4 / 1024) }' /proc/net/sockstat; }

# server_tcp_mib: what the server's own connections hold of it now, in MiB:
# their queues to send and to read, and what the kernel set aside for them.
server_tcp_mib() {
  ss -tmnH state established "( sport = :$port )" | awk '{
    for (i = 1; i <= NF; ++i) if ($i ~ /^skmem:\(/) {
      n = split(substr($i, 8, length($i) - 8), m, ",")
      for (j = 1; j <= n; ++j) if (m[j] ~ /^[rwf][0-9]/) held += substr(m[j], 2)
    }
  } END { printf "%d\n", held / 1048576 }'
}

# per_mb TICKS BYTES: CPU seconds per MB, and the MB.
per_mb() {
  awk -v t="$1" -v b="$2" -v hz="$hz" 'BEGIN {
    if (b > 0) printf "%.4f s (%.0f MB)", t / hz / (b / 1e6), b / 1e6
    else printf "none written (%.2f s of CPU)", t / hz
  }'
}

# slowest_median KIND FILE LIMIT: "slowest, median, N of M over LIMIT ms" of
# the times for KIND in FILE (a failed request counts as 70 s), with how many
# failed and how many answered with a status other than 2xx.
slowest_median() {
  awk -v k="$1" '$1 == k { print ($2 < 0 ? 70000 : $2), ($2 < 0 ? "failed" : $3) }' "$2" | sort -g |
    awk -v lim="$3" '{ v[NR] = $1; if ($1 > lim) ++over; if ($2 == "failed") ++failed; else if ($2 ~ /^[013-9]/) ++other }
      END {
        if (NR == 0) { print "none answered"; exit }
        printf "%.1f, %.1f, %d of %d over %d ms", v[NR], v[int((NR + 1) / 2)], over, NR, lim
        if (failed) printf ", %d failed", failed
        if (other) printf ", %d not 2xx", other
        printf "\n"
      }'
}

# probe_loop PHASE ROUNDS STOP: every 0.25 s, ROUNDS times or (ROUNDS 0)
# until the file STOP exists, a signed-in /v1/me, a 4 KiB range of the
# file, a one-chunk download and a commit, side by side without waiting for
# the ones before; each second a fresh link reader from an address of its
# own, and the returning visitor from its one address; each line of
# $work/times tagged with PHASE. Waits for its own requests only: run it in
# a subshell.
probe_loop() {
  local phase=$1 rounds=$2 stop=$3 round=0 fresh=0 began next now at source
  began=$(date +%s%N)
  while [ "$rounds" -eq 0 ] || [ "$round" -lt "$rounds" ]; do
    [ -z "$stop" ] || [ ! -e "$stop" ] || break
    at=$(((RANDOM * 32768 + RANDOM) % (size / 4096) * 4096))
    tag() { awk -v p="$phase" '{ print $0, p }' >>"$work/times"; }
    first_byte me -H "$auth" "http://127.0.0.1:$port/v1/me" | tag &
    first_byte range -H "$auth" -H "Range: bytes=$at-$((at + 4095))" "$base/content/$big" | tag &
    first_byte chunk -H "$auth" -H 'Content-Type: application/json' -d "{\"hashes\":[\"$chunk\"]}" \
      "$base/chunks/download" | tag &
    commit_one | tag &
    if [ $((round % 4)) -eq 0 ]; then
      # An address of its own: a party that holds nothing yet.
      source=127.9.0.$((2 + (fresh + ${phase_offset:-0}) % 250))
      [ "$addresses" -gt 198 ] || source=127.0.0.$((200 + (fresh + ${phase_offset:-0}) % 50))
      echo "fresh64k $(python3 bench/paced_readers.py probe 127.0.0.1 "$port" "/v1/links/$link/content/$big" \
        "$source" 65536) -" | tag &
      # The visitor who reads the first 64 KiB and comes back, from one
      # address, each second (a user who retries; phones behind one carrier
      # address).
      echo "return64k $(python3 bench/paced_readers.py probe 127.0.0.1 "$port" "/v1/links/$link/content/$big" \
        "$returning" 65536) -" | tag &
      fresh=$((fresh + 1))
    fi
    round=$((round + 1))
    next=$((began + round * 250000000))
    now=$(date +%s%N)
    [ "$now" -ge "$next" ] || sleep "0.$(printf '%09d' $((next - now)))"
  done
  wait
}

# report PHASE: the probes' figures of PHASE.
report() {
  awk -v p="$1" '$4 == p' "$work/times" >"$work/phase"
  echo "  /v1/me, first byte: $(slowest_median me "$work/phase" 250)"
  echo "  4 KiB range, first byte: $(slowest_median range "$work/phase" 250)"
  echo "  one-chunk download, first byte: $(slowest_median chunk "$work/phase" 250)"
  echo "  commit, first byte: $(slowest_median commit "$work/phase" 250)"
  echo "  fresh link reader, first 64 KiB: $(slowest_median fresh64k "$work/phase" 1000)"
  echo "  returning visitor, first 64 KiB: $(slowest_median return64k "$work/phase" 1000)"
}

# run NAME BIN ADDRESSES READERS: one scenario against one server.
run() {
  local name=$1 server_bin=$2 addresses=$3 readers=$4
  local token auth base
  fresh_server "$server_bin"
  local link
  link=$(share_link)
  local idle
  idle=$(rss_kib "$server_pid")
  local procs=${PROCS:-$((readers > 6000 ? 8 : 4))}
  local returning=127.9.1.2
  [ "$addresses" -gt 198 ] || returning=127.0.0.250
  : >"$work/times"
  rm -f "$work/arrived"
  local start_ticks start_pressure
  start_ticks=$(cpu_ticks "$server_pid")
  start_pressure=$(pressure_ms)
  # The probes run while the crowd connects, and until ARRIVAL_TAIL s (5)
  # after it is in.
  local arriving
  (probe_loop arrival 0 "$work/arrived") &
  arriving=$!
  local holder crowd_began arrived_ms
  crowd_began=$(date +%s%N)
  start_crowd crowd.out 3000 \
    python3 bench/paced_readers.py 127.0.0.1 "$port" "/v1/links/$link/content/$big" "$readers" "$addresses" \
    "$rate" "$procs" 65536
  grep -q '^ready' "$work/crowd.out" || echo "$name: the crowd was not ready after 300 s" >&2
  arrived_ms=$((($(date +%s%N) - crowd_began) / 1000000))
  local tail=${ARRIVAL_TAIL:-5}
  sleep "$tail"
  touch "$work/arrived"
  wait "$arriving"
  [ "$settle" -le "$tail" ] || sleep $((settle - tail))
  local window_ticks window_sent
  window_ticks=$(cpu_ticks "$server_pid")
  window_sent=$(crowd_sent "$addresses")
  local held tcp_held server_tcp
  held=$(rss_kib "$server_pid")
  tcp_held=$(tcp_mib)
  server_tcp=$(server_tcp_mib)
  (phase_offset=125 probe_loop waves $((probe_seconds * 4)) "")
  local end_ticks end_sent
  end_ticks=$(cpu_ticks "$server_pid")
  end_sent=$(crowd_sent "$addresses")
  exec 3>&-
  wait "$holder" 2>/dev/null || true
  echo "$name: $readers readers at $rate B/s from $addresses addresses ($(awk '$1 == "ready" { print $2 }' \
    "$work/crowd.out") answered at the start; $(tail -1 "$work/crowd.out")); in ms (slowest, median, how many" \
    "over the limit):"
  echo " while the crowd arrived (every reader had asked $arrived_ms ms after the first), until ${tail} s after:"
  report arrival
  echo " from $((settle > tail ? settle : tail)) s after it was in, for $probe_seconds s (its waves):"
  report waves
  echo "$name: server CPU per MB written to the crowd: $(per_mb $((window_ticks - start_ticks)) "$window_sent")" \
    "from its start through the settle, $(per_mb $((end_ticks - window_ticks)) $((end_sent - window_sent)))" \
    "over the probe window"
  echo "$name: the host's TCP memory: $tcp_held MiB as the probe window began ($server_tcp MiB the server's" \
    "connections), under pressure for" \
    "$((($(pressure_ms) - start_pressure) / 1000)) s of the run (bound: $(awk '{ print int($2 * 4 / 1024) }' \
    /proc/sys/net/ipv4/tcp_mem) MiB)"
  awk -v i="$idle" -v h="$held" -v p="$(awk '/^VmHWM:/ { print $2 }' "/proc/$server_pid/status")" -v who="$name" \
    'BEGIN { printf "%s: RSS %.1f MiB idle, %.1f MiB with the crowd, peak %.1f MiB\n", who, i / 1024, h / 1024, p / 1024 }'
  stop_server "$name"
}

for c in $cases; do
  [ -z "${BASELINE_BINARY:-}" ] || run base "$BASELINE_BINARY" "${c%:*}" "${c#*:}"
  run this "$bin" "${c%:*}" "${c#*:}"
done
