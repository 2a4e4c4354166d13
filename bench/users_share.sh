#!/usr/bin/env bash
# Whether signed-in users share what the server sends, however many readers
# each has open. Beside ANON (default 2,600) anonymous readers of a file's
# public link from ANON_ADDRESSES (650) loopback addresses, USERS (300)
# users with USER_READERS (4) readers each and one user with BIG_READERS
# (400), all signed in, read the same file; every reader reads at RATE
# (10,240) bytes a second with a 64 KiB receive buffer
# (bench/paced_readers.py, bench/user_readers.py). Once they have read for
# SETTLE s (15), what each user's readers take together over
# MEASURE_SECONDS (45) is measured. Printed: the median user's rate; the
# slowest and the median USER_READERS-reader user's, and how many of those
# took under 5 KiB/s; the BIG_READERS-reader user's; the slowest
# USER_READERS-reader user's rate over the median user's (the target: 0.5
# or more); the users' connections closed before their reply's end; and
# what an anonymous reader took a second, on average over the whole run.
#
# TOTAL_MIB sizes the file (default 64). The readers need file descriptors:
# all of them + 2500 in this shell, which the server inherits. PROCS sets
# each crowd's processes (default 4). SERVER_PORT (18793). PIN_CPUS pins the
# server (taskset list). BINARY: a server binary to run instead of this
# build's Release one.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

anon=${ANON:-2600}
anon_addresses=${ANON_ADDRESSES:-650}
users=${USERS:-300}
user_readers=${USER_READERS:-4}
big_readers=${BIG_READERS:-400}
rate=${RATE:-10240}
settle=${SETTLE:-15}
seconds=${MEASURE_SECONDS:-45}
procs=${PROCS:-4}
port=${SERVER_PORT:-18793}
total_mib=${TOTAL_MIB:-64}

build=build/release
scripts/setup --bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVO_TESTS=OFF -DTOLVO_BENCH=ON >/dev/null
cmake --build "$build" --target tolvo-server web_seed -j "${TOLVO_JOBS:-3}" >/dev/null
bin=${BINARY:-$PWD/$build/src/tolvo-server}
install_missing users_share curl b3sum xxd python3

all=$((anon + users * user_readers + big_readers))
raise_fds users_share $((all + 2500)) "$all readers"

make_work users_share tolvo_users_share
trap cleanup EXIT
seed_link_data "$bin" "$build" "$total_mib"

# The users, each with read access to the folder: "big" has BIG_READERS
# readers, user1.. USER_READERS each.
mkdir -p "$work/tokens"
: >"$work/readers.list"
add_user() {
  "$bin" user add --data "$work/seeded" "$1" --token-file "$work/tokens/$1" >/dev/null
  "$bin" grant --data "$work/seeded" cloud "$1" read >/dev/null
  echo "$1 $(cat "$work/tokens/$1") $2" >>"$work/readers.list"
}
add_user big "$big_readers"
for i in $(seq "$users"); do add_user "user$i" "$user_readers"; done

cp -a "$work/seeded" "$work/data"
start_server users_share "$bin" "$port"
token=$(cat "$work/data/token")
link=$(curl -sf -H "Authorization: Bearer $token" -H 'Content-Type: application/json' -d "{\"object\":\"$big\"}" \
  "http://127.0.0.1:$port/v1/ns/cloud/shares" | python3 -c 'import json, sys; print(json.load(sys.stdin)["link"])')

holder=""
if [ "$anon" -gt 0 ]; then
  start_crowd anon.out 3000 \
    python3 bench/paced_readers.py 127.0.0.1 "$port" "/v1/links/$link/content/$big" "$anon" "$anon_addresses" \
    "$rate" "$procs" 65536
  pids+=("$holder")
  grep -q '^ready' "$work/anon.out" || echo "users_share: the anonymous readers were not ready after 300 s" >&2
fi

# The users' readers, told through fd 4 when the measured window starts,
# and to stop when it closes.
rm -f "$work/users_in"
mkfifo "$work/users_in"
python3 bench/user_readers.py 127.0.0.1 "$port" "/v1/ns/cloud/content/$big" "$work/readers.list" "$rate" "$procs" 65536 \
  <"$work/users_in" >"$work/users.out" &
users_pid=$!
pids+=("$users_pid")
exec 4>"$work/users_in"
for _ in $(seq 3000); do
  grep -q '^ready' "$work/users.out" && break
  sleep 0.1
done
grep -q '^ready' "$work/users.out" || echo "users_share: the users' readers were not ready after 300 s" >&2

sleep "$settle"
echo mark >&4
sleep "$seconds"
exec 4>&-
wait "$users_pid" || true
[ -z "$holder" ] || { exec 3>&-; wait "$holder" 2>/dev/null || true; }

echo "users_share: $users users of $user_readers readers and one of $big_readers beside $anon anonymous readers" \
  "from $anon_addresses addresses, each reading at $rate B/s; what each user's readers took over $seconds s:"
awk -v small="$user_readers" -v most="$big_readers" '
  $1 == "user" { rate = $4 / $5; all[++n] = rate; cut += $6
    if ($2 == "big") big = rate; else { few[++m] = rate; if (rate < 5120) ++under } }
  function sort(a, k,   i, j, t) { for (i = 2; i <= k; ++i) for (j = i; j > 1 && a[j - 1] > a[j]; --j) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t } }
  function kib(x) { return sprintf("%.1f KiB/s", x / 1024) }
  END {
    if (n == 0) { print "  no user reported"; exit 1 }
    sort(all, n); sort(few, m)
    median = all[int((n + 1) / 2)]
    printf "  median user: %s\n", kib(median)
    if (m > 0) printf "  %d-reader users: slowest %s, median %s, %d of %d under 5 KiB/s\n", small, kib(few[1]), kib(few[int((m + 1) / 2)]), under, m
    printf "  the user with %d readers: %s\n", most, kib(big)
    if (m > 0 && median > 0) printf "  slowest %d-reader user / median user: %.2f (target: 0.5 or more)\n", small, few[1] / median
    printf "  users'\'' connections closed before their reply'\''s end: %d\n", cut
  }' "$work/users.out"
[ "$anon" -eq 0 ] || echo "  anonymous readers, over the whole run: $(tail -1 "$work/anon.out")"
stop_server users_share
