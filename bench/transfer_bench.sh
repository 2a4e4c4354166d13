#!/usr/bin/env bash
# Chunk transfer through the server beside its own yardsticks, on loopback
# and on the disk (never a RAM disk), in one run:
#  - upload: 1 GiB of 1 MiB chunks in 64 MiB packs over 4 connections to
#    POST /v1/ns/{ns}/chunks/upload, each round into a fresh folder, beside
#    the chunk store's own durable write of 1,000 such chunks
#    (chunk_store_bench's BM_StoreBatch) on the same disk;
#  - download: the same chunks by POST /v1/ns/{ns}/chunks/download, 64 MiB
#    per request over 4 connections, beside nginx serving the same bytes as
#    static files (one GET per chunk) over 4 keep-alive connections.
# Every reply is checked byte for byte. Installs nginx when it is missing;
# removes its data directory at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup --bench

. bench/lib.sh
install_missing transfer_bench nginx

build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVO_TESTS=OFF -DTOLVO_BENCH=ON >/dev/null
cmake --build "$build" --target tolvo-server chunk_store_bench transfer_client -j "$(nproc)" >/dev/null
bin="$PWD/$build/src/tolvo-server"
client="$PWD/$build/bench/transfer_client"

server_port=${SERVER_PORT:-18743}
nginx_port=${NGINX_PORT:-18744}
rounds=${ROUNDS:-3}

make_work transfer_bench tolvo_transfer_bench
chmod 755 "$work"
trap cleanup EXIT

"$bin" init --data "$work/data" >/dev/null
token=$(cat "$work/data/token")

# nginx, one worker per CPU as the server has one thread per CPU.
mkdir -p "$work/www"
"$client" files "$work/www"
chmod -R a+rX "$work/www"
start_nginx "$nginx_port" "$work/www" "keepalive_requests 1000000;"

start_server transfer_bench "$bin" "$server_port"

echo "== the chunk store's durable write of 1,000 chunks of 1 MiB (same disk)"
TOLVO_BENCH_DIR="$work" "$build/bench/chunk_store_bench" \
  --benchmark_filter='BM_StoreBatch|BM_MinimalDurableWrites' --benchmark_format=json \
  --benchmark_out="$work/store.json" --benchmark_out_format=json >/dev/null
store_mbs=$(python3 -c '
import json, sys
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    print(b["name"].split("/")[0], "%.1f" % (b["bytes_per_second"] / 1e6))' "$work/store.json")
echo "$store_mbs" | sed 's/$/ MB\/s/'
store_best=$(echo "$store_mbs" | awk '$1 == "BM_StoreBatch" { print $2 }')

echo "== upload, $rounds rounds, each into a fresh folder"
: >"$work/up.txt"
for r in $(seq "$rounds"); do
  folder=cloud
  if [ "$r" -gt 1 ]; then
    folder="bench$r"
    new_folder "$server_port" "$token" "$folder"
  fi
  sync
  "$client" upload "$server_port" "$token" "$folder" | tee -a "$work/up.txt"
done
up_best=$(mb_per_s <"$work/up.txt" | best)

echo "== download beside nginx, $rounds rounds each, alternating"
: >"$work/down.txt"
: >"$work/static.txt"
for r in $(seq "$rounds"); do
  "$client" download "$server_port" "$token" cloud | tee -a "$work/down.txt"
  "$client" static "$nginx_port" | tee -a "$work/static.txt"
done
down_best=$(mb_per_s <"$work/down.txt" | best)
static_best=$(mb_per_s <"$work/static.txt" | best)

echo
echo "upload (best of $rounds):   $up_best MB/s"
echo "chunk store durable write:  $store_best MB/s"
awk -v a="$up_best" -v b="$store_best" 'BEGIN { printf "ratio upload/store:         %.2f (target at least 0.7)\n", a / b }'
echo "download (best of $rounds): $down_best MB/s"
echo "nginx static (best of $rounds): $static_best MB/s"
awk -v a="$down_best" -v b="$static_best" 'BEGIN { printf "ratio download/nginx:       %.2f (target at least 0.5)\n", a / b }'
