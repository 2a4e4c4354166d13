/*
 * Checks the commit against protocol::Tree and against the promises of commit.h. Each test opens a
 * fresh database holding folder "f" through SqliteStore and builds operations from small helpers
 * keyed by a byte. Outcomes are compared as text from outcome_text, and tables as text from
 * snapshot or stored_state. Refusals and errors must leave every row as it was and no transaction
 * open, while accepted batches must leave the same entries and objects as a Tree given the same
 * operations. Further tests cover repeated op_ids, journal and conflict rows, two connections at
 * once, json_len, groups, conditions and a full disk.
 */
#include "store/commit.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "protocol/op_json.h"
#include "protocol/tree.h"
#include "store/full_disk_vfs.h"
#include "store/lookup.h"
#include "store/op_gen_testing.h"
#include "store/ops_codec.h"
#include "store/rows.h"
#include "store/sqlite_store.h"
#include "store/test_util.h"

namespace tolvo::store {
namespace {

using namespace protocol;
using K = OpReject::Kind;

// Object n: the Id ending in byte n (0 is the root).
Id id(uint8_t n) {
  // Only byte 15 is set here, so id(n) is a different Id for each n from 0 to 255, and
  // ConflictRows expects its hex to end in n.
  Id i;
  i.bytes[15] = n;
  return i;
}

// A new revision Id for every call, from any thread: the revisions table
// takes each once.
Id next_rev() {
  // The counter is shared by every thread and test in the process, and each increment yields a
  // value not given before. So each call's Id is new, even when two connections commit at once.
  static std::atomic<uint32_t> counter = 0;
  Id i;
  i.bytes[0] = 0xee;
  const uint32_t n = ++counter;
  std::memcpy(i.bytes.data() + 1, &n, sizeof n);
  return i;
}

Name nm(const std::string& s) { return *Name::make(s); }
// at(p, "x") is the entry named x in directory p; for example, at(0, "d") is /d.
Link at(uint8_t parent, const std::string& name) { return Link{id(parent), nm(name)}; }

// There is one fixed body per kind, so between operations only the kind of a body changes.
RevisionBody dir_body() { return RevisionBody{Content::dir(), {}}; }
RevisionBody file_body() { return RevisionBody{Content::file(Hash{}, 7), {}}; }
RevisionBody symlink_body() { return RevisionBody{Content::symlink("target"), {}}; }

// Each create gets a fresh revision and no conflict_of; tests that need a conflict copy set
// conflict_of afterwards.
Op create(uint8_t n, RevisionBody body, Link link) {
  return Op{OpCreate{id(n), next_rev(), std::move(body), std::move(link), std::nullopt}};
}
Op mkdir(uint8_t n, Link link) { return create(n, dir_body(), std::move(link)); }
Op mkfile(uint8_t n, Link link) { return create(n, file_body(), std::move(link)); }
Op link(uint8_t n, Link link) { return Op{OpLink{id(n), std::move(link)}}; }
// When given, base is checked against the object's head, as the "unlink stale base" case shows.
Op unlink(uint8_t n, Link link, std::optional<Id> base = std::nullopt) {
  return Op{OpUnlink{id(n), std::move(link), base}};
}
Op move(uint8_t n, Link from, Link to) { return Op{OpMove{id(n), std::move(from), std::move(to)}}; }
Op update(uint8_t n, Id base, RevisionBody body) {
  return Op{OpUpdate{id(n), base, next_rev(), std::move(body), std::nullopt}};
}
// also names further objects the note refers to; each must exist, as "note missing also" shows by
// refusing on the first missing one.
Op note(uint8_t n, std::vector<uint8_t> also = {}) {
  OpNote o{id(n), "text", {}};
  for (uint8_t a : also) o.also.push_back(id(a));
  return Op{std::move(o)};
}

// Calls the free commit on any connection, with time 0 and no user; ConcurrentConnections uses it
// on connections of its own.
Result<CommitOutcome> commit_in(Connection& conn, const CommitRequest& req) {
  return store::commit(conn, "f", req, 0, std::nullopt);
}

// Flattens an outcome for comparison into one of these forms: "committed 2", "committed 1
// repeated", "rejected 3 name_taken <id>" or "error: <text>".
std::string outcome_text(const Result<CommitOutcome>& r) {
  if (!r) return "error: " + r.error().fmt();
  if (const auto* c = std::get_if<Committed>(&*r)) {
    return fmt::format("committed {}{}", c->seq, c->repeated ? " repeated" : "");
  }
  const auto& x = std::get<Rejected>(*r);
  return fmt::format("rejected {} {} {}", x.op_index, OpReject::kind_name(x.kind), x.object.fmt());
}

class CommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // files_ gives each SetUp a new file, so a test that calls TearDown and SetUp once per case
    // starts from an empty database. The first file is meta0.sqlite, which ConcurrentConnections
    // opens again.
    auto opened = testing::open_current_schema(dir_.file(fmt::format("meta{}.sqlite", files_++)));
    ASSERT_TRUE(opened) << opened.error().fmt();
    store_.emplace(std::move(*opened));
    ASSERT_TRUE(store_->ensure_folder("f"));
  }

  Connection& conn() { return store_->connection(); }

  Result<CommitOutcome> commit(std::vector<Op> ops, std::string_view folder = "f",
                               std::optional<Id> op_id = std::nullopt) {
    // The op_id is fresh unless one is passed, so only tests that pass one can meet a repeat; the
    // device, its name and the time are fixed.
    CommitRequest req{op_id ? *op_id : next_rev(), id(99), "laptop", std::move(ops)};
    return store_->commit(folder, req, 1700000000, std::nullopt);
  }

  // Every row of every table the commit touches, as text.
  std::string snapshot() { return snapshot_of(conn()); }
  static std::string snapshot_of(Connection& conn) {
    // Reads each table in a fixed order, with blobs as hex and NULL as the word NULL, cells ended
    // by | and tables by --. So two equal strings mean equal rows.
    std::string out;
    for (const char* sql : {
             "SELECT ns, hex(id), kind, hex(head) FROM objects ORDER BY 1, 2",
             "SELECT ns, hex(parent), hex(name), hex(object) FROM entries ORDER BY 1, 2, 3",
             "SELECT ns, hex(id), hex(object), hex(base), seq, hex(body) FROM revisions ORDER BY "
             "1, 2",
             "SELECT ns, seq, hex(op_id), hex(device), device_name, time, user, hex(ops), json_len "
             "FROM journal ORDER BY 1, 2",
             "SELECT ns, seq, hex(copy), hex(object), hex(competing) FROM conflicts ORDER BY 1, 2, "
             "3",
             "SELECT id, name, head FROM namespaces ORDER BY 1",
         }) {
      auto stmt = conn.prepare(sql);
      if (!stmt) return "prepare failed";
      const int n = sqlite3_column_count(stmt->raw());
      while (*stmt->step()) {
        for (int i = 0; i < n; ++i) {
          const auto* text = sqlite3_column_text(stmt->raw(), i);
          out += text == nullptr ? "NULL" : reinterpret_cast<const char*>(text);
          out += '|';
        }
        out += '\n';
      }
      out += "--\n";
    }
    return out;
  }

  uint64_t stored_head() {
    auto stmt = conn().prepare("SELECT head FROM namespaces WHERE name = 'f'");
    // ~0 is never a head these tests expect, so a missing row or a failed prepare fails the
    // comparison.
    if (!stmt || !stmt->first_row()) return ~0ull;
    return *stmt->uint64(0);
  }

  // The stored entries and objects in the form of dump(Tree).
  std::string stored_state(std::string_view folder = "f") {
    // The lines match tree_state's text, and the tests compare the two strings whole, so both must
    // give their entries and objects in the same order.
    std::string out;
    // Only this folder's rows are read; rows of another folder in the same tables are left out.
    auto ns = namespace_id(conn(), folder);
    if (!ns) return "no folder";
    auto e = conn().prepare(
        "SELECT parent, name, object FROM entries WHERE ns = ?1 ORDER BY parent, name");
    e->bind_int(1, *ns);
    while (*e->step()) {
      out += fmt::format("entry {} {} {}\n", read_id(*e, 0)->fmt(), *e->blob(1),
                         read_id(*e, 2)->fmt());
    }
    auto o = conn().prepare("SELECT id, kind, head FROM objects WHERE ns = ?1 ORDER BY id");
    o->bind_int(1, *ns);
    while (*o->step()) {
      out += fmt::format("object {} {} {}\n", read_id(*o, 0)->fmt(), *o->text(1),
                         read_id(*o, 2)->fmt());
    }
    return out;
  }

  static std::string tree_state(const Tree& t) {
    std::string out;
    t.for_each_entry([&](const Id& parent, const Name& name, const Id& object) {
      out += fmt::format("entry {} {} {}\n", parent.fmt(), name.bytes(), object.fmt());
    });
    t.for_each_object([&](const Id& object, ObjectKind kind, const Id& head, bool) {
      out += fmt::format("object {} {} {}\n", object.fmt(), kind.fmt(), head.fmt());
    });
    return out;
  }

  testing::TempDir dir_;
  int files_ = 0;
  Result<CommitOutcome> last_ = Committed{};
  std::optional<SqliteStore> store_;
};

// The refusals and acceptances worth naming, each after a setup batch,
// through the store and the tree alike.
TEST_F(CommitTest, CasesAgreeWithTree) {
  // 1 dir /d, 2 file /d/f, 3 file /g (also linked as /d/g2), 4 symlink /s,
  // 5 dir /d/e, 6 dir /x unlinked (deleted), 7 file linked nowhere.
  const Id zero = Id::zero();
  struct Case {
    const char* what;
    Op op;
    std::string expect;  // "ok" or "kind object"
  };
  std::vector<Op> setup = {
      mkdir(1, at(0, "d")),
      mkfile(2, at(1, "f")),
      mkfile(3, at(0, "g")),
      link(3, at(1, "g2")),
      create(4, symlink_body(), at(0, "s")),
      mkdir(5, at(1, "e")),
      mkdir(6, at(0, "x")),
      unlink(6, at(0, "x")),
      mkfile(7, at(0, "h")),
      unlink(7, at(0, "h")),
  };
  // Gives the revision a setup create gave its object, which is that object's head. For example,
  // setup[8] is the create of 7, so h7 = head(8), while h6 = head(6) is the create of 6.
  const auto head = [&](size_t i) { return std::get<OpCreate>(setup[i].value).revision; };
  const Id h1 = head(0), h2 = head(1), h6 = head(6), h7 = head(8);
  // Builds the expected text of a refusal; for example, no(K::kCycle, 1) is the cycle kind's name
  // followed by id(1).
  const auto no = [](K kind, uint8_t n) {
    return fmt::format("{} {}", OpReject::kind_name(kind), id(n).fmt());
  };
  // Every case runs against the same setup. "update root" with base zero is accepted, so the
  // root's head is the zero Id. "move onto itself" fails with name_taken because the target entry
  // is the source entry itself.
  std::vector<Case> cases = {
      {"create root", mkdir(0, at(0, "r")), no(K::kRootEntry, 0)},
      {"link root", link(0, at(1, "r")), no(K::kRootEntry, 0)},
      {"unlink root", unlink(0, at(0, "r")), no(K::kRootEntry, 0)},
      {"move root", move(0, at(0, "r"), at(1, "r")), no(K::kRootEntry, 0)},
      {"update root", update(0, zero, dir_body()), "ok"},
      {"note on root", note(0), "ok"},
      {"create existing", mkfile(2, at(0, "n")), no(K::kObjectExists, 2)},
      {"create deleted one again", mkfile(7, at(0, "n")), no(K::kObjectExists, 7)},
      {".tolvo in root", mkfile(10, at(0, ".tolvo")), no(K::kReservedName, 10)},
      {".tolvo elsewhere", mkfile(10, at(1, ".tolvo")), "ok"},
      {"parent a file", mkfile(10, at(2, "n")), no(K::kBadParent, 10)},
      {"parent a symlink", mkfile(10, at(4, "n")), no(K::kBadParent, 10)},
      {"parent missing", mkfile(10, at(50, "n")), no(K::kBadParent, 10)},
      {"parent deleted dir", mkfile(10, at(6, "n")), no(K::kBadParent, 10)},
      {"name taken", mkfile(10, at(1, "f")), no(K::kNameTaken, 10)},
      {"link missing", link(50, at(0, "n")), no(K::kNoSuchObject, 50)},
      {"link file twice", link(2, at(0, "n")), "ok"},
      {"link linked dir", link(5, at(0, "n")), no(K::kDirMultiLink, 5)},
      {"link deleted dir back", link(6, at(1, "n")), "ok"},
      {"link deleted file back", link(7, at(5, "n")), "ok"},
      {"link into reserved", link(2, at(0, ".tolvo")), no(K::kReservedName, 2)},
      {"unlink wrong object", unlink(2, at(0, "g")), no(K::kNoSuchEntry, 2)},
      {"unlink missing entry", unlink(2, at(0, "zz")), no(K::kNoSuchEntry, 2)},
      {"unlink stale base", unlink(2, at(1, "f"), id(77)), no(K::kStaleBase, 2)},
      {"unlink dir with child", unlink(1, at(0, "d")), no(K::kNotEmpty, 1)},
      {"unlink empty dir", unlink(5, at(1, "e")), "ok"},
      {"unlink one of two links", unlink(3, at(0, "g")), "ok"},
      {"move onto itself", move(2, at(1, "f"), at(1, "f")), no(K::kNameTaken, 2)},
      {"move dir under itself", move(1, at(0, "d"), at(1, "n")), no(K::kCycle, 1)},
      {"move dir under its child", move(1, at(0, "d"), at(5, "n")), no(K::kCycle, 1)},
      {"move dir", move(5, at(1, "e"), at(0, "e")), "ok"},
      {"move file", move(2, at(1, "f"), at(0, "f")), "ok"},
      {"move from missing", move(2, at(0, "f"), at(0, "q")), no(K::kNoSuchEntry, 2)},
      {"move into a file", move(2, at(1, "f"), at(3, "q")), no(K::kBadParent, 2)},
      {"update missing", update(50, zero, file_body()), no(K::kNoSuchObject, 50)},
      {"update stale", update(2, id(77), file_body()), no(K::kStaleBase, 2)},
      {"update root's kind", update(0, zero, file_body()), no(K::kKindChange, 0)},
      {"update dir to symlink", update(1, h1, symlink_body()), no(K::kKindChange, 1)},
      {"update dir", update(1, h1, dir_body()), "ok"},
      {"update file", update(2, h2, file_body()), "ok"},
      {"update file, old base", update(2, zero, file_body()), no(K::kStaleBase, 2)},
      // The kind is checked before whether the object is deleted.
      {"update deleted dir", update(6, h6, dir_body()), no(K::kDeleted, 6)},
      {"update deleted dir's kind", update(6, h6, file_body()), no(K::kKindChange, 6)},
      {"update deleted file", update(7, h7, file_body()), no(K::kDeleted, 7)},
      {"note missing also", note(2, {3, 51, 52}), no(K::kNoSuchObject, 51)},
      {"note missing object", note(53, {51}), no(K::kNoSuchObject, 53)},
      {"note on deleted", note(7, {6}), "ok"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a new database, so it starts from the setup alone; the setup, committed to
    // the store, must take seq 1.
    TearDown();
    SetUp();
    Tree tree;
    for (const Op& op : setup) ASSERT_TRUE(tree.apply(op));
    ASSERT_EQ(outcome_text(commit(setup)), "committed 1");
    const std::string before = snapshot();
    // The tree answers first and the store must give the same answer, refused at index 0 because
    // the case is the batch's only operation.
    auto t = tree.apply(c.op);
    const std::string tree_says =
        t ? "ok"
          : fmt::format("{} {}", OpReject::kind_name(t.error().kind), t.error().object.fmt());
    EXPECT_EQ(tree_says, c.expect);
    const std::string store_says = outcome_text(commit({c.op}));
    EXPECT_EQ(store_says, c.expect == "ok" ? std::string("committed 2") : "rejected 0 " + c.expect);
    if (c.expect != "ok") {
      // A refusal leaves every row untouched, the journal and the head included.
      EXPECT_EQ(snapshot(), before);
    }
    // This is checked on refusals too, so the tree must also keep its state when it refuses.
    EXPECT_EQ(stored_state(), tree_state(tree));
    EXPECT_FALSE(conn().in_transaction());
  }
}

// Generated sequences, refused operations included, through the store and
// the tree: the same answer for every batch and the same state after. Each
// journal row read back and replayed in a new tree gives that state again.
TEST_F(CommitTest, DifferentialAgainstTree) {
  // Collects the refusal kinds met across all seeds; the last check needs every kind at least
  // once.
  std::set<K> all_kinds;
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    TearDown();
    SetUp();
    testing::OpGen gen(seed, 12);
    Tree tree;
    std::vector<Op> accepted;
    // head is the seq the store should have reached; refused batches do not advance it.
    uint64_t head = 0;
    int refused = 0;
    std::set<K> kinds;
    for (int round = 0; round < 120; ++round) {
      // Single operations first, then batches: a batch applies or refuses
      // as a whole, and the tree is rebuilt from what was accepted.
      const size_t n = seed <= 3 ? 1 : 1 + gen.pick(5);
      std::vector<Op> batch;
      std::optional<std::string> expect;
      {
        // scratch is rebuilt from accepted each round because it keeps the earlier operations of a
        // batch that ends refused, while the store must keep none of them.
        Tree scratch;
        for (const Op& op : accepted) ASSERT_TRUE(scratch.apply(op));
        // Stops at the first refused operation, whose index i the store must name in its refusal.
        for (size_t i = 0; i < n && !expect; ++i) {
          // Most refused operations are passed over, so that batches pass
          // often enough to build deep trees; a quarter are kept.
          batch.push_back(gen.op(&scratch));
          auto r = scratch.apply(batch.back());
          for (int tries = 0; !r && tries < 10 && !gen.chance(4); ++tries) {
            batch.back() = gen.op(&scratch);
            r = scratch.apply(batch.back());
          }
          if (!r) {
            expect = fmt::format("rejected {} {} {}", i, OpReject::kind_name(r.error().kind),
                                 r.error().object.fmt());
          }
        }
      }
      // When nothing was refused, the batch must take the next seq.
      if (!expect) expect = fmt::format("committed {}", head + 1);
      // Rows are compared only around a refusal; accepted batches are checked against the tree
      // below.
      const std::string before = expect->starts_with("rejected") ? snapshot() : "";
      last_ = commit(batch);
      ASSERT_EQ(outcome_text(last_), *expect) << round;
      ASSERT_FALSE(conn().in_transaction());
      if (expect->starts_with("rejected")) {
        ++refused;
        kinds.insert(std::get<Rejected>(*last_).kind);
        ASSERT_EQ(snapshot(), before);
        continue;
      }
      ++head;
      // Each operation is applied to the tree before being moved into accepted.
      for (Op& op : batch) {
        ASSERT_TRUE(tree.apply(op));
        accepted.push_back(std::move(op));
      }
      ASSERT_EQ(stored_state(), tree_state(tree)) << round;
    }
    // Guards that the generator produced both enough refusals and enough accepted operations for
    // the comparison to cover them.
    EXPECT_GT(refused, 10);
    EXPECT_GT(accepted.size(), 40u);
    all_kinds.insert(kinds.begin(), kinds.end());

    Tree replay;
    auto ns = namespace_id(conn(), "f");
    ASSERT_TRUE(ns);
    // Reads the journal back in seq order; seqs must run 1, 2, 3 and so on with no gap, one row
    // per accepted batch.
    auto rows = conn().prepare("SELECT seq, ops FROM journal WHERE ns = ?1 ORDER BY seq");
    ASSERT_TRUE(rows->bind_int(1, *ns));
    std::vector<Op> read_back;
    uint64_t expect_seq = 1;
    while (*rows->step()) {
      ASSERT_EQ(*rows->uint64(0), expect_seq++);
      // read_back must equal accepted with bodies included, though the journal leaves bodies out;
      // read_change gets the connection, folder and seq as well as the blob.
      auto ops = read_change(conn(), *ns, *rows->uint64(0), *rows->blob(1));
      ASSERT_TRUE(ops) << ops.error().fmt();
      for (Op& op : *ops) {
        ASSERT_TRUE(replay.apply(op));
        read_back.push_back(std::move(op));
      }
    }
    EXPECT_EQ(read_back, accepted);
    // Replaying the journal alone must rebuild the stored state and reach the same head.
    EXPECT_EQ(tree_state(replay), stored_state());
    EXPECT_EQ(stored_head(), head);
  }
  // Every refusal was met at least once.
  EXPECT_EQ(all_kinds.size(), static_cast<size_t>(OpReject::kKindCount));
}

TEST_F(CommitTest, RepeatedOpId) {
  const Id op_id = id(200);
  // The first commit with op_id takes seq 1. The note then moves the head, so the repeat's seq is
  // no longer the head.
  ASSERT_EQ(outcome_text(commit({mkdir(1, at(0, "d"))}, "f", op_id)), "committed 1");
  ASSERT_EQ(outcome_text(commit({note(1)})), "committed 2");
  const std::string before = snapshot();
  // The operations are not compared: the op_id decides.
  EXPECT_EQ(outcome_text(commit({mkdir(2, at(0, "e"))}, "f", op_id)), "committed 1 repeated");
  // Even an empty batch with that op_id is a repeat and gets seq 1 back.
  EXPECT_EQ(outcome_text(commit({}, "f", op_id)), "committed 1 repeated");
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(conn().in_transaction());
  // Another folder has a journal of its own.
  ASSERT_TRUE(store_->ensure_folder("g"));
  // The same op_id in folder g is a first commit there, taking seq 1 of g's own journal.
  EXPECT_EQ(outcome_text(commit({mkdir(1, at(0, "d"))}, "g", op_id)), "committed 1");
  EXPECT_EQ(outcome_text(commit({}, "g", op_id)), "committed 1 repeated");
}

TEST_F(CommitTest, RefusedBatchLeavesNothing) {
  ASSERT_EQ(outcome_text(commit({mkfile(1, at(0, "a"))})), "committed 1");
  const std::string before = snapshot();
  // The batch makes a dir 2, a conflict copy 3, a file under dir 2 (made only by an earlier
  // operation of the same batch) and a file named d, which op 0 took. So op 3 is refused, and the
  // conflicts row of op 1 goes with the rest.
  Op conflict = mkfile(3, at(0, "c"));
  std::get<OpCreate>(conflict.value).conflict_of = ConflictOf{id(1), id(2)};
  EXPECT_EQ(outcome_text(commit(
                {mkdir(2, at(0, "d")), conflict, mkfile(4, at(2, "x")), mkfile(5, at(0, "d"))})),
            "rejected 3 name_taken " + id(5).fmt());
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(conn().in_transaction());
  // The head stays at 1, and the refused batch used up no seq.
  EXPECT_EQ(stored_head(), 1u);
  // The next commit takes the next seq: nothing was used up.
  EXPECT_EQ(outcome_text(commit({})), "committed 2");
}

TEST_F(CommitTest, ErrorsRollBack) {
  Op a = mkfile(1, at(0, "a"));
  ASSERT_EQ(outcome_text(commit({a})), "committed 1");
  const std::string before = snapshot();
  // A revision Id the folder holds already: the database refuses it.
  Op b = mkfile(2, at(0, "b"));
  // The tree's checks pass for this create, so the failure is the statement's error, not a
  // refusal.
  std::get<OpCreate>(b.value).revision = std::get<OpCreate>(a.value).revision;
  auto r = commit({b});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().fmt().find("UNIQUE constraint failed"), std::string::npos) << r.error().fmt();
  // The root's first revision is taken too.
  Op c = mkfile(3, at(0, "c"));
  std::get<OpCreate>(c.value).revision = Id::zero();
  EXPECT_FALSE(commit({c}));
  // A damaged kind is read as an error, not as a refusal.
  ASSERT_TRUE(conn().exec("UPDATE objects SET kind = 'fifo' WHERE kind = 'file'"));
  // note(1) reads object 1, a file that is now stored with the kind fifo.
  auto d = commit({note(1)});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().fmt(), "unknown object kind \"fifo\" in the database");
  // The kind is put back before taking the snapshot, so before matches only if none of the failed
  // commits wrote anything.
  ASSERT_TRUE(conn().exec("UPDATE objects SET kind = 'file' WHERE kind = 'fifo'"));
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(conn().in_transaction());
  // An unknown folder gives an error, with nothing written.
  EXPECT_EQ(outcome_text(commit({}, "nope")), "error: no namespace nope");
  // A former name reaches the folder.
  ASSERT_TRUE(store_->rename_folder("f", "f2"));
  // Still seq 2, because none of the failed commits used a seq.
  EXPECT_EQ(outcome_text(commit({}, "f")), "committed 2");
}

TEST_F(CommitTest, JournalRow) {
  // An empty batch still writes a journal row; since no user was given, that row's user is NULL.
  ASSERT_EQ(outcome_text(commit({})), "committed 1");
  CommitRequest req{id(200), id(99), "caf\xc3\xa9", {mkdir(1, at(0, "d")), mkfile(2, at(1, "f"))}};
  // A negative time and a multi-byte device name are stored exactly as given.
  auto r = store_->commit("f", req, -5, "ann");
  ASSERT_EQ(outcome_text(r), "committed 2");
  auto ns = namespace_id(conn(), "f");
  auto stmt = conn().prepare(
      "SELECT seq, op_id, device, device_name, time, user, ops, json_len FROM journal "
      "WHERE ns = ?1 ORDER BY seq");
  ASSERT_TRUE(stmt->bind_int(1, *ns));
  ASSERT_TRUE(*stmt->step());
  EXPECT_TRUE(stmt->is_null(5));
  EXPECT_EQ(*stmt->blob(6), std::string("\x01\x00", 2));
  EXPECT_EQ(*stmt->int64(7), 2);
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(*stmt->int64(0), 2);
  EXPECT_EQ(*read_id(*stmt, 1), id(200));
  EXPECT_EQ(*read_id(*stmt, 2), id(99));
  EXPECT_EQ(*stmt->text(3), "caf\xc3\xa9");
  EXPECT_EQ(*stmt->int64(4), -5);
  EXPECT_EQ(*stmt->text(5), "ann");
  // The ops column holds encode_ops of the batch.
  EXPECT_EQ(*stmt->blob(6), encode_ops(req.ops));
  // The bodies live in revisions, once.
  auto rev =
      conn().prepare("SELECT object, base, seq, body FROM revisions WHERE ns = ?1 AND id = ?2");
  ASSERT_TRUE(rev->bind_int(1, *ns));
  // Looks up the file's revision: it has its object, no base since it is a first revision, the
  // commit's seq, and its encoded body.
  ASSERT_TRUE(bind_id(*rev, 2, std::get<OpCreate>(req.ops[1].value).revision));
  ASSERT_TRUE(*rev->step());
  EXPECT_EQ(*read_id(*rev, 0), id(2));
  EXPECT_TRUE(rev->is_null(1));
  EXPECT_EQ(*rev->int64(2), 2);
  EXPECT_EQ(*rev->blob(3), encode_body(file_body()));
  EXPECT_EQ(stored_head(), 2u);
}

TEST_F(CommitTest, ConflictRows) {
  ASSERT_EQ(outcome_text(commit({})), "committed 1");
  Op copy = mkfile(3, at(0, "c"));
  // Neither the copied object nor its revision exists: still recorded.
  std::get<OpCreate>(copy.value).conflict_of = ConflictOf{id(60), id(61)};
  ASSERT_EQ(outcome_text(commit({mkfile(1, at(0, "a")), copy})), "committed 2");
  auto stmt = conn().prepare("SELECT seq, hex(copy), hex(object), hex(competing) FROM conflicts");
  std::vector<std::string> rows;
  while (*stmt->step()) {
    rows.push_back(fmt::format("{} {} {} {}", *stmt->int64(0), *stmt->text(1), *stmt->text(2),
                               *stmt->text(3)));
  }
  // fmt pads 0 to 30 digits and prints n as two uppercase hex digits. So hex(3) is thirty zeros
  // followed by 03, the 32 digits SQLite's hex() gives for id(3).
  const auto hex = [](uint8_t n) { return fmt::format("{:030}{:02X}", 0, n); };
  // Expects one row with seq 2: copy is the new object 3, while object and competing are as
  // conflict_of gave them.
  EXPECT_EQ(rows, std::vector<std::string>{fmt::format("2 {} {} {}", hex(3), hex(60), hex(61))});
}

// Two connections committing to one folder at once: every commit gets its
// own seq, with no gap.
TEST_F(CommitTest, ConcurrentConnections) {
  constexpr int kPerThread = 25;
  std::atomic<int> failures = 0;
  const auto worker = [&](uint8_t base) {
    // Each thread opens its own connection to the fixture's file, meta0.sqlite, so the two threads
    // commit to one database through separate transactions.
    auto c = Connection::open(dir_.file("meta0.sqlite"));
    if (!c) {
      ++failures;
      return;
    }
    for (int i = 0; i < kPerThread; ++i) {
      // Every commit gets a fresh op_id, so none is a repeat; a note on the root is accepted, as
      // the "note on root" case shows.
      CommitRequest req{next_rev(), id(base), "w", {note(0)}};
      auto r = commit_in(*c, req);
      if (!r || !std::holds_alternative<Committed>(*r)) ++failures;
    }
  };
  std::thread a(worker, 1), b(worker, 2);
  a.join();
  b.join();
  EXPECT_EQ(failures, 0);
  auto stmt = conn().prepare("SELECT seq FROM journal ORDER BY seq");
  uint64_t expect = 1;
  while (*stmt->step()) EXPECT_EQ(*stmt->uint64(0), expect++);
  // 50 commits in all, with seqs 1 to 50 and no gap, so expect ends at 51 and the head is 50.
  EXPECT_EQ(expect, 2u * kPerThread + 1);
  EXPECT_EQ(stored_head(), 2u * kPerThread);
}

// The journal's json_len is the length of the operations' JSON text, bodies,
// escapes and non-ASCII bytes included.
TEST_F(CommitTest, JsonLenIsTheJsonTextsLength) {
  testing::OpGen gen(11, 12);
  Tree tree;
  // Starts with an empty batch; each further batch holds only operations the tree accepted, so
  // every commit is accepted.
  std::vector<std::vector<Op>> batches = {{}};
  for (int i = 0; i < 40; ++i) {
    std::vector<Op> batch;
    for (int j = gen.pick(4); j >= 0; --j) {
      Op op = gen.op(&tree);
      // Operations the tree refuses are dropped, so the tree has applied exactly what the store
      // will.
      if (tree.apply(op)) batch.push_back(std::move(op));
    }
    batches.push_back(std::move(batch));
  }
  auto ns = namespace_id(conn(), "f");
  for (const auto& batch : batches) {
    auto r = commit(batch);
    ASSERT_TRUE(r && std::holds_alternative<Committed>(*r)) << outcome_text(r);
    auto stmt = conn().prepare("SELECT json_len FROM journal WHERE ns = ?1 AND seq = ?2");
    ASSERT_TRUE(stmt->bind_int(1, *ns));
    ASSERT_TRUE(stmt->bind_int(2, static_cast<int64_t>(std::get<Committed>(*r).seq)));
    ASSERT_TRUE(stmt->first_row());
    // json_len must equal the length of the whole JSON text of the batch, even though the stored
    // ops leave bodies out.
    EXPECT_EQ(*stmt->uint64(0), ops_to_json(batch).size()) << ops_to_json(batch);
  }
}

// A group gives each commit the outcome it has when the same commits are
// made one by one, and leaves the same rows: refusals, an unknown folder, a
// value the database refuses and an op_id repeated inside the group leave
// no trace, and the seqs they did not use go to the commits after them.
TEST_F(CommitTest, AGroupEqualsItsCommitsOneByOne) {
  ASSERT_TRUE(store_->ensure_folder("g"));
  Op a = mkfile(1, at(0, "a"));
  Op same_revision = mkfile(7, at(0, "s"));
  std::get<OpCreate>(same_revision.value).revision = std::get<OpCreate>(a.value).revision;
  Op conflict = mkfile(6, at(0, "c"));
  std::get<OpCreate>(conflict.value).conflict_of = ConflictOf{id(1), id(2)};
  // Traced one by one: #2 is refused at op 2 because /a is taken, so its dir 2 and its conflicts
  // row vanish. #4 then makes dir 2 again and takes f's seq 2. "nope" is an unknown folder, and #6
  // reuses a's revision. #7 repeats op_id 201 from another device and gets seq 1 back, #8 takes
  // seq 3, and g's two commits take seqs 1 and 2.
  const std::vector<std::pair<std::string, CommitRequest>> commits = {
      {"f", {id(201), id(99), "one", {a}}},
      {"f", {id(202), id(99), "one", {mkdir(2, at(0, "d")), conflict, mkfile(3, at(0, "a"))}}},
      {"g", {id(203), id(98), "two", {mkdir(2, at(0, "d"))}}},
      {"f", {id(204), id(99), "one", {mkdir(2, at(0, "d")), mkfile(3, at(2, "x"))}}},
      {"nope", {id(205), id(99), "one", {note(0)}}},
      {"f", {id(206), id(99), "one", {same_revision}}},
      {"f", {id(201), id(97), "three", {mkdir(9, at(0, "z"))}}},
      {"f", {id(207), id(99), "one", {unlink(1, at(0, "a"))}}},
      {"g", {id(208), id(98), "two", {}}},
  };
  std::vector<std::string> alone;
  for (const auto& [folder, req] : commits) {
    alone.push_back(outcome_text(store_->commit(folder, req, 1700000000, "ann")));
  }
  EXPECT_EQ(alone, (std::vector<std::string>{
                       "committed 1",
                       "rejected 2 name_taken " + id(3).fmt(),
                       "committed 1",
                       "committed 2",
                       "error: no namespace nope",
                       "error: UNIQUE constraint failed: revisions.ns, revisions.id",
                       "committed 1 repeated",
                       "committed 3",
                       "committed 2",
                   }));
  const std::string one_by_one = snapshot();

  // Opens a second database with the same folders, so the group starts from where the one-by-one
  // run started.
  auto other = testing::open_current_schema(dir_.file("grouped.sqlite"));
  ASSERT_TRUE(other) << other.error().fmt();
  SqliteStore grouped(std::move(*other));
  ASSERT_TRUE(grouped.ensure_folder("f"));
  ASSERT_TRUE(grouped.ensure_folder("g"));
  std::vector<GroupedCommit> group;
  // Each GroupedCommit borrows its request from commits, which outlives the group.
  for (const auto& [folder, req] : commits) group.push_back({folder, &req, 1700000000, "ann"});
  auto outcomes = grouped.commit_group(group);
  ASSERT_TRUE(outcomes) << outcomes.error().fmt();
  std::vector<std::string> together;
  for (const auto& o : *outcomes) together.push_back(outcome_text(o));
  EXPECT_EQ(together, alone);
  EXPECT_FALSE(grouped.connection().in_transaction());
  // Both databases must hold the same rows, the journal included.
  EXPECT_EQ(snapshot_of(grouped.connection()), one_by_one);
}

// A commit's condition is asked inside the group's transaction, seeing
// what the commits before it wrote: when it fails, that commit is left out
// with nothing written and its error as its outcome, and the others go on.
TEST_F(CommitTest, ACommitsConditionIsAskedWithIt) {
  std::vector<uint64_t> heads_seen;
  // Both conditions read f's head through the Store they are given and record it.
  const CommitCondition refuses = [&](Store& store) -> Status {
    auto head = store.head("f");
    if (!head) return fail(std::move(head.error()));
    heads_seen.push_back(*head);
    return fail("not now");
  };
  const CommitCondition holds = [&](Store& store) -> Status {
    auto head = store.head("f");
    if (!head) return fail(std::move(head.error()));
    heads_seen.push_back(*head);
    return {};
  };
  CommitRequest first{next_rev(), id(99), "one", {mkdir(1, at(0, "d"))}};
  CommitRequest refused{next_rev(), id(99), "one", {mkdir(2, at(0, "e"))}};
  CommitRequest last{next_rev(), id(99), "one", {mkdir(3, at(0, "g"))}};
  // The second and third commits carry conditions; their fifth field is left null.
  std::vector<GroupedCommit> group = {{"f", &first, 0, std::nullopt},
                                      {"f", &refused, 0, std::nullopt, nullptr, &refuses},
                                      {"f", &last, 0, std::nullopt, nullptr, &holds}};
  auto outcomes = store_->commit_group(group);
  ASSERT_TRUE(outcomes) << outcomes.error().fmt();
  std::vector<std::string> texts;
  for (const auto& o : *outcomes) texts.push_back(outcome_text(o));
  EXPECT_EQ(texts, (std::vector<std::string>{"committed 1", "error: not now", "committed 2"}));
  // Both conditions see head 1 because the refused commit left nothing behind, so the last commit
  // takes seq 2.
  EXPECT_EQ(heads_seen, (std::vector<uint64_t>{1, 1}));
  EXPECT_FALSE(conn().in_transaction());

  // Alone in its group.
  const std::string before = snapshot();
  CommitRequest alone{next_rev(), id(99), "one", {mkdir(4, at(0, "h"))}};
  // A group whose only commit is refused by its condition still succeeds as a group, with that
  // error as its one outcome and no rows written.
  outcomes = store_->commit_group(std::vector<GroupedCommit>{{"f", &alone, 0, std::nullopt, nullptr, &refuses}});
  ASSERT_TRUE(outcomes) << outcomes.error().fmt();
  EXPECT_EQ(outcome_text(outcomes->at(0)), "error: not now");
  EXPECT_FALSE(conn().in_transaction());
  EXPECT_EQ(snapshot(), before);
  // The same request with a condition that holds then takes seq 3.
  outcomes = store_->commit_group(std::vector<GroupedCommit>{{"f", &alone, 0, std::nullopt, nullptr, &holds}});
  ASSERT_TRUE(outcomes) << outcomes.error().fmt();
  EXPECT_EQ(outcome_text(outcomes->at(0)), "committed 3");
}

// The database failing under a group fails every commit of it and writes
// none: whether the disk fills while a commit in the middle spills its pages
// or at the group's COMMIT.
class CommitGroupDiskTest : public CommitTest {
 protected:
  // Members of the derived class are destroyed before those of the base, so store_ is closed here,
  // before vfs_ is destroyed.
  void TearDown() override { store_.reset(); }

  testing::FullDiskVfs vfs_;
};

TEST_F(CommitGroupDiskTest, AFullDiskFailsTheWholeGroup) {
  ASSERT_EQ(outcome_text(commit({mkdir(1, at(0, "d"))})), "committed 1");
  // A big commit in the middle of the group cannot stay in a tiny cache.
  std::vector<Op> big;
  // Makes 2000 creates of distinct objects under /d. Bytes 0 and 1 count i; for example, i = 300
  // gives 0x11 and 0x2C. Names run from "file 0000" to "file 1999".
  for (int i = 0; i < 2000; ++i) {
    Op op = mkfile(2, at(1, fmt::format("file {:04}", i)));
    auto& object = std::get<OpCreate>(op.value).object.bytes;
    object[0] = static_cast<uint8_t>(0x10 + i / 256);
    object[1] = static_cast<uint8_t>(i % 256);
    big.push_back(std::move(op));
  }
  // With ten pages of cache, the big commit spills pages while it runs. A cache of 2000 KiB keeps
  // those pages until the COMMIT, so the disk fills at each of the two places in turn.
  for (const char* cache : {"PRAGMA cache_size = 10", "PRAGMA cache_size = -2000"}) {
    SCOPED_TRACE(cache);
    ASSERT_TRUE(conn().exec(cache));
    const std::string before = snapshot();
    // first is the same batch on both runs; the earlier run left nothing, so the batch is new
    // again.
    CommitRequest first{next_rev(), id(99), "one", {mkdir(3, at(0, "e"))}};
    CommitRequest middle{next_rev(), id(99), "one", big};
    CommitRequest last{next_rev(), id(99), "one", {note(1)}};
    std::vector<GroupedCommit> group = {{"f", &first, 0, std::nullopt},
                                        {"f", &middle, 0, std::nullopt},
                                        {"f", &last, 0, std::nullopt}};
    // vfs_ is set to fail with fail_after(0) for the length of the group and set back to unlimited
    // right after it.
    vfs_.fail_after(0);
    auto outcomes = store_->commit_group(group);
    vfs_.unlimited();
    ASSERT_FALSE(outcomes);
    EXPECT_EQ(outcomes.error().sqlite_primary(), SQLITE_FULL) << outcomes.error().fmt();
    EXPECT_FALSE(conn().in_transaction());
    // Nothing of the group remains, the first commit's dir included.
    EXPECT_EQ(snapshot(), before);
  }
  // The next group goes in as if nothing had happened.
  CommitRequest again{next_rev(), id(99), "one", {mkdir(3, at(0, "e"))}};
  auto outcomes = store_->commit_group(std::vector<GroupedCommit>{{"f", &again, 0, std::nullopt}});
  ASSERT_TRUE(outcomes) << outcomes.error().fmt();
  // Takes seq 2, because the failed groups used no seq.
  EXPECT_EQ(outcome_text(outcomes->at(0)), "committed 2");
}

}  // namespace
}  // namespace tolvo::store
