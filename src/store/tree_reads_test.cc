/*
 * Tests the tree reads against a folder whose rows are written straight into the entries, objects
 * and revisions tables with SQL rather than through commits. The fixture supplies store_, conn(),
 * exec and the folder's namespace ns_, and build_tree lays out one fixed tree that most tests
 * start from. Each test reads that tree through the store's methods or through the free functions
 * and DirCursor directly. Cursor reads are checked against list_dir by rendering both sides to
 * strings (described, facts_of) and comparing the lines. DamagedRows alters one row inside a
 * transaction, runs every read and rolls back, so each damage is seen alone.
 */
#include "store/tree_reads.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "protocol/hex.h"
#include "store/lookup.h"
#include "store/ops_codec.h"
#include "store/rows.h"
#include "store/sqlite_store.h"
#include "store/store_testing.h"
#include "store/test_util.h"

namespace tolvo::store {
namespace {

using protocol::Id;
using protocol::ObjectKind;
using protocol::RevisionBody;

// An id that is zero except for its first and last bytes. Ids with distinct first bytes sort by
// that byte, and id_of(0x20, 1) is the head revision id that add_object gives kF.
Id id_of(uint8_t first, uint8_t last = 0) {
  Id id;
  id.bytes[0] = first;
  id.bytes[15] = last;
  return id;
}

// The id as an SQL blob literal, built from id.fmt(), for splicing into exec statements.
std::string blob(const Id& id) { return "x'" + id.fmt() + "'"; }

// A minimal body of each kind with default metadata: a symlink always targets "target", and a file
// has the zero hash and the given size. Tests compare decoded bodies against this.
RevisionBody body_of(ObjectKind kind, uint64_t size = 0) {
  RevisionBody body;
  switch (kind.value()) {
    case ObjectKind::kDir: body.content = protocol::Content::dir(); break;
    case ObjectKind::kSymlink: body.content = protocol::Content::symlink("target"); break;
    case ObjectKind::kFile: body.content = protocol::Content::file(protocol::Hash{}, size); break;
  }
  return body;
}

// Renders any result as its error text, or "no error", so DamagedRows can hold one expected string
// per read and case.
template <typename T>
std::string error_of(const Result<T>& r) {
  return r ? "no error" : r.error().fmt();
}

// A failed listing becomes one "error: ..." line, so the failure shows in the EXPECT_EQ output
// instead of the code dereferencing a failed result.
std::vector<std::string> names(const Result<std::vector<DirEntry>>& list) {
  if (!list) return {"error: " + list.error().fmt()};
  std::vector<std::string> out;
  for (const DirEntry& e : *list) out.push_back(e.name.bytes());
  return out;
}

// list_dir's rows as a listing reads them: a cursor's slices of most rows,
// each decoded apart.
Result<std::vector<DirEntry>> cursor_rows(Connection& conn, const Id& parent, size_t most) {
  // Each slice gets a fresh DirRows and is decoded on its own, appending to the same out, so slice
  // boundaries must not drop, repeat or reorder rows.
  auto cursor = DirCursor::open(conn, "docs", parent);
  if (!cursor) return fail(std::move(cursor.error()));
  std::vector<DirEntry> out;
  for (;;) {
    DirRows rows;
    auto done = cursor->next(rows, most);
    if (!done) return fail(std::move(done.error()));
    // The slice is decoded before the done check, so the rows read by the final call of next are
    // kept.
    if (auto decoded = rows.decode(out); !decoded) return fail(std::move(decoded.error()));
    if (*done) return out;
  }
}

// One line per entry holding every field, with the body re-encoded to hex, so two listings compare
// equal only when all their fields match.
std::vector<std::string> described(const Result<std::vector<DirEntry>>& list) {
  if (!list) return {"error: " + list.error().fmt()};
  std::vector<std::string> out;
  for (const DirEntry& e : *list) {
    out.push_back(fmt::format("{} {} {} {} {}", e.name.bytes(), e.object.fmt(), e.kind.fmt(), e.head.fmt(),
                              protocol::hex_lower(encode_body(e.body))));
  }
  return out;
}

// What a listing shows of its rows (DirRows::facts): one line a row.
std::string facts_line(std::string_view name, const Id& object, ObjectKind kind, const Id& head,
                       const BodyFacts& b) {
  // Both sides of the facts comparison (cursor_facts and the decoded listing) are formatted
  // through this one function, so their lines differ only where the facts differ.
  return fmt::format("{} {} {} {} {} {} {} {}.{} {}", name, object.fmt(), kind.fmt(), head.fmt(), b.kind.fmt(),
                     b.size, protocol::hex_lower(b.target), b.mtime.sec, b.mtime.nsec, b.mode);
}

// The facts of list_dir's decoded rows, as DirRows::facts should give them.
std::vector<std::string> facts_of(const Result<std::vector<DirEntry>>& list) {
  if (!list) return {"error: " + list.error().fmt()};
  std::vector<std::string> out;
  for (const DirEntry& e : *list) {
    // Builds by hand the BodyFacts that DirRows::facts should report: size only for a file, target
    // only for a symlink, every other field left at its default.
    BodyFacts b;
    b.kind = e.body.content.kind();
    b.mtime = e.body.metadata.mtime;
    b.mode = e.body.metadata.mode;
    if (const auto* file = e.body.content.file_if()) b.size = file->size;
    if (const auto* link = e.body.content.symlink_if()) b.target = link->target;
    out.push_back(facts_line(e.name.bytes(), e.object, e.kind, e.head, b));
  }
  return out;
}

// The rows a cursor reads, most at a time, as DirRows::facts gives them.
Result<std::vector<std::string>> cursor_facts(Connection& conn, const Id& parent, size_t most) {
  auto cursor = DirCursor::open(conn, "docs", parent);
  if (!cursor) return fail(std::move(cursor.error()));
  std::vector<std::string> out;
  for (;;) {
    DirRows rows;
    auto done = cursor->next(rows, most);
    if (!done) return fail(std::move(done.error()));
    // at restarts at 0 for each slice; facts moves it past each row and answers false after the
    // slice's last row.
    size_t at = 0;
    DirRowFacts row;
    for (;;) {
      auto more = rows.facts(at, row);
      if (!more) return fail(std::move(more.error()));
      if (!*more) break;
      // row's name and body facts point into rows, so they are formatted into a string here, while
      // rows is still alive.
      out.push_back(facts_line(row.name, row.object, row.kind, row.head, row.body));
    }
    if (*done) return out;
  }
}

// Lets the cursor_facts result be compared with the same failure rendering as the listing side.
std::vector<std::string> facts_of(const Result<std::vector<std::string>>& lines) {
  if (!lines) return {"error: " + lines.error().fmt()};
  return *lines;
}

// The tree under the root of "docs" in these tests:
//   /docs (dir D)      /docs/a (file F, also linked as /b)
//   /B (file G)        /a (symlink S)        and file U, unlinked.
const Id kD = id_of(0x10), kF = id_of(0x20), kG = id_of(0x30), kS = id_of(0x40), kU = id_of(0x50);

// Rows added here never pass through a commit, so nothing moves the namespace's head; the tests
// that need a head value write it directly.
class TreeReadsTest : public testing::DocsFolderTest {
 protected:
  // An object with its head revision (the object's id with last byte 1) made
  // at seq 1.
  void add_object(const Id& object, ObjectKind kind, uint64_t size = 0) {
    // The head id is the object's id with last byte 1: kF (first byte 0x20) gets id_of(0x20, 1),
    // which is the id the tests later look up.
    Id head = object;
    head.bytes[15] = 1;
    exec(fmt::format("INSERT INTO objects (ns, id, kind, head) VALUES ({}, {}, '{}', {})", ns_,
                     blob(object), kind.fmt(), blob(head)));
    // Every revision is made with no base and at seq 1; ListingsLinksAndOrders expects that seq
    // back from revision.
    exec(fmt::format("INSERT INTO revisions (ns, id, object, base, seq, body) VALUES "
                     "({}, {}, {}, NULL, 1, x'{}')",
                     ns_, blob(head), blob(object), protocol::hex_lower(encode_body(body_of(kind, size)))));
  }

  // name_hex is spliced raw into a blob literal, so a name can hold any bytes, including ones the
  // name rule refuses.
  void add_entry(const Id& parent, const std::string& name_hex, const Id& object) {
    exec(fmt::format("INSERT INTO entries (ns, parent, name, object) VALUES ({}, {}, x'{}', {})",
                     ns_, blob(parent), name_hex, blob(object)));
  }

  // F is linked twice (root "b" and D's "a"), U is never linked, and "a" names S under the root
  // but F under D, so the same name appears under two parents.
  void build_tree() {
    add_object(kD, ObjectKind::kDir);
    add_object(kF, ObjectKind::kFile, 5);
    add_object(kG, ObjectKind::kFile, 6);
    add_object(kS, ObjectKind::kSymlink);
    add_object(kU, ObjectKind::kFile, 7);
    add_entry(Id{}, "646f6373", kD);  // docs
    add_entry(kD, "61", kF);          // a
    add_entry(Id{}, "62", kF);        // b
    add_entry(Id{}, "42", kG);        // B
    add_entry(Id{}, "61", kS);        // a
  }
};

// Even with no rows of its own, the folder's root reads back: the zero id with a zero head, a dir
// body, no links, a revision of the zero id at seq 0, and exactly one element in heads.
TEST_F(TreeReadsTest, NewFolder) {
  auto tree = store_->tree("docs");
  ASSERT_TRUE(tree) << tree.error().fmt();
  EXPECT_TRUE(tree->entries.empty());
  ASSERT_EQ(tree->heads.size(), 1u);
  EXPECT_EQ(tree->heads[0].object, Id{});
  EXPECT_EQ(tree->heads[0].head, Id{});
  EXPECT_EQ(names(store_->list_dir("docs", Id{})), std::vector<std::string>{});
  auto root = store_->object("docs", Id{});
  ASSERT_TRUE(root && *root) << error_of(root);
  EXPECT_EQ((*root)->kind, ObjectKind::kDir);
  EXPECT_EQ((*root)->head, Id{});
  EXPECT_EQ((*root)->body.content, protocol::Content::dir());
  EXPECT_TRUE(store_->links_of("docs", Id{})->empty());
  auto rev = store_->revision("docs", Id{});
  ASSERT_TRUE(rev && *rev) << error_of(rev);
  EXPECT_EQ((*rev)->object, Id{});
  EXPECT_EQ((*rev)->seq, 0u);
  EXPECT_EQ((*rev)->body.content, protocol::Content::dir());
}

TEST_F(TreeReadsTest, ListingsLinksAndOrders) {
  build_tree();
  // Bytewise: "B" (0x42) before "a" before "b" before "docs".
  auto root = store_->list_dir("docs", Id{});
  EXPECT_EQ(names(root), (std::vector<std::string>{"B", "a", "b", "docs"}));
  // Index 2 is "b" in the bytewise order B, a, b, docs, and "b" names F, whose head add_object
  // made as id_of(0x20, 1) with size 5.
  const DirEntry& b = (*root)[2];
  EXPECT_EQ(b.object, kF);
  EXPECT_EQ(b.kind, ObjectKind::kFile);
  EXPECT_EQ(b.head, id_of(0x20, 1));
  EXPECT_EQ(b.body, body_of(ObjectKind::kFile, 5));
  EXPECT_EQ((*root)[1].kind, ObjectKind::kSymlink);
  EXPECT_EQ((*root)[3].kind, ObjectKind::kDir);
  EXPECT_EQ(names(store_->list_dir("docs", kD)), std::vector<std::string>{"a"});
  // A file or no object at all lists nothing.
  EXPECT_EQ(names(store_->list_dir("docs", kF)), std::vector<std::string>{});
  EXPECT_EQ(names(store_->list_dir("docs", id_of(0x99))), std::vector<std::string>{});
  // Read by a cursor a slice at a time and decoded apart: the same rows.
  for (size_t most : {1, 3, 100}) {
    EXPECT_EQ(described(cursor_rows(conn(), Id{}, most)), described(root)) << most;
    EXPECT_EQ(described(cursor_rows(conn(), kD, most)), described(store_->list_dir("docs", kD))) << most;
    EXPECT_EQ(described(cursor_rows(conn(), kF, most)), std::vector<std::string>{}) << most;
    // And read in place: what list_dir's rows show.
    EXPECT_EQ(facts_of(cursor_facts(conn(), Id{}, most)), facts_of(root)) << most;
    EXPECT_EQ(facts_of(cursor_facts(conn(), kD, most)), facts_of(store_->list_dir("docs", kD))) << most;
  }

  // A file linked twice: by parent (the root's zero id first), then name.
  auto links = store_->links_of("docs", kF);
  ASSERT_TRUE(links) << links.error().fmt();
  ASSERT_EQ(links->size(), 2u);
  EXPECT_EQ((*links)[0].parent, Id{});
  EXPECT_EQ((*links)[0].name.bytes(), "b");
  EXPECT_EQ((*links)[1].parent, kD);
  EXPECT_EQ((*links)[1].name.bytes(), "a");

  // An unlinked object keeps its row but sits nowhere.
  auto u = store_->object("docs", kU);
  ASSERT_TRUE(u && *u) << error_of(u);
  EXPECT_EQ((*u)->body, body_of(ObjectKind::kFile, 7));
  EXPECT_TRUE(store_->links_of("docs", kU)->empty());

  auto tree = store_->tree("docs");
  ASSERT_TRUE(tree) << tree.error().fmt();
  std::vector<std::string> entries;
  // Entries come by parent, then name, shown by first bytes: the root's four, then D's "a" (parent
  // 0x10, object 0x20).
  for (const auto& e : tree->entries) {
    entries.push_back(fmt::format("{:x} {} {:x}", e.parent.bytes[0], e.name, e.object.bytes[0]));
  }
  EXPECT_EQ(entries,
            (std::vector<std::string>{"0 B 30", "0 a 40", "0 b 20", "0 docs 10", "10 a 20"}));
  std::vector<Id> heads;
  for (const auto& h : tree->heads) heads.push_back(h.object);
  // Heads come by object id: the root's zero id first, then 0x10 through 0x50, including the
  // unlinked U.
  EXPECT_EQ(heads, (std::vector<Id>{Id{}, kD, kF, kG, kS, kU}));
  EXPECT_EQ(tree->heads[2].head, id_of(0x20, 1));

  // F's head revision is found by its own id and gives F's object, seq and body.
  auto rev = store_->revision("docs", id_of(0x20, 1));
  ASSERT_TRUE(rev && *rev) << error_of(rev);
  EXPECT_EQ((*rev)->object, kF);
  EXPECT_EQ((*rev)->seq, 1u);
  EXPECT_EQ((*rev)->body, body_of(ObjectKind::kFile, 5));

  // Ids the folder does not hold: none, not errors.
  EXPECT_EQ(*store_->object("docs", id_of(0x99)), std::nullopt);
  EXPECT_EQ(*store_->revision("docs", id_of(0x99)), std::nullopt);
  EXPECT_TRUE(store_->links_of("docs", id_of(0x99))->empty());
}

// A listing read in two parts: the name at a rank splits it, and a cursor
// of each side of the split reads the rows of list_dir between them. A
// folder's place is its namespace and head.
TEST_F(TreeReadsTest, PartsOfAListingAndTheFolderPlace) {
  // For rank r, the cursor with from = false gives the r rows before the name at r and the one
  // with from = true gives the rest. For example, rank 2 splits at "b" into {B, a} and {b, docs},
  // and joined in order they equal the full listing.
  build_tree();
  const std::vector<std::string> all = described(store_->list_dir("docs", Id{}));
  const char* at_rank[] = {"B", "a", "b", "docs"};
  for (uint64_t rank = 0; rank < 4; ++rank) {
    auto name = dir_name_at(conn(), ns_, Id{}, rank);
    ASSERT_TRUE(name && *name) << rank;
    EXPECT_EQ(**name, at_rank[rank]);
    std::vector<std::string> joined;
    for (bool from : {false, true}) {
      auto cursor = DirCursor::open_part(conn(), ns_, Id{}, from, **name);
      ASSERT_TRUE(cursor) << cursor.error().fmt();
      DirRows rows;
      std::vector<DirEntry> entries;
      // 100 is more than the four root rows, so one call of next must read all of them and report
      // done.
      ASSERT_TRUE(*cursor->next(rows, 100));
      ASSERT_TRUE(rows.decode(entries));
      for (const std::string& row : described(entries)) joined.push_back(row);
      if (!from) {
        EXPECT_EQ(entries.size(), rank) << rank;
      }
    }
    EXPECT_EQ(joined, all) << rank;
  }
  // Rank 4 is past the root's last entry, and F, a file, has no entries at all, so both give none.
  EXPECT_EQ(*dir_name_at(conn(), ns_, Id{}, 4), std::nullopt);
  EXPECT_EQ(*dir_name_at(conn(), ns_, kF, 0), std::nullopt);

  auto place = folder_place(conn(), "docs");
  ASSERT_TRUE(place) << place.error().fmt();
  EXPECT_EQ(place->ns, ns_);
  // The head is written directly into namespaces; folder_place must report that value alongside
  // the same namespace.
  exec(fmt::format("UPDATE namespaces SET head = 7 WHERE id = {}", ns_));
  EXPECT_EQ(*folder_place(conn(), "docs"), (FolderPlace{.ns = ns_, .head = 7}));
  EXPECT_EQ(folder_place(conn(), "nope").error().fmt(), "no namespace nope");
}

// One child by its name is the listing's entry of that name, byte for byte,
// and nothing where the listing has nothing.
TEST_F(TreeReadsTest, DirEntryIsTheListingsEntryOfThatName) {
  build_tree();
  // The parents include a file and an unknown id, whose listings are empty, so the inner loop
  // checks nothing for them.
  for (const Id& parent : {Id{}, kD, kF, id_of(0x99)}) {
    auto listed = store_->list_dir("docs", parent);
    ASSERT_TRUE(listed) << listed.error().fmt();
    for (const DirEntry& e : *listed) {
      auto found = store_->dir_entry("docs", parent, e.name);
      ASSERT_TRUE(found && *found) << e.name.bytes() << ": " << error_of(found);
      EXPECT_EQ((*found)->name, e.name);
      EXPECT_EQ((*found)->object, e.object);
      EXPECT_EQ((*found)->kind, e.kind);
      EXPECT_EQ((*found)->head, e.head);
      EXPECT_EQ((*found)->body, e.body);
    }
  }
  auto name = [](const char* n) { return protocol::Name::make(n).value(); };
  struct Case {
    Id parent;
    const char* name;
  } absent[] = {{Id{}, "A"}, {Id{}, "bb"}, {Id{}, "doc"}, {kD, "b"}, {kF, "a"}};
  for (const Case& c : absent) EXPECT_EQ(*store_->dir_entry("docs", c.parent, name(c.name)), std::nullopt) << c.name;
  // An entry whose head revision is gone is left out, as from the listing.
  exec("DELETE FROM revisions WHERE id = " + blob(id_of(0x20, 1)));
  EXPECT_EQ(*store_->dir_entry("docs", Id{}, name("b")), std::nullopt);
  // After the rename, the former name "docs" must still resolve to the same namespace.
  ASSERT_TRUE(store_->rename_folder("docs", "papers"));
  EXPECT_TRUE(*store_->dir_entry("docs", Id{}, name("B")));
  EXPECT_EQ(error_of(store_->dir_entry("nope", Id{}, name("B"))), "no namespace nope");
}

TEST_F(TreeReadsTest, AnotherFolderIsNotSeen) {
  build_tree();
  // pics has a namespace of its own, so none of docs' rows show there; its one head is its own
  // root.
  ASSERT_TRUE(store_->ensure_folder("pics"));
  EXPECT_EQ(names(store_->list_dir("pics", Id{})), std::vector<std::string>{});
  EXPECT_EQ(*store_->object("pics", kF), std::nullopt);
  EXPECT_EQ(*store_->revision("pics", id_of(0x20, 1)), std::nullopt);
  EXPECT_TRUE(store_->links_of("pics", kF)->empty());
  EXPECT_EQ(store_->tree("pics")->heads.size(), 1u);
}

TEST_F(TreeReadsTest, FormerAndUnknownFolderNames) {
  build_tree();
  ASSERT_TRUE(store_->rename_folder("docs", "papers"));
  EXPECT_EQ(names(store_->list_dir("docs", Id{})), (std::vector<std::string>{"B", "a", "b", "docs"}));
  EXPECT_EQ(store_->tree("docs")->entries.size(), 5u);
  EXPECT_TRUE(*store_->object("docs", kF));
  const std::string want = "no namespace nope";
  EXPECT_EQ(error_of(store_->tree("nope")), want);
  EXPECT_EQ(error_of(store_->list_dir("nope", Id{})), want);
  EXPECT_EQ(error_of(store_->object("nope", Id{})), want);
  EXPECT_EQ(error_of(store_->links_of("nope", Id{})), want);
  EXPECT_EQ(error_of(store_->revision("nope", Id{})), want);
}

TEST_F(TreeReadsTest, OrphanedEntriesAreLeftOut) {
  build_tree();
  // F's head revision goes: its entries vanish from listings, and the object
  // reads as none; the entries table still names it.
  exec("DELETE FROM revisions WHERE id = " + blob(id_of(0x20, 1)));
  EXPECT_EQ(names(store_->list_dir("docs", Id{})), (std::vector<std::string>{"B", "a", "docs"}));
  EXPECT_EQ(*store_->object("docs", kF), std::nullopt);
  // links_of still finds both links because it reads entries alone, not objects or revisions.
  EXPECT_EQ(store_->links_of("docs", kF)->size(), 2u);
  // G's object row goes.
  exec("DELETE FROM objects WHERE id = " + blob(kG));
  EXPECT_EQ(names(store_->list_dir("docs", Id{})), (std::vector<std::string>{"a", "docs"}));
}

// The sizes of a listing are those of the rows it gives, orphans left out
// alike: the names' bytes and the head bodies' bytes.
TEST_F(TreeReadsTest, DirSizesAreTheListingsRows) {
  build_tree();
  // The expected sizes are built from list_dir's decoded rows: each name's bytes plus its
  // re-encoded body's length. This matches the stored bytes because add_object stored
  // encode_body's output. The fallback of 9999 rows makes a failed dir_sizes fail the row
  // comparison.
  auto sizes_of = [&](const Id& parent) {
    auto rows = store_->list_dir("docs", parent);
    EXPECT_TRUE(rows);
    RowSizes want;
    for (const DirEntry& e : rows.value_or(std::vector<DirEntry>{})) {
      ++want.rows;
      want.text_bytes += e.name.bytes().size() + encode_body(e.body).size();
    }
    auto got = store_->dir_sizes("docs", parent);
    EXPECT_TRUE(got) << got.error().fmt();
    return std::pair(want, got.value_or(RowSizes{.rows = 9999, .ops_json = 0, .text_bytes = 0}));
  };
  // Round 0 reads the intact tree; round 1 runs after F's head revision is deleted, when both
  // sides must drop the root's "b" and D's "a".
  for (int round = 0; round < 2; ++round) {
    for (const Id& parent : {Id{}, kD, kF, id_of(0x99)}) {
      auto [want, got] = sizes_of(parent);
      EXPECT_EQ(got.rows, want.rows) << round;
      EXPECT_EQ(got.text_bytes, want.text_bytes) << round;
      EXPECT_EQ(got.ops_json, 0u);
    }
    exec("DELETE FROM revisions WHERE id = " + blob(id_of(0x20, 1)));
  }
  EXPECT_EQ(store_->dir_sizes("nope", Id{}).error().fmt(), "no namespace nope");
}

// Each damage is applied to the tree alone, and each read shows what it
// makes of it: the error, or "no error".
TEST_F(TreeReadsTest, DamagedRows) {
  build_tree();
  const std::string f = blob(kF), s = blob(kS);
  struct Case {
    std::string damage;
    const char* tree;
    const char* list_root;
    const char* object_f;
    const char* links_f;
    const char* revision_f;
  };
  // The first five damages hit the root's "b" entry of F. tree returns names as stored, so it
  // reports no error, while list_dir and links_of check names and fail. The long name is 1025 'a'
  // bytes: hex of a 1025-byte zeroblob is 2050 zero digits, replacing each "00" leaves 1025 'a's,
  // and the CAST keeps the value a BLOB so only the length rule trips.
  const Case cases[] = {
      {"UPDATE entries SET name = x'' WHERE object = " + f + " AND name = x'62'", "no error",
       "a stored name is not valid: empty name", "no error",
       "a stored name is not valid: empty name", "no error"},
      {"UPDATE entries SET name = x'2e2e' WHERE object = " + f + " AND name = x'62'", "no error",
       "a stored name is not valid: `.` and `..` are not entry names", "no error",
       "a stored name is not valid: `.` and `..` are not entry names", "no error"},
      {"UPDATE entries SET name = x'6100' WHERE object = " + f + " AND name = x'62'", "no error",
       "a stored name is not valid: name contains `/` or NUL", "no error",
       "a stored name is not valid: name contains `/` or NUL", "no error"},
      {"UPDATE entries SET name = CAST(replace(hex(zeroblob(1025)), '00', 'a') AS BLOB) "
       "WHERE object = " + f + " AND name = x'62'",
       "no error", "a stored name is not valid: name longer than 1024 bytes", "no error",
       "a stored name is not valid: name longer than 1024 bytes", "no error"},
      {"UPDATE entries SET name = 'b' WHERE object = " + f + " AND name = x'62'",
       "column name is TEXT, not BLOB", "column name is TEXT, not BLOB", "no error",
       "column name is TEXT, not BLOB", "no error"},
      {"UPDATE entries SET object = zeroblob(15) WHERE object = " + s, "a stored ID is not 16 bytes",
       "no error" /* the join finds no object of 15 bytes */, "no error", "no error", "no error"},
      {"UPDATE entries SET parent = zeroblob(15) WHERE object = " + f + " AND name = x'62'",
       "a stored ID is not 16 bytes", "no error", "no error", "a stored ID is not 16 bytes",
       "no error"},
      {"UPDATE objects SET kind = 'folder' WHERE id = " + f, "no error",
       "unknown object kind \"folder\" in the database",
       "unknown object kind \"folder\" in the database", "no error", "no error"},
      {"UPDATE objects SET kind = 'a\"b\n' WHERE id = " + f, "no error",
       "unknown object kind \"a\\\"b\\n\" in the database",
       "unknown object kind \"a\\\"b\\n\" in the database", "no error", "no error"},
      {"UPDATE objects SET kind = x'66696c65' WHERE id = " + f, "no error",
       "column kind is BLOB, not TEXT", "column kind is BLOB, not TEXT", "no error", "no error"},
      {"UPDATE revisions SET body = x'01ff' WHERE object = " + f, "no error",
       "a revision's body in the database does not parse",
       "a revision's body in the database does not parse", "no error",
       "a revision's body in the database does not parse"},
      {"UPDATE revisions SET object = zeroblob(17) WHERE object = " + f, "no error", "no error",
       "no error", "no error", "a stored ID is not 16 bytes"},
      {"UPDATE revisions SET seq = 'one' WHERE object = " + f, "no error", "no error", "no error",
       "no error", "column seq is TEXT, not INTEGER"},
  };
  // BEGIN and ROLLBACK undo each damage before the next case. The reads see the uncommitted
  // damage, so they must run on the connection that exec writes through.
  for (const Case& c : cases) {
    exec("BEGIN");
    exec(c.damage);
    EXPECT_EQ(error_of(store_->tree("docs")), c.tree) << c.damage;
    EXPECT_EQ(error_of(store_->list_dir("docs", Id{})), c.list_root) << c.damage;
    // The checks a cursor leaves to decoding fail there, as list_dir's.
    EXPECT_EQ(error_of(cursor_rows(conn(), Id{}, 2)), c.list_root) << c.damage;
    EXPECT_EQ(error_of(cursor_facts(conn(), Id{}, 2)), c.list_root) << c.damage;
    EXPECT_EQ(error_of(store_->object("docs", kF)), c.object_f) << c.damage;
    EXPECT_EQ(error_of(store_->links_of("docs", kF)), c.links_f) << c.damage;
    EXPECT_EQ(error_of(store_->revision("docs", id_of(0x20, 1))), c.revision_f) << c.damage;
    exec("ROLLBACK");
  }
  // tree gives a damaged name back as stored.
  exec("UPDATE entries SET name = x'' WHERE object = " + f + " AND name = x'62'");
  auto tree = store_->tree("docs");
  ASSERT_TRUE(tree) << tree.error().fmt();
  EXPECT_EQ(tree->entries[0].name, "");
}

}  // namespace
}  // namespace tolvo::store
