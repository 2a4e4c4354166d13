// Reading and writing a commit body of 100,000 create operations, about
// 50 MB: hex ids, base64 names, a revision body with nested metadata (owner,
// times, now and then an extended attribute or a named stream), a directory
// or a symlink every so often.
//
//   read_ops        ops_from_json of the body's "ops" array alone
//   read_commit     CommitRequest::from_json_body of the whole body
//   write_ops       ops_to_json of the operations read
//   rapidjson_dom   RapidJSON's DOM parse of the whole body, for comparison
//
// After the timed runs the program prints each one's median speed beside
// RapidJSON's, then starts itself once per reader to report the peak
// resident memory of reading in a fresh process: the text alone, then the
// text and what was read from it.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include "protocol/id.h"
#include "protocol/json_writer.h"
#include "peak_memory.h"
#include "protocol/name.h"
#include "protocol/op_json.h"
#include "protocol/record.h"
#include "protocol/sync_api.h"

namespace tolvo::protocol {
namespace {

constexpr int kOps = 100'000;
// The machine may be shared: each run is repeated and the ratios below use
// the medians.
constexpr int kRepetitions = 5;

template <size_t N>
void fill(std::mt19937_64& rng, std::array<uint8_t, N>& bytes) {
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
}

Id random_id(std::mt19937_64& rng) {
  Id id;
  fill(rng, id.bytes);
  return id;
}

// Any bytes but '/' and NUL, 6 to 32 of them: names are bytes, not text.
Name random_name(std::mt19937_64& rng) {
  std::string s(6 + rng() % 27, '\0');
  for (char& c : s) {
    do c = static_cast<char>(rng()); while (c == '/' || c == '\0');
  }
  auto name = Name::make(std::move(s));
  if (!name) std::abort();
  return *name;
}

// The i-th operation: a create under one of the directories made before it.
Op make_op(std::mt19937_64& rng, std::vector<Id>& dirs, int i) {
  const Id object = random_id(rng);
  const Id revision = random_id(rng);
  const Id parent = dirs[rng() % dirs.size()];
  OpCreate c{object, revision, RevisionBody{}, Link{parent, random_name(rng)}, std::nullopt};
  Metadata& m = c.body.metadata;
  if (i % 10 == 0) {
    c.body.content = Content::dir();
    m.mode = 040755;
    dirs.push_back(c.object);
  } else if (i % 25 == 1) {
    c.body.content = Content::symlink("../shared/" + std::to_string(rng() % 100000) + "/target");
    m.mode = 0120777;
  } else {
    Hash manifest;
    fill(rng, manifest.bytes);
    c.body.content = Content::file(manifest, rng() % (1ull << 34));
    m.mode = 0100644;
  }
  m.owner = Owner{1000 + static_cast<uint32_t>(rng() % 4), 1000, std::string("alice"),
                  std::string("staff")};
  m.mtime = Timestamp{1'600'000'000 + static_cast<int64_t>(rng() % 100'000'000),
                      static_cast<uint32_t>(rng() % 1'000'000'000)};
  m.btime = Timestamp{m.mtime.sec - static_cast<int64_t>(rng() % 10'000'000),
                      static_cast<uint32_t>(rng() % 1'000'000'000)};
  m.time_precision_ns = 1;
  if (i % 5 == 0) {
    m.records[{"xattr", "user.xdg.origin.url"}] =
        "https://example.org/downloads/" + std::to_string(rng() % 1'000'000);
  }
  if (i % 50 == 7) {
    Hash stream;
    fill(rng, stream.bytes);
    m.streams.push_back(NamedStream{"macos.resource_fork", "rsrc", stream});
  }
  return Op{std::move(c)};
}

// The operations are written one at a time as they are made, so building the
// text never holds them all: the fresh process that measures memory starts
// from the text alone.
//   commit_body  the whole body {"op_id":..,"device":..,"device_name":..,"ops":[..]}
//   otherwise    the "ops" array alone
std::string make_text(bool commit_body) {
  std::mt19937_64 rng(42);
  std::vector<Id> dirs{Id::zero()};
  std::string out;
  out.reserve(64u << 20);
  JsonAppender w(out);
  if (commit_body) {
    std::mt19937_64 head_rng(7);
    w.punct('{');
    w.key("op_id"); w.hex(random_id(head_rng).bytes);
    w.punct(','); w.key("device"); w.hex(random_id(head_rng).bytes);
    w.punct(','); w.key("device_name"); w.string("laptop");
    w.punct(','); w.key("ops");
  }
  w.punct('[');
  for (int i = 0; i < kOps; ++i) {
    if (i > 0) w.punct(',');
    write_json(w, make_op(rng, dirs, i));
  }
  w.punct(']');
  if (commit_body) w.punct('}');
  return out;
}

const std::string& body_text() {
  static const std::string t = make_text(true);
  return t;
}

const std::string& ops_text() {
  static const std::string t = make_text(false);
  return t;
}

std::vector<Op> read_ops(std::string_view t) {
  auto ops = ops_from_json(t);
  if (!ops) {
    std::fprintf(stderr, "op_json_bench: the operations do not read: %s\n", ops.error().fmt().c_str());
    std::abort();
  }
  return std::move(*ops);
}

CommitRequest read_commit(std::string_view t) {
  auto req = CommitRequest::from_json_body(t);
  if (!req) {
    std::fprintf(stderr, "op_json_bench: the commit body does not read: %s\n",
                 req.error().text().c_str());
    std::abort();
  }
  return std::move(*req);
}

// Read once, checked against the text: writing back gives the same bytes,
// and both readers agree.
const std::vector<Op>& ops() {
  static const std::vector<Op> v = [] {
    std::vector<Op> v = read_ops(ops_text());
    if (v.size() != static_cast<size_t>(kOps) || ops_to_json(v) != ops_text() ||
        ops_json_len(v) != ops_text().size() || read_commit(body_text()).ops != v) {
      std::fprintf(stderr, "op_json_bench: reading and writing back do not agree\n");
      std::abort();
    }
    return v;
  }();
  return v;
}

void BM_ReadOps(benchmark::State& state) {
  const std::string& t = ops_text();
  ops();  // checked once, outside the timing
  for (auto _ : state) {
    std::vector<Op> v = read_ops(t);
    benchmark::DoNotOptimize(v.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
  state.SetItemsProcessed(state.iterations() * kOps);
  state.counters["text_MB"] = static_cast<double>(t.size()) / 1e6;
}
BENCHMARK(BM_ReadOps)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(kRepetitions);

void BM_ReadCommit(benchmark::State& state) {
  const std::string& t = body_text();
  ops();
  for (auto _ : state) {
    CommitRequest req = read_commit(t);
    benchmark::DoNotOptimize(req.ops.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
  state.SetItemsProcessed(state.iterations() * kOps);
  state.counters["text_MB"] = static_cast<double>(t.size()) / 1e6;
}
BENCHMARK(BM_ReadCommit)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(kRepetitions);

void BM_WriteOps(benchmark::State& state) {
  const std::vector<Op>& v = ops();
  size_t n = 0;
  for (auto _ : state) {
    std::string out = ops_to_json(v);
    n = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
  state.SetItemsProcessed(state.iterations() * kOps);
}
BENCHMARK(BM_WriteOps)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(kRepetitions);

void BM_RapidJsonDom(benchmark::State& state) {
  const std::string& t = body_text();
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse(t.data(), t.size());
    if (d.HasParseError()) state.SkipWithError("RapidJSON refused the text");
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}
BENCHMARK(BM_RapidJsonDom)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(kRepetitions);

// The console report, then each reader's speed as a share of RapidJSON's
// from the same run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Aggregate || r.aggregate_name != "median" || r.error_occurred) {
        continue;
      }
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) speed_[r.run_name.function_name] = it->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto rj = speed_.find("BM_RapidJsonDom");
    if (rj == speed_.end() || rj->second <= 0) return;
    std::printf("\nmedian speed (MB = 10^6 bytes) beside RapidJSON's DOM parse, %.0f MB/s:\n",
                rj->second / 1e6);
    for (const auto& [name, bps] : speed_) {
      if (name == rj->first) continue;
      std::printf("  %-16s %7.0f MB/s  %.2f x RapidJSON\n", name.c_str(), bps / 1e6, bps / rj->second);
    }
  }

 private:
  std::map<std::string, double> speed_;
};

// Runs in a fresh process: builds the text, then reads it with one reader.
int measure_memory(std::string_view reader) {
  const std::string& t = reader == "read_ops" ? ops_text() : body_text();
  const double before = bench::peak_mb();
  if (reader == "read_ops") {
    std::vector<Op> v = read_ops(t);
    benchmark::DoNotOptimize(v.data());
  } else if (reader == "read_commit") {
    CommitRequest req = read_commit(t);
    benchmark::DoNotOptimize(req.ops.data());
  } else {
    rapidjson::Document d;
    d.Parse(t.data(), t.size());
    benchmark::DoNotOptimize(d);
  }
  const double after = bench::peak_mb();
  const double text_mib = static_cast<double>(t.size()) / (1 << 20);
  std::printf("peak memory, %-11s: %.1f MiB with the text alone, %.1f MiB after reading "
              "(%.2f x the text's %.1f MiB); reading added %.1f MiB (%.2f x the text)\n",
              std::string(reader).c_str(), before, after, after / text_mib, text_mib,
              after - before, (after - before) / text_mib);
  return 0;
}

}  // namespace
}  // namespace tolvo::protocol

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--peak-memory") == 0) {
    return tolvo::protocol::measure_memory(argv[2]);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tolvo::protocol::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  tolvo::bench::report_memory("/proc/self/exe", {"read_ops", "read_commit", "rapidjson"});
  return 0;
}
