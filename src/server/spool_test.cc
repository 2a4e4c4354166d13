#include "server/spool.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/read_progress.h"
#include "server/reply_room.h"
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

// The free space as reported no longer holds what the spool wrote, and
// still holds what it reserved and did not write yet: each byte counts
// once, and the spool never reserves more than its share of what it could
// use, whatever part of its files is written.
TEST_F(SpoolTest, TheBoundCountsEachByteOnce) {
  constexpr uint64_t kDisk = 20000;
  for (const uint64_t written_of_100 : {0, 50, 100}) {
    SCOPED_TRACE(written_of_100);
    auto spool = open({.disk_share = 0.5});
    ASSERT_TRUE(spool);
    // The disk's free space falls as the spool writes.
    spool->set_free_bytes([&spool]() -> Result<uint64_t> { return kDisk - spool->bytes(); });
    std::vector<std::unique_ptr<SpoolFile>> files;
    for (int i = 0;; ++i) {
      // Signed-in parties of their own: none holds more than another.
      auto f = spool->take(fmt::format("u{}", i), 100);
      if (!f) {
        EXPECT_TRUE(f.error().is_disk_full()) << f.error().fmt();
        break;
      }
      ASSERT_TRUE((*f)->append(std::string(written_of_100, 'x')));
      files.push_back(std::move(*f));
    }
    EXPECT_EQ(spool->reserved(), kDisk / 2);
    // What was reserved is written in full: the disk keeps half.
    for (auto& f : files) ASSERT_TRUE(f->append(std::string(100 - written_of_100, 'x')));
    EXPECT_EQ(spool->bytes(), kDisk / 2);
  }
}

// Parties with no user share one sixteenth of the bound together, however
// many addresses they come from; while others of its kind hold files, a
// party takes at most its share of its kind's part.
TEST_F(SpoolTest, BoundSharedByParties) {
  auto spool = open({.disk_share = 0.5});
  ASSERT_TRUE(spool);
  // A bound of 16,000 bytes: 1,000 for the anonymous parties, the rest for
  // the signed-in ones.
  spool->set_free_bytes([]() -> Result<uint64_t> { return 32000; });
  std::vector<std::unique_ptr<SpoolFile>> files;
  auto take = [&](std::string party, uint64_t bytes) {
    auto f = spool->take(party, bytes);
    if (!f) {
      EXPECT_TRUE(f.error().is_disk_full()) << f.error().fmt();
      EXPECT_EQ(f.error().fmt(), "the spool is full: No space left on device (os error 28)");
      return false;
    }
    files.push_back(std::move(*f));
    return true;
  };
  int anonymous = 0;
  for (int address = 0; address < 50; ++address) anonymous += take(fmt::format("a10.0.0.{}", address), 100);
  EXPECT_EQ(anonymous, 10) << "fifty addresses hold one part together";

  EXPECT_TRUE(take("uann", 11000)) << "a party alone of its kind takes what is left";
  EXPECT_TRUE(take("ubob", 100));
  EXPECT_FALSE(take("uann", 1)) << "past its half of 15,000 while bob holds a file";
  EXPECT_TRUE(take("ubob", 3900)) << "the rest of the bound";
  EXPECT_FALSE(take("ucid", 1)) << "the bound is full";
  files.clear();

  // Likewise among anonymous parties: 600 is past the half of 1,000.
  EXPECT_TRUE(take("a1", 600));
  EXPECT_TRUE(take("a2", 100));
  EXPECT_FALSE(take("a1", 1));
  EXPECT_TRUE(take("a2", 300));
  EXPECT_FALSE(take("a3", 1));
  EXPECT_TRUE(take("uann", 15000)) << "the anonymous parties' part takes nothing from the rest";
  files.clear();
  EXPECT_EQ(spool->reserved(), 0u);

  spool->set_free_bytes([]() -> Result<uint64_t> { return fail(Error::os(EIO)); });
  auto unknown = spool->take("f", 1);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_FALSE(unknown.error().is_disk_full()) << unknown.error().fmt();
}

// A file's reservation grows within the bound as a take would, and keeps
// what it had when the growth does not fit.
TEST_F(SpoolTest, AReservationGrowsWithinTheBound) {
  auto spool = open({.disk_share = 0.5});
  ASSERT_TRUE(spool);
  spool->set_free_bytes([&spool]() -> Result<uint64_t> { return 2000 - spool->bytes(); });
  auto file = spool->take("u", 100);
  ASSERT_TRUE(file.has_value());
  SpoolFile& f = **file;
  EXPECT_FALSE(f.append(std::string(101, 'x'))) << "past the reservation";
  ASSERT_TRUE(f.reserve(600));
  EXPECT_EQ(f.reserved(), 600u);
  EXPECT_EQ(spool->reserved(), 600u);
  ASSERT_TRUE(f.append(std::string(600, 'x')));
  ASSERT_TRUE(f.reserve(10)) << "less than it holds: nothing to do";
  EXPECT_EQ(f.reserved(), 600u);
  auto past = f.reserve(1001);
  ASSERT_FALSE(past.has_value());
  EXPECT_TRUE(past.error().is_disk_full());
  EXPECT_EQ(f.reserved(), 600u);
  EXPECT_EQ(spool->reserved(), 600u);
  ASSERT_TRUE(f.reserve(1000));
  file->reset();
  EXPECT_EQ(spool->reserved(), 0u);
}

// When a take does not fit, listed files whose readers stopped are cut, the
// largest first, until what they reserve covers what the take lacked; a
// reader listed for less than the stall window, or that takes bytes above
// the stall rate, is never cut.
TEST_F(SpoolTest, AShortSpoolCutsStoppedReadersLargestFirst) {
  auto spool = open({.disk_share = 0.5});
  ASSERT_TRUE(spool);
  Spool::Clock::time_point now = Spool::Clock::now();
  spool->set_clock([&now] { return now; });
  spool->set_free_bytes([]() -> Result<uint64_t> { return 20000; });  // a bound of 10,000
  struct Listed {
    std::unique_ptr<SpoolFile> file;
    std::shared_ptr<ReadProgress> progress;
    int cuts = 0;
  };
  std::map<std::string, Listed> readers;
  for (auto [name, bytes] : {std::pair<const char*, uint64_t>{"stopped", 3000}, {"reading", 4000}, {"stopped small", 1000}}) {
    Listed& r = readers[name];
    auto f = spool->take("u1", bytes);
    ASSERT_TRUE(f.has_value());
    r.file = std::move(*f);
    r.progress = std::make_shared<ReadProgress>(now);
    r.file->list_reader(r.progress, [&r] { ++r.cuts; });
  }
  uint64_t taken = 0;
  auto pass = [&](Spool::Clock::duration time) {
    for (const auto end = now + time; now < end;) {
      now += std::chrono::seconds(1);
      // Twice the stall rate.
      taken += 2 * ReplyRoom::kStallRate;
      readers["reading"].progress->took(taken, now);
    }
  };
  auto cuts = [&] {
    return std::vector<int>{readers["stopped"].cuts, readers["reading"].cuts, readers["stopped small"].cuts};
  };
  auto refused = [&](uint64_t bytes) {
    auto f = spool->take("u2", bytes);
    return !f && f.error().is_disk_full();
  };

  pass(std::chrono::seconds(5));
  EXPECT_TRUE(refused(2500));
  EXPECT_EQ(cuts(), (std::vector<int>{0, 0, 0})) << "no reader has been reading for the whole window yet";

  pass(ReplyRoom::kStallWindow);
  EXPECT_TRUE(refused(2500));
  EXPECT_EQ(cuts(), (std::vector<int>{1, 0, 0})) << "the largest stopped reader covers the 500 lacking";
  pass(std::chrono::seconds(1));
  EXPECT_TRUE(refused(3500));
  EXPECT_EQ(cuts(), (std::vector<int>{1, 0, 0})) << "the cut one's 3,000 are coming back";
  pass(std::chrono::seconds(1));
  EXPECT_TRUE(refused(9000));
  EXPECT_EQ(cuts(), (std::vector<int>{1, 0, 1})) << "never the reader that reads";
  EXPECT_EQ(spool->readers_cut(), 2u);

  readers["stopped"].file.reset();
  readers["stopped small"].file.reset();
  EXPECT_FALSE(refused(6000)) << "the cut files' room came back";
  pass(std::chrono::seconds(1));
  EXPECT_TRUE(refused(6001));
  EXPECT_EQ(cuts(), (std::vector<int>{1, 0, 1}));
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
