/*
 * Tests Transaction against a real SQLite file in a scratch directory. The fixture opens one
 * connection and creates three tables: t, a plain table the tests count; p; and c, whose reference
 * to p is checked only at COMMIT. The tests cover four cases: a commit under both behaviors,
 * leaving a transaction early, a COMMIT that fails, and a second connection that holds the write
 * lock while this one runs BEGIN IMMEDIATE.
 */
#include "store/transaction.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "store/test_util.h"

namespace tolvo::store {
namespace {

using testing::TempDir;

class TransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = Connection::open(dir_.file("db"));
    ASSERT_TRUE(conn) << conn.error().fmt();
    conn_.emplace(std::move(*conn));
    // The reference from c to p is deferred, so an insert into c with no matching row in p
    // succeeds, and only the COMMIT fails.
    ASSERT_TRUE(conn_->exec(
        "CREATE TABLE p (id INTEGER PRIMARY KEY);"
        "CREATE TABLE c (p INTEGER REFERENCES p (id) DEFERRABLE INITIALLY DEFERRED);"
        "CREATE TABLE t (x INTEGER)"));
  }

  int64_t count(const char* table) {
    auto stmt = conn_->prepare(std::string("SELECT count(*) FROM ") + table);
    // Gives -1 when the statement cannot be prepared or yields no row, so a failure never matches
    // an expected count.
    if (!stmt || !stmt->first_row()) return -1;
    return *stmt->int64(0);
  }

  TempDir dir_;
  std::optional<Connection> conn_;
};

TEST_F(TransactionTest, CommitKeepsTheChanges) {
  // Each pass inserts and commits one row, so two passes leave 2 rows in t. The second BEGIN works
  // only if the first commit left the transaction.
  for (Behavior b : {Behavior::kDeferred, Behavior::kImmediate}) {
    auto tx = Transaction::begin(*conn_, b);
    ASSERT_TRUE(tx);
    EXPECT_TRUE(conn_->in_transaction());
    ASSERT_TRUE(conn_->exec("INSERT INTO t VALUES (1)"));
    ASSERT_TRUE(tx->commit());
    EXPECT_FALSE(conn_->in_transaction());
  }
  EXPECT_EQ(count("t"), 2);
}

TEST_F(TransactionTest, LeavingWithoutCommitRollsBack) {
  auto write_then_fail = [&]() -> Status {
    auto tx = Transaction::begin(*conn_, Behavior::kImmediate);
    if (!tx) return fail(tx.error());
    if (auto st = conn_->exec("INSERT INTO t VALUES (1)"); !st) return st;
    // This fails on the missing table and returns from the lambda without a commit. Destroying tx
    // then rolls back, which removes the first insert, so t stays at 0 rows.
    if (auto st = conn_->exec("INSERT INTO missing VALUES (1)"); !st) return st;
    return tx->commit();
  };
  auto st = write_then_fail();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().fmt(), "no such table: missing");
  EXPECT_FALSE(conn_->in_transaction());
  EXPECT_EQ(count("t"), 0);
}

TEST_F(TransactionTest, AFailedCommitIsReturnedAndRolledBack) {
  auto tx = Transaction::begin(*conn_, Behavior::kImmediate);
  ASSERT_TRUE(tx);
  // Both inserts pass because the reference to p row 42 is checked only at COMMIT.
  ASSERT_TRUE(conn_->exec("INSERT INTO t VALUES (1); INSERT INTO c VALUES (42)"));
  auto st = tx->commit();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().fmt(), "FOREIGN KEY constraint failed");
  EXPECT_FALSE(conn_->in_transaction());
  // The rollback after the failed COMMIT removes t's row as well as c's.
  EXPECT_EQ(count("t"), 0);
  EXPECT_EQ(count("c"), 0);
}

TEST_F(TransactionTest, ASecondWriterWaitsForImmediate) {
  // The other connection holds the write lock only briefly; BEGIN IMMEDIATE
  // waits for it within the busy timeout instead of failing.
  auto other = Connection::open(dir_.file("db"));
  ASSERT_TRUE(other);
  auto held = Transaction::begin(*other, Behavior::kImmediate);
  ASSERT_TRUE(held);
  ASSERT_TRUE(other->exec("INSERT INTO t VALUES (7)"));
  // After 50 ms the other thread commits the held transaction. Meanwhile BEGIN IMMEDIATE below
  // waits for the lock instead of failing.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)held->commit();
  });
  auto tx = Transaction::begin(*conn_, Behavior::kImmediate);
  releaser.join();
  ASSERT_TRUE(tx) << tx.error().fmt();
  ASSERT_TRUE(tx->commit());
  // The one row is the 7 the other connection committed; tx wrote nothing.
  EXPECT_EQ(count("t"), 1);
}

}  // namespace
}  // namespace tolvo::store
