// The commit on a real disk.
//
// Small commits (one create each) with synchronous FULL are bound by the
// fsync of each transaction; they are measured interleaved with a bare loop
// of one-row INSERT transactions on a connection opened the same way, in the
// same directory, so that both see the same disk at the same moment. The
// ratio of the two rates is what the commit's own work costs.
//
// One batch of 100,000 creates measures the applier itself, with the
// connection's page cache and with one that holds the whole folder.
//
// The databases go to $TOLVO_BENCH_DIR, else the system's temporary
// directory; it must be on a disk, not in memory, for the figures to mean
// anything.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "protocol/record.h"
#include "store/commit_testing.h"
#include "store/sqlite_store.h"
#include "store/test_util.h"
#include "store/transaction.h"

namespace {

using namespace tolvo;
using namespace tolvo::protocol;
using tolvo::store::Connection;
using tolvo::store::SqliteStore;

// A scratch directory under $TOLVO_BENCH_DIR or the temporary directory.
class BenchDir {
 public:
  BenchDir() {
    const char* env = std::getenv("TOLVO_BENCH_DIR");
    std::filesystem::path base = env != nullptr ? env : std::filesystem::temp_directory_path();
    std::filesystem::create_directories(base);
    std::string pattern = (base / "tolvo-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) fatal("mkdtemp failed");
    path_ = pattern;
  }
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

Id counter_id(uint8_t tag, uint64_t n) {
  Id id;
  id.bytes[0] = tag;
  std::memcpy(id.bytes.data() + 8, &n, sizeof n);
  return id;
}

Op create_file(uint64_t n) {
  RevisionBody body{Content::file(Hash{}, n), {}};
  body.metadata.mode = 0644;
  body.metadata.mtime = Timestamp{1700000000, 0};
  body.metadata.time_precision_ns = 1;
  return Op{OpCreate{counter_id(1, n), counter_id(2, n), std::move(body),
                     Link{Id::zero(), *Name::make(fmt::format("file-{}", n))}, std::nullopt}};
}

std::unique_ptr<SqliteStore> open_store(const std::string& path) {
  auto conn = store::testing::open_current_schema(path);
  if (!conn) fatal(conn.error().fmt());
  auto s = std::make_unique<SqliteStore>(std::move(*conn));
  if (auto st = s->ensure_folder("f"); !st) fatal(st.error().fmt());
  return s;
}

void check_committed(const Result<store::CommitOutcome>& r) {
  if (!r || !std::holds_alternative<store::Committed>(*r)) fatal("commit not made");
}

void BM_SmallCommitsBesideBareInserts(benchmark::State& state) {
  BenchDir dir;
  auto s = open_store(dir.file("meta.sqlite"));
  auto bare = Connection::open(dir.file("bare.sqlite"));
  if (!bare) fatal(bare.error().fmt());
  if (auto st = bare->exec("CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB NOT NULL)"); !st) {
    fatal(st.error().fmt());
  }
  using Clock = std::chrono::steady_clock;
  Clock::duration commit_time{}, insert_time{};
  uint64_t n = 0;
  const std::string value(16, 'v');
  for (auto _ : state) {
    ++n;
    auto t0 = Clock::now();
    store::CommitRequest req{counter_id(3, n), Id{}, "bench", {create_file(n)}};
    check_committed(store::testing::commit_one(*s, "f", req, 1700000000, std::nullopt));
    auto t1 = Clock::now();
    {
      auto tx = store::Transaction::begin(*bare, store::Behavior::kImmediate);
      if (!tx) fatal(tx.error().fmt());
      auto stmt = bare->cached("INSERT INTO t (k, v) VALUES (?1, ?2)");
      if (!stmt || !stmt->bind_int(1, static_cast<int64_t>(n)) || !stmt->bind_blob(2, value) ||
          !stmt->run()) {
        fatal("bare insert failed");
      }
      if (auto st = tx->commit(); !st) fatal(st.error().fmt());
    }
    auto t2 = Clock::now();
    commit_time += t1 - t0;
    insert_time += t2 - t1;
  }
  const double commits_per_s = n / std::chrono::duration<double>(commit_time).count();
  const double inserts_per_s = n / std::chrono::duration<double>(insert_time).count();
  state.counters["commits_per_s"] = commits_per_s;
  state.counters["bare_inserts_per_s"] = inserts_per_s;
  state.counters["ratio"] = commits_per_s / inserts_per_s;
}
BENCHMARK(BM_SmallCommitsBesideBareInserts)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_BatchOf100kCreates(benchmark::State& state) {
  constexpr uint64_t kOps = 100000;
  BenchDir dir;
  auto s = open_store(dir.file("meta.sqlite"));
  // Arg: a page cache in KiB for the run, or 0 for the connection's own.
  if (state.range(0) != 0) {
    if (auto st = s->connection().exec(fmt::format("PRAGMA cache_size=-{}", state.range(0))); !st) {
      fatal(st.error().fmt());
    }
  }
  uint64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string folder = fmt::format("g{}", round++);
    if (auto st = s->ensure_folder(folder); !st) fatal(st.error().fmt());
    store::CommitRequest req{counter_id(4, round), Id{}, "bench", {}};
    req.ops.reserve(kOps);
    for (uint64_t i = 0; i < kOps; ++i) req.ops.push_back(create_file(i));
    state.ResumeTiming();
    check_committed(store::testing::commit_one(*s, folder, req, 1700000000, std::nullopt));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kOps));
}
// With the connection's own page cache, and with one of 128 MiB, which holds
// the whole folder: the difference is the cost of the pages SQLite must
// read back and spill while the batch's rows outgrow its cache.
BENCHMARK(BM_BatchOf100kCreates)->Unit(benchmark::kMillisecond)->Iterations(3)->Arg(0)->Arg(131072);

}  // namespace
