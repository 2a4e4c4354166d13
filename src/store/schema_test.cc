/*
 * Checks that the schema scripts build the expected tables in a fresh SQLite file. Running the
 * base scripts to version three gives ten named tables, the journal's column order, TEXT for
 * revisions.body and journal.ops, the stored CREATE text of objects, and user_version 3. The
 * current schema gives twelve tables, a journal with user before ops and json_len added, and
 * user_version 5.
 */
#include "store/schema.h"

#include <gtest/gtest.h>

#include "store/test_util.h"

namespace tolvo::store {
namespace {

using testing::TempDir;

// Collects column 0 of every row as text. A query that fails to prepare gives an empty list, so it
// shows up as a mismatch in the comparison.
std::vector<std::string> strings(Connection& conn, const std::string& sql) {
  std::vector<std::string> out;
  auto stmt = conn.prepare(sql);
  if (!stmt) return out;
  while (*stmt->step()) out.push_back(*stmt->text(0));
  return out;
}

TEST(SchemaTest, BaseScriptsMakeSchemaThree) {
  TempDir dir;
  auto conn = Connection::open(dir.file("meta.sqlite"));
  ASSERT_TRUE(conn);
  // The 3 passed here is the schema version the scripts stop at; the user_version check at the end
  // expects the same number.
  ASSERT_TRUE(testing::run_base_scripts(*conn, 3));

  EXPECT_EQ(strings(*conn, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            (std::vector<std::string>{"conflicts", "entries", "grants", "journal", "namespaces",
                                      "objects", "revisions", "shares", "tokens", "users"}));
  // Ordering by cid gives the declared column order, so a reordered column fails this check even
  // if every name is present.
  EXPECT_EQ(strings(*conn, "SELECT name FROM pragma_table_info('journal') ORDER BY cid"),
            (std::vector<std::string>{"ns", "seq", "op_id", "device", "device_name", "time", "ops",
                                      "user"}));
  EXPECT_EQ(strings(*conn, "SELECT type FROM pragma_table_info('revisions') WHERE name = 'body'"),
            std::vector<std::string>{"TEXT"});
  EXPECT_EQ(strings(*conn, "SELECT type FROM pragma_table_info('journal') WHERE name = 'ops'"),
            std::vector<std::string>{"TEXT"});
  // The file keeps each statement's text as the script gave it.
  EXPECT_EQ(strings(*conn, "SELECT sql FROM sqlite_master WHERE name = 'objects'"),
            std::vector<std::string>{
                "CREATE TABLE objects (\n"
                "    ns INTEGER NOT NULL, id BLOB NOT NULL, kind TEXT NOT NULL, head BLOB NOT NULL,\n"
                "    PRIMARY KEY (ns, id)\n"
                ") WITHOUT ROWID"});
  EXPECT_EQ(*pragma_value(*conn, Pragma::kUserVersion), 3u);
}

TEST(SchemaTest, CurrentSchemaHasTwelveTables) {
  TempDir dir;
  auto conn = testing::open_current_schema(dir.file("meta.sqlite"));
  ASSERT_TRUE(conn) << conn.error().fmt();
  // Only the count is pinned here; the ten base names are already pinned by the test above.
  EXPECT_EQ(strings(*conn, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name").size(),
            12u);
  EXPECT_EQ(strings(*conn, "SELECT name FROM pragma_table_info('journal') ORDER BY cid"),
            (std::vector<std::string>{"ns", "seq", "op_id", "device", "device_name", "time", "user",
                                      "ops", "json_len"}));
  // Five rather than three: opening the current schema goes past the base scripts and records the
  // newer version.
  EXPECT_EQ(*pragma_value(*conn, Pragma::kUserVersion), 5u);
}

}  // namespace
}  // namespace tolvo::store
