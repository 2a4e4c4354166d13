/*
 * Tests the moves between schemas 3, 4 and 5 on databases built fresh in temporary directories.
 * MigrateTest puts fake_body and fake_ops in MoveHooks, along with a FakeClock, a report that
 * collects lines, and a free-space figure the tests set. This makes counts, messages and the
 * leave-out decision predictable from short texts. HandFixtureTest instead runs the default
 * converters on the hand-written schema-3 fixture. Every failing case also checks that the
 * database stays at schema 3 or 4 with its rows and cache size as before.
 */
#include "store/migrate.h"

#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "protocol/hex.h"
#include "protocol/human_size.h"
#include "protocol/op_json.h"
#include "protocol/record_json.h"
#include "store/compact.h"
#include "store/folders.h"
#include "store/full_disk_vfs.h"
#include "store/ops_codec.h"
#include "store/pragma.h"
#include "store/schema3_fixture.h"
#include "store/test_util.h"

namespace tolvo::store {
namespace {

using protocol::human_size;

// upgrade_3_to_4's context followed by the ": " that comes between a context and its error in the
// formatted messages.
constexpr char kContext3[] = "move the database from schema 3 to 4; it stays at schema 3: ";

// Stand-ins for the codecs, so that the move's own work shows on its own.
// A body "converts" to "B" and its text; a list of operations is written
// as ops separated by ';', each of whitespace-separated fields whose ids are
// one letter standing for 16 of it:
//   c OBJECT REVISION BODY          a create
//   u OBJECT REVISION BASE BODY     an update
//   n TEXT                          anything else
// and converts to one letter per op: 'c'/'u' when the body is left out,
// 'C'/'U' when it stays, 'n' otherwise. Texts "parse", "decode" and "differ"
// fail at that stage.
Converted<std::string> fake_body(std::string_view json) {
  using S = ConversionFailure::Stage;
  if (json == "parse") return std::unexpected(ConversionFailure{S::kParse, Error::msg("expected value")});
  if (json == "decode") {
    return std::unexpected(
        ConversionFailure{S::kReadBack, Error::msg("a revision's body in the database does not parse")});
  }
  if (json == "differ") return std::unexpected(ConversionFailure{S::kDiffers, Error::msg("")});
  // The "B" prefix shows the body went through the converter: a stored 'x' comes out as "Bx".
  return "B" + std::string(json);
}

// The body asked about is "B" plus the op's text, the same form fake_body writes into revisions_4.
// A row whose text matches the op's can therefore pass held_by_revisions's byte comparison.
Converted<ConvertedOps> fake_ops(std::string_view json, const LeaveOutBody& leave_out) {
  using S = ConversionFailure::Stage;
  if (json == "parse") return std::unexpected(ConversionFailure{S::kParse, Error::msg("trailing comma")});
  if (json == "differ") return std::unexpected(ConversionFailure{S::kDiffers, Error::msg("")});
  ConvertedOps out;
  std::stringstream all{std::string(json)};
  std::string one;
  while (std::getline(all, one, ';')) {
    std::stringstream fields(one);
    std::string kind, object, revision, base, body;
    fields >> kind;
    // Every op counts, including the 'n' ops, just as convert_ops counts all ops.
    ++out.operations;
    if (kind != "c" && kind != "u") {
      out.bytes += 'n';
      continue;
    }
    fields >> object >> revision;
    if (kind == "u") fields >> base;
    fields >> body;
    // Only the first letter of each id field is used, repeated 16 times to make a 16-byte id.
    const std::string o(16, object[0]), r(16, revision[0]);
    const std::string b = kind == "u" ? std::string(16, base[0]) : std::string();
    const std::string binary = "B" + body;
    JournalBody op{kind == "u", o, r, std::nullopt, binary};
    // Only updates get a base, as with a create's JournalBody in convert_ops.
    if (kind == "u") op.base = b;
    auto left_out = leave_out(op);
    if (!left_out) return std::unexpected(ConversionFailure{S::kOther, std::move(left_out.error())});
    // 'c' becomes 'C' and 'u' becomes 'U' by shifting the letter to upper case, so an uppercase
    // letter marks a body kept in the journal.
    out.bytes += *left_out ? kind : std::string(1, kind[0] - 'a' + 'A');
  }
  return out;
}

// The type codes are SQLite's: 1 INTEGER, 4 BLOB, 5 NULL. FLOAT and TEXT both fall to the default
// and are read as text. A prepare failure becomes a single message entry, so the comparison that
// uses it fails visibly.
std::vector<std::string> strings(Connection& conn, const std::string& sql) {
  std::vector<std::string> out;
  auto stmt = conn.prepare(sql);
  if (!stmt) return {"prepare failed: " + stmt.error().fmt()};
  while (*stmt->step()) {
    switch (stmt->column_type(0)) {
      case 5:  // NULL
        out.push_back("NULL");
        break;
      case 1:  // INTEGER
        out.push_back(std::to_string(*stmt->int64(0)));
        break;
      case 4:  // BLOB
        out.push_back(*stmt->blob(0));
        break;
      default:
        out.push_back(*stmt->text(0));
    }
  }
  return out;
}

class MigrateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("meta.sqlite");
    open();
    hooks_.convert.revision_body = fake_body;
    hooks_.convert.ops = fake_ops;
    hooks_.clock = &clock_;
    // Captures report lines instead of printing them, so tests can count and match them.
    hooks_.report = [this](const std::string& line) { lines_.push_back(line); };
    hooks_.room.free_space = [this](const std::string&) { return free_; };
  }

  void open() {
    // The old connection is dropped before the same path is opened again.
    conn_.reset();
    auto conn = Connection::open(path_);
    ASSERT_TRUE(conn) << conn.error().fmt();
    conn_.emplace(std::move(*conn));
  }

  // A schema-3 database with folder 1 and the given rows.
  void make_schema_3(const std::string& rows) {
    ASSERT_TRUE(testing::run_base_scripts(*conn_, 3));
    // Folder 1 and the given rows are inserted in one exec.
    auto st = conn_->exec("INSERT INTO namespaces (id, name) VALUES (1, 'f');" + rows);
    ASSERT_TRUE(st) << st.error().fmt();
  }

  uint64_t version() { return *pragma_value(*conn_, Pragma::kUserVersion); }
  std::vector<std::string> q(const std::string& sql) { return strings(*conn_, sql); }

  void expect_untouched_3() {
    EXPECT_EQ(version(), 3u);
    // No *_4 table is left behind and revisions.body is still declared TEXT, which is schema 3's
    // form.
    EXPECT_EQ(q("SELECT name FROM sqlite_master WHERE name LIKE '%_4'"), std::vector<std::string>{});
    EXPECT_EQ(q("SELECT type FROM pragma_table_info('revisions') WHERE name = 'body'"),
              std::vector<std::string>{"TEXT"});
  }

  testing::TempDir dir_;
  std::string path_;
  std::optional<Connection> conn_;
  MoveHooks hooks_;
  FakeClock clock_;
  std::vector<std::string> lines_;
  std::optional<uint64_t> free_;
};

// Zero counts give no kept clause. The unchanged FakeClock gives "0.0 s". The swap leaves json_len
// and both indexes in place.
TEST_F(MigrateTest, EmptySchema3ReportsZeroCounts) {
  make_schema_3("");
  const auto before = *read_page_figures(*conn_);
  ASSERT_TRUE(upgrade_3_to_4(*conn_, path_, false, hooks_));
  EXPECT_EQ(version(), 4u);
  const auto after = *read_page_figures(*conn_);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], fmt::format("tolvo-server: moved the database from schema 3 to 4 in 0.0 s: 0 "
                                   "commits, 0 operations, 0 revisions; {} in use before, {} now",
                                   human_size(before.in_use()), human_size(after.in_use())));
  EXPECT_EQ(q("SELECT name FROM pragma_table_info('journal') ORDER BY cid"),
            (std::vector<std::string>{"ns", "seq", "op_id", "device", "device_name", "time", "user",
                                      "ops", "json_len"}));
  EXPECT_EQ(q("SELECT name FROM sqlite_master WHERE type = 'index' AND name IN ('journal_op', "
              "'revisions_object') ORDER BY name"),
            (std::vector<std::string>{"journal_op", "revisions_object"}));
}

TEST_F(MigrateTest, QuietMoveSaysNothing) {
  make_schema_3("");
  ASSERT_TRUE(upgrade_3_to_4(*conn_, path_, true, hooks_));
  EXPECT_EQ(version(), 4u);
  EXPECT_TRUE(lines_.empty());
}

// The second revisions row stores object as TEXT and seq as REAL, which the move copies as they
// are. Journal seq 1 holds a create and an 'n' op, giving 2 commits, 3 operations and 2 revisions.
// Its create is held by the first revisions row, so it is written 'c' and the commit becomes "cn".
TEST_F(MigrateTest, RowsMoveWithTheirValuesAndJsonLength) {
  make_schema_3(
      "INSERT INTO revisions VALUES (1, X'72727272727272727272727272727272', "
      "X'6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f', NULL, 1, 'x'),"
      // object stored as TEXT and seq as REAL are copied as they are
      " (1, X'73737373737373737373737373737373', 'as text', NULL, 2.5, 'y');"
      "INSERT INTO journal (ns, seq, op_id, device, device_name, time, ops, user) VALUES"
      " (1, 1, X'01', X'02', 'dev', 77, 'c o r x;n caf\xc3\xa9', NULL),"
      " (1, 2, X'03', X'04', 'dev', 78, 'n', 'ann')");
  ASSERT_TRUE(upgrade_3_to_4(*conn_, path_, false, hooks_));
  EXPECT_EQ(q("SELECT body FROM revisions ORDER BY id"), (std::vector<std::string>{"Bx", "By"}));
  EXPECT_EQ(q("SELECT object FROM revisions ORDER BY id")[1], "as text");
  EXPECT_EQ(q("SELECT typeof(seq) FROM revisions ORDER BY id"),
            (std::vector<std::string>{"integer", "real"}));
  EXPECT_EQ(q("SELECT ops FROM journal ORDER BY seq"), (std::vector<std::string>{"cn", "n"}));
  // Bytes, not characters: the é counts two.
  EXPECT_EQ(q("SELECT json_len FROM journal ORDER BY seq"), (std::vector<std::string>{"15", "1"}));
  EXPECT_EQ(q("SELECT user FROM journal ORDER BY seq"), (std::vector<std::string>{"NULL", "ann"}));
  EXPECT_EQ(q("SELECT time || device_name FROM journal ORDER BY seq"),
            (std::vector<std::string>{"77dev", "78dev"}));
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find(": 2 commits, 3 operations, 2 revisions; "), std::string::npos) << lines_[0];
}

// Each case has one commit at seq 5 and varies the revisions row in one way from what the op would
// need. A lowercase result means the body was left out; uppercase means it was kept, and only then
// does the report carry the kept clause.
TEST_F(MigrateTest, BodiesKeptInTheJournal) {
  // One commit (seq 5) with one create or update of revision r on object o;
  // the revisions row of r varies.
  struct Case {
    const char* name;
    const char* op;
    const char* row;  // values of (object, base, seq, body) or "" for no row
    const char* written;
  } cases[] = {
      {"create held", "c o r x", "X'6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f', NULL, 5, 'x'", "c"},
      {"create, no row", "c o r x", "", "C"},
      {"create, other object", "c o r x", "X'70707070707070707070707070707070', NULL, 5, 'x'", "C"},
      {"create, other seq", "c o r x", "X'6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f', NULL, 4, 'x'", "C"},
      {"create, row has a base", "c o r x",
       "X'6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f', X'62626262626262626262626262626262', 5, 'x'", "C"},
      {"create, other body", "c o r x", "X'6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f', NULL, 5, 'z'", "C"},
      {"update held", "u o r b x",
       "X'6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f', X'62626262626262626262626262626262', 5, 'x'", "u"},
      {"update, row has no base", "u o r b x", "X'6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f', NULL, 5, 'x'",
       "U"},
      {"update, other base", "u o r b x",
       "X'6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f', X'63636363636363636363636363636363', 5, 'x'", "U"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh database, so the WAL and shared-memory files are deleted along with
    // the main file.
    TearDown();
    conn_.reset();
    std::remove(path_.c_str());
    std::remove((path_ + "-wal").c_str());
    std::remove((path_ + "-shm").c_str());
    open();
    lines_.clear();
    std::string rows = fmt::format(
        "INSERT INTO journal (ns, seq, op_id, device, device_name, time, ops) VALUES "
        "(1, 5, X'01', X'02', 'd', 0, '{}');",
        c.op);
    // An empty row string means no revisions row at all, the "no row" case.
    if (*c.row != '\0') {
      rows += fmt::format(
          "INSERT INTO revisions VALUES (1, X'72727272727272727272727272727272', {});", c.row);
    }
    make_schema_3(rows);
    ASSERT_TRUE(upgrade_3_to_4(*conn_, path_, false, hooks_));
    EXPECT_EQ(q("SELECT ops FROM journal"), std::vector<std::string>{c.written});
    ASSERT_EQ(lines_.size(), 1u);
    const bool kept = c.written[0] == 'C' || c.written[0] == 'U';
    EXPECT_EQ(lines_[0].find(", 1 bodies kept in the journal, as `revisions` did not hold them for "
                             "that commit; ") != std::string::npos,
              kept)
        << lines_[0];
  }
}

// Each case adds one bad row after a good one. The expected messages show each stage's wording: a
// parse error behind the row's context, a decode error unchanged, a differs message on its own,
// and a type mismatch from reading the column. After the failure, the version, tables, rows and
// cache size must all be as they were.
TEST_F(MigrateTest, FailuresLeaveSchema3AsItWas) {
  struct Case {
    const char* name;
    const char* rows;
    std::string error;
  } cases[] = {
      {"body stored as a BLOB",
       "INSERT INTO revisions VALUES (1, X'72', X'6f', NULL, 1, X'7b7d')",
       std::string(kContext3) + "column body is BLOB, not TEXT"},
      {"id stored as TEXT", "INSERT INTO revisions VALUES (1, 'r', X'6f', NULL, 1, 'x')",
       std::string(kContext3) + "column id is TEXT, not BLOB"},
      {"body does not parse", "INSERT INTO revisions VALUES (1, X'ab01', X'6f', NULL, 1, 'parse')",
       std::string(kContext3) + "revision ab01 in the database: expected value"},
      {"body does not decode", "INSERT INTO revisions VALUES (1, X'ab01', X'6f', NULL, 1, 'decode')",
       std::string(kContext3) + "a revision's body in the database does not parse"},
      {"body differs", "INSERT INTO revisions VALUES (1, X'ab01', X'6f', NULL, 1, 'differ')",
       std::string(kContext3) + "revision ab01 would not read back as it is"},
      {"ops stored as a BLOB",
       "INSERT INTO journal (ns, seq, op_id, device, device_name, time, ops) VALUES (1, 7, X'01', "
       "X'02', 'd', 0, X'5b5d')",
       std::string(kContext3) + "column ops is BLOB, not TEXT"},
      {"seq stored as TEXT",
       "INSERT INTO journal (ns, seq, op_id, device, device_name, time, ops) VALUES (1, 'seven', X'01', "
       "X'02', 'd', 0, 'n')",
       std::string(kContext3) + "column seq is TEXT, not INTEGER"},
      {"ops do not parse",
       "INSERT INTO journal (ns, seq, op_id, device, device_name, time, ops) VALUES (1, 7, X'01', "
       "X'02', 'd', 0, 'parse')",
       std::string(kContext3) + "commit 7 in the database: trailing comma"},
      {"ops differ",
       "INSERT INTO journal (ns, seq, op_id, device, device_name, time, ops) VALUES (1, 7, X'01', "
       "X'02', 'd', 0, 'differ')",
       std::string(kContext3) + "commit 7's operations would not read back as they are"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    conn_.reset();
    for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path_ + suffix).c_str());
    open();
    // A good revision row first, so that the failure has something to undo.
    make_schema_3(std::string("INSERT INTO revisions VALUES (1, X'00', X'6f', NULL, 1, 'ok');") + c.rows);
    // Checked after the failure: upgrade_3_to_4 sets back the size it saved, even though the move
    // failed.
    ASSERT_TRUE(set_cache_size(*conn_, -3000));
    auto st = upgrade_3_to_4(*conn_, path_, false, hooks_);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().fmt(), c.error);
    expect_untouched_3();
    EXPECT_EQ(q("SELECT body FROM revisions WHERE id = X'00'"), std::vector<std::string>{"ok"});
    auto stmt = conn_->prepare("PRAGMA cache_size");
    EXPECT_EQ(*query_first_signed(*stmt), -3000);
  }
}

TEST_F(MigrateTest, SchemaChangedUnderneath) {
  make_schema_3("");
  // The version now disagrees with rebuild_tables's expected 3, so the move fails there. The test
  // then checks that no transaction is left open.
  ASSERT_TRUE(set_user_version(*conn_, 4));
  auto counts = move_3_to_4(*conn_, hooks_);
  ASSERT_FALSE(counts);
  EXPECT_EQ(counts.error().fmt(), "the database's schema changed while it was being moved");
  EXPECT_FALSE(conn_->in_transaction());
}

TEST_F(MigrateTest, RoomShortageChangesNothing) {
  make_schema_3("INSERT INTO revisions VALUES (1, X'00', X'6f', NULL, 1, 'ok')");
  ASSERT_TRUE(set_cache_size(*conn_, -3000));
  const auto f = *read_page_figures(*conn_);
  const uint64_t need = room_needed(f.page_size, f.freelist_count, f.in_use());
  // One byte short of the room check's figure fails before anything changes, so the cache size
  // stays at -3000. The check passes once free space equals the figure exactly.
  free_ = need - 1;
  auto st = upgrade_3_to_4(*conn_, path_, false, hooks_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().fmt(),
            fmt::format("this database has schema 3, which this binary moves to schema 4 before it "
                        "serves: that takes {} where {} is, which has {} free. It stays at schema "
                        "3: make room, or go on with the binary from before",
                        human_size(need), dir_.path(), human_size(need - 1)));
  expect_untouched_3();
  auto stmt = conn_->prepare("PRAGMA cache_size");
  EXPECT_EQ(*query_first_signed(*stmt), -3000);

  free_ = need;
  EXPECT_TRUE(upgrade_3_to_4(*conn_, path_, true, hooks_));
  // Without a path there is no room check at all.
}

TEST_F(MigrateTest, NoPathNoRoomCheck) {
  make_schema_3("");
  // Zero free bytes would fail the room check, but without a path the check never runs.
  free_ = 0;
  EXPECT_TRUE(upgrade_3_to_4(*conn_, std::nullopt, true, hooks_));
  EXPECT_EQ(version(), 4u);
}

TEST(MigrateDiskTest, FullDiskGivesTheOutOfRoomMessages) {
  testing::TempDir dir;
  const std::string path = dir.file("meta.sqlite");
  testing::FullDiskVfs vfs;
  MoveHooks hooks;
  hooks.convert.revision_body = fake_body;
  hooks.convert.ops = fake_ops;
  hooks.report = [](const std::string&) {};
  {
    auto conn = Connection::open(path);
    ASSERT_TRUE(conn) << conn.error().fmt();
    ASSERT_TRUE(testing::run_base_scripts(*conn, 3));
    ASSERT_TRUE(conn->exec("INSERT INTO revisions VALUES (1, X'00', X'6f', NULL, 1, 'ok')"));
    // While fail_after(0) is in effect, the move hits SQLite's "database or disk is full".
    // upgrade_3_to_4 words that as its out-of-room message, and unlimited() lets the next move
    // succeed.
    vfs.fail_after(0);
    auto st = upgrade_3_to_4(*conn, path, false, hooks);
    vfs.unlimited();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().fmt(),
              "moving this database from schema 3 to 4 ran out of room on the disk that holds it "
              "(database or disk is full). It stays at schema 3: make room, or go on with the "
              "binary from before");
    EXPECT_EQ(*pragma_value(*conn, Pragma::kUserVersion), 3u);
    EXPECT_EQ(strings(*conn, "SELECT body FROM revisions"), std::vector<std::string>{"ok"});

    ASSERT_TRUE(upgrade_3_to_4(*conn, path, true, hooks));
    vfs.fail_after(0);
    // The same disk-full handling for 4 to 5: the version stays 4 and no transaction is left open.
    st = upgrade_4_to_5(*conn);
    vfs.unlimited();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().fmt(),
              "moving this database from schema 4 to 5 ran out of room on the disk that holds it "
              "(database or disk is full). It stays at schema 4: make room, or go on with the "
              "binary from before");
    EXPECT_EQ(*pragma_value(*conn, Pragma::kUserVersion), 4u);
    EXPECT_FALSE(conn->in_transaction());
  }
}

// Folder 2 is added after the 3-to-4 move, so the new dir column is NULL for both folders. The new
// tables start empty, and the 4-to-5 move reports no line.
TEST_F(MigrateTest, Schema4MovesTo5Only) {
  make_schema_3("");
  ASSERT_TRUE(upgrade_3_to_4(*conn_, std::nullopt, true, hooks_));
  ASSERT_TRUE(conn_->exec("INSERT INTO namespaces (id, name) VALUES (2, 'g')"));
  ASSERT_TRUE(upgrade_4_to_5(*conn_));
  EXPECT_EQ(version(), 5u);
  EXPECT_EQ(q("SELECT dir FROM namespaces ORDER BY id"), (std::vector<std::string>{"NULL", "NULL"}));
  EXPECT_EQ(q("SELECT count(*) FROM former_names"), std::vector<std::string>{"0"});
  EXPECT_EQ(q("SELECT count(*) FROM folder_names"), std::vector<std::string>{"0"});
  EXPECT_EQ(q("SELECT name FROM sqlite_master WHERE type = 'index' AND name IN ('folder_names_user', "
              "'former_names_ns') ORDER BY name"),
            (std::vector<std::string>{"folder_names_user", "former_names_ns"}));
  EXPECT_TRUE(lines_.empty());

  // A second run finds the columns there: the failure keeps the schema.
  auto st = upgrade_4_to_5(*conn_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().fmt(), "move the database from schema 4 to 5; it stays at schema 4: "
                              "duplicate column name: dir");
  EXPECT_EQ(version(), 5u);
}

// A row the converters refuse, after others that converted, undoes the
// whole move: the version and every JSON text stay as they were.
TEST(HandFixtureTest, ARefusedRowUndoesTheWholeMove) {
  struct Case {
    const char* sql;
    const char* error;
  };
  const Case cases[] = {
      {"UPDATE journal SET ops = '[{\"op\":\"link\"}]' WHERE seq = 3",
       "commit 3 in the database: [0]: missing field `object` at line 1 column 14"},
      {"UPDATE revisions SET body = '{\"content\":{\"type\":\"dir\"}}' WHERE seq = 3",
       "revision c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1 in the database: missing field `metadata` at "
       "line 1 column 26"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    testing::TempDir dir;
    auto conn = Connection::open(dir.file("meta.sqlite"));
    ASSERT_TRUE(conn);
    auto st = testing::write_hand_fixture(*conn);
    ASSERT_TRUE(st) << st.error().fmt();
    ASSERT_TRUE(conn->exec(c.sql));
    const auto before = strings(*conn, "SELECT ops FROM journal ORDER BY seq");
    const auto bodies = strings(*conn, "SELECT body FROM revisions ORDER BY id");
    MoveHooks hooks;
    hooks.report = [](const std::string&) {};
    st = upgrade_3_to_4(*conn, std::nullopt, false, hooks);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().fmt(), std::string(kContext3) + c.error);
    EXPECT_EQ(*pragma_value(*conn, Pragma::kUserVersion), 3u);
    EXPECT_EQ(strings(*conn, "SELECT ops FROM journal ORDER BY seq"), before);
    EXPECT_EQ(strings(*conn, "SELECT body FROM revisions ORDER BY id"), bodies);
  }
}

// Counts, lengths, and no body kept: every revision row matches its
// operation.
TEST(HandFixtureTest, MovesToSchema4WithTheReportLine) {
  testing::TempDir dir;
  auto conn = Connection::open(dir.file("meta.sqlite"));
  ASSERT_TRUE(conn);
  ASSERT_TRUE(testing::write_hand_fixture(*conn));
  std::vector<std::string> lines;
  MoveHooks hooks;
  hooks.report = [&](const std::string& line) { lines.push_back(line); };
  auto st = upgrade_3_to_4(*conn, std::nullopt, false, hooks);
  ASSERT_TRUE(st) << st.error().fmt();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(": 3 commits, 9 operations, 5 revisions; "), std::string::npos) << lines[0];
  std::vector<std::string> lengths;
  // strlen counts bytes, the same measure journal_pass stores as json_len.
  for (const auto& c : testing::hand_commits()) lengths.push_back(std::to_string(std::strlen(c.ops)));
  EXPECT_EQ(strings(*conn, "SELECT json_len FROM journal ORDER BY seq"), lengths);

  // Every commit reads back as its JSON text held it, bodies from revisions.
  for (const auto& c : testing::hand_commits()) {
    auto stmt = conn->prepare("SELECT ops FROM journal WHERE ns = 1 AND seq = ?1");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind_int(1, c.seq));
    ASSERT_TRUE(*stmt->step());
    auto blob = stmt->blob(0);
    ASSERT_TRUE(blob);
    auto ops = read_change(*conn, 1, c.seq, *blob);
    ASSERT_TRUE(ops) << ops.error().fmt();
    auto want = protocol::ops_from_json(c.ops);
    ASSERT_TRUE(want);
    EXPECT_EQ(*ops, *want) << c.seq;
  }
  // The root, stored with white space in its text, becomes the canonical
  // binary body, whose JSON is the compact text.
  EXPECT_EQ(strings(*conn, "SELECT lower(hex(body)) FROM revisions WHERE id = zeroblob(16)"),
            std::vector<std::string>{protocol::hex_lower(kRootBodyBytes)});
  auto root = decode_body(kRootBodyBytes);
  ASSERT_TRUE(root);
  EXPECT_EQ(protocol::to_json(*root), kRootBodyJson);
}

// A body that revisions does not hold as the commit made it stays in the
// journal, and the commit still reads back whole.
TEST(HandFixtureTest, BodiesNotHeldByRevisionsStayInTheJournal) {
  const char* cases[] = {
      "DELETE FROM revisions WHERE id = X'b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2'",
      "UPDATE revisions SET seq = 1 WHERE id = X'b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2'",
      "UPDATE revisions SET base = NULL WHERE id = X'b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2'",
      "UPDATE revisions SET body = '" TOLVO_FIXTURE_DIR_BODY "' WHERE id = "
      "X'b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2'",
  };
  for (const char* sql : cases) {
    SCOPED_TRACE(sql);
    testing::TempDir dir;
    auto conn = Connection::open(dir.file("meta.sqlite"));
    ASSERT_TRUE(conn);
    ASSERT_TRUE(testing::write_hand_fixture(*conn));
    ASSERT_TRUE(conn->exec(sql));
    std::vector<std::string> lines;
    MoveHooks hooks;
    hooks.report = [&](const std::string& line) { lines.push_back(line); };
    auto st = upgrade_3_to_4(*conn, std::nullopt, false, hooks);
    ASSERT_TRUE(st) << st.error().fmt();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(", 1 bodies kept in the journal"), std::string::npos) << lines[0];
    auto stmt = conn->prepare("SELECT ops FROM journal WHERE ns = 1 AND seq = 2");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(*stmt->step());
    auto blob = stmt->blob(0);
    ASSERT_TRUE(blob);
    auto decoded = decode_ops(*blob);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->wanting.empty());
    auto want = protocol::ops_from_json(testing::hand_commits()[1].ops);
    ASSERT_TRUE(want);
    EXPECT_EQ(decoded->ops, *want);
  }
}

}  // namespace
}  // namespace tolvo::store
