// Storing a batch of 1,000 chunks of 1 MiB with full durability, beside a
// minimal loop making the same system calls on the same number of threads;
// reading and checking them back, beside hashing the same bytes in memory.
// Runs on the disk under the system's temporary directory (not a RAM disk).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "protocol/blake3.h"
#include "store/chunks.h"
#include "store/fs.h"
#include "store/parallel.h"
#include "util/random.h"

namespace {

using tolvo::protocol::Hash;
using tolvo::store::Chunk;
using tolvo::store::ChunkStore;

constexpr size_t kChunks = 1000;
constexpr size_t kChunkSize = 1 << 20;

struct Data {
  std::vector<std::string> bytes;
  std::vector<Chunk> batch;
};

const Data& data() {
  static const Data d = [] {
    Data d;
    tolvo::FakeRandom random(42);
    d.bytes.resize(kChunks);
    for (auto& b : d.bytes) {
      b.resize(kChunkSize);
      (void)random.fill({reinterpret_cast<uint8_t*>(b.data()), b.size()});
    }
    for (const auto& b : d.bytes) d.batch.push_back(Chunk{tolvo::protocol::blake3(b), b});
    return d;
  }();
  return d;
}

std::string bench_root() {
  const char* env = ::getenv("TOLVO_BENCH_DIR");
  std::string base = env ? env : std::filesystem::temp_directory_path().string();
  std::string pattern = base + "/tolvo-chunk-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) abort();
  return pattern;
}

void check(const tolvo::Status& st, benchmark::State& state) {
  if (!st) state.SkipWithError(st.error().fmt().c_str());
}

void BM_StoreBatch(benchmark::State& state) {
  const Data& d = data();
  for (auto _ : state) {
    state.PauseTiming();
    std::string dir = bench_root();
    check(tolvo::store::prepare_store_dir(dir), state);
    ::sync();
    state.ResumeTiming();
    check(ChunkStore(dir).store(d.batch), state);
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunks * kChunkSize));
}

// The same system calls with the same threads, without hashing, planning or
// the check for chunks already present: fan-out mkdir and sync of chunks,
// temporary writes with fsync on 64 threads, renames on the caller, and the
// fan-out directories synced on 64 threads.
void BM_MinimalDurableWrites(benchmark::State& state) {
  const Data& d = data();
  for (auto _ : state) {
    state.PauseTiming();
    std::string dir = bench_root();
    ::mkdir((dir + "/chunks").c_str(), 0777);
    ::mkdir((dir + "/incoming").c_str(), 0777);
    std::vector<std::string> tmp(kChunks), fin(kChunks);
    for (size_t i = 0; i < kChunks; ++i) {
      std::string hex = d.batch[i].hash.fmt();
      tmp[i] = fmt::format("{}/incoming/{}.0000000000000000", dir, hex);
      fin[i] = fmt::format("{}/chunks/{}/{}", dir, hex.substr(0, 2), hex);
    }
    ::sync();
    state.ResumeTiming();

    std::vector<std::string> fan_outs;
    for (int i = 0; i < 256; ++i) fan_outs.push_back(fmt::format("{}/chunks/{:02x}", dir, i));
    for (const auto& f : fan_outs) ::mkdir(f.c_str(), 0777);
    {
      int fd = ::open((dir + "/chunks").c_str(), O_RDONLY | O_DIRECTORY);
      ::fsync(fd);
      ::close(fd);
    }
    auto spread = [](size_t count, auto&& step) {
      std::atomic<size_t> next{0};
      std::vector<std::thread> threads;
      for (size_t t = 0; t < std::min<size_t>(count, 64); ++t) {
        threads.emplace_back([&] {
          for (size_t i; (i = next.fetch_add(1)) < count;) step(i);
        });
      }
      for (auto& t : threads) t.join();
    };
    spread(kChunks, [&](size_t i) {
      int fd = ::open(tmp[i].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      const auto& b = d.bytes[i];
      for (size_t off = 0; off < b.size();) {
        ssize_t n = ::write(fd, b.data() + off, b.size() - off);
        if (n <= 0) abort();
        off += static_cast<size_t>(n);
      }
      ::fsync(fd);
      ::close(fd);
    });
    for (size_t i = 0; i < kChunks; ++i) ::rename(tmp[i].c_str(), fin[i].c_str());
    spread(fan_outs.size(), [&](size_t i) {
      int fd = ::open(fan_outs[i].c_str(), O_RDONLY | O_DIRECTORY);
      ::fsync(fd);
      ::close(fd);
    });

    state.PauseTiming();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunks * kChunkSize));
}

// One stored batch shared by the read benchmarks.
const std::string& stored_dir() {
  static const std::string dir = [] {
    std::string dir = bench_root();
    if (!tolvo::store::prepare_store_dir(dir) || !ChunkStore(dir).store(data().batch)) abort();
    return dir;
  }();
  return dir;
}

void BM_ReadWarm(benchmark::State& state) {
  ChunkStore store(stored_dir());
  const Data& d = data();
  for (const Chunk& c : d.batch) (void)store.read(c.hash);  // warm the page cache
  for (auto _ : state) {
    for (const Chunk& c : d.batch) {
      auto r = store.read(c.hash);
      if (!r || !*r) state.SkipWithError("read failed");
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunks * kChunkSize));
}

// verify() drops each file from the page cache, so all but the first
// iteration read from the disk.
void BM_VerifyCold(benchmark::State& state) {
  ChunkStore store(stored_dir());
  const Data& d = data();
  for (const Chunk& c : d.batch) (void)store.verify(c.hash);
  for (auto _ : state) {
    for (const Chunk& c : d.batch) {
      auto r = store.verify(c.hash);
      if (!r || !*r) state.SkipWithError("verify failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunks * kChunkSize));
}

void BM_HashFromMemory(benchmark::State& state) {
  const Data& d = data();
  for (auto _ : state) {
    for (const Chunk& c : d.batch) {
      Hash h = tolvo::protocol::blake3(c.bytes);
      if (h != c.hash) state.SkipWithError("hash differs");
      benchmark::DoNotOptimize(h);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunks * kChunkSize));
}

BENCHMARK(BM_StoreBatch)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MinimalDurableWrites)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadWarm)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HashFromMemory)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VerifyCold)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
