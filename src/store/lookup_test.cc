/*
 * Tests the lookups against a database holding the current schema, opened anew for each test in a
 * temporary directory. Rows are inserted by hand with fixed ids, so each lookup's result can be
 * checked exactly.
 */
#include "store/lookup.h"

#include <gtest/gtest.h>

#include "store/test_util.h"

namespace tolvo::store {
namespace {

class LookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = testing::open_current_schema(dir_.file("meta.sqlite"));
    ASSERT_TRUE(conn) << conn.error().fmt();
    conn_.emplace(std::move(*conn));
  }
  testing::TempDir dir_;
  std::optional<Connection> conn_;
};

// Folder 4 has current name 'now' and former name 'before'. Folder 9 only ensures that the lookups
// pick the right row among several.
TEST_F(LookupTest, FoldersByCurrentAndFormerNames) {
  auto st = conn_->exec(
      "INSERT INTO namespaces (id, name) VALUES (4, 'now'), (9, 'other');"
      "INSERT INTO former_names (name, ns) VALUES ('before', 4)");
  ASSERT_TRUE(st) << st.error().fmt();
  EXPECT_EQ(*namespace_id(*conn_, "now"), 4);
  EXPECT_EQ(*namespace_id(*conn_, "before"), 4);
  EXPECT_EQ(*namespace_id(*conn_, "other"), 9);
  EXPECT_EQ(*current_namespace_id(*conn_, "now"), 4);

  // current_namespace_id rejects the former name that namespace_id accepted above.
  for (auto r : {namespace_id(*conn_, "nothing"), current_namespace_id(*conn_, "before")}) {
    ASSERT_FALSE(r);
  }
  EXPECT_EQ(namespace_id(*conn_, "nothing").error().fmt(), "no namespace nothing");
  EXPECT_EQ(current_namespace_id(*conn_, "before").error().fmt(), "no namespace before");
  EXPECT_FALSE(*has_no_folder(*conn_));
}

TEST_F(LookupTest, UsersAndEmptiness) {
  // The freshly opened schema has no folder rows, so this check runs before any insert.
  EXPECT_TRUE(*has_no_folder(*conn_));
  ASSERT_TRUE(conn_->exec("INSERT INTO users (id, name, created) VALUES (3, 'ann', 0)"));
  EXPECT_EQ(*user_id(*conn_, "ann"), 3);
  auto missing = user_id(*conn_, "bob");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().fmt(), "no user bob");
}

}  // namespace
}  // namespace tolvo::store
