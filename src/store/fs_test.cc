#include "store/fs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "store/test_util.h"

namespace tolvo::store {
namespace {

TEST(FsTest, WriteSyncedThenReadBack) {
  testing::TempDir tmp;
  std::string bytes("a\0b", 3);
  ASSERT_TRUE(write_file_synced(tmp.file("f"), bytes, 0600));
  EXPECT_EQ(read_file(tmp.file("f")).value(), bytes);
  ASSERT_TRUE(write_file_synced(tmp.file("f"), "", 0600));
  EXPECT_EQ(read_file(tmp.file("f")).value(), "");
  EXPECT_EQ(read_file(tmp.file("none")).error().code(), ENOENT);
}

TEST(FsTest, SyncDirNamesTheDirectory) {
  testing::TempDir tmp;
  ASSERT_TRUE(sync_dir(tmp.path()));
  auto st = sync_dir(tmp.file("none"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().fmt(),
            "fsync directory " + tmp.file("none") + ": No such file or directory (os error 2)");
}

TEST(FsTest, CreateDirsReportsWhatItMade) {
  testing::TempDir tmp;
  auto made = create_dirs(tmp.file("a//b/c/"), 0700);
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, (std::vector<std::string>{tmp.file("a"), tmp.file("a//b"), tmp.file("a//b/c")}));
  struct stat st;
  ASSERT_EQ(::stat(tmp.file("a/b/c").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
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
  EXPECT_NE(a, b);
}

TEST(FsTest, OpenedFilesCloseOnExec) {
  testing::TempDir tmp;
  auto fd = open_file(tmp.file("f"), O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(fd);
  EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
}

}  // namespace
}  // namespace tolvo::store
