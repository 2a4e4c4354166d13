#include "store/checkpointer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "store/test_util.h"
#include "store/transaction.h"
#include "util/eventually_testing.h"

namespace tolvo::store {
namespace {

using testing::TempDir;

// Rows of about a page each, one durable transaction per row.
void write_rows(Connection& conn, int n) {
  ASSERT_TRUE(conn.exec("CREATE TABLE IF NOT EXISTS t (k INTEGER PRIMARY KEY, v BLOB NOT NULL)"));
  const std::string value(3000, 'v');
  for (int i = 0; i < n; ++i) {
    auto tx = Transaction::begin(conn, Behavior::kImmediate);
    ASSERT_TRUE(tx);
    auto stmt = conn.cached("INSERT INTO t (v) VALUES (?1)");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind_blob(1, value));
    ASSERT_TRUE(stmt->run());
    stmt = fail("released");
    ASSERT_TRUE(tx->commit());
  }
}

int64_t row_count(const std::string& path) {
  auto conn = Connection::open(path);
  EXPECT_TRUE(conn);
  auto stmt = conn->prepare("SELECT count(*) FROM t");
  EXPECT_TRUE(stmt);
  EXPECT_TRUE(stmt->first_row());
  return *stmt->int64(0);
}

// Past start_frames the thread copies the WAL into the database file, on
// its own connection; SQLite's auto-checkpoint would not have at this
// length, and the writer is not asked to.
TEST(CheckpointerTest, TheThreadCheckpointsBesideTheWriter) {
  TempDir dir;
  const std::string path = dir.file("db.sqlite");
  auto writer = Connection::open(path);
  ASSERT_TRUE(writer);
  auto c = Checkpointer::start(path, *writer, 20, 1 << 30);
  ASSERT_TRUE(c) << c.error().fmt();
  write_rows(*writer, 300);
  // The thread counts a checkpoint once it has returned, after its copy
  // has grown the file and been synced: the file alone may be seen first.
  EXPECT_TRUE(tolvo::testing::eventually([&] {
    return std::filesystem::file_size(path) >= 300u * 3000 && (*c)->background_checkpoints() >= 1;
  })) << std::filesystem::file_size(path) << " bytes, " << (*c)->background_checkpoints()
      << " checkpoints";
  c->reset();
  EXPECT_EQ(row_count(path), 300);
}

// With the thread never asked (or behind), the writer checkpoints in its
// COMMIT once the WAL reaches max_frames, so the WAL starts over instead of
// growing.
TEST(CheckpointerTest, TheWriterKeepsTheBound) {
  TempDir dir;
  const std::string path = dir.file("db.sqlite");
  auto writer = Connection::open(path);
  ASSERT_TRUE(writer);
  auto c = Checkpointer::start(path, *writer, 1 << 30, 50);
  ASSERT_TRUE(c) << c.error().fmt();
  write_rows(*writer, 300);
  EXPECT_EQ((*c)->background_checkpoints(), 0u);
  // One transaction writes a few pages past the bound at most.
  EXPECT_LE((*c)->longest_wal(), 50 + 5);
  EXPECT_GE(std::filesystem::file_size(path), 200u * 3000);
  c->reset();
  EXPECT_EQ(row_count(path), 300);
}

}  // namespace
}  // namespace tolvo::store
