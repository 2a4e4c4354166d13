/*
 * Moves a database built from the hand-written schema 3 fixture back down from schema 5 and checks
 * each step. SetUp writes the fixture and upgrades it to 4 and then to 5. The tests then call
 * downgrade() once per step and check its report or error text and the stored user_version. A
 * refused move must leave the version where it was. A move to 3 followed by the upgrade to 4 must
 * give back the json_len values seen before.
 */
#include "store/downgrade.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/op_json.h"
#include "protocol/record_json.h"
#include "store/db.h"
#include "store/migrate.h"
#include "store/pragma.h"
#include "store/schema3_fixture.h"
#include "store/test_util.h"

namespace tolvo::store {
namespace {

// Returns the first column of each row, with "NULL" for a NULL value or a failed read. A statement
// that does not prepare records a test failure and gives an empty list.
std::vector<std::string> strings(Connection& conn, const std::string& sql) {
  std::vector<std::string> out;
  auto stmt = conn.prepare(sql);
  EXPECT_TRUE(stmt);
  if (!stmt) return out;
  while (*stmt->step()) {
    auto v = stmt->opt_text(0);
    out.push_back(v && *v ? **v : "NULL");
  }
  return out;
}

class DowngradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("meta.sqlite");
    auto conn = Connection::open(path_);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(testing::write_hand_fixture(*conn));
    MoveHooks hooks;
    hooks.report = [](const std::string&) {};
    // The move to 4 gets a report hook that drops every message.
    ASSERT_TRUE(upgrade_3_to_4(*conn, std::nullopt, true, hooks));
    ASSERT_TRUE(upgrade_4_to_5(*conn));
  }
  // Opens a fresh connection on each call, so it reads the version that the last downgrade() call
  // wrote.
  uint64_t version() {
    auto conn = Connection::open(path_);
    return *pragma_value(*conn, Pragma::kUserVersion);
  }
  testing::TempDir dir_;
  std::string path_;
};

TEST_F(DowngradeTest, RoundTripFiveToThreeAndUpAgain) {
  std::vector<std::string> json_lens;
  {
    // One own name is added so that the move to 4 has exactly one to drop, which the report
    // counts.
    auto conn = Connection::open(path_);
    json_lens = strings(*conn, "SELECT json_len FROM journal ORDER BY seq");
    ASSERT_TRUE(conn->exec(
        "INSERT INTO users (id, name, created) VALUES (1, 'ann', 0);"
        "INSERT INTO folder_names (ns, user, name) VALUES (1, 1, 'mine');"));
  }
  auto report = downgrade(path_);
  ASSERT_TRUE(report) << report.error().fmt();
  EXPECT_EQ(*report, "moved " + path_ +
                         " back to schema 4, which a binary of schema 4 reads: no folder's former name, "
                         "and 1 of users' own names for folders, gone with it. This binary moves it to 5 "
                         "again when it opens it");
  EXPECT_EQ(version(), 4u);

  // The second step goes from 4 to 3. The checks below read its result in journal ops and revision
  // bodies.
  report = downgrade(path_);
  ASSERT_TRUE(report) << report.error().fmt();
  EXPECT_NE(report->find(" s: 3 commits, 9 operations, 5 revisions; "), std::string::npos) << *report;
  // Commits 1 and 3 were stored with white space; their compact texts are
  // shorter than what json_len counted.
  EXPECT_NE(report->find(" now; 2 commits' JSON is not as long"), std::string::npos) << *report;
  EXPECT_EQ(version(), 3u);
  {
    auto conn = Connection::open(path_);
    // Each text is the compact form of what the hand-written one held.
    const auto texts = strings(*conn, "SELECT ops FROM journal ORDER BY seq");
    ASSERT_EQ(texts.size(), testing::hand_commits().size());
    for (size_t i = 0; i < texts.size(); ++i) {
      auto want = protocol::ops_from_json(testing::hand_commits()[i].ops);
      ASSERT_TRUE(want);
      EXPECT_EQ(texts[i], protocol::ops_to_json(*want));
    }
    // At schema 3 every revision body is text again, so grouping by type leaves one row.
    EXPECT_EQ(strings(*conn, "SELECT typeof(body) FROM revisions GROUP BY typeof(body)"),
              std::vector<std::string>{"text"});
    EXPECT_EQ(strings(*conn, "SELECT name FROM sqlite_master WHERE name IN ('journal_op', "
                             "'revisions_object') ORDER BY name"),
              (std::vector<std::string>{"journal_op", "revisions_object"}));

    // A third call finds schema 3 and refuses, because only the 5→4 and 4→3 steps exist.
    auto again = downgrade(path_);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().fmt(),
              "this database has schema 3: only one of schema 5 is moved back to 4, or of 4 to 3");

    MoveHooks hooks;
    hooks.report = [](const std::string&) {};
    // Moving back up to 4 must give each commit the json_len it had before the round trip, even
    // though the texts are now compact.
    ASSERT_TRUE(upgrade_3_to_4(*conn, std::nullopt, true, hooks));
    EXPECT_EQ(strings(*conn, "SELECT json_len FROM journal ORDER BY seq"), json_lens);
  }
}

TEST_F(DowngradeTest, FoldersOutsideTheirHexDirectoryRefuseTheMove) {
  {
    auto conn = Connection::open(path_);
    // 'b' and 'a\tz' get a dir that differs from what a schema 4 binary computes from their
    // current name. 'docs' gets the value folder_dir computes for it.
    ASSERT_TRUE(conn->exec(
        "INSERT INTO namespaces (id, name, head) VALUES (2, 'b', 0), (3, 'e', 0), (4, 'a\tz', 0);"
        "UPDATE namespaces SET dir = '646f6373' WHERE name = 'docs';"  // renamed back
        "UPDATE namespaces SET dir = '61' WHERE name = 'b';"
        "UPDATE namespaces SET dir = '63' WHERE name = 'a\tz';"
        "INSERT INTO former_names (name, ns) VALUES ('a', 2), ('d', 3), ('c', 3);"));
  }
  auto st = downgrade(path_);
  ASSERT_FALSE(st);
  // Both mismatches appear in one error, ordered by folder name, and the whole move is refused.
  EXPECT_EQ(st.error().fmt(),
            "the database stays at schema 5: \"a\\tz\" keeps its chunks in ns/63, where a binary of "
            "schema 4 would look in ns/61097a; \"b\" keeps its chunks in ns/61, where a binary of schema "
            "4 would look in ns/62. Rename each back to the name it had first (`tolvo-server folder "
            "rename`), let the server run until every device has synced once and so taken that name "
            "up, then move it back");
  EXPECT_EQ(version(), 5u);
  {
    auto conn = Connection::open(path_);
    // Once only 'docs' keeps a dir, the move goes ahead. The report lists each former name that
    // stops reaching its folder, sorted by former name.
    ASSERT_TRUE(conn->exec("UPDATE namespaces SET dir = NULL WHERE name <> 'docs'"));
  }
  auto report = downgrade(path_);
  ASSERT_TRUE(report) << report.error().fmt();
  EXPECT_NE(report->find(": the former names a for b, c for e, d for e, which reach those folders "
                         "no more, and 0 of users' own names"),
            std::string::npos)
      << *report;
}

TEST_F(DowngradeTest, TheMoveToThreeReportsMismatchesAndStopsAtABadBody) {
  // Starts at schema 4, then makes one commit's json_len disagree and one revision's body
  // unparsable.
  ASSERT_TRUE(downgrade(path_));
  std::string saved;
  {
    auto conn = Connection::open(path_);
    ASSERT_TRUE(conn->exec("UPDATE journal SET json_len = json_len + 1 WHERE seq = 2"));
    ASSERT_TRUE(conn->exec("UPDATE revisions SET body = X'02' WHERE id = X'c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1'"));
  }
  auto st = downgrade(path_);
  ASSERT_FALSE(st);
  // The bad body stops the move to 3, names the revision by its id in hex, and leaves version 4.
  EXPECT_EQ(st.error().fmt(),
            "move the database back to schema 3; it stays at schema 4: revision "
            "c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1: a revision's body in the database does not parse");
  EXPECT_EQ(version(), 4u);
  {
    auto conn = Connection::open(path_);
    // With the bad revision gone and only commit 2 left, the move succeeds and reports the
    // json_len mismatch instead of refusing.
    ASSERT_TRUE(conn->exec("DELETE FROM revisions WHERE id = X'c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1';"
                           "DELETE FROM journal WHERE seq <> 2"));
  }
  auto report = downgrade(path_);
  ASSERT_TRUE(report) << report.error().fmt();
  EXPECT_NE(report->find(" now; 1 commits' JSON is not as long as when they were moved to schema 4. "),
            std::string::npos)
      << *report;
}

TEST_F(DowngradeTest, RoomShortageChangesNothing) {
  ASSERT_TRUE(downgrade(path_));
  DowngradeHooks hooks;
  // The hook reports 1024 bytes free, which the error prints as 1.0 KiB.
  hooks.room.free_space = [](const std::string&) { return std::optional<uint64_t>(1024); };
  auto st = downgrade(path_, hooks);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().fmt().starts_with("moving the database back to schema 3 takes ")) << st.error().fmt();
  EXPECT_TRUE(st.error().fmt().ends_with(", which has 1.0 KiB free; it stays at schema 4")) << st.error().fmt();
  EXPECT_EQ(version(), 4u);
}

TEST(DowngradeDataDirTest, NoDatabaseIsNoDataDirectoryAndMakesNoLock) {
  testing::TempDir dir;
  // An empty directory holds no database, so the call refuses and leaves no lock file.
  auto st = downgrade_data_dir(dir.path());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().fmt(), dir.path() + " is no data directory");
  EXPECT_FALSE(std::filesystem::exists(dir.file("lock")));
}

}  // namespace
}  // namespace tolvo::store
