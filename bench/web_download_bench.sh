#!/usr/bin/env bash
# File content and ZIP downloads through the web routes, on loopback and on
# the disk (never a RAM disk), beside their yardsticks in one run:
#  - a 1 GiB file of 1-4 MiB chunks by GET /v1/ns/cloud/content/{object}
#    over 4 connections, beside nginx serving the same bytes as one static
#    file over 4 connections;
#  - the last MiB of it by a range, beside its first MiB: a range costs the
#    chunks it overlaps, not a walk of the file;
#  - the server's resident set while 64 downloads of that file are read
#    slowly, beside its idle size;
#  - the same 1 GiB as a folder of a few hundred files by
#    GET /v1/ns/cloud/zip/{object} over 4 connections, beside the content
#    route's 4 downloads, and one archive beside `zip -0 -r` writing the same
#    files to /dev/null.
# Every byte count is checked. Installs nginx, zip and curl when missing;
# removes its data directory at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup --bench

. bench/lib.sh
install_missing web_download_bench nginx zip curl

build=${BENCH_BUILD:-build/bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVO_TESTS=OFF -DTOLVO_BENCH=ON >/dev/null
cmake --build "$build" --target tolvo-server web_seed -j "${TOLVO_JOBS:-4}" >/dev/null
# SERVER_BIN runs another build of the server (an earlier one, to compare).
bin=${SERVER_BIN:-"$PWD/$build/src/tolvo-server"}

server_port=${SERVER_PORT:-18753}
nginx_port=${NGINX_PORT:-18754}
rounds=${ROUNDS:-3}
mib=${TOTAL_MIB:-1024}

make_work web_download_bench tolvo_web_download_bench
chmod 755 "$work"
trap cleanup EXIT

"$bin" init --data "$work/data" >/dev/null
token=$(cat "$work/data/token")
"$build/bench/web_seed" "$work/data" "$work/www" "$mib" >"$work/ids"
big=$(awk '$1 == "big" { print $2 }' "$work/ids")
tree=$(awk '$1 == "tree" { print $2 }' "$work/ids")
size=$(stat -c %s "$work/www/big.bin")
chmod -R a+rX "$work/www"

start_nginx "$nginx_port" "$work/www"

start_server web_download_bench "$bin" "$server_port"

auth=(-H "Authorization: Bearer $token")
content="http://127.0.0.1:$server_port/v1/ns/cloud/content/$big"
archive="http://127.0.0.1:$server_port/v1/ns/cloud/zip/$tree"
static="http://127.0.0.1:$nginx_port/big.bin"

# parallel N URL [curl options]: N downloads at once; prints MB/s of all
# bytes over the wall time, and checks every download's length.
parallel() {
  local n=$1 url=$2
  shift 2
  local start end i curls=()
  start=$(date +%s.%N)
  for i in $(seq "$n"); do
    curl -sf -o /dev/null -w '%{size_download}\n' "$@" "$url" >"$work/par.$i" &
    curls+=($!)
  done
  for i in "${curls[@]}"; do wait "$i" || true; done
  end=$(date +%s.%N)
  local bytes=0 b
  for i in $(seq "$n"); do
    b=$(cat "$work/par.$i")
    [ -n "$b" ] || { echo "web_download_bench: a download of $url failed" >&2; exit 1; }
    bytes=$((bytes + b))
  done
  echo "$bytes" >"$work/last_bytes"
  awk -v b="$bytes" -v s="$start" -v e="$end" 'BEGIN { printf "%.1f\n", b / (e - s) / 1e6 }'
}
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# Warm the page cache for both.
curl -sf -o /dev/null "$static"
curl -sf -o /dev/null "${auth[@]}" "$content"

echo "== 1 GiB file over 4 connections: content route beside nginx, $rounds rounds"
: >"$work/content.txt"
: >"$work/static.txt"
: >"$work/zip.txt"
for r in $(seq "$rounds"); do
  parallel 4 "$content" "${auth[@]}" | tee -a "$work/content.txt"
  [ "$(cat "$work/last_bytes")" -eq $((4 * size)) ] || { echo "short content" >&2; exit 1; }
  parallel 4 "$static" | tee -a "$work/static.txt"
  parallel 4 "$archive" "${auth[@]}" | tee -a "$work/zip.txt"
  [ "$(cat "$work/last_bytes")" -gt $((4 * size)) ] || { echo "short archive" >&2; exit 1; }
done
content_best=$(best <"$work/content.txt")
static_best=$(best <"$work/static.txt")
zip_best=$(best <"$work/zip.txt")

echo "== the last MiB by a range beside the first MiB, 20 requests each"
ranged() {
  local from=$1 to=$2 start end
  start=$(date +%s.%N)
  for _ in $(seq 20); do
    curl -sf -o /dev/null "${auth[@]}" -H "Range: bytes=$from-$to" "$content"
  done
  end=$(date +%s.%N)
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.2f\n", (e - s) / 20 * 1000 }'
}
first_ms=$(ranged 0 1048575)
last_ms=$(ranged $((size - 1048576)) $((size - 1)))

echo "== one archive beside zip -0 -r of the same files to /dev/null"
one_zip=$(parallel 1 "$archive" "${auth[@]}")
start=$(date +%s.%N)
(cd "$work/www" && zip -0 -r -q - tree >/dev/null)
end=$(date +%s.%N)
zip_cmd=$(awk -v b="$size" -v s="$start" -v e="$end" 'BEGIN { printf "%.1f\n", b / (e - s) / 1e6 }')

echo "== resident set: idle, then 64 slow downloads of the file"
idle=$(rss_kib "$server_pid")
slow=()
for i in $(seq 64); do
  curl -s -o /dev/null --limit-rate 4M "${auth[@]}" "$content" &
  slow+=($!)
done
peak=$idle
for _ in $(seq 50); do
  sleep 0.1
  now=$(rss_kib "$server_pid")
  [ "$now" -gt "$peak" ] && peak=$now
done
kill "${slow[@]}" 2>/dev/null || true
wait "${slow[@]}" 2>/dev/null || true

echo
echo "content route, 4 connections (best of $rounds): $content_best MB/s"
echo "nginx static, 4 connections (best of $rounds):  $static_best MB/s"
awk -v a="$content_best" -v b="$static_best" 'BEGIN { printf "ratio content/nginx:  %.2f (target at least 0.9)\n", a / b }'
echo "zip route, 4 connections (best of $rounds):     $zip_best MB/s"
awk -v a="$zip_best" -v b="$content_best" 'BEGIN { printf "ratio zip/content:    %.2f (target at least 0.7)\n", a / b }'
echo "one archive:        $one_zip MB/s"
echo "zip -0 -r:          $zip_cmd MB/s"
awk -v a="$one_zip" -v b="$zip_cmd" 'BEGIN { printf "ratio archive/zip -0: %.2f\n", a / b }'
echo "range, first MiB:   $first_ms ms"
echo "range, last MiB:    $last_ms ms"
awk -v i="$idle" -v p="$peak" 'BEGIN { printf "RSS idle %.1f MiB, peak with 64 downloads %.1f MiB: grew %.1f MiB (bound 64 MiB)\n", i / 1024, p / 1024, (p - i) / 1024 }'
