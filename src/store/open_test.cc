/*
 * Tests open_store against a database file in a fresh temporary directory, first checking
 * trim_white_space, which the token handling relies on. A new file is built straight to schema 5
 * with one folder, cloud, and an admin user only when a non-blank token is given. Older files made
 * by the base scripts are moved up, newer ones are refused, and no-migration mode refuses anything
 * but schema 5 or a missing file. A file that is mostly free pages is compacted when migration is
 * allowed. The fixture sends every open through the same hooks, collecting report lines and fixing
 * the clock.
 */
#include "store/open.h"

#include <sys/stat.h>

#include <vector>

#include <gtest/gtest.h>

#include "protocol/blake3.h"
#include "store/folders.h"
#include "store/pragma.h"
#include "store/rows.h"
#include "store/test_util.h"

namespace tolvo::store {
namespace {

using Strings = std::vector<std::string>;

// Runs sql and returns its first column, one string per row: column type 1 is printed as a decimal
// integer, type 4 is taken as raw bytes, NULL becomes the word NULL and anything else is read as
// text. A failed prepare comes back as a single row carrying the error, so a test's comparison
// shows the error instead of crashing.
Strings strings(Connection& conn, const std::string& sql) {
  Strings out;
  auto stmt = conn.prepare(sql);
  if (!stmt) return {"prepare failed: " + stmt.error().fmt()};
  while (*stmt->step()) {
    if (stmt->column_type(0) == 1) {
      out.push_back(std::to_string(*stmt->int64(0)));
    } else if (stmt->column_type(0) == 4) {
      out.push_back(*stmt->blob(0));
    } else {
      out.push_back(stmt->is_null(0) ? "NULL" : *stmt->text(0));
    }
  }
  return out;
}

// Each case is trimmed at both ends only. Inner white space stays, an input of nothing but white
// space becomes empty, and a byte that is not valid UTF-8 is kept while the white space after it
// goes.
TEST(TrimTest, UnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  tok\n", "tok"},
      {"\xe3\x80\x80tok\xc2\xa0\t", "tok"},  // U+3000 before, U+00A0 after
      {"a b", "a b"},
      {" \r\n\t ", ""},
      {"tok\xc2\x85", "tok"},  // U+0085 is white space
      {"tok\xe2\x80\x8b", "tok\xe2\x80\x8b"},  // U+200B is not
      {"\xff ", "\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

class OpenTest : public ::testing::Test {
 protected:
  // Every open goes to meta.sqlite in a fresh temporary directory. The move's and the compaction's
  // reports are both collected into lines_, and the clock is fixed, so the created times in the
  // tables compare equal to 1700000000.
  void SetUp() override {
    path_ = dir_.file("meta.sqlite");
    // Until the codecs are joined, the one JSON body a new database holds is
    // its root's; convert that one.
    hooks_.move.convert.revision_body = [](std::string_view json) -> Converted<std::string> {
      if (json == kRootBodyJson) return std::string(kRootBodyBytes);
      // Any other body fails at the parse stage, so a test whose move meets more JSON fails
      // visibly.
      return std::unexpected(ConversionFailure{ConversionFailure::Stage::kParse, Error::msg("?")});
    };
    hooks_.move.report = [this](const std::string& line) { lines_.push_back(line); };
    hooks_.compact.report = hooks_.move.report;
    hooks_.clock = &clock_;
  }

  // Default options, as used here, carry no token and allow migration.
  Result<std::unique_ptr<SqliteStore>> open(StoreOptions options = {}) {
    return open_store(path_, options, hooks_);
  }

  // A database left at schema n by the base scripts.
  void make_schema(int n, const std::string& rows = "") {
    auto conn = Connection::open(path_);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(testing::run_base_scripts(*conn, n));
    // Rows, when given, run as SQL after the base scripts, either seeding data or planting an
    // object that a later step collides with.
    if (!rows.empty()) {
      ASSERT_TRUE(conn->exec(rows));
    }
  }

  // Reads user_version through a connection of its own, so it shows what the file holds apart from
  // any store the test still keeps.
  uint64_t version_on_disk() {
    auto conn = Connection::open_only(path_);
    return *pragma_value(*conn, Pragma::kUserVersion);
  }

  testing::TempDir dir_;
  std::string path_;
  OpenHooks hooks_;
  FakeClock clock_{1700000000};
  Strings lines_;
};

// A fresh file gets one folder, cloud, whose root object is a dir with a base revision at seq 0.
// With no token no user is made, and a new file reports nothing.
TEST_F(OpenTest, NewFileWithoutToken) {
  auto store = open();
  ASSERT_TRUE(store) << store.error().fmt();
  Connection& c = (*store)->connection();
  EXPECT_EQ(*pragma_value(c, Pragma::kUserVersion), 5u);
  EXPECT_EQ(strings(c, "SELECT name FROM namespaces"), Strings{"cloud"});
  EXPECT_EQ(strings(c, "SELECT kind FROM objects"), Strings{"dir"});
  EXPECT_EQ(strings(c, "SELECT body FROM revisions WHERE seq = 0 AND base IS NULL"),
            Strings{std::string(kRootBodyBytes)});
  EXPECT_EQ(strings(c, "SELECT count(*) FROM users"), Strings{"0"});
  EXPECT_EQ(strings(c, "SELECT name FROM pragma_table_info('journal') ORDER BY cid"),
            (Strings{"ns", "seq", "op_id", "device", "device_name", "time", "user", "ops",
                     "json_len"}));
  EXPECT_TRUE(lines_.empty());
}

TEST_F(OpenTest, NewFileWithToken) {
  // The token is trimmed before it is hashed: the stored hash is of secret-token without the
  // surrounding spaces and newline, and the one admin user gets manage access on cloud.
  auto store = open(StoreOptions{" secret-token \n", false});
  ASSERT_TRUE(store) << store.error().fmt();
  Connection& c = (*store)->connection();
  EXPECT_EQ(*pragma_value(c, Pragma::kUserVersion), 5u);
  EXPECT_EQ(strings(c, "SELECT name FROM namespaces"), Strings{"cloud"});
  EXPECT_EQ(strings(c, "SELECT body FROM revisions"), Strings{std::string(kRootBodyBytes)});
  EXPECT_EQ(strings(c, "SELECT name || ' ' || created FROM users"), Strings{"admin 1700000000"});
  EXPECT_EQ(strings(c, "SELECT label || ' ' || created FROM tokens"),
            Strings{"token file 1700000000"});
  EXPECT_EQ(strings(c, "SELECT hash FROM tokens"),
            Strings{std::string(hash_bytes(protocol::blake3("secret-token")))});
  EXPECT_EQ(strings(c, "SELECT n.name || ' ' || u.name || ' ' || g.access FROM grants g JOIN "
                       "namespaces n ON n.id = g.ns JOIN users u ON u.id = g.user"),
            Strings{"cloud admin manage"});
  EXPECT_TRUE(lines_.empty());
}

TEST_F(OpenTest, BlankTokenMakesNoUser) {
  // A token that trims to empty counts as no token.
  auto store = open(StoreOptions{" \n\t\r\n", false});
  ASSERT_TRUE(store) << store.error().fmt();
  Connection& c = (*store)->connection();
  EXPECT_EQ(strings(c, "SELECT count(*) FROM users"), Strings{"0"});
  EXPECT_EQ(strings(c, "SELECT name FROM namespaces"), Strings{"cloud"});
}

TEST_F(OpenTest, Schema1WithFoldersGrantsThemAllToTheFirstUser) {
  // Folders a and b exist at schema 1. Moving up with a token grants both to the token's user with
  // manage access, and adds no cloud folder.
  make_schema(1, "INSERT INTO namespaces (id, name) VALUES (3, 'a'), (4, 'b')");
  auto store = open(StoreOptions{"tok", false});
  ASSERT_TRUE(store) << store.error().fmt();
  Connection& c = (*store)->connection();
  EXPECT_EQ(strings(c, "SELECT n.name || ' ' || g.access FROM grants g JOIN namespaces n ON n.id = "
                       "g.ns ORDER BY n.name"),
            (Strings{"a manage", "b manage"}));
  EXPECT_EQ(strings(c, "SELECT name FROM namespaces ORDER BY name"), (Strings{"a", "b"}));
  // An open of a database older than 1 reports its move.
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("moved the database from schema 3 to 4"), std::string::npos);
}

TEST_F(OpenTest, Schema2AndAboveIgnoreTheToken) {
  // From schema 2 on, a token creates no user, and the folders stay as the scripts made them.
  make_schema(2);
  auto store = open(StoreOptions{"tok", false});
  ASSERT_TRUE(store) << store.error().fmt();
  EXPECT_EQ(strings((*store)->connection(), "SELECT count(*) FROM users"), Strings{"0"});
  EXPECT_EQ(strings((*store)->connection(), "SELECT name FROM namespaces"), Strings{"cloud"});
}

TEST_F(OpenTest, NewerSchemaIsRefusedInBothModes) {
  {
    auto conn = Connection::open(path_);
    ASSERT_TRUE(set_user_version(*conn, 6));
  }
  // A version above the binary's is refused whether or not migration is allowed, and neither
  // refusal writes to the file.
  for (bool no_migration : {false, true}) {
    auto store = open(StoreOptions{std::nullopt, no_migration});
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().fmt(),
              "this database has schema 6, newer than this binary's 5: upgrade the binary");
  }
  EXPECT_EQ(version_on_disk(), 6u);
}

TEST_F(OpenTest, NoMigrationRefusesAnOlderSchema) {
  make_schema(3);
  {
    auto conn = Connection::open(path_);
    // The 3-to-4 step itself brings the file to 4, so the no-migration open meets a schema 4 file
    // and must leave it at 4.
    ASSERT_TRUE(upgrade_3_to_4(*conn, std::nullopt, true));
  }
  auto store = open(StoreOptions{std::nullopt, true});
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().fmt(),
            "this database has schema 4 and this binary writes 5: run this with the binary the "
            "server runs, or stop the server and run it again, which brings the database up to "
            "date");
  EXPECT_EQ(version_on_disk(), 4u);
}

TEST_F(OpenTest, NoMigrationUsesSchema5AsItIs) {
  {
    auto store = open();
    ASSERT_TRUE(store);
    // Most of the file free pages: a migration-mode open would compact it.
    Connection& c = (*store)->connection();
    ASSERT_TRUE(c.exec("CREATE TABLE filler (b BLOB)"));
    // Twenty rows of 1 MiB, then deleted, leave their pages free; the assertion below needs more
    // than 4096 of them.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(c.exec("INSERT INTO filler VALUES (zeroblob(1048576))"));
    ASSERT_TRUE(c.exec("DELETE FROM filler"));
  }
  const uint64_t freelist = [&] {
    auto conn = Connection::open(path_);
    return *pragma_value(*conn, Pragma::kFreelistCount);
  }();
  ASSERT_GT(freelist, 4096u);
  // Reports from the earlier open are dropped, so only this open's lines are checked.
  lines_.clear();
  auto store = open(StoreOptions{"tok", true});
  ASSERT_TRUE(store) << store.error().fmt();
  Connection& c = (*store)->connection();
  // No compaction ran: the free page count is unchanged, the token made no user and nothing was
  // reported.
  EXPECT_EQ(*pragma_value(c, Pragma::kFreelistCount), freelist);
  EXPECT_EQ(strings(c, "SELECT count(*) FROM users"), Strings{"0"});
  EXPECT_TRUE(lines_.empty());
}

TEST_F(OpenTest, NoMigrationWithoutAFileCreatesNothing) {
  // In no-migration mode a missing path is an error, and stat shows that no file was left behind.
  auto store = open(StoreOptions{std::nullopt, true});
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().fmt(), path_ + " does not exist");
  struct stat st;
  EXPECT_NE(stat(path_.c_str(), &st), 0);
}

TEST_F(OpenTest, FailingBaseStepKeepsTheStepsBefore) {
  // An index of the name base script 2 makes: the step from 1 to 2 fails.
  make_schema(1, "CREATE INDEX grants_user ON objects (kind)");
  auto store = open(StoreOptions{"tok", false});
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().fmt(), "index grants_user already exists");
  // The failed step is undone as a whole: the version stays 1 and the users table it would add is
  // absent.
  EXPECT_EQ(version_on_disk(), 1u);
  auto conn = Connection::open(path_);
  EXPECT_EQ(strings(*conn, "SELECT count(*) FROM sqlite_master WHERE name = 'users'"), Strings{"0"});
}

TEST_F(OpenTest, CompactsAnOversizedDatabase) {
  {
    auto store = open();
    ASSERT_TRUE(store);
    Connection& c = (*store)->connection();
    ASSERT_TRUE(c.exec("CREATE TABLE filler (b BLOB)"));
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(c.exec("INSERT INTO filler VALUES (zeroblob(1048576))"));
    ASSERT_TRUE(c.exec("DELETE FROM filler"));
  }
  // A migration-mode reopen of the same file compacts it to no free pages and reports this once,
  // in a line that starts with the server's prefix.
  auto store = open();
  ASSERT_TRUE(store) << store.error().fmt();
  EXPECT_EQ(*pragma_value((*store)->connection(), Pragma::kFreelistCount), 0u);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].rfind("tolvo-server: compacted the database, ", 0), 0u) << lines_[0];
}

}  // namespace
}  // namespace tolvo::store
