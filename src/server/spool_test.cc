#include "server/spool.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/spool_testing.h"

namespace tolvo::server {
namespace {

using testing::entries_in;

class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tolvo_spool_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    Spool::write_fault() = 0;
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::shared_ptr<Spool> open(Spool::Limits limits = {}) {
    auto spool = Spool::open(dir_ + "/spool", limits);
    EXPECT_TRUE(spool.has_value()) << spool.error().fmt();
    return spool ? *spool : nullptr;
  }
  std::string dir_;
};

TEST_F(SpoolTest, FilesStandNowhereAndGiveEverythingBack) {
  auto spool = open();
  ASSERT_TRUE(spool);
  {
    auto file = spool->take("u1", 100);
    ASSERT_TRUE(file.has_value()) << file.error().fmt();
    ASSERT_TRUE((*file)->append(std::string("hello, ")));
    ASSERT_TRUE((*file)->append(std::string("world")));
    EXPECT_EQ((*file)->size(), 12u);
    std::string back(5, '\0');
    ASSERT_TRUE((*file)->read_at(7, back));
    EXPECT_EQ(back, "world");
    std::string past(6, '\0');
    EXPECT_FALSE((*file)->read_at(7, past)) << "a read past the written bytes fails";
    EXPECT_EQ(entries_in(dir_ + "/spool"), 0u) << "an open spool file has no name";
    EXPECT_EQ(spool->files(), 1u);
    EXPECT_EQ(spool->bytes(), 12u);
    EXPECT_EQ(spool->reserved(), 100u);
  }
  EXPECT_EQ(spool->files(), 0u);
  EXPECT_EQ(spool->bytes(), 0u);
  EXPECT_EQ(spool->reserved(), 0u);
}

TEST_F(SpoolTest, BoundedByFreeSpaceAndByParty) {
  // Half of the free space (counting what is reserved), and a quarter of
  // that for one party.
  auto spool = open({.disk_share = 0.5, .party_share = 0.25});
  ASSERT_TRUE(spool);
  uint64_t free = 4000;
  spool->set_free_bytes([&free]() -> Result<uint64_t> { return free; });
  auto a1 = spool->take("a", 500);
  ASSERT_TRUE(a1.has_value());
  free -= 500;
  auto a2 = spool->take("a", 1);
  ASSERT_FALSE(a2.has_value()) << "a's share of the 2,000 bytes is full";
  EXPECT_TRUE(a2.error().is_disk_full()) << a2.error().fmt();
  EXPECT_EQ(a2.error().fmt(), "the spool is full: No space left on device (os error 28)");
  std::vector<std::unique_ptr<SpoolFile>> others;
  for (const char* party : {"b", "c", "d"}) {
    auto f = spool->take(party, 500);
    ASSERT_TRUE(f.has_value()) << party;
    free -= 500;
    others.push_back(std::move(*f));
  }
  EXPECT_FALSE(spool->take("e", 1).has_value()) << "the spool's 2,000 bytes are full";
  a1->reset();
  free += 500;
  EXPECT_TRUE(spool->take("e", 500).has_value()) << "a file's room comes back when it closes";
  spool->set_free_bytes([]() -> Result<uint64_t> { return fail(Error::os(EIO)); });
  auto unknown = spool->take("f", 1);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_FALSE(unknown.error().is_disk_full()) << unknown.error().fmt();
}

TEST_F(SpoolTest, WritesPastTheReservationOrFailedByTheDiskFail) {
  auto spool = open();
  ASSERT_TRUE(spool);
  auto file = spool->take("u", 4);
  ASSERT_TRUE(file.has_value());
  auto past = (*file)->append(std::string("12345"));
  ASSERT_FALSE(past.has_value());
  EXPECT_TRUE(past.error().is_disk_full());
  EXPECT_EQ((*file)->size(), 0u);
  Spool::write_fault() = EIO;
  auto faulty = (*file)->append(std::string("1"));
  ASSERT_FALSE(faulty.has_value());
  EXPECT_EQ(faulty.error().code(), EIO);
  Spool::write_fault() = 0;
  EXPECT_TRUE((*file)->append(std::string("1234")));
}

TEST_F(SpoolTest, OpeningClearsWhatACrashLeft) {
  ASSERT_TRUE(open());
  const std::string left = dir_ + "/spool/.spool-0123";
  int fd = ::open(left.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ASSERT_TRUE(open());
  EXPECT_EQ(entries_in(dir_ + "/spool"), 0u);
  // A spool that cannot be made names itself.
  auto broken = Spool::open(left + "/none");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().frames().front(), "open the spool " + left + "/none");
}

}  // namespace
}  // namespace tolvo::server
