/*
 * Tests the data-directory helpers on temporary directories. The lock is checked against a second
 * open in the same process and against a forked child. Further tests cover creation modes,
 * refusing a path with no database, token reading, folder names and database paths.
 */
#include "store/data_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "store/test_util.h"

namespace tolvo::store {
namespace {

mode_t mode_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(TakeLockTest, ASecondHolderIsRefusedUntilTheFirstLetsGo) {
  testing::TempDir tmp;
  auto first = take_lock(tmp.path());
  ASSERT_TRUE(first) << first.error().fmt();
  // Close-on-exec is what keeps child programs from inheriting the lock.
  EXPECT_NE(::fcntl(first->get(), F_GETFD) & FD_CLOEXEC, 0);

  // A second open file description in this process stands in for a server.
  auto second = take_lock(tmp.path());
  // flock locks belong to open file descriptions, so a second open in the same process conflicts
  // with the first.
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().fmt(), "another tolvo-server holds " + tmp.path());
  EXPECT_TRUE(second.error().frames().empty());

  // Closing the first descriptor releases its lock.
  first->reset();
  EXPECT_TRUE(take_lock(tmp.path()));
}

TEST(TakeLockTest, ALockHeldByAnotherProcessRefusesAndAnOldLockFileIsReused) {
  testing::TempDir tmp;
  const std::string lock = tmp.file("lock");
  // Leftover contents, so that the test can check take_lock truncates the file.
  std::ofstream(lock) << "left by an earlier process";

  // ready carries the child's flock result to the parent; release keeps the child, and with it the
  // lock, alive until the parent writes.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A read-only open is enough for flock to take an exclusive lock.
    int fd = ::open(lock.c_str(), O_RDONLY);
    char c = ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');

  auto refused = take_lock(tmp.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().fmt(), "another tolvo-server holds " + tmp.path());

  // Once the child exits, its descriptor closes and the lock goes with it.
  ASSERT_EQ(::write(release[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);

  auto taken = take_lock(tmp.path());
  ASSERT_TRUE(taken) << taken.error().fmt();
  struct stat st;
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  // The earlier contents were truncated away.
  EXPECT_EQ(st.st_size, 0);
}

TEST(TakeLockTest, AnUnopenableLockFileSaysSo) {
  testing::TempDir tmp;
  // The directory "missing" does not exist, so creating the lock file fails with ENOENT.
  auto r = take_lock(tmp.file("missing"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fmt(),
            "create the data directory's lock file: No such file or directory (os error 2)");
}

TEST(CreateDataDirTest, CreatesAPrivateDirectoryWithNs) {
  testing::TempDir tmp;
  const std::string data = tmp.file("a/b/data");
  ASSERT_TRUE(create_data_dir(data));
  EXPECT_EQ(mode_of(data), 0700u);
  struct stat st;
  ASSERT_EQ(::stat((data + "/ns").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  // An existing directory keeps its mode.
  ASSERT_EQ(::chmod(data.c_str(), 0750), 0);
  ASSERT_TRUE(create_data_dir(data));
  EXPECT_EQ(mode_of(data), 0750u);
}

TEST(CreateDataDirTest, AFileInTheWayIsTheOsErrorAlone) {
  testing::TempDir tmp;
  // A regular file sits at the data path, so creating the directory fails.
  std::ofstream(tmp.file("data")) << "";
  auto st = create_data_dir(tmp.file("data"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), Error::Kind::kOs);
  // No frames means the OS error comes back without added context.
  EXPECT_TRUE(st.error().frames().empty());
}

TEST(CheckDataDirTest, RefusesWithoutADatabaseAndCreatesNothing) {
  testing::TempDir tmp;
  const std::string data = tmp.file("d");
  auto st = check_data_dir(data);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().fmt(), data + " is no data directory: run `tolvo-server init` first");
  // The refusal leaves no directory behind.
  EXPECT_NE(::access(data.c_str(), F_OK), 0);

  ASSERT_TRUE(create_data_dir(data));
  // An empty database file is enough for the check.
  std::ofstream(data + "/meta.sqlite") << "";
  EXPECT_TRUE(check_data_dir(data));
}

TEST(ReadTokenTest, MissingValidAndInvalid) {
  testing::TempDir tmp;
  EXPECT_EQ(read_token(tmp.path()).value(), std::nullopt);

  std::ofstream(tmp.file("token")) << " abc\n";
  // The text is returned as read, including the leading space and the newline.
  EXPECT_EQ(read_token(tmp.path()).value(), " abc\n");

  // The 0xff byte is not UTF-8; the error carries exactly one frame and never the text.
  std::ofstream(tmp.file("token")) << "secret\xff";
  auto r = read_token(tmp.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().frames(), std::vector<std::string>{"read " + tmp.file("token")});
  EXPECT_EQ(r.error().fmt().find("secret"), std::string::npos);
}

TEST(FolderPathTest, OnlyLowerCaseHexNamesADirectory) {
  EXPECT_EQ(folder_path("d", "636c6f7564").value(), "d/ns/636c6f7564");
  // The cases cover empty names, dot names, a slash, upper case and a letter outside hex.
  for (const char* bad : {"", "..", "../..", "63/64", "636C", "6g", "."}) {
    auto r = folder_path("d", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().fmt().find("is not lower-case hex") != std::string::npos, true);
  }
  EXPECT_EQ(folder_path("d", "..").error().fmt(),
            "folder directory \"..\" in the database is not lower-case hex");
}

TEST(DatabasePathTest, KeepsSqliteFromReadingAUri) {
  EXPECT_EQ(database_path("data"), "data/meta.sqlite");
  EXPECT_EQ(database_path("/srv/tolvo"), "/srv/tolvo/meta.sqlite");
  // A data path spelled like a URI is given a "./" prefix.
  EXPECT_EQ(database_path("file:d?mode=memory&x="), "./file:d?mode=memory&x=/meta.sqlite");
}

}  // namespace
}  // namespace tolvo::store
