/*
 * Checks the room estimate against worked numbers, the directory and free-space lookups on real
 * and bad paths, and the temporary-directory search order under set environment variables. Fake
 * disks come from replacing RoomProbe members with lambdas. EnvVar limits each variable change to
 * one block.
 */
#include "store/room.h"

#include <stdlib.h>

#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "store/test_util.h"

namespace tolvo::store {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

TEST(RoomTest, RoomNeeded) {
  // Size 0 needs only the 8 MiB spare. Eight bytes with ample free pages need 8 + 1 + 0 + 8 MiB.
  // All-maximum inputs saturate at kMax instead of wrapping.
  struct Case {
    uint64_t page_size, freelist, size, need;
  } cases[] = {
      {4096, 0, 0, 8 * kMiB},
      // 100 MiB in use, 80 MiB of it covered by free pages: 100 + 12.5 + 20 + 8.
      {4096, 80 * kMiB / 4096, 100 * kMiB, 140 * kMiB + kMiB / 2},
      // More free pages than the size: the third term stays 0, not a wrap.
      {4096, 1000000, 8, 8 + 1 + 8 * kMiB},
      {kMax, kMax, kMax, kMax},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(room_needed(c.page_size, c.freelist, c.size), c.need) << c.size;
  }
}

TEST(RoomTest, CheckRoomLooksAtTheDatabaseDirectory) {
  std::string asked;
  RoomProbe probe;
  std::optional<uint64_t> free = 8 * kMiB - 1;
  // The lambda captures asked and free by reference, so later changes to free reach the next
  // check_room call.
  probe.free_space = [&](const std::string& dir) {
    asked = dir;
    return free;
  };
  // With size 0 the need is exactly kRoomSpare, so one byte less of free space gives a shortage.
  auto shortage = check_room("/data/dir/meta.sqlite", 4096, 0, 0, probe);
  ASSERT_TRUE(shortage);
  EXPECT_EQ(asked, "/data/dir");
  EXPECT_EQ(shortage->dir, "/data/dir");
  EXPECT_EQ(shortage->need, 8 * kMiB);
  EXPECT_EQ(shortage->free, 8 * kMiB - 1);

  free = 8 * kMiB;
  EXPECT_FALSE(check_room("/data/dir/meta.sqlite", 4096, 0, 0, probe));
  free = std::nullopt;  // a file system that cannot be asked blocks nothing
  EXPECT_FALSE(check_room("/data/dir/meta.sqlite", 4096, 0, 0, probe));
}

TEST(RoomTest, DatabaseDirectory) {
  struct Case {
    const char* path;
    const char* dir;
  } cases[] = {
      {"meta.sqlite", "."},   {"data/meta.sqlite", "data"}, {"/meta.sqlite", "/"},
      {"/a/b/meta.sqlite", "/a/b"}, {"a//meta.sqlite", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(database_dir(c.path), c.dir) << c.path;
}

TEST(RoomTest, FreeSpace) {
  testing::TempDir dir;
  EXPECT_TRUE(free_space(dir.path()));
  EXPECT_FALSE(free_space(dir.file("missing")));
  // Six characters including the NUL; without the NUL check this would reach statfs as "/tmp".
  EXPECT_FALSE(free_space(std::string("/tmp\0x", 6)));
}

// Sets or clears an environment variable for one test and puts it back.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv, which may replace the string getenv returned.
    if (const char* old = getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Kept as a pointer, so the name must outlive the object; the tests pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(RoomTest, SqliteTempDirTakesTheFirstUsableCandidate) {
  testing::TempDir dir;
  const std::string file = dir.file("a-file");
  // The temporary stream writes and closes within the statement, leaving a regular file for the
  // candidate check to reject.
  std::ofstream(file) << "x";
  const std::string sub = dir.file("sub");
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);

  {
    EnvVar a("SQLITE_TMPDIR", sub.c_str());
    EnvVar b("TMPDIR", dir.path().c_str());
    EXPECT_EQ(sqlite_temp_dir(), sub);
  }
  {
    EnvVar a("SQLITE_TMPDIR", file.c_str());  // a file is passed over
    EnvVar b("TMPDIR", dir.path().c_str());
    EXPECT_EQ(sqlite_temp_dir(), dir.path());
  }
  {
    // Neither candidate is usable, so the search falls to the fixed directories. Which one wins
    // depends on the host, so only the two rejects are ruled out.
    EnvVar a("SQLITE_TMPDIR", "");  // empty fails the test
    EnvVar b("TMPDIR", dir.file("missing").c_str());
    auto chosen = sqlite_temp_dir();
    ASSERT_TRUE(chosen);
    EXPECT_NE(*chosen, "");
    EXPECT_NE(*chosen, dir.file("missing"));
  }
  {
    EnvVar a("SQLITE_TMPDIR", nullptr);
    EnvVar b("TMPDIR", nullptr);
    struct stat st;
    // Only asserted when /var/tmp is usable on this machine, since the result otherwise depends on
    // the host.
    if (stat("/var/tmp", &st) == 0 && S_ISDIR(st.st_mode) && access("/var/tmp", W_OK | X_OK) == 0) {
      EXPECT_EQ(sqlite_temp_dir(), "/var/tmp");
    }
  }
}

}  // namespace
}  // namespace tolvo::store
