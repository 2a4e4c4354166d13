#include "store/sqlite_mutexes.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tolvo::store {
namespace {

const sqlite3_mutex_methods& m = spinning_mutexes();

// Whether another thread could take mutex now.
bool free_elsewhere(sqlite3_mutex* mutex) {
  bool took = false;
  std::thread other([&] {
    took = m.xMutexTry(mutex) == SQLITE_OK;
    if (took) m.xMutexLeave(mutex);
  });
  other.join();
  return took;
}

TEST(SpinningMutexesTest, EachKindKeepsItsMeaning) {
  ASSERT_EQ(m.xMutexInit(), SQLITE_OK);
  sqlite3_mutex* fast = m.xMutexAlloc(SQLITE_MUTEX_FAST);
  sqlite3_mutex* recursive = m.xMutexAlloc(SQLITE_MUTEX_RECURSIVE);
  ASSERT_NE(fast, nullptr);
  ASSERT_NE(recursive, nullptr);
  sqlite3_mutex* another = m.xMutexAlloc(SQLITE_MUTEX_FAST);
  ASSERT_NE(another, nullptr);

  m.xMutexEnter(fast);
  EXPECT_FALSE(free_elsewhere(fast));
  EXPECT_TRUE(free_elsewhere(another));
  m.xMutexLeave(fast);
  EXPECT_TRUE(free_elsewhere(fast));

  // Taken twice by one thread, it is free once left twice.
  m.xMutexEnter(recursive);
  EXPECT_EQ(m.xMutexTry(recursive), SQLITE_OK);
  m.xMutexLeave(recursive);
  EXPECT_FALSE(free_elsewhere(recursive));
  m.xMutexLeave(recursive);
  EXPECT_TRUE(free_elsewhere(recursive));

  // A static kind is one mutex, whoever asks; one SQLite does not know is
  // none.
  sqlite3_mutex* main_mutex = m.xMutexAlloc(SQLITE_MUTEX_STATIC_MAIN);
  ASSERT_NE(main_mutex, nullptr);
  EXPECT_EQ(m.xMutexAlloc(SQLITE_MUTEX_STATIC_MAIN), main_mutex);
  EXPECT_NE(m.xMutexAlloc(SQLITE_MUTEX_STATIC_VFS1), main_mutex);
  m.xMutexEnter(main_mutex);
  EXPECT_FALSE(free_elsewhere(main_mutex));
  m.xMutexLeave(main_mutex);
  EXPECT_EQ(m.xMutexAlloc(1000), nullptr);
  EXPECT_EQ(m.xMutexAlloc(-1), nullptr);

  m.xMutexFree(fast);
  m.xMutexFree(another);
  m.xMutexFree(recursive);
  EXPECT_EQ(m.xMutexEnd(), SQLITE_OK);
}

// Once SQLite runs, its mutexes cannot be swapped: the refusal is reported
// and SQLite goes on with the ones it has.
TEST(SpinningMutexesTest, InstallingLateIsRefused) {
  ASSERT_EQ(sqlite3_initialize(), SQLITE_OK);
  Status st = use_spinning_mutexes();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().fmt().find("install SQLite's mutexes"), std::string::npos) << st.error().fmt();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "CREATE TABLE t (x); INSERT INTO t VALUES (1)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

// Threads that take a fast mutex in turn never overlap.
TEST(SpinningMutexesTest, AFastMutexExcludes) {
  sqlite3_mutex* fast = m.xMutexAlloc(SQLITE_MUTEX_FAST);
  ASSERT_NE(fast, nullptr);
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  int64_t count = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        m.xMutexEnter(fast);
        if (inside.fetch_add(1) != 0) overlapped = true;
        ++count;
        inside.fetch_sub(1);
        m.xMutexLeave(fast);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(count, 80000);
  m.xMutexFree(fast);
}

}  // namespace
}  // namespace tolvo::store
