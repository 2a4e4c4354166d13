#include "store/journal.h"

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "store/counting_vfs_testing.h"
#include "store/lookup.h"
#include "store/ops_codec.h"
#include "store/rows.h"
#include "store/sqlite_store.h"
#include "store/store_testing.h"
#include "store/test_util.h"

namespace tolvo::store {
namespace {

using protocol::Id;
using protocol::Op;
using protocol::RevisionBody;

constexpr uint64_t kNoBudget = std::numeric_limits<uint64_t>::max();
constexpr uint32_t kNoLimit = std::numeric_limits<uint32_t>::max();

Id id_of(uint8_t first, uint8_t last = 0) {
  Id id;
  id.bytes[0] = first;
  id.bytes[15] = last;
  return id;
}

RevisionBody file_body(uint64_t size) {
  protocol::Hash manifest;
  manifest.bytes[0] = static_cast<uint8_t>(size);
  RevisionBody body;
  body.content = protocol::Content::file(manifest, size);
  body.metadata.mode = 0644;
  return body;
}

Op create(uint8_t object, uint8_t revision, std::string name, uint64_t size) {
  return Op{protocol::OpCreate{id_of(0xA0, object), id_of(0xB0, revision), file_body(size),
                               protocol::Link{Id{}, *protocol::Name::make(std::move(name))},
                               std::nullopt}};
}

Op update(uint8_t object, uint8_t base, uint8_t revision, uint64_t size) {
  return Op{protocol::OpUpdate{id_of(0xA0, object), id_of(0xB0, base), id_of(0xB0, revision),
                               file_body(size), std::nullopt}};
}

std::vector<uint64_t> seqs(const Result<std::vector<Change>>& page) {
  std::vector<uint64_t> out;
  if (!page) return {9999};
  for (const Change& c : *page) out.push_back(c.seq);
  return out;
}

template <typename T>
std::string error_of(const Result<T>& r) {
  return r ? "no error" : r.error().fmt();
}

class JournalTest : public testing::DocsFolderTest {
 protected:
  // A journal row written the way the commit writes one: the operations
  // without bodies, each create's and update's body in its revision row, and
  // the folder's head moved on.
  void add_commit(uint64_t seq, const std::vector<Op>& ops, int64_t json_len,
                  std::optional<std::string> user = "ann") {
    auto stmt = conn().prepare(
        "INSERT INTO journal (ns, seq, op_id, device, device_name, time, user, ops, json_len) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind_int(1, ns_));
    ASSERT_TRUE(stmt->bind_int(2, static_cast<int64_t>(seq)));
    ASSERT_TRUE(bind_id(*stmt, 3, id_of(0xC0, static_cast<uint8_t>(seq))));
    ASSERT_TRUE(bind_id(*stmt, 4, id_of(0xD0, 1)));
    ASSERT_TRUE(stmt->bind_text(5, "laptop"));
    ASSERT_TRUE(stmt->bind_int(6, 1000 + static_cast<int64_t>(seq)));
    ASSERT_TRUE(user ? stmt->bind_text(7, *user) : stmt->bind_null(7));
    ASSERT_TRUE(stmt->bind_blob(8, encode_ops(ops)));
    ASSERT_TRUE(stmt->bind_int(9, json_len));
    ASSERT_TRUE(stmt->run());
    for (const Op& op : ops) {
      if (const auto* c = std::get_if<protocol::OpCreate>(&op.value)) {
        add_revision(c->revision, c->object, seq, c->body);
      } else if (const auto* u = std::get_if<protocol::OpUpdate>(&op.value)) {
        add_revision(u->revision, u->object, seq, u->body);
      }
    }
    exec(fmt::format("UPDATE namespaces SET head = {} WHERE id = {}", seq, ns_));
  }

  void add_revision(const Id& id, const Id& object, uint64_t seq, const RevisionBody& body) {
    auto stmt = conn().prepare(
        "INSERT INTO revisions (ns, id, object, base, seq, body) VALUES (?1, ?2, ?3, NULL, ?4, ?5)");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind_int(1, ns_));
    ASSERT_TRUE(bind_id(*stmt, 2, id));
    ASSERT_TRUE(bind_id(*stmt, 3, object));
    ASSERT_TRUE(stmt->bind_int(4, static_cast<int64_t>(seq)));
    ASSERT_TRUE(stmt->bind_blob(5, encode_body(body)));
    ASSERT_TRUE(stmt->run());
  }

  // Three commits of json_len 10 that create nothing.
  void three_commits(int64_t len1 = 10, int64_t len2 = 10, int64_t len3 = 10) {
    add_commit(1, {}, len1);
    add_commit(2, {}, len2);
    add_commit(3, {}, len3);
  }

  // A row of another folder, known by its number alone, whose operations
  // take `bytes`: a large commit beside the folder's rows in the journal's
  // key order. Its operations are never decoded by the reads of "docs".
  void add_foreign_row(int64_t ns, uint64_t seq, size_t bytes) {
    auto stmt = conn().prepare(
        "INSERT INTO journal (ns, seq, op_id, device, device_name, time, user, ops, json_len) "
        "VALUES (?1, ?2, ?3, ?4, 'phone', 0, NULL, ?5, ?6)");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind_int(1, ns));
    ASSERT_TRUE(stmt->bind_int(2, static_cast<int64_t>(seq)));
    ASSERT_TRUE(bind_id(*stmt, 3, id_of(0xE0, static_cast<uint8_t>(seq))));
    ASSERT_TRUE(bind_id(*stmt, 4, id_of(0xD0, 2)));
    ASSERT_TRUE(stmt->bind_blob(5, std::string(bytes, 'n')));
    ASSERT_TRUE(stmt->bind_int(6, static_cast<int64_t>(bytes)));
    ASSERT_TRUE(stmt->run());
  }

  // The bytes read runs over the database, on a reader of its own opened
  // for it (nothing in its page cache), the way a pool reader reads.
  uint64_t bytes_read(const std::function<void(Store&)>& run) {
    testing::CountingVfs vfs;
    auto reader = Connection::open_reader(dir_.file("meta.sqlite"), 1024);
    EXPECT_TRUE(reader) << error_of(reader);
    if (!reader) return 0;
    SqliteStore store(std::move(*reader));
    run(store);
    return vfs.bytes();
  }

  // No statement of the connection is left mid-step: a page that ends early
  // or fails must not keep a read snapshot open.
  bool all_statements_reset() {
    for (sqlite3_stmt* s = sqlite3_next_stmt(conn().raw(), nullptr); s != nullptr;
         s = sqlite3_next_stmt(conn().raw(), s)) {
      if (sqlite3_stmt_busy(s)) return false;
    }
    return true;
  }
};

TEST_F(JournalTest, NewFolder) {
  EXPECT_EQ(*store_->head("docs"), 0u);
  EXPECT_TRUE(store_->changes("docs", 0, kNoLimit, kNoBudget)->empty());
  EXPECT_TRUE(store_->change_headers("docs", 0, kNoLimit)->empty());
  EXPECT_TRUE(store_->changes_before("docs", kNoBudget, kNoLimit, kNoBudget)->empty());
  EXPECT_TRUE(store_->conflicts("docs")->empty());
  auto revs = store_->revisions("docs");
  ASSERT_TRUE(revs) << revs.error().fmt();
  ASSERT_EQ(revs->size(), 1u);
  EXPECT_EQ((*revs)[0].id, Id{});
  EXPECT_EQ((*revs)[0].object, Id{});
  EXPECT_EQ((*revs)[0].seq, 0u);
  EXPECT_EQ((*revs)[0].body.content, protocol::Content::dir());

  auto hist = store_->history("docs", Id{});
  ASSERT_TRUE(hist) << hist.error().fmt();
  ASSERT_EQ(hist->size(), 1u);
  EXPECT_EQ((*hist)[0].seq, 0u);
  EXPECT_EQ((*hist)[0].time, 0);
  EXPECT_EQ((*hist)[0].device_name, "");
  EXPECT_EQ((*hist)[0].user, std::nullopt);
  EXPECT_TRUE(store_->history("docs", id_of(0x77))->empty());
}

TEST_F(JournalTest, PagesByRowsAndBytes) {
  three_commits();
  constexpr uint64_t k2to63 = uint64_t{1} << 63;
  struct Case {
    uint64_t after;
    uint32_t limit;
    uint64_t budget;
    std::vector<uint64_t> want;
  };
  const Case cases[] = {
      {0, kNoLimit, kNoBudget, {1, 2, 3}},
      {0, kNoLimit, 15, {1, 2}},  // 10 before the second, 20 after it
      {0, kNoLimit, 20, {1, 2}},  // the commit reaching the budget is the last
      {0, kNoLimit, 21, {1, 2, 3}},
      {0, kNoLimit, 1, {1}},  // any budget but 0 takes one commit
      {0, kNoLimit, 0, {}},
      {0, 2, kNoBudget, {1, 2}},
      {0, 0, kNoBudget, {}},
      {1, kNoLimit, kNoBudget, {2, 3}},
      {3, kNoLimit, kNoBudget, {}},
      {99, kNoLimit, kNoBudget, {}},
      {k2to63, kNoLimit, kNoBudget, {}},
      {kNoBudget, kNoLimit, kNoBudget, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(seqs(store_->changes("docs", c.after, c.limit, c.budget)), c.want)
        << c.after << " " << c.limit << " " << c.budget;
    if (c.budget == kNoBudget) {
      EXPECT_EQ(seqs(store_->change_headers("docs", c.after, c.limit)), c.want) << c.after;
    }
  }
  EXPECT_TRUE(all_statements_reset());
}

TEST_F(JournalTest, PagesBeforeNewestFirst) {
  three_commits();
  struct Case {
    uint64_t before;
    uint32_t limit;
    uint64_t budget;
    std::vector<uint64_t> want;
  };
  const Case cases[] = {
      {kNoBudget, kNoLimit, kNoBudget, {3, 2, 1}},
      {uint64_t{1} << 63, kNoLimit, kNoBudget, {3, 2, 1}},
      {kNoBudget, kNoLimit, 15, {3, 2}},
      {kNoBudget, 1, kNoBudget, {3}},
      {kNoBudget, kNoLimit, 0, {}},
      {3, kNoLimit, kNoBudget, {2, 1}},
      {1, kNoLimit, kNoBudget, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(seqs(store_->changes_before("docs", c.before, c.limit, c.budget)), c.want)
        << c.before << " " << c.limit << " " << c.budget;
  }
}

TEST_F(JournalTest, BudgetSumSaturates) {
  constexpr int64_t kBig = std::numeric_limits<int64_t>::max();
  struct Case {
    std::vector<int64_t> lens;
    uint64_t budget;
    std::vector<uint64_t> want;
  };
  const Case cases[] = {
      // A negative json_len spends the whole budget: the page ends after it.
      {{10, -1, 10}, kNoBudget, {1, 2}},
      {{-5, 10, 10}, 1000, {1}},
      // 2^64 - 2 after two, then the third saturates instead of wrapping.
      {{kBig, kBig, kBig, 10}, kNoBudget, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    exec("DELETE FROM journal");
    for (size_t i = 0; i < c.lens.size(); ++i) add_commit(i + 1, {}, c.lens[i]);
    EXPECT_EQ(seqs(store_->changes("docs", 0, kNoLimit, c.budget)), c.want) << c.lens[1];
  }
}

TEST_F(JournalTest, OperationsComeBackWithTheirBodies) {
  const std::vector<Op> first = {create(1, 1, "a", 5), create(2, 2, "b", 6)};
  const std::vector<Op> second = {update(1, 1, 3, 7)};
  add_commit(1, first, 100, std::nullopt);
  add_commit(2, second, 50, "bob");
  auto page = store_->changes("docs", 0, kNoLimit, kNoBudget);
  ASSERT_TRUE(page) << page.error().fmt();
  ASSERT_EQ(page->size(), 2u);
  const Change& c = (*page)[0];
  EXPECT_EQ(c.seq, 1u);
  EXPECT_EQ(c.op_id, id_of(0xC0, 1));
  EXPECT_EQ(c.device, id_of(0xD0, 1));
  EXPECT_EQ(c.device_name, "laptop");
  EXPECT_EQ(c.time, 1001);
  EXPECT_EQ(c.user, std::nullopt);
  EXPECT_EQ(c.ops, first);
  EXPECT_EQ((*page)[1].ops, second);
  EXPECT_EQ((*page)[1].user, "bob");

  auto headers = store_->change_headers("docs", 0, kNoLimit);
  ASSERT_TRUE(headers) << headers.error().fmt();
  ASSERT_EQ(headers->size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    Change want = (*page)[i];
    want.ops.clear();
    const Change& got = (*headers)[i];
    EXPECT_EQ(std::tie(got.seq, got.op_id, got.device, got.device_name, got.time, got.ops, got.user),
              std::tie(want.seq, want.op_id, want.device, want.device_name, want.time, want.ops,
                       want.user));
  }

  auto hist = store_->history("docs", id_of(0xA0, 1));
  ASSERT_TRUE(hist) << hist.error().fmt();
  ASSERT_EQ(hist->size(), 2u);
  EXPECT_EQ((*hist)[0].id, id_of(0xB0, 3));
  EXPECT_EQ((*hist)[0].object, id_of(0xA0, 1));
  EXPECT_EQ((*hist)[0].seq, 2u);
  EXPECT_EQ((*hist)[0].body, file_body(7));
  EXPECT_EQ((*hist)[0].time, 1002);
  EXPECT_EQ((*hist)[0].device_name, "laptop");
  EXPECT_EQ((*hist)[0].user, "bob");
  EXPECT_EQ((*hist)[1].id, id_of(0xB0, 1));
  EXPECT_EQ((*hist)[1].user, std::nullopt);  // a commit without a user

  auto revs = store_->revisions("docs");
  ASSERT_TRUE(revs) << revs.error().fmt();
  std::vector<uint64_t> rev_seqs;
  for (const RevisionRow& r : *revs) rev_seqs.push_back(r.seq);
  EXPECT_EQ(rev_seqs, (std::vector<uint64_t>{0, 1, 1, 2}));
  EXPECT_EQ(revs->back().body, file_body(7));
}

TEST_F(JournalTest, HistoryOrdersTiesByRevisionId) {
  add_commit(1, {create(1, 9, "a", 1)}, 10);
  // Two more revisions of the object at one seq, written out of id order.
  add_revision(id_of(0xB0, 5), id_of(0xA0, 1), 2, file_body(2));
  add_revision(id_of(0xB0, 4), id_of(0xA0, 1), 2, file_body(3));
  auto hist = store_->history("docs", id_of(0xA0, 1));
  ASSERT_TRUE(hist) << hist.error().fmt();
  std::vector<Id> ids;
  for (const HistoryRow& h : *hist) ids.push_back(h.id);
  EXPECT_EQ(ids, (std::vector<Id>{id_of(0xB0, 4), id_of(0xB0, 5), id_of(0xB0, 9)}));
}

TEST_F(JournalTest, ConflictsBySeqThenCopyAndOnlyWithTheirCommit) {
  add_commit(1, {}, 10);
  add_commit(2, {}, 10);
  const std::string ns = std::to_string(ns_);
  // Copy ids chosen so that bytewise order differs from insertion order; the
  // conflict at seq 7 has no commit and is not listed.
  exec("INSERT INTO conflicts (ns, seq, copy, object, competing) VALUES "
       "(" + ns + ", 2, x'ff000000000000000000000000000000', zeroblob(16), zeroblob(16)),"
       "(" + ns + ", 2, x'10000000000000000000000000000000', zeroblob(16), zeroblob(16)),"
       "(" + ns + ", 1, x'20000000000000000000000000000000', x'a0000000000000000000000000000001',"
       " x'b0000000000000000000000000000001'),"
       "(" + ns + ", 7, x'01000000000000000000000000000000', zeroblob(16), zeroblob(16))");
  auto rows = store_->conflicts("docs");
  ASSERT_TRUE(rows) << rows.error().fmt();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].seq, 1u);
  EXPECT_EQ((*rows)[0].copy, id_of(0x20));
  EXPECT_EQ((*rows)[0].object, id_of(0xA0, 1));
  EXPECT_EQ((*rows)[0].competing_revision, id_of(0xB0, 1));
  EXPECT_EQ((*rows)[0].device_name, "laptop");
  EXPECT_EQ((*rows)[0].time, 1001);
  EXPECT_EQ((*rows)[1].copy, id_of(0x10));
  EXPECT_EQ((*rows)[2].copy, id_of(0xFF));
}

TEST_F(JournalTest, FormerAndUnknownFolderNames) {
  three_commits();
  ASSERT_TRUE(store_->rename_folder("docs", "papers"));
  EXPECT_EQ(*store_->head("docs"), 3u);
  EXPECT_EQ(*store_->head("papers"), 3u);
  EXPECT_EQ(seqs(store_->changes("docs", 1, kNoLimit, kNoBudget)), (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(seqs(store_->changes_before("docs", 3, kNoLimit, kNoBudget)),
            (std::vector<uint64_t>{2, 1}));
  const std::string want = "no namespace nope";
  EXPECT_EQ(error_of(store_->head("nope")), want);
  EXPECT_EQ(error_of(store_->changes("nope", 0, 1, 1)), want);
  EXPECT_EQ(error_of(store_->change_headers("nope", 0, 1)), want);
  EXPECT_EQ(error_of(store_->changes_before("nope", 0, 1, 1)), want);
  EXPECT_EQ(error_of(store_->conflicts("nope")), want);
  EXPECT_EQ(error_of(store_->revisions("nope")), want);
  EXPECT_EQ(error_of(store_->history("nope", Id{})), want);
}

// The sizes read without the operations name the rows the page itself
// takes, by limit and by budget alike, with their json_len summed as the
// budget sums it and their texts counted in bytes, not characters.
TEST_F(JournalTest, SizesNameTheRowsOfThePage) {
  add_commit(1, {create(1, 1, "a", 5)}, 10);
  add_commit(2, {}, 20, std::nullopt);
  add_commit(3, {}, 30, "\xc3\xa9\xf0\x9f\x98\x80");  // 2 characters, 6 bytes
  exec("UPDATE journal SET device_name = 'caf\xc3\xa9' WHERE seq = 2");
  const uint64_t text[] = {6 + 3, 5, 6 + 6};  // "laptop" + "ann", "café", "laptop" + user
  struct Case {
    uint64_t after;
    uint32_t limit;
    uint64_t budget;
  };
  const Case cases[] = {
      {0, kNoLimit, kNoBudget}, {0, kNoLimit, 15}, {0, kNoLimit, 30}, {0, kNoLimit, 31}, {0, kNoLimit, 1},
      {0, kNoLimit, 0},         {0, 2, kNoBudget}, {0, 0, kNoBudget}, {1, kNoLimit, 20}, {3, kNoLimit, kNoBudget},
  };
  for (const Case& c : cases) {
    for (bool ops : {true, false}) {
      auto page = ops ? store_->changes("docs", c.after, c.limit, c.budget)
                      : store_->change_headers("docs", c.after, c.limit);
      ASSERT_TRUE(page) << page.error().fmt();
      auto sizes = store_->change_sizes("docs", c.after, c.limit, c.budget, ops);
      ASSERT_TRUE(sizes) << sizes.error().fmt();
      uint64_t json = 0, bytes = 0;
      for (const Change& change : *page) {
        json += ops ? 10 * change.seq : 0;
        bytes += text[change.seq - 1];
      }
      EXPECT_EQ(sizes->rows, page->size()) << c.after << " " << c.limit << " " << c.budget << " " << ops;
      EXPECT_EQ(sizes->ops_json, json) << c.after << " " << c.limit << " " << c.budget << " " << ops;
      EXPECT_EQ(sizes->text_bytes, bytes) << c.after << " " << c.limit << " " << c.budget << " " << ops;
    }
  }
  // A json_len that tells nothing counts as the most there is, and ends the
  // rows where the page ends them.
  constexpr uint64_t kMost = std::numeric_limits<uint64_t>::max();
  for (const char* damage : {"json_len = -1", "json_len = 1.5", "json_len = 'x'"}) {
    exec(fmt::format("UPDATE journal SET {} WHERE seq = 2", damage));
    auto sizes = store_->change_sizes("docs", 0, kNoLimit, kNoBudget, true);
    ASSERT_TRUE(sizes) << sizes.error().fmt();
    EXPECT_EQ(sizes->rows, 2u) << damage;
    EXPECT_EQ(sizes->ops_json, kMost) << damage;
    exec("UPDATE journal SET json_len = 20 WHERE seq = 2");
  }
  EXPECT_EQ(error_of(store_->change_sizes("nope", 0, 1, 1, true)), "no namespace nope");
  EXPECT_TRUE(all_statements_reset());
}

TEST_F(JournalTest, ConflictSizesCountTheListedRows) {
  add_commit(1, {}, 10);
  exec("UPDATE journal SET device_name = 'caf\xc3\xa9' WHERE seq = 1");
  add_commit(2, {}, 10);
  const std::string ns = std::to_string(ns_);
  auto sizes = store_->conflict_sizes("docs");
  ASSERT_TRUE(sizes) << sizes.error().fmt();
  EXPECT_EQ(sizes->rows, 0u);
  EXPECT_EQ(sizes->text_bytes, 0u);
  // The conflict at seq 7 has no commit: neither list holds it.
  exec("INSERT INTO conflicts (ns, seq, copy, object, competing) VALUES "
       "(" + ns + ", 2, x'ff000000000000000000000000000000', zeroblob(16), zeroblob(16)),"
       "(" + ns + ", 2, x'10000000000000000000000000000000', zeroblob(16), zeroblob(16)),"
       "(" + ns + ", 1, x'20000000000000000000000000000000', zeroblob(16), zeroblob(16)),"
       "(" + ns + ", 7, x'01000000000000000000000000000000', zeroblob(16), zeroblob(16))");
  auto rows = store_->conflicts("docs");
  ASSERT_TRUE(rows) << rows.error().fmt();
  sizes = store_->conflict_sizes("docs");
  ASSERT_TRUE(sizes) << sizes.error().fmt();
  EXPECT_EQ(sizes->rows, rows->size());
  EXPECT_EQ(sizes->text_bytes, 5u + 6 + 6);
  EXPECT_EQ(error_of(store_->conflict_sizes("nope")), "no namespace nope");
}

// A history's sizes count its rows, a revision without a commit among
// them, and the bytes of the device names and users they show.
TEST_F(JournalTest, HistorySizesCountItsRows) {
  add_commit(1, {create(1, 1, "a", 5)}, 10);
  add_commit(2, {update(1, 1, 2, 6)}, 10, std::nullopt);
  add_commit(3, {update(1, 2, 3, 7)}, 10, "\xc3\xa9");
  add_revision(id_of(0xB0, 9), id_of(0xA0, 1), 9, file_body(1));  // no commit at 9
  auto rows = store_->history("docs", id_of(0xA0, 1));
  ASSERT_TRUE(rows) << rows.error().fmt();
  uint64_t bytes = 0;
  for (const HistoryRow& row : *rows) bytes += row.device_name.size() + row.user.value_or("").size();
  auto sizes = store_->history_sizes("docs", id_of(0xA0, 1));
  ASSERT_TRUE(sizes) << sizes.error().fmt();
  EXPECT_EQ(sizes->rows, rows->size());
  EXPECT_EQ(sizes->rows, 4u);
  EXPECT_EQ(sizes->text_bytes, bytes);
  EXPECT_EQ(sizes->text_bytes, 6u + 3 + 6 + 6 + 2);
  sizes = store_->history_sizes("docs", id_of(0x77));
  ASSERT_TRUE(sizes);
  EXPECT_EQ(sizes->rows, 0u);
  EXPECT_EQ(error_of(store_->history_sizes("nope", Id{})), "no namespace nope");
}

// A damaged second row fails the whole page; the same row past the spent
// budget is never read, so the page before it comes back.
TEST_F(JournalTest, DamagedRowsFailThePageUnlessPastTheBudget) {
  struct Case {
    const char* damage;  // applied to the row of seq 2
    const char* want;
  };
  const Case cases[] = {
      {"device = zeroblob(15)", "a stored ID is not 16 bytes"},
      {"op_id = zeroblob(17)", "a stored ID is not 16 bytes"},
      {"time = 'noon'", "column time is TEXT, not INTEGER"},
      {"device_name = x'6869'", "column device_name is BLOB, not TEXT"},
      {"ops = x'02'", "commit 2: a commit's operations in the database do not parse"},
      {"json_len = 1.5", "column json_len is REAL, not INTEGER"},
      {"user = x'37'", "column user is BLOB, not TEXT"},
      {"seq = 2.5", "column seq is REAL, not INTEGER"},
  };
  for (const Case& c : cases) {
    exec("DELETE FROM journal");
    three_commits();
    exec(fmt::format("UPDATE journal SET {} WHERE seq = 2", c.damage));
    EXPECT_EQ(error_of(store_->changes("docs", 0, kNoLimit, kNoBudget)), c.want) << c.damage;
    EXPECT_EQ(seqs(store_->changes("docs", 0, kNoLimit, 10)), (std::vector<uint64_t>{1}))
        << c.damage;
    EXPECT_TRUE(all_statements_reset()) << c.damage;
  }
  // The order of the row's checks: a bad id is met before a bad ops BLOB.
  exec("UPDATE journal SET device = zeroblob(15), ops = x'02' WHERE seq = 1");
  EXPECT_EQ(error_of(store_->changes("docs", 0, kNoLimit, kNoBudget)),
            "a stored ID is not 16 bytes");
}

TEST_F(JournalTest, DamagedRowsInTheOtherReads) {
  add_commit(1, {create(1, 1, "a", 5)}, 10);
  struct Case {
    const char* damage;
    const char* want_revisions;
    const char* want_history;
  };
  const Case cases[] = {
      {"UPDATE revisions SET body = x'01ff' WHERE seq = 1",
       "a revision's body in the database does not parse",
       "a revision's body in the database does not parse"},
      {"UPDATE revisions SET id = zeroblob(3) WHERE seq = 1", "a stored ID is not 16 bytes",
       "a stored ID is not 16 bytes"},
      {"UPDATE journal SET time = 'noon'", "no error", "column time is TEXT, not INTEGER"},
      {"UPDATE journal SET user = x'37'", "no error", "column user is BLOB, not TEXT"},
  };
  for (const Case& c : cases) {
    exec("BEGIN");
    exec(c.damage);
    EXPECT_EQ(error_of(store_->revisions("docs")), c.want_revisions) << c.damage;
    EXPECT_EQ(error_of(store_->history("docs", id_of(0xA0, 1))), c.want_history) << c.damage;
    exec("ROLLBACK");
  }
  exec("INSERT INTO conflicts (ns, seq, copy, object, competing) VALUES (" +
       std::to_string(ns_) + ", 1, zeroblob(16), zeroblob(15), zeroblob(16))");
  EXPECT_EQ(error_of(store_->conflicts("docs")), "a stored ID is not 16 bytes");
  exec("UPDATE conflicts SET object = zeroblob(16), copy = 'x'");
  EXPECT_EQ(error_of(store_->conflicts("docs")), "column copy is TEXT, not BLOB");
  exec("UPDATE namespaces SET head = 'x'");
  EXPECT_EQ(error_of(store_->head("docs")), "column head is TEXT, not INTEGER");
}

TEST_F(JournalTest, AMissingRevisionFailsThePage) {
  add_commit(1, {create(1, 1, "a", 5)}, 10);
  exec("DELETE FROM revisions WHERE seq = 1");
  EXPECT_EQ(error_of(store_->changes("docs", 0, kNoLimit, kNoBudget)),
            fmt::format("commit 1 names revision {}, which the database does not hold",
                        id_of(0xB0, 1).fmt()));
  // The headers do not read the operations.
  EXPECT_EQ(seqs(store_->change_headers("docs", 0, kNoLimit)), (std::vector<uint64_t>{1}));
}

// A page looks its bodies up in revision id order, not in page order. Here
// the revision ids fall as the page goes on, so the two orders are opposite:
// every body must still land in its own operation, and of several faults the
// page must report the one met first reading row by row, each row's bodies
// in operation order before the next row.
TEST_F(JournalTest, BodiesLookedUpOutOfOrderKeepThePageOrder) {
  const std::vector<Op> c1 = {create(1, 9, "a", 1), create(2, 8, "b", 2)};
  const std::vector<Op> c2 = {create(3, 7, "c", 3), create(4, 6, "d", 4)};
  const std::vector<Op> c3 = {create(5, 5, "e", 5), update(1, 9, 4, 6)};
  add_commit(1, c1, 10);
  add_commit(2, c2, 10);
  add_commit(3, c3, 10);

  auto page = store_->changes("docs", 0, kNoLimit, kNoBudget);
  ASSERT_TRUE(page) << page.error().fmt();
  ASSERT_EQ(page->size(), 3u);
  EXPECT_EQ((*page)[0].ops, c1);
  EXPECT_EQ((*page)[1].ops, c2);
  EXPECT_EQ((*page)[2].ops, c3);
  auto before = store_->changes_before("docs", 4, kNoLimit, kNoBudget);
  ASSERT_TRUE(before) << before.error().fmt();
  ASSERT_EQ(before->size(), 3u);
  EXPECT_EQ((*before)[0].ops, c3);
  EXPECT_EQ((*before)[2].ops, c1);

  const auto rev = [](uint8_t r) { return id_of(0xB0, r).fmt(); };
  const auto missing = [&](int seq, uint8_t r) {
    return fmt::format("commit {} names revision {}, which the database does not hold", seq,
                       rev(r));
  };
  const auto undecodable = [&](uint8_t r) {
    return fmt::format("revision {}: a revision's body in the database does not parse", rev(r));
  };
  const auto held_elsewhere = [&](int seq, uint8_t r, uint8_t object, uint8_t stored_object,
                                  int stored_seq) {
    return fmt::format(
        "commit {} names revision {} of object {}, and the database holds it for object {} at "
        "commit {}",
        seq, rev(r), id_of(0xA0, object).fmt(), id_of(0xA0, stored_object).fmt(), stored_seq);
  };
  const std::string moved_7 = held_elsewhere(2, 7, 3, 3, 3);
  const std::string other_object_9 = held_elsewhere(1, 9, 1, 7, 1);
  const auto where = [&](uint8_t r) {
    return fmt::format("ns = {} AND id = x'{}'", ns_, rev(r));
  };
  struct Case {
    std::vector<std::string> damage;
    std::string want;
  };
  const std::vector<Case> cases = {
      // Two rows' bodies: the earlier row's, though its id sorts last.
      {{"DELETE FROM revisions WHERE " + where(8), "DELETE FROM revisions WHERE " + where(6)},
       missing(1, 8)},
      // Within a row, by operation: an undecodable body before a missing one.
      {{"DELETE FROM revisions WHERE " + where(8),
        "UPDATE revisions SET body = x'01ff' WHERE " + where(9)},
       undecodable(9)},
      {{"DELETE FROM revisions WHERE " + where(8),
        "UPDATE revisions SET object = x'" + id_of(0xA0, 7).fmt() + "' WHERE " + where(9)},
       other_object_9},
      {{"UPDATE revisions SET seq = 3 WHERE " + where(7),
        "UPDATE revisions SET body = x'01ff' WHERE " + where(6)},
       moved_7},
      // A body's fault before a later row's own fault, and the other way round.
      {{"UPDATE journal SET ops = x'02' WHERE seq = 2", "DELETE FROM revisions WHERE " + where(8)},
       missing(1, 8)},
      {{"UPDATE journal SET time = 'noon' WHERE seq = 3",
        "UPDATE revisions SET body = x'01ff' WHERE " + where(6)},
       undecodable(6)},
      {{"UPDATE journal SET ops = x'02' WHERE seq = 2", "DELETE FROM revisions WHERE " + where(5)},
       "commit 2: a commit's operations in the database do not parse"},
      {{"UPDATE revisions SET body = x'01ff' WHERE " + where(6),
        "DELETE FROM revisions WHERE " + where(5)},
       undecodable(6)},
  };
  for (const Case& c : cases) {
    exec("BEGIN");
    for (const std::string& sql : c.damage) exec(sql);
    EXPECT_EQ(error_of(store_->changes("docs", 0, kNoLimit, kNoBudget)), c.want) << c.damage[0];
    EXPECT_TRUE(all_statements_reset()) << c.damage[0];
    exec("ROLLBACK");
  }

  // A missing body past the budget goes unreported.
  exec("DELETE FROM revisions WHERE " + where(5));
  EXPECT_EQ(seqs(store_->changes("docs", 0, kNoLimit, 20)), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(error_of(store_->changes("docs", 0, kNoLimit, kNoBudget)), missing(3, 5));
}

// The folder's pages end on its last row: the next row of the journal is
// another folder's, here a large one, and SQLite reads a row whole to
// compare its key with the end of a range. Each read stays far below it.
TEST_F(JournalTest, ReadsStopAtTheFoldersLastRow) {
  for (uint64_t seq = 1; seq <= 100; ++seq) add_commit(seq, {}, 10);
  constexpr size_t kLarge = size_t{4} << 20;
  add_foreign_row(ns_ + 1, 1, kLarge);
  struct Case {
    const char* name;
    std::function<void(Store&)> run;
  };
  const Case cases[] = {
      {"changes to the head",
       [](Store& s) { EXPECT_EQ(seqs(s.changes("docs", 98, kNoLimit, kNoBudget)), (std::vector<uint64_t>{99, 100})); }},
      {"changes at the head",
       [](Store& s) { EXPECT_EQ(seqs(s.changes("docs", 100, kNoLimit, kNoBudget)), std::vector<uint64_t>{}); }},
      {"change headers",
       [](Store& s) { EXPECT_EQ(seqs(s.change_headers("docs", 98, kNoLimit)), (std::vector<uint64_t>{99, 100})); }},
      {"change sizes", [](Store& s) { EXPECT_EQ(s.change_sizes("docs", 98, kNoLimit, kNoBudget, true)->rows, 2u); }},
      {"header sizes", [](Store& s) { EXPECT_EQ(s.change_sizes("docs", 98, kNoLimit, kNoBudget, false)->rows, 2u); }},
      {"sizes at the head",
       [](Store& s) { EXPECT_EQ(s.change_sizes("docs", 100, kNoLimit, kNoBudget, true)->rows, 0u); }},
      {"largest row", [](Store& s) { EXPECT_LT(*s.journal_row_bound("docs"), uint64_t{1} << 10); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_LT(bytes_read(c.run), kLarge / 8);
  }
}

// The same going back: a page before a seq ends on the folder's first row,
// not on the last row of the folder before it.
TEST_F(JournalTest, ReadsBackStopAtTheFoldersFirstRow) {
  for (uint64_t seq = 1; seq <= 100; ++seq) add_commit(seq, {}, 10);
  constexpr size_t kLarge = size_t{4} << 20;
  add_foreign_row(ns_ - 1, 1000, kLarge);
  struct Case {
    uint64_t before;
    std::vector<uint64_t> want;
  };
  const Case cases[] = {{3, {2, 1}}, {2, {1}}, {1, {}}, {0, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    const uint64_t bytes = bytes_read(
        [&](Store& s) { EXPECT_EQ(seqs(s.changes_before("docs", c.before, kNoLimit, kNoBudget)), c.want); });
    EXPECT_LT(bytes, kLarge / 8);
  }
}

}  // namespace
}  // namespace tolvo::store
