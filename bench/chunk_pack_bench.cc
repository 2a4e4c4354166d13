// Parsing and checking a 64 MiB chunk pack of 1 MiB chunks against hashing
// the same chunk bytes alone: the pack should add almost nothing.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/blake3.h"
#include "protocol/chunk_pack.h"

namespace {

using tolvo::protocol::blake3;
using tolvo::protocol::ChunkPack;

// 64 chunks of 1 MiB make the 64 MiB pack, and both benchmarks report that many bytes per
// iteration.
constexpr size_t kChunk = size_t{1} << 20;
constexpr size_t kChunks = 64;

// The chunks are kept apart from the pack so that the hash-only baseline hashes exactly the bytes
// the pack holds.
struct Fixture {
  std::vector<std::string> chunks;
  std::string pack;
};

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture f;
    // A single xorshift state runs on across all chunks, so each chunk's bytes differ from the
    // others'.
    uint64_t x = 0x2545F4914F6CDD1Dull;
    for (size_t i = 0; i < kChunks; ++i) {
      std::string c(kChunk, '\0');
      for (char& b : c) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<char>(x);
      }
      // Each chunk is appended to the pack together with its BLAKE3 hash.
      ChunkPack::push(f.pack, blake3(c), c);
      f.chunks.push_back(std::move(c));
    }
    return f;
  }();
  return f;
}

// A pack that is refused or holds other than 64 entries skips the run.
void BM_ChunkPackParse(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto entries = ChunkPack::parse(f.pack);
    if (!entries || entries->size() != kChunks) state.SkipWithError("pack refused");
    benchmark::DoNotOptimize(entries);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(kChunk * kChunks));
}
BENCHMARK(BM_ChunkPackParse)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The baseline for BM_ChunkPackParse: BLAKE3 over the same 64 chunks, with no pack framing at all.
void BM_HashChunksAlone(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    for (const std::string& c : f.chunks) benchmark::DoNotOptimize(blake3(c));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(kChunk * kChunks));
}
BENCHMARK(BM_HashChunksAlone)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
