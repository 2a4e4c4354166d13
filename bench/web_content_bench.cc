// File downloads and ZIP archives as the web writes them, without HTTP, in
// one run beside their yardsticks:
//  - a 1 GiB file of 1-4 MiB chunks read whole into a sink that drops the
//    bytes (BM_FileWhole), and its last MiB alone (BM_FileLastMiB) beside
//    one read of the chunk that holds it (BM_OneChunkRead): a range costs
//    the chunks it overlaps, not a walk of the file;
//  - the same 1 GiB as a folder of a few hundred files written as a ZIP
//    archive (BM_ZipTree), beside BM_FileWhole and beside Info-ZIP's
//    `zip -0 -r` archiving the same files from disk to /dev/null
//    (BM_ZipCommand);
//  - a folder of 100,000 empty files as a ZIP (BM_ZipEmptyFiles), with the
//    largest growth of the anonymous resident set while it is written (the listing
//    of the folder and the central directory are held).
// Runs on the disk under TOLVO_BENCH_DIR or the temporary directory; the
// data stays in the page cache between runs, as a served file would.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "protocol/blake3.h"
#include "protocol/manifest.h"
#include "store/repo.h"
#include "util/random.h"
#include "web/file_bytes.h"
#include "web/zip_tree.h"

namespace {

using namespace tolvo;
using namespace tolvo::protocol;

constexpr uint64_t kTotal = uint64_t{1} << 30;

double rss_mb();

// Counts and drops what it is given, as a client that reads fast would;
// with sample_rss, notes the largest resident set every 1,000 writes.
class Drop : public web::ByteWriter {
 public:
  Status write_all(std::string_view bytes) override {
    n += bytes.size();
    benchmark::DoNotOptimize(bytes.data());
    if (sample_rss && ++writes % 1000 == 0) max_rss = std::max(max_rss, rss_mb());
    return {};
  }
  uint64_t n = 0;
  bool sample_rss = false;
  uint64_t writes = 0;
  double max_rss = 0;
};

struct Fixture {
  std::string dir;
  std::unique_ptr<store::Repo> repo;
  std::shared_ptr<const store::ChunkStore> chunks;
  Manifest big;                 // the 1 GiB file
  Hash big_hash;
  Id tree;                      // the folder of one file per chunk
  Id empties;                   // the folder of 100,000 empty files
  std::string files_dir;        // the tree's files on disk, for zip
  uint32_t seq = 0;

  Id fresh() {
    Id i;
    i.bytes[0] = 0xbe;
    ++seq;
    for (int k = 0; k < 4; ++k) i.bytes[1 + k] = static_cast<uint8_t>(seq >> (8 * k));
    return i;
  }

  void commit(std::vector<Op> ops) {
    CommitRequest req{fresh(), Id{}, "bench", std::move(ops)};
    auto r = repo->commit("cloud", std::move(req), 1700000000, std::nullopt);
    std::string json;
    if (r) r->result.to_json(json);
    if (!r || json.find("committed") == std::string::npos) {
      fatal("bench commit failed: " + (r ? json : r.error().fmt()));
    }
  }

  RevisionBody file_body(const Manifest& m) {
    const std::string json = m.to_json();
    const Hash h = blake3(json);
    const store::Chunk c{h, json};
    if (!chunks->store({&c, 1})) fatal("store manifest");
    RevisionBody body{Content::file(h, m.size), {}};
    body.metadata.mode = 0100644;
    body.metadata.mtime.sec = 1700000000;
    return body;
  }

  Fixture() {
    const char* env = ::getenv("TOLVO_BENCH_DIR");
    std::string base = env ? env : std::filesystem::temp_directory_path().string();
    dir = base + "/tolvo-web-bench-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) abort();
    auto r = store::Repo::open_or_create(dir + "/data");
    if (!r) fatal(r.error().fmt());
    repo = std::move(*r);
    chunks = *repo->chunk_store("cloud");
    files_dir = dir + "/files/tree";
    std::filesystem::create_directories(files_dir);

    FakeRandom random(7);
    big = Manifest{Manifest::kVersion, 0, {Segment{0, {}}}};
    std::vector<Op> ops;
    tree = fresh();
    RevisionBody dir_body{Content::dir(), {}};
    dir_body.metadata.mode = 040755;
    commit({Op{OpCreate{tree, fresh(), dir_body, Link{Id{}, *Name::make("tree")}, std::nullopt}}});
    std::string bytes;
    while (big.size < kTotal) {
      uint32_t r32 = 0;
      (void)random.fill({reinterpret_cast<uint8_t*>(&r32), 4});
      uint64_t len = (1u << 20) + r32 % (3u << 20);
      len = std::min(len, kTotal - big.size);
      bytes.resize(len);
      (void)random.fill({reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()});
      const ChunkRef ref{blake3(bytes), static_cast<uint32_t>(len)};
      const store::Chunk c{ref.hash, bytes};
      if (!chunks->store({&c, 1})) fatal("store chunk");
      big.segments[0].chunks.push_back(ref);
      big.size += len;
      const std::string name = fmt::format("f{:04}", big.segments[0].chunks.size());
      std::ofstream(files_dir + "/" + name, std::ios::binary) << bytes;
      ops.push_back(Op{OpCreate{fresh(), fresh(), file_body(Manifest{Manifest::kVersion, len,
                                                                     {Segment{0, {ref}}}}),
                                Link{tree, *Name::make(name)}, std::nullopt}});
      if (ops.size() == 64) commit(std::exchange(ops, {}));
    }
    if (!ops.empty()) commit(std::exchange(ops, {}));
    big_hash = file_body(big).content.file_if()->manifest;

    empties = fresh();
    commit({Op{OpCreate{empties, fresh(), dir_body, Link{Id{}, *Name::make("empties")},
                        std::nullopt}}});
    const RevisionBody empty = file_body(Manifest{Manifest::kVersion, 0, {}});
    for (int i = 0; i < 100'000;) {
      for (int k = 0; k < 5000; ++k, ++i) {
        ops.push_back(Op{OpCreate{fresh(), fresh(), empty,
                                  Link{empties, *Name::make(fmt::format("e{:06}", i))},
                                  std::nullopt}});
      }
      commit(std::exchange(ops, {}));
    }
  }

  ~Fixture() {
    repo.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// The anonymous resident set now (the heap; not the database file's
// mapped pages), in MiB.
double rss_mb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("RssAnon:")) return std::strtod(line.c_str() + 8, nullptr) / 1024.0;
  }
  return 0;
}

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_FileWhole(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    Drop out;
    auto st = web::write_content(*f.chunks, f.big_hash, f.big.size, 0, f.big.size, out);
    if (!st) state.SkipWithError(st.error().fmt().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.big.size));
}
BENCHMARK(BM_FileWhole)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FileLastMiB(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    Drop out;
    auto st = web::write_content(*f.chunks, f.big_hash, f.big.size, f.big.size - (1 << 20),
                                 f.big.size, out);
    if (!st) state.SkipWithError(st.error().fmt().c_str());
  }
}
BENCHMARK(BM_FileLastMiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The yardstick of BM_FileLastMiB: one read of the file's last chunk (and of
// its manifest, which every download reads too).
void BM_OneChunkRead(benchmark::State& state) {
  Fixture& f = fixture();
  const Hash last = f.big.segments[0].chunks.back().hash;
  for (auto _ : state) {
    auto m = f.chunks->read(f.big_hash);
    auto c = f.chunks->read(last);
    benchmark::DoNotOptimize(m);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_OneChunkRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ZipTree(benchmark::State& state) {
  Fixture& f = fixture();
  server::View view;
  view.folder = "cloud";
  uint64_t n = 0;
  for (auto _ : state) {
    Drop out;
    auto st = web::write_zip(*f.repo, view, f.tree, "tree", out);
    if (!st) state.SkipWithError(st.error().fmt().c_str());
    n = out.n;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
  state.counters["files"] = static_cast<double>(f.big.segments[0].chunks.size());
}
BENCHMARK(BM_ZipTree)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ZipCommand(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string cmd =
      fmt::format("cd {}/files && zip -0 -r -q - tree > /dev/null", f.dir);
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("zip failed (is it installed?)");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.big.size));
}
BENCHMARK(BM_ZipCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ZipEmptyFiles(benchmark::State& state) {
  Fixture& f = fixture();
  server::View view;
  view.folder = "cloud";
  const double before = rss_mb();
  double grown = 0;
  uint64_t n = 0;
  for (auto _ : state) {
    Drop out;
    out.sample_rss = true;
    auto st = web::write_zip(*f.repo, view, f.empties, "empties", out);
    if (!st) state.SkipWithError(st.error().fmt().c_str());
    n = out.n;
    grown = std::max(grown, out.max_rss - before);
  }
  state.counters["archive_MiB"] = static_cast<double>(n) / (1 << 20);
  state.counters["rss_MiB_before"] = before;
  state.counters["rss_MiB_grown"] = grown;

}
BENCHMARK(BM_ZipEmptyFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
