#include "store/read_connection.h"

#include <gtest/gtest.h>

#include <string>

#include "store/db.h"

#include "store/store_testing.h"
#include "store/test_util.h"

namespace tolvo::store {
namespace {

class ReadConnectionTest : public testing::StoreTest {
 protected:
  std::unique_ptr<ReadConnection> open_reader(uint64_t map_bytes = 0) {
    auto reader = ReadConnection::open(dir_.file("meta.sqlite"), 1024, map_bytes);
    EXPECT_TRUE(reader) << reader.error().fmt();
    return reader ? std::move(*reader) : nullptr;
  }

  static size_t user_count(Store& store) {
    auto users = store.users();
    EXPECT_TRUE(users) << users.error().fmt();
    return users ? users->size() : 0;
  }
};

// Inside with_read every statement sees the state of its first one, even
// when the writer commits between them; once it ends, the next read sees
// the commit.
TEST_F(ReadConnectionTest, WithReadSeesOneStateAndLetsItGo) {
  auto reader = open_reader();
  ASSERT_NE(reader, nullptr);
  size_t first = 99, second = 99;
  auto read = [&](Store& store) -> Status {
    first = user_count(store);
    if (auto st = store_->add_user("ann", 0); !st) return st;
    second = user_count(store);
    return {};
  };
  auto st = with_read(*reader, read);
  ASSERT_TRUE(st) << st.error().fmt();
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(second, 0u);
  EXPECT_FALSE(reader->in_read());
  EXPECT_EQ(user_count(reader->store()), 1u);
}

// Outside a read transaction each statement sees the commits made before
// it; ending when none is open does nothing.
TEST_F(ReadConnectionTest, StatementsOutsideATransactionSeeEachCommit) {
  auto reader = open_reader();
  ASSERT_NE(reader, nullptr);
  reader->end_read();
  EXPECT_EQ(user_count(reader->store()), 0u);
  ASSERT_TRUE(store_->add_user("ann", 0));
  EXPECT_EQ(user_count(reader->store()), 1u);
  ASSERT_TRUE(reader->begin_read());
  EXPECT_TRUE(reader->in_read());
  EXPECT_EQ(user_count(reader->store()), 1u);
  ASSERT_TRUE(store_->add_user("bob", 0));
  EXPECT_EQ(user_count(reader->store()), 1u);
  reader->end_read();
  EXPECT_FALSE(reader->in_read());
  EXPECT_EQ(user_count(reader->store()), 2u);
}

// A reader only reads, and never makes a database that is not there.
TEST_F(ReadConnectionTest, NeitherWritesNorCreates) {
  auto reader = open_reader();
  ASSERT_NE(reader, nullptr);
  EXPECT_FALSE(reader->store().add_user("ann", 0));
  EXPECT_EQ(user_count(*store_), 0u);
  EXPECT_FALSE(ReadConnection::open(dir_.file("none.sqlite"), 1024));
}

// A read that walks a large row maps its pages; once they are let go, the
// connection holds none of them, and the next read maps them again.
TEST_F(ReadConnectionTest, UnmappedPagesLeaveTheResidentSize) {
  exec("CREATE TABLE big (x BLOB)");
  exec("INSERT INTO big VALUES (zeroblob(8 * 1024 * 1024))");
  exec("UPDATE big SET x = randomblob(8 * 1024 * 1024)");
  // The pages in the database file itself, where the reader maps them.
  exec("PRAGMA wal_checkpoint(TRUNCATE)");
  auto reader = open_reader(Connection::kReaderMapBytes);
  ASSERT_NE(reader, nullptr);
  auto read_row = [&] {
    auto stmt = reader->connection().prepare("SELECT x FROM big");
    ASSERT_TRUE(stmt) << stmt.error().fmt();
    ASSERT_TRUE(stmt->first_row());
  };
  read_row();
  EXPECT_GE(testing::mapped_kib("/meta.sqlite"), 4096u);
  reader->unmap_pages();
  EXPECT_LT(testing::mapped_kib("/meta.sqlite"), 64u);
  read_row();
  EXPECT_GE(testing::mapped_kib("/meta.sqlite"), 4096u);
  reader->unmap_pages();
  EXPECT_LT(testing::mapped_kib("/meta.sqlite"), 64u);
}

// A reader opened without a map copies the pages it reads: a large row it
// walks leaves nothing of itself mapped, so it never counts in the
// resident size; unmap_pages has nothing to do.
TEST_F(ReadConnectionTest, AReaderWithoutAMapMapsNothing) {
  exec("CREATE TABLE big (x BLOB)");
  exec("INSERT INTO big VALUES (randomblob(8 * 1024 * 1024))");
  exec("PRAGMA wal_checkpoint(TRUNCATE)");
  auto reader = open_reader();
  ASSERT_NE(reader, nullptr);
  auto stmt = reader->connection().prepare("SELECT x FROM big");
  ASSERT_TRUE(stmt) << stmt.error().fmt();
  ASSERT_TRUE(stmt->first_row());
  EXPECT_LT(testing::mapped_kib("/meta.sqlite"), 64u);
  reader->unmap_pages();
  EXPECT_LT(testing::mapped_kib("/meta.sqlite"), 64u);
}

}  // namespace
}  // namespace tolvo::store
