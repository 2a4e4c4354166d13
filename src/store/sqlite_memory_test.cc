#include "store/sqlite_memory.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolvo::store {
namespace {

const sqlite3_mem_methods& memory = large_record_memory();

// Fills n bytes at p with a pattern that differs from one offset to the
// next, so that a copy from the wrong place shows, and ends in 0xa5.
void fill(void* p, size_t n) {
  auto* bytes = static_cast<unsigned char*>(p);
  for (size_t i = 0; i + 1 < n; i += 4093) bytes[i] = static_cast<unsigned char>(i / 4093 + 1);
  bytes[n - 1] = 0xa5;
}

// Whether the first n bytes at p hold fill's pattern (but for its end).
bool holds(const void* p, size_t n) {
  const auto* bytes = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i + 1 < n; i += 4093)
    if (bytes[i] != static_cast<unsigned char>(i / 4093 + 1)) return false;
  return true;
}

// Every buffer reports its size, keeps its bytes when it grows or shrinks
// across the large threshold either way, and only large ones are mapped.
TEST(SqliteMemoryTest, BuffersKeepTheirSizesAndBytesAcrossTheThreshold) {
  const int large = static_cast<int>(kLargeBuffer);
  struct Case {
    int from, to;
  };
  const std::vector<Case> cases = {
      {1, 64},          {4096, 100},       {large - 8, large}, {large, large - 8},
      {large + 8, 24},  {24, large + 8},   {large, large * 2}, {large * 2, large + 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.from << " -> " << c.to);
    const uint64_t mapped_before = large_buffers_mapped();
    void* p = memory.xMalloc(memory.xRoundup(c.from));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(memory.xSize(p), memory.xRoundup(c.from));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    fill(p, static_cast<size_t>(c.from));
    void* q = memory.xRealloc(p, memory.xRoundup(c.to));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(memory.xSize(q), memory.xRoundup(c.to));
    const size_t kept = static_cast<size_t>(std::min(c.from, c.to));
    EXPECT_TRUE(holds(q, kept));
    if (c.to >= c.from) {
      EXPECT_EQ(static_cast<unsigned char*>(q)[c.from - 1], 0xa5);
    }
    // A large buffer is mapped anew whenever it changes size.
    const uint64_t mapped = (c.from >= large) + (c.to >= large);
    EXPECT_EQ(large_buffers_mapped() - mapped_before, mapped);
    memory.xFree(q);
  }
  EXPECT_EQ(memory.xSize(nullptr), 0);
}

// SQLite with this allocator: the buffers it reads a record larger than the
// threshold into (to compare its key, or for its value) are mapped, and the
// answers are right.
TEST(SqliteMemoryTest, SqliteReadsALargeRecordIntoAMappedBuffer) {
  sqlite3_mem_methods saved{};
  ASSERT_EQ(sqlite3_shutdown(), SQLITE_OK);
  ASSERT_EQ(sqlite3_config(SQLITE_CONFIG_GETMALLOC, &saved), SQLITE_OK);
  ASSERT_TRUE(use_large_record_memory());
  ASSERT_EQ(sqlite3_initialize(), SQLITE_OK);

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  auto exec = [&](const std::string& sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (message != nullptr ? message : "");
    sqlite3_free(message);
  };
  exec("CREATE TABLE t (k INTEGER NOT NULL, v TEXT NOT NULL, PRIMARY KEY (k)) WITHOUT ROWID");
  const size_t big = kLargeBuffer + 1000;
  exec("INSERT INTO t VALUES (1, 'a'), (3, 'c')");
  exec("INSERT INTO t VALUES (2, printf('%." + std::to_string(big) + "c', 'x'))");
  const uint64_t before = large_buffers_mapped();
  exec("WITH RECURSIVE n (k) AS (SELECT 4 UNION ALL SELECT k + 1 FROM n WHERE k < 50) "
       "INSERT INTO t SELECT k, 'y' FROM n");
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*), sum(length(v)) FROM t WHERE k BETWEEN 2 AND 50", -1, &stmt,
                               nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(stmt, 0), 49);
  EXPECT_EQ(sqlite3_column_int64(stmt, 1), static_cast<int64_t>(big + 48));
  sqlite3_finalize(stmt);
  EXPECT_GT(large_buffers_mapped(), before);
  ASSERT_EQ(sqlite3_close(db), SQLITE_OK);

  ASSERT_EQ(sqlite3_shutdown(), SQLITE_OK);
  ASSERT_EQ(sqlite3_config(SQLITE_CONFIG_MALLOC, &saved), SQLITE_OK);
}

}  // namespace
}  // namespace tolvo::store
