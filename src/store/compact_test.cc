/*
 * Tests the compaction rule on bare page figures, then runs compact_database on a real database
 * left mostly free pages. The fixture replaces the disk-room probes, the report line and the clock
 * through CompactHooks, so each test only sets free_ and temp_dev_ before the call. Each test then
 * checks the freelist and the lines reported: a freelist of zero means VACUUM ran, and an
 * unchanged one means it did not.
 */
#include "store/compact.h"

#include <sys/stat.h>

#include <map>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "protocol/human_size.h"
#include "store/pragma.h"
#include "store/test_util.h"

namespace tolvo::store {
namespace {

// With 4096-byte pages k16MiBPages is 4096. The first case is 32768 pages with exactly 16384 free
// (64 MiB), which is half and so is refused however large. The fourth case is a 30 MiB file with
// 15.75 MiB free, which is short of both half and 16 MiB.
TEST(CompactTest, WhenItIsWorthIt) {
  constexpr uint64_t kPage = 4096;
  constexpr uint64_t k16MiBPages = 16 * kMiB / kPage;
  struct Case {
    uint64_t page_count, freelist;
    bool worth;
  } cases[] = {
      {2 * k16MiBPages * 4, k16MiBPages * 4, false},      // exactly half, however large
      {2 * k16MiBPages * 4, k16MiBPages * 4 + 1, true},   // one more page
      {40 * kMiB / kPage, 21 * kMiB / kPage, true},       // 40 MiB, 21 MiB free
      {30 * kMiB / kPage, 63 * kMiB / 4 / kPage, false},  // 15.75 MiB free
      {0, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(worth_compacting(PageFigures{kPage, c.page_count, c.freelist}), c.worth)
        << c.page_count << " " << c.freelist;
  }
}

class CompactDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("meta.sqlite");
    auto conn = Connection::open(path_);
    ASSERT_TRUE(conn) << conn.error().fmt();
    conn_.emplace(std::move(*conn));
    // 20 MiB of rows, 17 MiB of them deleted: most of the file is free pages.
    ASSERT_TRUE(conn_->exec("PRAGMA page_size=4096; CREATE TABLE t (b BLOB)"));
    // Twenty rows of 1 MiB each; deleting rowid > 3 keeps rows 1 to 3.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(conn_->exec("INSERT INTO t VALUES (zeroblob(1048576))"));
    ASSERT_TRUE(conn_->exec("DELETE FROM t WHERE rowid > 3"));
    auto f = read_page_figures(*conn_);
    ASSERT_TRUE(f);
    before_ = *f;
    // Every test below relies on this: only disk room and the VACUUM itself decide whether
    // anything is rewritten.
    ASSERT_TRUE(worth_compacting(before_));

    hooks_.report = [this](const std::string& line) { lines_.push_back(line); };
    hooks_.clock = &clock_;
    hooks_.room.temp_dir = [] { return std::optional<std::string>("/the/temp"); };
    // Every path except "/the/temp" is on device 1, so temp_dev_ alone decides whether the temp
    // directory shares the database's disk; nullopt stands for a device that cannot be told.
    hooks_.room.device = [this](const std::string& p) -> std::optional<dev_t> {
      return p == "/the/temp" ? temp_dev_ : 1;
    };
    // A directory with no entry in free_ reports unknown free space.
    hooks_.room.free_space = [this](const std::string& d) -> std::optional<uint64_t> {
      auto it = free_.find(d);
      if (it == free_.end()) return std::nullopt;
      return it->second;
    };
  }

  // Worked example of the rule: 3 MiB in use would need 3 + 0.375 + 8 = 11.375 MiB.
  uint64_t need() const {
    const uint64_t in_use = before_.in_use();
    return in_use + in_use / 8 + 8 * kMiB;
  }
  uint64_t freelist() { return *pragma_value(*conn_, Pragma::kFreelistCount); }

  testing::TempDir dir_;
  std::string path_;
  std::optional<Connection> conn_;
  PageFigures before_;
  FakeClock clock_;
  CompactHooks hooks_;
  std::vector<std::string> lines_;
  std::map<std::string, uint64_t> free_;
  std::optional<dev_t> temp_dev_ = 1;
};

TEST_F(CompactDbTest, CompactsAndReports) {
  free_[dir_.path()] = 2 * need();  // same device: twice the need on the database's disk
  ASSERT_TRUE(compact_database(*conn_, path_, hooks_));
  // A freelist of zero shows the VACUUM ran.
  EXPECT_EQ(freelist(), 0u);
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  ASSERT_EQ(lines_.size(), 1u);
  // The fake clock never advances, so the elapsed time reads 0.0 s.
  EXPECT_EQ(lines_[0], "tolvo-server: compacted the database, 17.0 MiB of its 20.0 MiB free: " +
                           protocol::human_size(st.st_size) + " now, in 0.0 s");
  // The file on disk is exactly page count times page size, so the reported size is the rewritten
  // database file itself.
  EXPECT_EQ(*pragma_value(*conn_, Pragma::kPageCount) * 4096, static_cast<uint64_t>(st.st_size));
}

TEST_F(CompactDbTest, SameDeviceAsksTwiceOnTheDatabaseDisk) {
  // One byte short of twice the need.
  free_[dir_.path()] = 2 * need() - 1;
  ASSERT_TRUE(compact_database(*conn_, path_, hooks_));
  EXPECT_EQ(freelist(), before_.freelist_count);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0],
            fmt::format("tolvo-server: 17.0 MiB of the database's 20.0 MiB is free pages, which a "
                        "compaction gives back: it takes {} where {} is, which has {} free, so it "
                        "is tried again at the next start",
                        protocol::human_size(2 * need()), dir_.path(), protocol::human_size(2 * need() - 1)));
}

TEST_F(CompactDbTest, AnUnknownDeviceCountsAsTheSame) {
  // An unknown temp device gets the same twice-the-need rule, and one byte short refuses it.
  temp_dev_ = std::nullopt;
  free_[dir_.path()] = 2 * need() - 1;
  ASSERT_TRUE(compact_database(*conn_, path_, hooks_));
  EXPECT_EQ(freelist(), before_.freelist_count);
  ASSERT_EQ(lines_.size(), 1u);
}

TEST_F(CompactDbTest, ShortTempDiskIsNamed) {
  temp_dev_ = 2;
  // Exactly the need is enough here, so the boundary counts as room; only the temp disk falls
  // short.
  free_[dir_.path()] = need();
  free_["/the/temp"] = need() - 1;
  ASSERT_TRUE(compact_database(*conn_, path_, hooks_));
  EXPECT_EQ(freelist(), before_.freelist_count);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("where /the/temp is"), std::string::npos) << lines_[0];
}

TEST_F(CompactDbTest, UnknownFreeSpacePasses) {
  temp_dev_ = 2;  // no free_ entries at all
  // Both free-space lookups come back unknown, and the compaction goes ahead.
  ASSERT_TRUE(compact_database(*conn_, path_, hooks_));
  EXPECT_EQ(freelist(), 0u);
}

TEST_F(CompactDbTest, FailedVacuumLeavesALineAndSucceeds) {
  // A VACUUM of a schema that does not exist fails inside SQLite.
  hooks_.vacuum_sql = "VACUUM nowhere";
  ASSERT_TRUE(compact_database(*conn_, path_, hooks_));
  EXPECT_EQ(freelist(), before_.freelist_count);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0],
            "tolvo-server: the compaction of the database did not finish (unknown database "
            "nowhere); it is as it was, and is tried again at the next start");
  auto stmt = conn_->prepare("PRAGMA temp_store");
  ASSERT_TRUE(stmt);
  // temp_store is back at 0 after the failure, so the FILE setting made for the compaction is not
  // left behind.
  EXPECT_EQ(*query_first_signed(*stmt), 0);
}

TEST_F(CompactDbTest, NothingToDoPrintsNothing) {
  // A VACUUM beforehand leaves no free pages, so worth_compacting is false and nothing is
  // reported.
  ASSERT_TRUE(conn_->exec("VACUUM"));
  ASSERT_TRUE(compact_database(*conn_, path_, hooks_));
  EXPECT_TRUE(lines_.empty());
}

}  // namespace
}  // namespace tolvo::store
