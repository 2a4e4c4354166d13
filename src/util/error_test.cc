/*
 * Checks how an Error joins its context frames with the cause, which causes count as a full disk
 * with or without outer frames, how with_context treats failed and successful results, and that
 * fatal ends the process.
 */
#include "util/error.h"

#include <errno.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

namespace tolvo {
namespace {

TEST(ErrorTest, ChainJoinsOutermostFirst) {
  Error e = Error::os(ENOENT);
  // Each context() call adds a frame outside the one before, so the frame added second comes first
  // in fmt().
  e.context("open /data/meta.sqlite").context("open the data directory");
  EXPECT_EQ(e.fmt(),
            "open the data directory: open /data/meta.sqlite: No such file or directory (os error 2)");
  EXPECT_EQ(e.kind(), Error::Kind::kOs);
  EXPECT_EQ(e.code(), ENOENT);
}

TEST(ErrorTest, MessageWithoutFrames) {
  EXPECT_EQ(Error::msg("no namespace x").fmt(), "no namespace x");
}

TEST(ErrorTest, DiskFullKinds) {
  struct Case {
    Error error;
    bool full;
  } cases[] = {
      {Error::os(ENOSPC), true},
      {Error::os(EDQUOT), true},
      {Error::os(EIO), false},
      {Error::sqlite(SQLITE_FULL, "database or disk is full"), true},
      {Error::sqlite(SQLITE_IOERR_WRITE, "disk I/O error"), false},
      {Error::msg("the server's disk is full"), false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.error.is_disk_full(), c.full) << c.error.fmt();
    // A copy given an outer frame must answer the same, since the check looks at the cause and not
    // at the frames.
    EXPECT_EQ(Error(c.error).context("outer").is_disk_full(), c.full);
  }
}

TEST(ErrorTest, ResultCarriesContext) {
  Result<int> r = fail("bad");
  r = with_context(std::move(r), "reading");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fmt(), "reading: bad");
  Result<int> ok = 3;
  // A successful result passes through unchanged and its context text is dropped.
  EXPECT_EQ(*with_context(std::move(ok), "x"), 3);
}

TEST(ErrorDeathTest, FatalAborts) {
  // EXPECT_DEATH matches its second argument against standard error, where fatal writes the
  // message.
  EXPECT_DEATH(fatal("a broken invariant"), "a broken invariant");
}

}  // namespace
}  // namespace tolvo
