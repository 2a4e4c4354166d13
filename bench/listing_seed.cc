// Seeds a data directory for bench/listing_bench.sh, before the server
// starts on it, and times the listing's yardstick on it afterwards.
//
//   listing_seed seed DATA_DIR COUNT...
//     Into the folder "cloud", one folder "dN" per COUNT N holding N files
//     (of 64 sizes, each naming a stored manifest, and mtimes of their
//     own), or "sN" per COUNT "sN" holding N empty folders, one commit per
//     5,000 entries. Prints "dN <object id>" or "sN <object id>" per
//     folder.
//   listing_seed bare DATA_DIR OBJECT ROUNDS
//     Runs the listing's join for the folder OBJECT of "cloud" on a
//     read-only connection with the memory map on, as bare SQLite, ROUNDS
//     times, reading every column of every row; prints the rows and the
//     best time in seconds: "bare <rows> <seconds>".
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "protocol/manifest.h"
#include "seed_util.h"
#include "store/data_dir.h"
#include "util/error.h"

using namespace tolvo;
using namespace tolvo::protocol;

namespace {

// Entry i's body: its mtime differs in seconds and nanoseconds from its
// neighbours'; a file's size is one of 64 (one manifest each, stored once),
// spread over the digits a real folder's sizes take.
constexpr uint64_t kSizes = 64;
RevisionBody entry_body(const std::vector<RevisionBody>& bases, uint64_t i) {
  RevisionBody body = bases[i % bases.size()];
  body.metadata.mtime.sec -= static_cast<int64_t>(i * 37);
  body.metadata.mtime.nsec = static_cast<uint32_t>((i * 999983) % 1000000000);
  return body;
}

int seed(const std::string& data, const std::vector<std::string>& counts) {
  bench::Seeder seed(data, 0xbf);
  std::vector<RevisionBody> files;
  for (uint64_t k = 0; k < kSizes; ++k) {
    files.push_back(seed.file_body(Manifest{Manifest::kVersion, (k * 2654435761u) % (uint64_t{1} << (k % 34)), {}}));
  }
  const std::vector<RevisionBody> dirs_body{bench::Seeder::dir_body()};
  for (const std::string& count : counts) {
    const bool dirs = count.starts_with("s");
    const uint64_t n = std::strtoull(count.c_str() + (dirs ? 1 : 0), nullptr, 10);
    const std::string label = fmt::format("{}{}", dirs ? "s" : "d", n);
    const Id folder = seed.fresh();
    seed.commit({Op{OpCreate{folder, seed.fresh(), dirs_body[0], Link{Id{}, *Name::make(label)}, std::nullopt}}});
    std::vector<Op> ops;
    for (uint64_t i = 0; i < n; ++i) {
      const std::string name = dirs ? fmt::format("folder-{:08}", i) : fmt::format("file-{:08}.txt", i);
      ops.push_back(Op{OpCreate{seed.fresh(), seed.fresh(), entry_body(dirs ? dirs_body : files, i),
                                Link{folder, *Name::make(name)}, std::nullopt}});
      if (ops.size() == 5000) seed.commit(std::exchange(ops, {}));
    }
    if (!ops.empty()) seed.commit(std::exchange(ops, {}));
    std::printf("%s %s\n", label.c_str(), folder.fmt().c_str());
  }
  return 0;
}

int bare(const std::string& data, const std::string& object, int rounds) {
  sqlite3* db = nullptr;
  const std::string path = store::database_path(data);
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) fatal("open " + path);
  sqlite3_exec(db, "PRAGMA query_only=ON; PRAGMA mmap_size=1073741824; PRAGMA cache_size=-8192", nullptr, nullptr,
               nullptr);
  auto id = Id::from_hex(object);
  if (!id) fatal("not an id: " + object);
  const char* sql =
      "SELECT e.name, e.object, o.kind, o.head, r.body FROM entries e "
      "JOIN objects o ON o.ns = e.ns AND o.id = e.object "
      "JOIN revisions r ON r.ns = o.ns AND r.id = o.head "
      "WHERE e.ns = (SELECT id FROM namespaces WHERE name = 'cloud') AND e.parent = ?1 ORDER BY e.name";
  double best = 1e9;
  uint64_t rows = 0;
  for (int r = 0; r < rounds; ++r) {
    auto start = std::chrono::steady_clock::now();
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) fatal(sqlite3_errmsg(db));
    sqlite3_bind_blob(stmt, 1, id->bytes.data(), 16, SQLITE_STATIC);
    uint64_t bytes = 0;
    rows = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      ++rows;
      for (int col = 0; col < 5; ++col) {
        const void* p = sqlite3_column_blob(stmt, col);
        bytes += static_cast<uint64_t>(sqlite3_column_bytes(stmt, col)) + (p != nullptr);
      }
    }
    sqlite3_finalize(stmt);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (bytes == 0) fatal("no bytes read");
  }
  sqlite3_close(db);
  std::printf("bare %llu %.3f\n", static_cast<unsigned long long>(rows), best);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "seed" && argc >= 4) {
    std::vector<std::string> counts;
    for (int i = 3; i < argc; ++i) counts.emplace_back(argv[i]);
    return seed(argv[2], counts);
  }
  if (mode == "bare" && argc == 5) return bare(argv[2], argv[3], std::atoi(argv[4]));
  std::fprintf(stderr, "usage: listing_seed seed DATA_DIR [s]COUNT... | listing_seed bare DATA_DIR OBJECT ROUNDS\n");
  return 2;
}
