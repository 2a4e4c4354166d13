// Reading one changes page of 10,000 commits of 10 operations each, with
// their operations (each create's and update's body fetched from its
// revision row) and without them. The page is read with no byte budget so
// every commit is taken. Reported: commits per second, and the bytes of the
// journal's operation BLOBs and revision bodies decoded per second.
//
// The page read with operations is also written as the changes route's
// JSON reply (ChangesPage), read and written together and written alone;
// there the bytes per second are those of the JSON produced.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "protocol/id.h"
#include "protocol/record.h"
#include "protocol/sync_api.h"
#include "store/lookup.h"
#include "store/ops_codec.h"
#include "store/rows.h"
#include "store/sqlite_store.h"
#include "store/test_util.h"

namespace {

using namespace tolvo;
using protocol::Id;
using protocol::Op;

// Both the number of commits seeded and the page limit the reads ask for, so every read below must
// return the whole journal, seq 1 to 10,000.
constexpr uint32_t kCommits = 10000;
// Split evenly by the seeding loop: kOpsPerCommit / 2 creates and as many updates, so 10 gives 5
// and 5.
constexpr int kOpsPerCommit = 10;

// Byte 0 holds the tag, bytes 4 to 7 hold n and bytes 8 to 11 hold m, low byte first; other bytes
// stay as Id's default construction leaves them. For example, make_id(0xA0, 2, 3) sets bytes[0] =
// 0xA0, bytes[4] = 2 and bytes[8] = 3, so distinct tag, n and m give distinct ids.
Id make_id(uint8_t tag, uint32_t n, uint32_t m = 0) {
  Id id;
  id.bytes[0] = tag;
  for (int i = 0; i < 4; ++i) id.bytes[4 + i] = static_cast<uint8_t>(n >> (8 * i));
  for (int i = 0; i < 4; ++i) id.bytes[8 + i] = static_cast<uint8_t>(m >> (8 * i));
  return id;
}

// The manifest hash, size and mtime all come from n, so the bodies differ from one another; for n
// = 1 the manifest's byte i is 31 + i (mod 256), the size is 4097 and the mtime is 1700000001 s.
protocol::RevisionBody file_body(uint32_t n) {
  protocol::Hash manifest;
  for (size_t i = 0; i < manifest.bytes.size(); ++i) manifest.bytes[i] = static_cast<uint8_t>(n * 31 + i);
  protocol::RevisionBody body;
  body.content = protocol::Content::file(manifest, 4096 + n);
  body.metadata.mode = 0100644;
  body.metadata.mtime = protocol::Timestamp{1700000000 + n, 123456789};
  body.metadata.time_precision_ns = 1;
  return body;
}

// As the server's main does before any other SQLite call: no allocation
// statistics, whose mutex every SQLite allocation would otherwise take.
const bool kNoMemStatus = [] {
  // Runs during static initialization, before fixture() opens any connection; sqlite3_config is
  // refused once SQLite is initialized, and its result is ignored here.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  return true;
}();

// dir is declared before store, so the store is destroyed first and its database file still exists
// while it closes.
struct Fixture {
  std::unique_ptr<store::testing::TempDir> dir;
  std::unique_ptr<store::SqliteStore> store;
  uint64_t blob_bytes = 0;  // ops BLOBs and revision bodies of the page
};

// Each commit makes 5 files in a directory of its own and updates the 5
// files the commit before it made.
Fixture& fixture() {
  // Built once, on the first benchmark's first call and outside its timed loop; every benchmark
  // then reads the same seeded database.
  static Fixture f = [] {
    Fixture f;
    f.dir = std::make_unique<store::testing::TempDir>();
    auto conn = store::testing::open_current_schema(f.dir->file("meta.sqlite"));
    if (!conn) fatal(conn.error().fmt());
    f.store = std::make_unique<store::SqliteStore>(std::move(*conn));
    if (!f.store->ensure_folder("bench")) fatal("ensure_folder");
    store::Connection& c = f.store->connection();
    // Dereferenced without a check, because ensure_folder has just made the folder.
    const int64_t ns = *store::namespace_id(c, "bench");
    // One transaction around all 10,000 journal rows and 100,000 revision rows, so seeding pays
    // for one commit rather than one per row.
    if (!c.exec("BEGIN")) fatal("begin");
    auto journal = c.prepare(
        "INSERT INTO journal (ns, seq, op_id, device, device_name, time, user, ops, json_len) "
        "VALUES (?1, ?2, ?3, ?4, 'laptop', ?5, 'ann', ?6, ?7)");
    auto revision = c.prepare(
        "INSERT INTO revisions (ns, id, object, base, seq, body) VALUES (?1, ?2, ?3, NULL, ?4, ?5)");
    if (!journal || !revision) fatal("prepare");
    for (uint32_t seq = 1; seq <= kCommits; ++seq) {
      std::vector<Op> ops;
      for (int i = 0; i < kOpsPerCommit / 2; ++i) {
        const Id object = make_id(0xA0, seq, i);
        const Id rev = make_id(0xB0, seq, i);
        std::string name = "file-" + std::to_string(seq) + "-" + std::to_string(i) + ".txt";
        ops.push_back(Op{protocol::OpCreate{object, rev, file_body(seq + i),
                                            protocol::Link{make_id(0xD0, seq), *protocol::Name::make(name)},
                                            std::nullopt}});
      }
      for (int i = 0; i < kOpsPerCommit / 2; ++i) {
        // Commit 1 has no commit before it, so it updates the five files it creates itself. From
        // commit 2 on, each update names the previous commit's create revision (tag 0xB0) as its
        // base and a new revision with tag 0xB1.
        const uint32_t prev = seq > 1 ? seq - 1 : seq;
        ops.push_back(Op{protocol::OpUpdate{make_id(0xA0, prev, i), make_id(0xB0, prev, i),
                                            make_id(0xB1, seq, i), file_body(seq * 7 + i),
                                            std::nullopt}});
      }
      // The BLOB stored in the journal is the one the changes read decodes, so its size counts
      // toward the bytes per second.
      const std::string blob = store::encode_ops(ops);
      f.blob_bytes += blob.size();
      journal->bind_int(1, ns);
      journal->bind_int(2, seq);
      store::bind_id(*journal, 3, make_id(0xC0, seq));
      store::bind_id(*journal, 4, make_id(0xE0, 1));
      journal->bind_int(5, 1700000000 + seq);
      journal->bind_blob(6, blob);
      // A fixed json_len, not derived from these ops.
      journal->bind_int(7, 2400);
      if (!journal->run()) fatal("journal insert");
      // Each statement is reset so the next round can bind and run it again.
      sqlite3_reset(journal->raw());
      // One revision row per operation, keyed by the operation's new revision, with a NULL base;
      // the changes read takes each create's and update's body from here.
      for (const Op& op : ops) {
        Id rev, object;
        const protocol::RevisionBody* body;
        if (const auto* cr = std::get_if<protocol::OpCreate>(&op.value)) {
          rev = cr->revision, object = cr->object, body = &cr->body;
        } else {
          const auto& up = std::get<protocol::OpUpdate>(op.value);
          rev = up.revision, object = up.object, body = &up.body;
        }
        const std::string bytes = store::encode_body(*body);
        f.blob_bytes += bytes.size();
        revision->bind_int(1, ns);
        store::bind_id(*revision, 2, rev);
        store::bind_id(*revision, 3, object);
        revision->bind_int(4, seq);
        revision->bind_blob(5, bytes);
        if (!revision->run()) fatal("revision insert");
        sqlite3_reset(revision->raw());
      }
    }
    if (!c.exec("COMMIT")) fatal("commit");
    return f;
  }();
  return f;
}

// A budget of the largest uint64_t means no byte limit can end the page before all kCommits
// commits are read.
void BM_ChangesWithOps(benchmark::State& state) {
  Fixture& f = fixture();
  size_t ops = 0;
  for (auto _ : state) {
    auto page = f.store->changes("bench", 0, kCommits, std::numeric_limits<uint64_t>::max());
    if (!page || page->size() != kCommits) state.SkipWithError("short page");
    ops = 0;
    // Recounted on every iteration, and only the last count is reported; a full page gives 10,000
    // × 10 = 100,000.
    for (const auto& c : *page) ops += c.ops.size();
    benchmark::DoNotOptimize(page);
  }
  state.SetItemsProcessed(state.iterations() * kCommits);
  // blob_bytes is the sum of the encoded ops BLOBs and revision bodies counted during seeding,
  // charged once per page read.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.blob_bytes));
  state.counters["ops_per_page"] = static_cast<double>(ops);
}
BENCHMARK(BM_ChangesWithOps)->Unit(benchmark::kMillisecond);

// The same page without operations, so no BLOB or body is decoded and only commits per second are
// reported.
void BM_ChangeHeaders(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto page = f.store->change_headers("bench", 0, kCommits);
    if (!page || page->size() != kCommits) state.SkipWithError("short page");
    benchmark::DoNotOptimize(page);
  }
  state.SetItemsProcessed(state.iterations() * kCommits);
}
BENCHMARK(BM_ChangeHeaders)->Unit(benchmark::kMillisecond);

// The reply the changes route gives for a page read from the store.
protocol::ChangesPage to_page(std::vector<store::Change> changes, uint64_t head) {
  protocol::ChangesPage page;
  page.head = head;
  page.changes.reserve(changes.size());
  for (store::Change& c : changes) {
    page.changes.push_back(protocol::Change{c.seq, c.op_id, c.device, std::move(c.device_name),
                                            c.time, std::move(c.ops), std::move(c.user)});
  }
  return page;
}

// Uses fatal rather than SkipWithError because BM_ChangesPageToJson also calls it outside the
// timed loop; head is kCommits, the last seq seeded.
protocol::ChangesPage read_page(store::SqliteStore& s) {
  auto changes = s.changes("bench", 0, kCommits, std::numeric_limits<uint64_t>::max());
  if (!changes || changes->size() != kCommits) fatal("short page");
  return to_page(std::move(*changes), kCommits);
}

// Bytes are the JSON text's, summed over iterations, and json_MB is their mean per page: total
// bytes / 1e6 / iterations.
void BM_ChangesWithOpsToJson(benchmark::State& state) {
  Fixture& f = fixture();
  size_t bytes = 0;
  for (auto _ : state) {
    protocol::ChangesPage page = read_page(*f.store);
    std::string out;
    page.to_json(out);
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kCommits);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["json_MB"] = static_cast<double>(bytes) / 1e6 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ChangesWithOpsToJson)->Unit(benchmark::kMillisecond);

// The page is read once before the loop, so only to_json is timed, and every run also checks that
// json_len() predicts the text's exact length.
void BM_ChangesPageToJson(benchmark::State& state) {
  Fixture& f = fixture();
  const protocol::ChangesPage page = read_page(*f.store);
  const uint64_t len = page.json_len();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    page.to_json(out);
    if (out.size() != len) state.SkipWithError("json_len differs from the text's length");
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kCommits);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  // The length of one page's JSON, since every iteration writes the same page.
  state.counters["json_MB"] = static_cast<double>(len) / 1e6;
}
BENCHMARK(BM_ChangesPageToJson)->Unit(benchmark::kMillisecond);

}  // namespace
