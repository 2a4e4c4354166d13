// BLAKE3 through our wrapper on 1 GiB held in memory, one thread, to compare
// with `b3sum --num-threads 1` on the same amount of data.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "protocol/blake3.h"

namespace {

const std::string& gib() {
  static const std::string data = [] {
    std::string d(size_t{1} << 30, '\0');
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (char& c : d) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x);
    }
    return d;
  }();
  return data;
}

void BM_Blake3OneGiB(benchmark::State& state) {
  const std::string& data = gib();
  for (auto _ : state) {
    benchmark::DoNotOptimize(tolvo::protocol::blake3(data));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_Blake3OneGiB)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
