/*
 * Tests the file helpers in a scratch directory from testing::TempDir: round trips with an
 * embedded NUL and empty content, directory sync errors, directory creation, parent_dir cases,
 * temporary names, close-on-exec and positioned writes. The FileFaults tests install
 * testing::FaultyFiles, whose rules make chosen calls fail. They check that a refused call returns
 * the injected errno as an OS error, with only sync_dir's context above it, and that the files are
 * left untouched. Each FaultyFiles is scoped, and once it is gone calls go through again.
 */
#include "store/fs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "store/file_faults_testing.h"
#include "store/test_util.h"

namespace tolvo::store {
namespace {

TEST(FsTest, WriteSyncedThenReadBack) {
  testing::TempDir tmp;
  // Three bytes with a NUL in the middle check that the length, not a terminator, decides what
  // round-trips.
  std::string bytes("a\0b", 3);
  ASSERT_TRUE(write_file_synced(tmp.file("f"), bytes, 0600));
  EXPECT_EQ(read_file(tmp.file("f")).value(), bytes);
  // Writing empty content over the file checks that O_TRUNC empties it.
  ASSERT_TRUE(write_file_synced(tmp.file("f"), "", 0600));
  EXPECT_EQ(read_file(tmp.file("f")).value(), "");
  EXPECT_EQ(read_file(tmp.file("none")).error().code(), ENOENT);
}

TEST(FsTest, SyncDirNamesTheDirectory) {
  testing::TempDir tmp;
  ASSERT_TRUE(sync_dir(tmp.path()));
  auto st = sync_dir(tmp.file("none"));
  ASSERT_FALSE(st);
  // The context comes before the OS error text; errno 2 is ENOENT.
  EXPECT_EQ(st.error().fmt(),
            "fsync directory " + tmp.file("none") + ": No such file or directory (os error 2)");
}

TEST(FsTest, CreateDirsReportsWhatItMade) {
  testing::TempDir tmp;
  // The doubled and trailing slashes add no directories, and the reported names keep the doubled
  // slash.
  auto made = create_dirs(tmp.file("a//b/c/"), 0700);
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, (std::vector<std::string>{tmp.file("a"), tmp.file("a//b"), tmp.file("a//b/c")}));
  struct stat st;
  ASSERT_EQ(::stat(tmp.file("a/b/c").c_str(), &st), 0);
  // Only the leaf is checked for the requested 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A second call over existing directories creates nothing and returns an empty list.
  EXPECT_TRUE(create_dirs(tmp.file("a/b/c"), 0700).value().empty());
}

TEST(FsTest, ParentDir) {
  const std::pair<const char*, const char*> cases[] = {
      {"a/b", "a"}, {"a//b/", "a"}, {"/a", "/"}, {"a", "."}, {"/", "/"}, {"", "."}, {"./x", "."}};
  for (auto [path, parent] : cases) EXPECT_EQ(parent_dir(path), parent) << path;
}

TEST(FsTest, TempNameIsStemDotSixteenHex) {
  FakeRandom random(7);
  auto a = temp_name("dir/abc", random).value();
  auto b = temp_name("dir/abc", random).value();
  ASSERT_EQ(a.size(), std::string("dir/abc.").size() + 16);
  EXPECT_EQ(a.substr(0, 8), "dir/abc.");
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 8), std::string::npos);
  // Two draws from the same FakeRandom must give different suffixes.
  EXPECT_NE(a, b);
}

TEST(FsTest, OpenedFilesCloseOnExec) {
  testing::TempDir tmp;
  auto fd = open_file(tmp.file("f"), O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(fd);
  EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(FsTest, PositionedWritesLeaveTheOffset) {
  testing::TempDir tmp;
  auto fd = open_file(tmp.file("f"), O_RDWR | O_CREAT, 0600);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(write_all(fd->get(), "abcdef"));
  ASSERT_TRUE(write_all_at(fd->get(), "XY", 1));
  // Writing at 8, past the 6-byte end, leaves a two-byte hole that reads back as zeros.
  ASSERT_TRUE(write_all_at(fd->get(), "Z", 8));
  // The positioned writes leave the offset where the plain write put it, at 6.
  EXPECT_EQ(::lseek(fd->get(), 0, SEEK_CUR), 6);
  EXPECT_EQ(read_file(tmp.file("f")).value(), std::string("aXYdef\0\0Z", 9));
}

// Each call a test can make fail fails as the operating system's error,
// before it touches the file, and is told which file it is about.
TEST(FileFaultsTest, EachCallFailsWithTheErrorAsked) {
  testing::TempDir tmp;
  ASSERT_TRUE(write_file_synced(tmp.file("old"), "old", 0600));
  // Opened before any faults exist, so this open is never refused.
  auto fd = open_file(tmp.file("old"), O_WRONLY);
  ASSERT_TRUE(fd);
  struct Case {
    FileCall call;
    std::string path_part;
    int err;
    std::function<Status()> run;
    std::string context = "";  // above the OS error
  };
  const Case cases[] = {
      {FileCall::kOpen, "/new", EACCES,
       [&]() -> Status {
         auto f = open_file(tmp.file("new"), O_WRONLY | O_CREAT, 0600);
         if (!f) return fail(std::move(f.error()));
         return {};
       }},
      {FileCall::kWrite, "/old", ENOSPC, [&] { return write_all(fd->get(), "more"); }},
      {FileCall::kWrite, "/old", EDQUOT, [&] { return write_all_at(fd->get(), "more", 0); }},
      {FileCall::kSync, "/old", EIO, [&] { return sync_fd(fd->get()); }},
      {FileCall::kSync, tmp.path(), EIO, [&] { return sync_dir(tmp.path()); },
       "fsync directory " + tmp.path() + ": "},
      {FileCall::kRename, "/old", EXDEV, [&] { return rename_file(tmp.file("old"), tmp.file("new")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path_part + " " + std::to_string(c.err));
    // A fresh FaultyFiles per case, destroyed at the end of the iteration, so no rule carries into
    // the next case.
    testing::FaultyFiles faults;
    faults.fail(c.call, c.path_part, c.err);
    Status st = c.run();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), Error::Kind::kOs);
    EXPECT_EQ(st.error().code(), c.err);
    EXPECT_EQ(st.error().fmt(), c.context + Error::os(c.err).fmt());
    // Exactly one refusal: each case makes a single call that matches its rule.
    EXPECT_EQ(faults.refused(), 1);
    // Refused before acting: old keeps its content, and new is created neither by the refused
    // O_CREAT open nor by the refused rename.
    EXPECT_EQ(read_file(tmp.file("old")).value(), "old");
    EXPECT_FALSE(std::filesystem::exists(tmp.file("new")));
  }
  // Gone with its FaultyFiles.
  EXPECT_TRUE(sync_fd(fd->get()));
}

TEST(FileFaultsTest, RulesCountTheCallsTheyMatch) {
  testing::TempDir tmp;
  testing::FaultyFiles faults;
  // The second sync of a file named "b" fails, once.
  faults.fail(FileCall::kSync, "/b", EIO, 1, 1);
  // Syncs of "a" do not match the "/b" rule.
  EXPECT_TRUE(write_file_synced(tmp.file("a"), "x", 0600));
  EXPECT_TRUE(write_file_synced(tmp.file("b"), "x", 0600));
  // Trace: the first write of b is its first matching sync and passes, this second one fails with
  // EIO, and the third passes again.
  EXPECT_EQ(write_file_synced(tmp.file("b"), "x", 0600).error().code(), EIO);
  EXPECT_TRUE(write_file_synced(tmp.file("b"), "x", 0600));
  EXPECT_EQ(faults.refused(), 1);
  faults.fail(FileCall::kOpen, "/a", ENOENT);
  EXPECT_FALSE(read_file(tmp.file("a")));
  faults.clear();
  // After clear, the open of "a" is no longer refused.
  EXPECT_EQ(read_file(tmp.file("a")).value(), "x");
}

}  // namespace
}  // namespace tolvo::store
