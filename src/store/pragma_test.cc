#include "store/pragma.h"

#include <gtest/gtest.h>

#include "store/test_util.h"

namespace tolvo::store {
namespace {

using testing::TempDir;

TEST(PragmaTest, ReadsAndSets) {
  TempDir dir;
  auto conn = Connection::open(dir.file("db"));
  ASSERT_TRUE(conn);
  // A new database starts at user_version 0, so the value read after the set is the set's own.
  EXPECT_EQ(*pragma_value(*conn, Pragma::kUserVersion), 0u);
  ASSERT_TRUE(set_user_version(*conn, 3));
  EXPECT_EQ(*pragma_value(*conn, Pragma::kUserVersion), 3u);
  EXPECT_GT(*pragma_value(*conn, Pragma::kPageSize), 0u);

  // A negative cache size (a size in KiB) reads as 0 through pragma_value
  // but keeps its sign through query_first_signed.
  ASSERT_TRUE(set_cache_size(*conn, -131072));
  EXPECT_EQ(*pragma_value(*conn, Pragma::kCacheSize), 0u);
  auto stmt = conn->prepare("PRAGMA cache_size");
  ASSERT_TRUE(stmt);
  EXPECT_EQ(*query_first_signed(*stmt), -131072);
}

TEST(PragmaTest, QueryFirstRefusals) {
  TempDir dir;
  auto conn = Connection::open(dir.file("db"));
  ASSERT_TRUE(conn);
  {
    auto stmt = conn->prepare("SELECT -1 AS v");
    ASSERT_TRUE(stmt);
    auto v = query_first_unsigned(*stmt);
    ASSERT_FALSE(v);
    // The message names the column by its alias v.
    EXPECT_EQ(v.error().fmt(), "value -1 of column v is out of range");
  }
  {
    // WHERE 0 keeps the one row out, so first_row finds none.
    auto stmt = conn->prepare("SELECT 1 WHERE 0");
    ASSERT_TRUE(stmt);
    auto v = query_first_signed(*stmt);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().fmt(), "the query returned no rows");
  }
  {
    auto stmt = conn->prepare("SELECT 'x' AS v");
    ASSERT_TRUE(stmt);
    // A text value is refused rather than read as an integer.
    EXPECT_FALSE(query_first_signed(*stmt));
  }
}

}  // namespace
}  // namespace tolvo::store
