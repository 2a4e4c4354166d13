#include "store/journal_rows.h"

#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/sqlite_store.h"
#include "store/store_testing.h"

namespace tolvo::store {
namespace {

using protocol::Id;
using protocol::Op;

Id id_of(uint8_t first, uint8_t last) {
  Id id;
  id.bytes[0] = first;
  id.bytes[15] = last;
  return id;
}

class JournalRowsTest : public testing::DocsFolderTest {
 protected:
  // A commit that makes directory n and notes text on it.
  void commit(uint8_t n, std::string text) {
    protocol::RevisionBody dir;
    dir.content = protocol::Content::dir();
    std::vector<Op> ops{
        Op{protocol::OpCreate{id_of(0xA0, n), id_of(0xB0, n), dir,
                              protocol::Link{Id{}, *protocol::Name::make("d" + std::to_string(n))}, std::nullopt}},
        Op{protocol::OpNote{id_of(0xA0, n), std::move(text), {}}},
    };
    CommitRequest request{id_of(0xC0, n), id_of(0xD0, 1), "laptop", std::move(ops)};
    auto outcome = store_->commit("docs", request, 1000, "ann");
    ASSERT_TRUE(outcome) << outcome.error().fmt();
  }

  // What the folder's largest row holds, as SQLite stores it.
  uint64_t stored_largest() {
    auto stmt = conn().prepare(
        "SELECT max(length(ops) + length(CAST(device_name AS BLOB)) + length(CAST(user AS BLOB))) FROM journal");
    EXPECT_TRUE(stmt);
    EXPECT_TRUE(*stmt->step());
    return static_cast<uint64_t>(*stmt->int64(0));
  }

  // A connection of its own to the same file, as a reader opens one.
  std::unique_ptr<SqliteStore> another() {
    auto other = Connection::open_reader(dir_.file("meta.sqlite"), 1024);
    EXPECT_TRUE(other);
    return std::make_unique<SqliteStore>(std::move(*other));
  }
};

// The bound covers the largest row, whether the writer noted it or a
// reader scanned for it, and is no coarser than a row's fixed fields.
TEST_F(JournalRowsTest, BoundsTheLargestRowNotedOrScanned) {
  commit(1, "small");
  commit(2, std::string(300'000, 'n'));
  commit(3, "small again");
  const uint64_t largest = stored_largest();
  ASSERT_GT(largest, 300'000u);

  // The writer's own, from what it noted; then a reader of another
  // process's making (its figure is unknown here) scans.
  auto noted = store_->journal_row_bound("docs");
  ASSERT_TRUE(noted) << noted.error().fmt();
  EXPECT_GE(*noted, largest);
  EXPECT_LE(*noted, largest + JournalRows::kRowOverhead);

  JournalRows fresh;
  auto scanned = fresh.largest(conn(), "docs");
  ASSERT_TRUE(scanned) << scanned.error().fmt();
  EXPECT_GE(*scanned, largest);
  EXPECT_LE(*scanned, largest + JournalRows::kRowOverhead);
}

// Every connection to one file shares the figures: a row a writer adds
// after a reader scanned raises the reader's bound; a folder with no
// commits bounds nothing but its fixed fields; a former name is the same
// folder; an unknown one fails; removing the file changes none of it.
TEST_F(JournalRowsTest, SharedByTheConnectionsOfOneFile) {
  auto reader = another();
  auto empty = reader->journal_row_bound("docs");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, JournalRows::kRowOverhead);

  commit(1, std::string(200'000, 'n'));
  auto after = reader->journal_row_bound("docs");
  ASSERT_TRUE(after);
  EXPECT_GE(*after, stored_largest());

  ASSERT_TRUE(store_->rename_folder("docs", "papers"));
  auto renamed = reader->journal_row_bound("docs");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(*renamed, *after);

  EXPECT_EQ(error_of(reader->journal_row_bound("nothing")), "no namespace nothing");

  // The file removed under them: still one database, its figures shared.
  ASSERT_EQ(::unlink(dir_.file("meta.sqlite").c_str()), 0);
  commit(2, std::string(400'000, 'n'));
  auto removed = reader->journal_row_bound("docs");
  ASSERT_TRUE(removed) << removed.error().fmt();
  EXPECT_GE(*removed, 400'000u);

  // Another database's connections have figures of their own.
  testing::TempDir other_dir;
  auto opened = testing::open_current_schema(other_dir.file("meta.sqlite"));
  ASSERT_TRUE(opened);
  SqliteStore other(std::move(*opened));
  ASSERT_TRUE(other.ensure_folder("docs"));
  auto elsewhere = other.journal_row_bound("docs");
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(*elsewhere, JournalRows::kRowOverhead);
}

}  // namespace
}  // namespace tolvo::store
