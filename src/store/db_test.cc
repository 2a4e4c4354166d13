#include "store/db.h"

#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "store/test_util.h"
#include "store/transaction.h"

namespace tolvo::store {
namespace {

using testing::TempDir;

// Connection is move-only, so it is moved out of the Result; a failed open passes the error's text
// to fatal instead of returning anything.
Connection must_open(const std::string& path) {
  auto conn = Connection::open(path);
  if (!conn) fatal(conn.error().fmt());
  return std::move(*conn);
}

// The ASSERT only leaves this helper: the test is marked failed, but the caller keeps running
// after it.
void must_exec(Connection& conn, const std::string& sql) {
  auto st = conn.exec(sql);
  ASSERT_TRUE(st) << st.error().fmt();
}

// Connection a creates the tables; b is opened second and checked for its own settings.
// journal_mode is read as text and synchronous as an integer.
TEST(ConnectionTest, OpensInWalWithForeignKeysOnEveryConnection) {
  TempDir dir;
  Connection a = must_open(dir.file("meta.sqlite"));
  must_exec(a,
            "CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT);"
            "CREATE TABLE tokens (hash BLOB PRIMARY KEY, user INTEGER NOT NULL REFERENCES users (id) "
            "ON DELETE CASCADE) WITHOUT ROWID;"
            "INSERT INTO users VALUES (1, 'ann');"
            "INSERT INTO tokens VALUES (x'01', 1);");

  // A second connection, as a management command beside the server has.
  Connection b = must_open(dir.file("meta.sqlite"));
  for (auto [pragma, want] : {std::pair{"PRAGMA journal_mode", std::string("wal")}}) {
    auto stmt = b.prepare(pragma);
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->first_row());
    EXPECT_EQ(*stmt->text(0), want);
  }
  {
    auto stmt = b.prepare("PRAGMA synchronous");
    ASSERT_TRUE(stmt && stmt->first_row());
    // synchronous reads back as an integer, and 2 is FULL.
    EXPECT_EQ(*stmt->int64(0), 2);  // FULL
  }
  // The cascade runs in the connection that deletes, here b. So the zero token count read through
  // a shows that b was opened with foreign keys on, and that a sees b's commit.
  must_exec(b, "DELETE FROM users WHERE id = 1");
  auto stmt = a.prepare("SELECT count(*) FROM tokens");
  ASSERT_TRUE(stmt && stmt->first_row());
  EXPECT_EQ(*stmt->int64(0), 0);
}

// A reader sees what the writer commits, from its next statement on, never
// writes, and never makes a database that is not there.
TEST(ConnectionTest, ReaderReadsCommitsAndWritesNothing) {
  TempDir dir;
  // A reader never creates a database: opening a missing file must fail and leave no file behind.
  EXPECT_FALSE(Connection::open_reader(dir.file("absent.sqlite"), 64));
  EXPECT_FALSE(std::filesystem::exists(dir.file("absent.sqlite")));

  Connection writer = must_open(dir.file("meta.sqlite"));
  must_exec(writer, "CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT)");
  auto reader = Connection::open_reader(dir.file("meta.sqlite"), 64);
  ASSERT_TRUE(reader) << reader.error().fmt();
  // Each call borrows the cached statement and gives it back when stmt drops, which resets it. The
  // next call therefore starts a fresh read and sees the latest commit. value_or(-1) turns a
  // failed read into a visible wrong count instead of a crash.
  auto count = [&] {
    auto stmt = reader->cached("SELECT count(*) FROM users");
    EXPECT_TRUE(stmt && stmt->first_row());
    return stmt->int64(0).value_or(-1);
  };
  EXPECT_EQ(count(), 0);
  must_exec(writer, "INSERT INTO users VALUES (1, 'ann')");
  EXPECT_EQ(count(), 1);

  // query_only makes the write fail. It is not a busy error, so a caller would not retry it on
  // another connection.
  auto write = reader->exec("INSERT INTO users VALUES (2, 'rob')");
  ASSERT_FALSE(write);
  EXPECT_FALSE(is_busy(write.error()));
  must_exec(writer, "INSERT INTO users VALUES (3, 'eve')");
  // Rows 1 and 3 exist; row 2 never reached the file.
  EXPECT_EQ(count(), 2);
}

TEST(ConnectionTest, OpenFailureNamesThePath) {
  // The directory does not exist, so SQLite cannot create the file; the context "open {path}"
  // comes before SQLite's own message.
  auto conn = Connection::open("/nonexistent-dir-of-tolvo/meta.sqlite");
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().kind(), Error::Kind::kSqlite);
  EXPECT_EQ(conn.error().fmt(),
            "open /nonexistent-dir-of-tolvo/meta.sqlite: unable to open database file");
}

// The working directory is changed so that the relative name lands in the temporary directory. The
// name is then checked to exist as a plain file there.
TEST(ConnectionTest, RelativePathIsAFileNameNeverAUri) {
  TempDir dir;
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  {
    // As a URI this would open an in-memory database and create no file.
    auto conn = Connection::open("file:meta?mode=memory");
    ASSERT_TRUE(conn) << conn.error().fmt();
  }
  std::filesystem::current_path(old);
  EXPECT_TRUE(std::filesystem::exists(dir.file("file:meta?mode=memory")));
}

TEST(StmtTest, StrictReadsRefuseOtherStorageClasses) {
  TempDir dir;
  Connection conn = must_open(dir.file("db"));
  // One row with one value of each storage class, plus a negative integer and a REAL. The aliases
  // are the names the error texts quote.
  auto stmt = conn.prepare("SELECT 7 AS i, 'seven' AS t, x'0700' AS b, NULL AS n, -3 AS neg, 1.5 AS r");
  ASSERT_TRUE(stmt && stmt->first_row());

  EXPECT_EQ(*stmt->int64(0), 7);
  EXPECT_EQ(*stmt->text(1), "seven");
  EXPECT_EQ(*stmt->blob(2), std::string("\x07\x00", 2));
  EXPECT_EQ(*stmt->blob_view(2), std::string_view("\x07\x00", 2));
  EXPECT_EQ(*stmt->opt_int64(3), std::nullopt);
  EXPECT_EQ(*stmt->opt_text(3), std::nullopt);
  EXPECT_EQ(*stmt->opt_blob(3), std::nullopt);
  // The optional form returns the value when the column is not NULL.
  EXPECT_EQ(*stmt->opt_int64(0), 7);

  struct Case {
    Result<std::string> got;
    const char* want;
  };
  // Wraps any Result into a Result<string> that carries its error, so reads of different types fit
  // one table. A read that wrongly succeeds becomes "no error" and fails the ASSERT_FALSE below.
  auto msg = [](auto r) -> Result<std::string> {
    if (r) return std::string("no error");
    return fail(r.error());
  };
  const Case cases[] = {
      {msg(stmt->int64(1)), "column t is TEXT, not INTEGER"},
      {msg(stmt->int64(3)), "column n is NULL, not INTEGER"},
      {msg(stmt->int64(5)), "column r is REAL, not INTEGER"},
      {msg(stmt->text(0)), "column i is INTEGER, not TEXT"},
      {msg(stmt->text(2)), "column b is BLOB, not TEXT"},
      {msg(stmt->blob(1)), "column t is TEXT, not BLOB"},
      {msg(stmt->opt_blob(0)), "column i is INTEGER, not BLOB"},
      {msg(stmt->blob_view(1)), "column t is TEXT, not BLOB"},
      {msg(stmt->blob_view(3)), "column n is NULL, not BLOB"},
      {msg(stmt->uint64(4)), "value -3 of column neg is out of range"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.want;
    EXPECT_EQ(c.got.error().fmt(), c.want);
  }
}

TEST(StmtTest, EmptyBlobAndInvalidUtf8) {
  TempDir dir;
  Connection conn = must_open(dir.file("db"));
  // CAST of x'ff' gives a TEXT value holding the single byte 0xff. The storage-class check passes,
  // but the UTF-8 check refuses it.
  auto stmt = conn.prepare("SELECT ?1, CAST(x'ff' AS TEXT) AS t");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->bind_blob(1, ""));
  ASSERT_TRUE(stmt->first_row());
  // An empty BLOB stays a BLOB (not NULL) and reads as no bytes.
  EXPECT_EQ(*stmt->blob(0), "");
  EXPECT_EQ(*stmt->blob_view(0), "");
  auto t = stmt->text(1);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().fmt(), "column t holds text that is not UTF-8");
}

TEST(StmtTest, BlobsAndTextsKeepNulBytes) {
  TempDir dir;
  Connection conn = must_open(dir.file("db"));
  // typeof shows that bind_blob binds a BLOB and bind_text binds TEXT. Both keep all 3 bytes,
  // including the NUL in the middle.
  auto stmt = conn.prepare("SELECT ?1, ?2, typeof(?1), typeof(?2)");
  ASSERT_TRUE(stmt);
  const std::string bytes("a\0b", 3);
  ASSERT_TRUE(stmt->bind_blob(1, bytes));
  ASSERT_TRUE(stmt->bind_text(2, bytes));
  ASSERT_TRUE(stmt->first_row());
  EXPECT_EQ(*stmt->blob(0), bytes);
  EXPECT_EQ(*stmt->text(1), bytes);
  EXPECT_EQ(*stmt->text(2), "blob");
  EXPECT_EQ(*stmt->text(3), "text");
}

TEST(StmtTest, ResetRunsAgainWithTheSameBindings) {
  TempDir dir;
  Connection conn = must_open(dir.file("db"));
  // Two rows come back, first the bound value, then 2; first_row only ever looks at the first.
  auto stmt = conn.prepare("SELECT ?1 UNION ALL SELECT 2");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->bind_int(1, 5));
  ASSERT_TRUE(stmt->first_row());
  EXPECT_EQ(*stmt->int64(0), 5);
  // Reset mid-run: the next step starts from the first row again.
  stmt->reset();
  ASSERT_TRUE(stmt->first_row());
  EXPECT_EQ(*stmt->int64(0), 5);
  stmt->reset();
  ASSERT_TRUE(stmt->bind_int(1, 6));
  ASSERT_TRUE(stmt->first_row());
  // The new binding replaces 5, because reset left the old one in place until then.
  EXPECT_EQ(*stmt->int64(0), 6);
}

TEST(StmtTest, FirstRowOfAnEmptyQueryIsAnError) {
  TempDir dir;
  Connection conn = must_open(dir.file("db"));
  // WHERE 0 yields no rows, so first_row must fail with the fixed no-rows text.
  auto stmt = conn.prepare("SELECT 1 WHERE 0");
  ASSERT_TRUE(stmt);
  auto st = stmt->first_row();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().fmt(), "the query returned no rows");
}

TEST(StmtTest, PrepareRefusesTrailingStatements) {
  TempDir dir;
  Connection conn = must_open(dir.file("db"));
  // A trailing semicolon and whitespace are accepted. A second statement in the text is refused by
  // both prepare and cached.
  EXPECT_TRUE(conn.prepare("SELECT 1;  \n"));
  EXPECT_FALSE(conn.prepare("SELECT 1; SELECT 2"));
  EXPECT_FALSE(conn.cached("SELECT 1; DROP TABLE x"));
}

TEST(StatementCacheTest, ReusesAndResetsAndClearsBindings) {
  TempDir dir;
  Connection conn = must_open(dir.file("db"));
  sqlite3_stmt* first = nullptr;
  {
    auto stmt = conn.cached("SELECT ?1");
    ASSERT_TRUE(stmt);
    first = stmt->raw();
    ASSERT_TRUE(stmt->bind_int(1, 5));
    ASSERT_TRUE(stmt->first_row());
    EXPECT_EQ(*stmt->int64(0), 5);
    // Left mid-query on purpose.
  }
  // A zero from sqlite3_stmt_busy means the statement was reset when the Stmt dropped, even though
  // it was left after its first row.
  EXPECT_EQ(sqlite3_stmt_busy(first), 0);
  auto again = conn.cached("SELECT ?1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->raw(), first);
  ASSERT_TRUE(again->first_row());
  // An unbound parameter reads as NULL, so this shows that the 5 bound earlier was cleared.
  EXPECT_TRUE(again->is_null(0));  // the old binding is gone
}

TEST(StatementCacheTest, NestedUseOfOneTextGetsItsOwnStatement) {
  TempDir dir;
  Connection conn = must_open(dir.file("db"));
  // outer is still on loan, so the second request for the same text is prepared afresh. It gets
  // its own handle and its own bindings.
  auto outer = conn.cached("SELECT ?1");
  auto inner = conn.cached("SELECT ?1");
  ASSERT_TRUE(outer && inner);
  EXPECT_NE(outer->raw(), inner->raw());
  ASSERT_TRUE(outer->bind_int(1, 1) && inner->bind_int(1, 2));
  ASSERT_TRUE(outer->first_row() && inner->first_row());
  EXPECT_EQ(*outer->int64(0), 1);
  EXPECT_EQ(*inner->int64(0), 2);
}

TEST(StatementCacheTest, EvictsTheLeastRecentlyUsed) {
  TempDir dir;
  Connection conn = must_open(dir.file("db"));
  auto sql = [](int i) { return fmt::format("SELECT {}", i); };
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(conn.cached(sql(i)));
  // Fetching text 0 again moves it to the front, which leaves text 1 as the least recently used.
  ASSERT_TRUE(conn.cached(sql(0)));  // 0 is now the most recent; 1 the least
  // The seventeenth text evicts text 1, and the count stays at the capacity of 16.
  ASSERT_TRUE(conn.cached(sql(16)));
  EXPECT_EQ(conn.cached_count(), Connection::kCacheCapacity);
  EXPECT_TRUE(conn.cache_holds(sql(0)));
  EXPECT_FALSE(conn.cache_holds(sql(1)));
  EXPECT_TRUE(conn.cache_holds(sql(2)));
  EXPECT_TRUE(conn.cache_holds(sql(16)));
}

TEST(StatementCacheTest, StatementsOnLoanAreNotEvicted) {
  TempDir dir;
  Connection conn = must_open(dir.file("db"));
  // All 16 cache entries stay on loan for the rest of the test.
  std::vector<Stmt> held;
  for (int i = 0; i < 16; ++i) {
    auto stmt = conn.cached(fmt::format("SELECT {}", i));
    ASSERT_TRUE(stmt);
    held.push_back(std::move(*stmt));
  }
  {
    // No entry can be evicted, so this statement is prepared outside the cache and finalised when
    // it drops.
    auto extra = conn.cached("SELECT 99");
    ASSERT_TRUE(extra && extra->first_row());
    EXPECT_EQ(*extra->int64(0), 99);
  }
  EXPECT_FALSE(conn.cache_holds("SELECT 99"));
  // The statements on loan are still usable after the extra one came and went.
  for (auto& s : held) EXPECT_TRUE(s.first_row());
}

// A statement dropped in the middle of its rows must not keep its read
// snapshot: the connection would then fail to write after another
// connection's commit.
TEST(StatementCacheTest, EarlyExitLeavesNoReadTransaction) {
  TempDir dir;
  Connection a = must_open(dir.file("db"));
  Connection b = must_open(dir.file("db"));
  must_exec(a, "CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1), (2)");
  {
    auto stmt = a.cached("SELECT x FROM t");
    ASSERT_TRUE(stmt && stmt->first_row());
  }
  // b commits while a's dropped statement had been mid-row. The immediate transaction on a then
  // succeeds only if that statement left no read snapshot behind.
  must_exec(b, "INSERT INTO t VALUES (3)");
  auto tx = Transaction::begin(a, Behavior::kImmediate);
  ASSERT_TRUE(tx) << tx.error().fmt();
  must_exec(a, "INSERT INTO t VALUES (4)");
  ASSERT_TRUE(tx->commit());
}

TEST(StatementCacheTest, StatementsFinishBeforeTheConnectionCloses) {
  TempDir dir;
  // The connection sits on the heap so that reset() closes it at a chosen point while cached
  // statements still exist. sqlite3_next_stmt shows that they do.
  auto conn = std::make_unique<Connection>(must_open(dir.file("db")));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(conn->cached(fmt::format("SELECT {}", i)));
  sqlite3* raw = conn->raw();
  EXPECT_NE(sqlite3_next_stmt(raw, nullptr), nullptr);
  conn.reset();  // under ASan a statement outliving its connection would show
}

}  // namespace
}  // namespace tolvo::store
