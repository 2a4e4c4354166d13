/*
 * Runs each reader against one-row queries of SQL literals on a real database in a temporary
 * directory, comparing exact error texts. row_of builds the query and steps onto its row. error_of
 * turns a success into "no error", so an unexpected success fails the comparison with a readable
 * value.
 */
#include "store/rows.h"

#include <gtest/gtest.h>

#include "store/test_util.h"

namespace tolvo::store {
namespace {

class RowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = Connection::open(dir_.file("db"));
    ASSERT_TRUE(conn) << conn.error().fmt();
    // Opened in SetUp, after dir_ exists. conn_ is declared after dir_, so it is destroyed first.
    conn_.emplace(std::move(*conn));
  }

  // A one-row, one-column query of a literal, for the readers to read.
  Stmt row_of(const std::string& literal) {
    // The literal is pasted into the SQL text, and the alias v is the name that the type errors
    // below quote.
    auto stmt = conn_->prepare("SELECT " + literal + " AS v");
    if (!stmt) fatal(stmt.error().fmt());
    // Steps onto the one row, so the readers see its column at once.
    if (!stmt->first_row()) fatal("no row");
    return std::move(*stmt);
  }

  template <typename T>
  std::string error_of(const Result<T>& r) {
    return r ? std::string("no error") : r.error().fmt();
  }

  testing::TempDir dir_;
  std::optional<Connection> conn_;
};

TEST_F(RowsTest, Ids) {
  protocol::Id id;
  // Distinct bytes, so a reversed or shifted copy would not compare equal.
  for (int i = 0; i < 16; ++i) id.bytes[i] = static_cast<uint8_t>(0xf0 + i);
  auto stmt = conn_->prepare("SELECT ?1");
  ASSERT_TRUE(stmt && bind_id(*stmt, 1, id));
  ASSERT_TRUE(stmt->first_row());
  EXPECT_EQ(*read_id(*stmt, 0), id);

  EXPECT_EQ(error_of(read_id(row_of("zeroblob(15)"), 0)), "a stored ID is not 16 bytes");
  EXPECT_EQ(error_of(read_id(row_of("zeroblob(17)"), 0)), "a stored ID is not 16 bytes");
  EXPECT_EQ(error_of(read_id(row_of("x''"), 0)), "a stored ID is not 16 bytes");
  // Sixteen characters, but TEXT fails on the type before any length check.
  EXPECT_EQ(error_of(read_id(row_of("'0123456789abcdef'"), 0)), "column v is TEXT, not BLOB");
  EXPECT_EQ(error_of(read_id(row_of("NULL"), 0)), "column v is NULL, not BLOB");
  EXPECT_EQ(*read_opt_id(row_of("NULL"), 0), std::nullopt);
  EXPECT_EQ(error_of(read_opt_id(row_of("zeroblob(3)"), 0)), "a stored ID is not 16 bytes");
}

TEST_F(RowsTest, TokenHashes) {
  EXPECT_TRUE(read_token_hash(row_of("zeroblob(32)"), 0));
  EXPECT_EQ(error_of(read_token_hash(row_of("zeroblob(16)"), 0)),
            "a stored token hash is not 32 bytes");
}

TEST_F(RowsTest, AccessTexts) {
  EXPECT_EQ(*read_access(row_of("'manage'"), 0), protocol::Access::kManage);
  // The capitalised "Write" is refused, and the parser's own wording follows the prefix.
  EXPECT_EQ(error_of(read_access(row_of("'Write'"), 0)),
            "in the database: Write is not an access level: read, write or manage");
  EXPECT_EQ(error_of(read_access(row_of("2"), 0)), "column v is INTEGER, not TEXT");
}

TEST_F(RowsTest, ObjectKinds) {
  EXPECT_EQ(*read_object_kind(row_of("'symlink'"), 0), protocol::ObjectKind::kSymlink);
  // The stored quote comes back escaped inside debug_str's quotes.
  EXPECT_EQ(error_of(read_object_kind(row_of("'folder\"'"), 0)),
            "unknown object kind \"folder\\\"\" in the database");
}

TEST_F(RowsTest, EntryNames) {
  EXPECT_EQ(read_name(row_of("x'61'"), 0)->bytes(), "a");
  EXPECT_EQ(error_of(read_name(row_of("x''"), 0)), "a stored name is not valid: empty name");
  EXPECT_EQ(error_of(read_name(row_of("x'612f62'"), 0)),
            "a stored name is not valid: name contains `/` or NUL");
  EXPECT_EQ(error_of(read_name(row_of("'a'"), 0)), "column v is TEXT, not BLOB");
}

}  // namespace
}  // namespace tolvo::store
