#!/usr/bin/env bash
# A device's and a browser's download of one large file while a crowd of
# slow link readers is served, for this build and, with BASELINE_BINARY, an
# earlier server binary in the same run (the earlier one first, each on a
# fresh copy of one seeded data directory, each scenario on a fresh server):
# how much of the server the crowd leaves to the one download that wants
# all it can get.
#
# The file: FILE_MIB MiB (288) of random bytes in folder "cloud", in chunks
# of 1-4 MiB as web_seed makes them (about 115 of 2.5 MiB on average; the
# run says how many), or all of CHUNK_MIB MiB when that is set; it is also
# reachable through a public link. Each scenario of CROWDS (ADDRESSES:READERS,
# default "0 750:3000 2500:10000"; 0 is no crowd) starts READERS anonymous
# readers of the file through the link at RATE (10,240) bytes a second, each
# with a 64 KiB receive buffer and SEGMENT-byte segments (8192), from
# ADDRESSES loopback addresses (paced_readers.py, as many_parties.sh starts
# them). Once every reader has asked and SETTLE s (10) passed, for each kind
# of download in turn: PHASE s (10) of the server with the crowd alone (its
# CPU rate then is the crowd's own), then PHASE s of one connection that
# downloads the file back to back:
#  - sync: POST /v1/ns/cloud/chunks/download of all the file's chunks in one
#    request, as a device asks for the chunks of a file it lacks
#    (CHUNKS_PER_REQUEST=N asks for N a request instead, in turn);
#  - web: GET /v1/ns/cloud/content/{file} with the bearer token.
# Printed per build, crowd and kind: MB/s (reply body bytes received over the
# phase's wall time; the reply under way at the end counts as far as it
# came) and the server's CPU seconds per GB the download added (its CPU over
# the phase less the crowd's rate of the phase before, over the GB), with
# the crowd's CPU rate alone, how long the host's TCP memory was under the
# kernel's pressure in each of the two phases (past that mark the kernel
# drops segments of every socket, and a download stalls on retransmission
# timeouts), and what the crowd did by the end (paced_readers' last line:
# cut, ended, a reader's rate). Every reply is checked for status,
# length and each pack record's header while timed; before the crowd comes,
# one download of each kind is checked chunk by chunk against the chunks'
# BLAKE3 hashes.
#
# The readers need file descriptors: the largest READERS + 2500 in this
# shell, which the server inherits. PROCS sets the crowd's processes
# (default 4, and 8 past 6,000 readers). SERVER_PORT (18797). PIN_CPUS pins
# the servers and CLIENT_CPUS the crowd and the downloader (taskset lists):
# on one host the clients otherwise take the server's cores.
#
# CLIENT_TCP_MEM=1 (as root) raises the host's TCP memory bound
# (net.ipv4.tcp_mem) for the run by what the crowd's receive buffers can
# hold, and puts it back at the end, as many_parties.sh does: on one host
# those buffers count against the bound the server's connections live
# under, and 10,000 readers' take most of a 24 GB host's pressure mark. A
# server that sizes its sockets' share of that memory from the bound when it
# starts then also gives each connection more: the figures of the two
# settings are not to be compared with each other.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup --bench

. bench/lib.sh
install_missing crowd_downloads curl b3sum python3

run_began=$(date +%s)
build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVO_TESTS=OFF -DTOLVO_BENCH=ON >/dev/null
cmake --build "$build" --target tolvo-server web_seed download_client -j "${TOLVO_JOBS:-3}" >/dev/null
bin="$PWD/$build/src/tolvo-server"
client="$PWD/$build/bench/download_client"

port=${SERVER_PORT:-18797}
crowds=${CROWDS:-0 750:3000 2500:10000}
rate=${RATE:-10240}
settle=${SETTLE:-10}
phase=${PHASE:-10}
file_mib=${FILE_MIB:-288}
export SEGMENT=${SEGMENT:-8192}
on_clients=(${CLIENT_CPUS:+taskset -c "$CLIENT_CPUS"})

most=0
for c in $crowds; do
  [ "$c" = 0 ] || [ "${c#*:}" -le "$most" ] || most=${c#*:}
done
raise_fds crowd_downloads $((most + 2500)) "$most readers"

make_work crowd_downloads tolvo_crowd_downloads
trap restore_tcp_mem EXIT
raise_client_tcp_mem crowd_downloads "$most"

# The seed: the file, and its chunks' hashes and lengths in order (web_seed
# also writes each chunk as a file of its own, tree/f0001 on, numbered in
# the file's order).
"$bin" init --data "$work/seeded" >/dev/null
"$build/bench/web_seed" "$work/seeded" "$work/www" "$file_mib" ${CHUNK_MIB:+"$CHUNK_MIB"} >"$work/ids"
big=$(awk '$1 == "big" { print $2 }' "$work/ids")
paste -d ' ' <(b3sum --no-names "$work"/www/tree/f*) <(stat -c %s "$work"/www/tree/f*) >"$work/hashes"
size=$(stat -c %s "$work/www/big.bin")
rm -rf "$work/www"
chunks=$(wc -l <"$work/hashes")
[ "$(awk '{ s += $2 } END { print s }' "$work/hashes")" -eq "$size" ] ||
  { echo "crowd_downloads: the chunks do not add up to the file" >&2; exit 1; }
echo "crowd_downloads: a file of $size bytes in $chunks chunks ($(awk -v s="$size" -v n="$chunks" \
  'BEGIN { printf "%.2f", s / n / 1048576 }') MiB on average); sync downloads ask for" \
  "${CHUNKS_PER_REQUEST:-all $chunks} a request"

# fresh_server BIN: BIN serving a fresh copy of the seeded data; sets token,
# auth and base.
fresh_server() {
  rm -rf "$work/data"
  cp -a "$work/seeded" "$work/data"
  # Written back now, not while a phase is timed.
  sync
  start_server crowd_downloads "$1" "$port"
  token=$(cat "$work/data/token")
  auth="Authorization: Bearer $token"
  base="http://127.0.0.1:$port/v1/ns/cloud"
}

# download KIND SECONDS: the downloader of KIND (sync or web); 0 seconds is
# one download checked chunk by chunk.
download() {
  local mode=pack what=cloud
  [ "$1" = sync ] || { mode=get; what="/v1/ns/cloud/content/$big"; }
  "${on_clients[@]}" "$client" "$mode" "$port" "$token" "$what" "$work/hashes" "$2"
}

now_ns() { date +%s%N; }

# pressure_ms: how long the host's TCP memory has been under pressure since
# boot, in ms.
pressure_ms() {
  awk '$1 == "TcpExt:" { if (!n) { for (i = 2; i <= NF; ++i) k[i] = $i; n = 1 } else for (i = 2; i <= NF; ++i)
    if (k[i] == "TCPMemoryPressuresChrono") print $i }' /proc/net/netstat
}

# measure NAME CROWD KIND: an idle phase, then a download phase; prints the
# figures and appends a row to $work/rows.
measure() {
  local name=$1 crowd=$2 kind=$3
  local t0 t1 t2 t3 s0 s1 s2 s3 p0 p1 p2 line bytes
  p0=$(pressure_ms)
  t0=$(cpu_ticks "$server_pid")
  s0=$(now_ns)
  sleep "$phase"
  t1=$(cpu_ticks "$server_pid")
  s1=$(now_ns)
  p1=$(pressure_ms)
  t2=$t1
  s2=$s1
  line=$(download "$kind" "$phase")
  t3=$(cpu_ticks "$server_pid")
  s3=$(now_ns)
  p2=$(pressure_ms)
  bytes=$(echo "$line" | awk '{ print $2 }')
  echo "$name, crowd $crowd, $kind: $line"
  awk -v name="$name" -v crowd="$crowd" -v kind="$kind" -v b="$bytes" -v p="$phase" -v hz="$hz" \
    -v i="$((t1 - t0))" -v iw="$((s1 - s0))" -v d="$((t3 - t2))" -v dw="$((s3 - s2))" \
    -v pi="$((p1 - p0))" -v pd="$((p2 - p1))" 'BEGIN {
      idle = i / hz / (iw / 1e9)
      added = d / hz - idle * dw / 1e9
      printf "%s %s %s %.1f %.2f %.0f%% %.0f%% %.1f/%.1f\n", name, crowd, kind, b / p / 1e6,
        (b > 0 ? added / (b / 1e9) : -1), 100 * idle, 100 * d / hz / (dw / 1e9), pi / 1000, pd / 1000
    }' >>"$work/rows.now"
}

# run NAME BIN CROWD: one scenario against one server.
run() {
  local name=$1 server_bin=$2 crowd=$3
  local token auth base
  fresh_server "$server_bin"
  download sync 0 >/dev/null
  download web 0 >/dev/null
  : >"$work/rows.now"
  local holder="" crowd_line="-"
  if [ "$crowd" != 0 ]; then
    local addresses=${crowd%:*} readers=${crowd#*:} link began
    link=$(share_link)
    local procs=${PROCS:-$((readers > 6000 ? 8 : 4))}
    began=$(now_ns)
    start_crowd crowd.out 3000 "${on_clients[@]}" \
      python3 bench/paced_readers.py 127.0.0.1 "$port" "/v1/links/$link/content/$big" "$readers" "$addresses" \
      "$rate" "$procs" 65536
    grep -q '^ready' "$work/crowd.out" || echo "$name: the crowd was not ready after 300 s" >&2
    echo "$name, crowd $crowd: every reader had asked $((($(now_ns) - began) / 1000000)) ms after the first" \
      "($(awk '$1 == "ready" { print $2 }' "$work/crowd.out") answered then)"
    sleep "$settle"
  fi
  local label=$crowd
  [ "$crowd" != 0 ] || label=none
  measure "$name" "$label" sync
  measure "$name" "$label" web
  if [ -n "$holder" ]; then
    exec 3>&-
    wait "$holder" 2>/dev/null || true
    crowd_line=$(tail -1 "$work/crowd.out")
    echo "$name, crowd $crowd: $crowd_line"
  fi
  awk -v c="$crowd_line" '{ print $0 "\t" c }' "$work/rows.now" >>"$work/rows"
  stop_server "$name"
}

: >"$work/rows"
for c in $crowds; do
  [ -z "${BASELINE_BINARY:-}" ] || run base "$BASELINE_BINARY" "$c"
  run this "$bin" "$c"
done

echo
echo "build crowd kind MB/s CPU_s/GB crowd_CPU phase_CPU pressure_s" |
  awk '{ printf "%-5s %-11s %-4s %8s %9s %9s %9s %11s  %s\n", $1, $2, $3, $4, $5, $6, $7, $8, "crowd by the end" }'
awk -F '\t' '{ split($1, f, " ")
  printf "%-5s %-11s %-4s %8s %9s %9s %9s %11s  %s\n", f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], $2 }' "$work/rows"
echo "(MB/s: reply bytes over the phase; CPU_s/GB: the server's CPU the download added per GB; crowd_CPU: the" \
  "server's CPU with the crowd alone, in a core's share; phase_CPU: with the download beside it; pressure_s:" \
  "seconds the host's TCP memory was under pressure, crowd alone / with the download)"
echo "crowd_downloads: the run took $(($(date +%s) - run_began)) s"
