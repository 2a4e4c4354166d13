#include "server/page_reads.h"

#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "util/eventually_testing.h"

namespace tolvo::server {
namespace {

namespace asio = boost::asio;

using tolvo::testing::eventually;

PageAsk ask_of(std::string folder) { return PageAsk{.folder = std::move(folder), .after = 3, .limit = 10, .ops = true}; }

// Reads served on io's threads; each read is held back until its gate opens,
// so that the test decides who finds which read in flight.
class PageReadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One thread, so that drained() sees every coroutine spawned before it
    // reach its first wait.
    runners_.emplace_back([this] { io_.run(); });
  }
  void drained() {
    std::promise<void> done;
    asio::post(io_, [&] { done.set_value(); });
    done.get_future().wait();
  }
  void TearDown() override {
    pool_.shutdown();
    work_.reset();
    for (auto& t : runners_) t.join();
  }

  // A reader that counts its calls, waits for gate and answers head.
  PageReads::Reader reader(std::shared_ptr<std::latch> gate, uint64_t head) {
    return [this, gate, head]() -> Result<PageReply> {
      ++reads_;
      gate->wait();
      return PageReply{.head = head, .json = std::to_string(head)};
    };
  }

  std::future<SharedPage> read(PageAsk ask, uint64_t counter, PageReads::Reader r) {
    return asio::co_spawn(io_, reads_under_test_.read(pool_, std::move(ask), counter, std::move(r)),
                          asio::use_future);
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> runners_;
  BlockingPool pool_;
  PageReads reads_under_test_;
  std::atomic<int> reads_{0};
};

TEST_F(PageReadsTest, PollsAskingTheSamePageAfterTheSameCommitsShareOneRead) {
  auto gate = std::make_shared<std::latch>(1);
  std::vector<std::future<SharedPage>> pages;
  pages.push_back(read(ask_of("docs"), 5, reader(gate, 4)));
  ASSERT_TRUE(eventually([&] { return reads_ == 1; }));
  // Joiners that have seen the same counter value, or an older one.
  for (uint64_t seen : {5, 5, 4, 0}) pages.push_back(read(ask_of("docs"), seen, reader(gate, 99)));
  drained();
  gate->count_down();
  for (auto& p : pages) {
    SharedPage page = p.get();
    ASSERT_TRUE(*page);
    EXPECT_EQ((*page)->head, 4u);
    EXPECT_EQ((*page)->json, "4");
  }
  EXPECT_EQ(reads_, 1);
  EXPECT_TRUE(eventually([&] { return reads_under_test_.in_flight() == 0; }));
}

// A poll told of a commit the read in flight may not hold (the counter moved
// after that read began) must not take its answer: it reads anew.
TEST_F(PageReadsTest, ANewerCounterValueNeverJoinsAnOlderRead) {
  auto old_gate = std::make_shared<std::latch>(1);
  auto older = read(ask_of("docs"), 5, reader(old_gate, 4));
  ASSERT_TRUE(eventually([&] { return reads_ == 1; }));
  auto new_gate = std::make_shared<std::latch>(1);
  auto newer = read(ask_of("docs"), 6, reader(new_gate, 5));
  ASSERT_TRUE(eventually([&] { return reads_ == 2; }));
  // A later poll at counter 6 joins the newer read, not the older one.
  auto joiner = read(ask_of("docs"), 6, reader(new_gate, 99));
  drained();
  new_gate->count_down();
  EXPECT_EQ((*newer.get())->head, 5u);
  EXPECT_EQ((*joiner.get())->head, 5u);
  // The overtaken read still answers the poll that started it.
  old_gate->count_down();
  EXPECT_EQ((*older.get())->head, 4u);
  EXPECT_EQ(reads_, 2);
}

// Other folders, or another page of the same folder, read for themselves.
TEST_F(PageReadsTest, OtherPagesAreReadApart) {
  auto gate = std::make_shared<std::latch>(1);
  PageAsk other_after = ask_of("docs");
  other_after.after = 2;
  PageAsk headers_only = ask_of("docs");
  headers_only.ops = false;
  std::vector<std::future<SharedPage>> pages;
  pages.push_back(read(ask_of("docs"), 5, reader(gate, 1)));
  pages.push_back(read(ask_of("other"), 5, reader(gate, 2)));
  pages.push_back(read(other_after, 5, reader(gate, 3)));
  pages.push_back(read(headers_only, 5, reader(gate, 4)));
  ASSERT_TRUE(eventually([&] { return reads_ == 4; }));
  gate->count_down();
  for (uint64_t i = 0; i < pages.size(); ++i) EXPECT_EQ((*pages[i].get())->head, i + 1);
}

TEST_F(PageReadsTest, AFailedReadIsEveryJoinersError) {
  auto gate = std::make_shared<std::latch>(1);
  PageReads::Reader throws = [this, gate]() -> Result<PageReply> {
    ++reads_;
    gate->wait();
    throw std::runtime_error("disk on fire");
  };
  auto first = read(ask_of("docs"), 1, throws);
  ASSERT_TRUE(eventually([&] { return reads_ == 1; }));
  auto second = read(ask_of("docs"), 1, throws);
  drained();
  gate->count_down();
  for (auto* f : {&first, &second}) {
    SharedPage page = f->get();
    ASSERT_FALSE(*page);
    EXPECT_NE(page->error().fmt().find("disk on fire"), std::string::npos);
  }
  // A failure is not kept: the next poll reads again.
  auto third = read(ask_of("docs"), 1, reader(std::make_shared<std::latch>(0), 7));
  EXPECT_EQ((*third.get())->head, 7u);
}

TEST_F(PageReadsTest, AReadDroppedAtShutdownAnswersWithAnError) {
  pool_.shutdown();
  auto page = read(ask_of("docs"), 1, reader(std::make_shared<std::latch>(0), 7)).get();
  EXPECT_FALSE(*page);
  EXPECT_EQ(reads_, 0);
}

}  // namespace
}  // namespace tolvo::server
