// The upload chunker alone on 1 GiB held in memory, one thread, beside
// BLAKE3 hashing the same bytes in the same run: storing an upload does
// both to every byte, so the ratio says which of the two bounds it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <vector>

#include "protocol/blake3.h"
#include "protocol/fastcdc.h"

namespace {

const std::vector<uint8_t>& gib() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> d(size_t{1} << 30);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (uint8_t& c : d) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<uint8_t>(x);
    }
    return d;
  }();
  return data;
}

void BM_FastCdcOneGiB(benchmark::State& state) {
  const auto& data = gib();
  size_t chunks = 0;
  for (auto _ : state) {
    std::span<const uint8_t> rest(data);
    chunks = 0;
    while (!rest.empty()) {
      rest = rest.subspan(tolvo::protocol::FastCdc::cut(rest));
      ++chunks;
    }
    benchmark::DoNotOptimize(chunks);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
  state.counters["chunks"] = static_cast<double>(chunks);
}
BENCHMARK(BM_FastCdcOneGiB)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// Through the streaming reader, as the store job cuts: its refills copy.
void BM_FastCdcReaderOneGiB(benchmark::State& state) {
  const auto& data = gib();
  class Memory final : public tolvo::protocol::ByteSource {
   public:
    explicit Memory(std::span<const uint8_t> d) : rest_(d) {}
    tolvo::Result<size_t> read(std::span<uint8_t> out) override {
      const size_t n = std::min(out.size(), std::min(rest_.size(), size_t{1} << 20));
      std::copy_n(rest_.begin(), n, out.begin());
      rest_ = rest_.subspan(n);
      return n;
    }

   private:
    std::span<const uint8_t> rest_;
  };
  for (auto _ : state) {
    Memory source(data);
    tolvo::protocol::FastCdcReader reader(source);
    for (;;) {
      auto chunk = reader.next();
      if (!chunk || chunk->empty()) break;
      benchmark::DoNotOptimize(chunk->data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_FastCdcReaderOneGiB)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_Blake3SameGiB(benchmark::State& state) {
  const auto& data = gib();
  for (auto _ : state) benchmark::DoNotOptimize(tolvo::protocol::blake3(std::span<const uint8_t>(data)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_Blake3SameGiB)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
