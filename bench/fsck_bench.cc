// The consistency check of a folder holding one file of 1 GiB in 1,024
// chunks of 1 MiB, beside `b3sum` (its default threads) hashing the same
// chunk files in the same run. Before every run each chunk file's cached
// pages are dropped, so both read what the disk gives. Runs on the disk
// under the system's temporary directory, or under TOLVO_BENCH_DIR.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "protocol/blake3.h"
#include "protocol/manifest.h"
#include "protocol/record.h"
#include "store/chunks.h"
#include "store/commit_testing.h"
#include "store/fsck.h"
#include "store/repo.h"
#include "util/random.h"

namespace {

using tolvo::protocol::Hash;
using tolvo::store::Chunk;

constexpr size_t kChunks = 1024;
constexpr size_t kChunkSize = 1 << 20;
// Computed in int64_t: 1,024 × 1,048,576 = 1,073,741,824 bytes, the manifest's size and what each
// run is credited with.
constexpr int64_t kBytes = int64_t{kChunks} * kChunkSize;

// A data directory made once for the whole run and removed at its end.
struct Fixture {
  std::string root;
  std::string data;
  std::vector<std::string> chunk_files;
  // Empty when build succeeded; otherwise its formatted error, which makes both benchmarks skip
  // instead of aborting.
  std::string error;

  Fixture() {
    const char* env = ::getenv("TOLVO_BENCH_DIR");
    std::string base = env ? env : std::filesystem::temp_directory_path().string();
    root = base + "/tolvo-fsck-bench-XXXXXX";
    // mkdtemp rewrites the XXXXXX in root's own buffer, so root then names the directory it made.
    if (::mkdtemp(root.data()) == nullptr) abort();
    data = root + "/data";
    if (auto st = build(); !st) error = st.error().fmt();
  }
  ~Fixture() {
    std::error_code ec;
    // The error_code overload keeps a failing removal from throwing out of the destructor.
    std::filesystem::remove_all(root, ec);
  }

  tolvo::Status build() {
    auto repo = tolvo::store::Repo::open_or_create(data);
    if (!repo) return tolvo::fail(std::move(repo.error()));
    auto chunks = (*repo)->chunk_store("cloud");
    if (!chunks) return tolvo::fail(std::move(chunks.error()));
    tolvo::FakeRandom random(7);
    tolvo::protocol::Manifest manifest;
    manifest.size = kBytes;
    tolvo::protocol::Segment segment;
    std::string bytes(kChunkSize, '\0');
    for (size_t i = 0; i < kChunks; ++i) {
      (void)random.fill({reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()});
      const Chunk chunk{tolvo::protocol::blake3(bytes), bytes};
      if (auto st = (*chunks)->store({&chunk, 1}); !st) return st;
      segment.chunks.push_back({chunk.hash, static_cast<uint32_t>(kChunkSize)});
      // Each chunk's path is kept for drop_cache and for the b3sum command line.
      chunk_files.push_back((*chunks)->chunk_path(chunk.hash));
    }
    manifest.segments.push_back(std::move(segment));
    const std::string json = manifest.to_json();
    // The manifest is stored as one more chunk under its BLAKE3 hash; the file's content names
    // that hash, so the check counts kChunks + 1 chunks.
    const Chunk chunk{tolvo::protocol::blake3(json), json};
    if (auto st = (*chunks)->store({&chunk, 1}); !st) return st;

    tolvo::store::CommitRequest request;
    request.op_id.bytes[0] = 1;
    tolvo::protocol::Id object;
    // One id serves as both object and revision.
    object.bytes[15] = 1;
    request.ops.push_back(tolvo::protocol::Op{tolvo::protocol::OpCreate{
        object, object,
        tolvo::protocol::RevisionBody{tolvo::protocol::Content::file(chunk.hash, kBytes), {}},
        tolvo::protocol::Link{tolvo::protocol::Id::zero(), *tolvo::protocol::Name::make("big")},
        std::nullopt}});
    // Committed at time 0 with no user.
    auto done = tolvo::store::testing::commit_one(**(*repo)->store(), "cloud", request, 0, std::nullopt);
    if (!done) return tolvo::fail(std::move(done.error()));
    return {};
  }

  void drop_cache() const {
    for (const std::string& path : chunk_files) {
      // A file that cannot be opened is skipped, not treated as a fault.
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      ::close(fd);
    }
  }
};

const Fixture& fixture() {
  // Built on first call and shared by both benchmarks; its destructor at exit removes the
  // directory.
  static const Fixture f;
  return f;
}

void BM_FsckOneGiB(benchmark::State& state) {
  const Fixture& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  for (auto _ : state) {
    // Dropping the cache and opening the repo are left out of the time, so only the check itself
    // is measured.
    state.PauseTiming();
    f.drop_cache();
    auto repo = tolvo::store::Repo::open_or_create(f.data);
    state.ResumeTiming();
    if (!repo) {
      state.SkipWithError(repo.error().fmt().c_str());
      break;
    }
    auto report = tolvo::store::fsck(**repo);
    // A clean run has no problems and counts every data chunk plus the manifest.
    if (!report || !report->problems.empty() || report->chunks != kChunks + 1) {
      state.SkipWithError("the check did not come out clean");
      break;
    }
    state.PauseTiming();
    repo->reset();
    state.ResumeTiming();
  }
  // Only the data chunks' bytes are credited, not the manifest's.
  state.SetBytesProcessed(state.iterations() * kBytes);
}

// b3sum over the same files, started once per run with every path.
void BM_B3sumOneGiB(benchmark::State& state) {
  const Fixture& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  std::string command = "b3sum";
  // Every path goes on one command line, so each iteration starts one b3sum process.
  for (const std::string& path : f.chunk_files) command += " " + path;
  command += " > /dev/null";
  for (auto _ : state) {
    state.PauseTiming();
    f.drop_cache();
    state.ResumeTiming();
    int rc = std::system(command.c_str());
    // system gives -1 when no shell could start; b3sum must also have exited normally with status
    // 0.
    if (rc == -1 || !WIFEXITED(rc) || WEXITSTATUS(rc) != 0) {
      state.SkipWithError("b3sum did not run");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}

// Real time, since the work is disk reads and, for b3sum, another process whose CPU time this
// thread does not see.
BENCHMARK(BM_FsckOneGiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_B3sumOneGiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
