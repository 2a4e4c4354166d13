#include "server/blocking_pool.h"

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "server/frame.h"
#include "util/eventually_testing.h"

namespace tolvo::server {
namespace {

using namespace std::chrono_literals;

using tolvo::testing::eventually;

TEST(BlockingPoolTest, GrowsWhileEveryWorkerIsBusy) {
  BlockingPool pool;
  constexpr int kBlocked = 64;
  std::latch gate(1);
  std::atomic<int> started{0};
  for (int i = 0; i < kBlocked; ++i) {
    pool.submit({.run = [&] { ++started; gate.wait(); }, .drop = [] {}});
  }
  std::promise<void> last;
  pool.submit({.run = [&] { last.set_value(); }, .drop = [] {}});
  EXPECT_EQ(last.get_future().wait_for(tolvo::testing::kEventually), std::future_status::ready);
  EXPECT_TRUE(eventually([&] { return started == kBlocked; }));
  EXPECT_GE(pool.threads(), size_t{kBlocked});
  gate.count_down();
  pool.shutdown();
  EXPECT_EQ(pool.threads(), 0u);
}

TEST(BlockingPoolTest, IdleWorkersExitAndComeBackOnDemand) {
  BlockingPool pool(512, 50ms);
  for (int i = 0; i < 20; ++i) {
    std::promise<void> done;
    pool.submit({.run = [&] { done.set_value(); }, .drop = [] {}});
    done.get_future().wait();
  }
  EXPECT_TRUE(eventually([&] { return pool.threads() == 0; }));
  // A pool with no thread left starts one again.
  std::promise<void> again;
  pool.submit({.run = [&] { again.set_value(); }, .drop = [] {}});
  EXPECT_EQ(again.get_future().wait_for(tolvo::testing::kEventually), std::future_status::ready);
}

TEST(BlockingPoolTest, ShutdownFinishesRunningJobsAndDropsQueuedOnes) {
  BlockingPool pool(1);
  std::promise<void> running;
  std::latch gate(1);
  std::atomic<bool> finished{false};
  pool.submit({.run =
                   [&] {
                     running.set_value();
                     gate.wait();
                     finished = true;
                   },
               .drop = [] { ADD_FAILURE() << "the running job was dropped"; }});
  running.get_future().wait();
  std::atomic<int> ran{0}, dropped{0};
  for (int i = 0; i < 3; ++i) pool.submit({.run = [&] { ++ran; }, .drop = [&] { ++dropped; }});

  std::thread stopper([&] { pool.shutdown(); });
  // The queued jobs fail at once, while the running one still runs.
  EXPECT_TRUE(eventually([&] { return dropped == 3; }));
  EXPECT_FALSE(finished);
  gate.count_down();
  stopper.join();
  EXPECT_TRUE(finished);
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(pool.threads(), 0u);

  // After shutdown a job is dropped at once.
  bool late = false;
  pool.submit({.run = [] { ADD_FAILURE() << "ran after shutdown"; }, .drop = [&] { late = true; }});
  EXPECT_TRUE(late);
}

// A job counted in as it starts: running goes up, and most keeps the
// highest running ever was.
void count_in(std::atomic<int>& running, std::atomic<int>& most) {
  const int now = ++running;
  int seen = most.load();
  while (now > seen && !most.compare_exchange_weak(seen, now)) {
  }
}

// Serial jobs start one at a time in the order submitted, while other jobs
// keep running beside them; a blocked serial job holds one thread, not one
// per queued serial job; shutdown drops the queued ones.
TEST(BlockingPoolTest, SerialJobsRunOneAtATimeInOrder) {
  BlockingPool pool;
  std::latch gate(1);
  std::promise<void> first_running;
  std::atomic<int> running{0}, most{0};
  std::mutex order_mu;
  std::vector<int> order;
  pool.submit({.run =
                   [&] {
                     first_running.set_value();
                     gate.wait();
                   },
               .drop = [] { ADD_FAILURE() << "the running serial job was dropped"; },
               .serial = true});
  first_running.get_future().wait();
  constexpr int kQueued = 32;
  for (int i = 0; i < kQueued; ++i) {
    pool.submit({.run =
                     [&, i] {
                       count_in(running, most);
                       {
                         std::lock_guard lock(order_mu);
                         order.push_back(i);
                       }
                       std::this_thread::sleep_for(100us);
                       --running;
                     },
                 .drop = [] { ADD_FAILURE() << "a queued serial job was dropped"; },
                 .serial = true});
  }
  // Another job runs while the serial ones wait.
  std::promise<void> other;
  pool.submit({.run = [&] { other.set_value(); }, .drop = [] {}});
  EXPECT_EQ(other.get_future().wait_for(tolvo::testing::kEventually), std::future_status::ready);
  EXPECT_LE(pool.threads(), 4u);
  {
    std::lock_guard lock(order_mu);
    EXPECT_TRUE(order.empty());
  }
  gate.count_down();
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(order_mu);
    return order.size() == size_t{kQueued};
  }));
  EXPECT_EQ(most, 1);
  std::vector<int> expected;
  for (int i = 0; i < kQueued; ++i) expected.push_back(i);
  {
    std::lock_guard lock(order_mu);
    EXPECT_EQ(order, expected);
  }
}

TEST(BlockingPoolTest, ShutdownDropsQueuedSerialJobs) {
  BlockingPool pool;
  std::promise<void> running;
  std::latch gate(1);
  pool.submit({.run =
                   [&] {
                     running.set_value();
                     gate.wait();
                   },
               .drop = [] { ADD_FAILURE() << "the running job was dropped"; },
               .serial = true});
  running.get_future().wait();
  std::atomic<int> ran{0}, dropped{0};
  for (int i = 0; i < 3; ++i)
    pool.submit({.run = [&] { ++ran; }, .drop = [&] { ++dropped; }, .serial = true});
  std::thread stopper([&] { pool.shutdown(); });
  EXPECT_TRUE(eventually([&] { return dropped == 3; }));
  gate.count_down();
  stopper.join();
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(pool.threads(), 0u);
}

// At most cpu_limit cpu jobs run at once, the others queued without a
// thread of their own until the running ones end; other
// jobs, serial ones too, run beside a full lane; shutdown drops the queued
// ones.
TEST(BlockingPoolTest, CpuJobsRunWithinTheirLimitBesideOtherJobs) {
  BlockingPool pool(512, 10s, 2);
  EXPECT_EQ(pool.cpu_limit(), 2u);
  std::latch gate(1);
  std::atomic<int> running{0}, most{0}, ran{0};
  std::mutex order_mu;
  std::vector<int> order;
  constexpr int kJobs = 16;
  for (int i = 0; i < kJobs; ++i) {
    pool.submit({.run =
                     [&, i] {
                       count_in(running, most);
                       {
                         std::lock_guard lock(order_mu);
                         order.push_back(i);
                       }
                       gate.wait();
                       --running;
                       ++ran;
                     },
                 .drop = [] { ADD_FAILURE() << "a cpu job was dropped"; },
                 .cpu = true});
  }
  // Both running jobs have said who they are: a job counts itself in before
  // it pushes its number, and a thread preempted between the two would let
  // a later job push first once the gate opens.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(order_mu);
    return order.size() == 2;
  }));
  {
    // The first two submitted run first.
    std::lock_guard lock(order_mu);
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(order[0] + order[1], 1);
  }
  std::promise<void> other, serial;
  pool.submit({.run = [&] { other.set_value(); }, .drop = [] {}});
  pool.submit({.run = [&] { serial.set_value(); }, .drop = [] {}, .serial = true});
  EXPECT_EQ(other.get_future().wait_for(tolvo::testing::kEventually), std::future_status::ready);
  EXPECT_EQ(serial.get_future().wait_for(tolvo::testing::kEventually), std::future_status::ready);
  EXPECT_EQ(running, 2);
  // The queued ones hold no thread: two run, and a few serve the rest.
  EXPECT_LE(pool.threads(), 6u);
  gate.count_down();
  EXPECT_TRUE(eventually([&] { return ran == kJobs; }));
  EXPECT_EQ(most, 2);
  {
    std::lock_guard lock(order_mu);
    EXPECT_EQ(order.size(), size_t{kJobs});
  }

  BlockingPool one(512, 10s, 1);
  std::latch hold(1);
  std::promise<void> started;
  one.submit({.run =
                  [&] {
                    started.set_value();
                    hold.wait();
                  },
              .drop = [] { ADD_FAILURE() << "the running cpu job was dropped"; },
              .cpu = true});
  started.get_future().wait();
  std::atomic<int> late_ran{0}, dropped{0};
  for (int i = 0; i < 3; ++i) one.submit({.run = [&] { ++late_ran; }, .drop = [&] { ++dropped; }, .cpu = true});
  std::thread stopper([&] { one.shutdown(); });
  EXPECT_TRUE(eventually([&] { return dropped == 3; }));
  hold.count_down();
  stopper.join();
  EXPECT_EQ(late_ran, 0);
}

// A long piece of cpu work that goes a slice a job, each slice queued
// anew once the last one ended, lets a short cpu job that came meanwhile
// run between its slices, even on one core.
TEST(BlockingPoolTest, AShortCpuJobRunsBetweenTheSlicesOfALongOne) {
  BlockingPool pool(512, 10s, 1);
  boost::asio::io_context io;
  std::mutex order_mu;
  std::vector<std::string> order;
  auto note = [&](std::string what) {
    std::lock_guard lock(order_mu);
    order.push_back(std::move(what));
  };
  std::promise<void> first_running;
  std::latch short_queued(1);
  auto long_work = [&]() -> Task<void> {
    for (int slice = 0; slice < 3; ++slice) {
      auto job = [&, slice]() -> Result<int> {
        note("slice " + std::to_string(slice));
        if (slice == 0) {
          first_running.set_value();
          short_queued.wait();
        }
        return slice;
      };
      (void)co_await run_on_pool(pool, std::move(job), false, true);
    }
  };
  auto done = boost::asio::co_spawn(io, long_work(), boost::asio::use_future);
  std::thread runner([&] { io.run(); });
  first_running.get_future().wait();
  std::promise<void> short_ran;
  pool.submit({.run =
                   [&] {
                     note("short");
                     short_ran.set_value();
                   },
               .drop = [] {},
               .cpu = true});
  short_queued.count_down();
  EXPECT_EQ(short_ran.get_future().wait_for(tolvo::testing::kEventually), std::future_status::ready);
  done.get();
  runner.join();
  // The last slice's worker may still be inside its post to io: it ends
  // before io does.
  pool.shutdown();
  EXPECT_EQ(order, (std::vector<std::string>{"slice 0", "short", "slice 1", "slice 2"}));
}

// Queued cpu jobs start by turn, then in order of submission: a request's
// first job passes the later slices of requests queued before it.
TEST(BlockingPoolTest, CpuJobsOfEarlierTurnsStartFirst) {
  BlockingPool pool(512, 10s, 1);
  std::latch hold(1);
  std::promise<void> started;
  pool.submit({.run =
                   [&] {
                     started.set_value();
                     hold.wait();
                   },
               .drop = [] {},
               .cpu = true});
  started.get_future().wait();
  std::mutex order_mu;
  std::vector<std::string> order;
  std::atomic<int> ran{0};
  struct Queued {
    std::string name;
    unsigned turn;
  } queued[] = {{"a3", 3}, {"b9", 9}, {"c1", 1}, {"d0", 0}, {"e1", 1}, {"f4", 4}, {"g0", 0}};
  for (const Queued& q : queued) {
    pool.submit({.run =
                     [&, name = q.name] {
                       std::lock_guard lock(order_mu);
                       order.push_back(name);
                       ++ran;
                     },
                 .drop = [] {},
                 .cpu = true,
                 .turn = q.turn});
  }
  EXPECT_EQ(pool.cpu_waiting(), 7u);
  hold.count_down();
  EXPECT_TRUE(eventually([&] { return ran == 7; }));
  // From kLongTurn on, one queue in order of submission.
  std::lock_guard lock(order_mu);
  EXPECT_EQ(order, (std::vector<std::string>{"d0", "g0", "c1", "e1", "a3", "b9", "f4"}));
}

// Long jobs never take every core: with two, a second long job waits while
// one runs, and a short job that comes behind it starts at once.
TEST(BlockingPoolTest, LongCpuJobsLeaveACoreForShortOnes) {
  BlockingPool pool(512, 10s, 2);
  std::latch hold(1);
  std::atomic<int> long_started{0};
  for (int i = 0; i < 2; ++i) {
    pool.submit({.run =
                     [&] {
                       ++long_started;
                       hold.wait();
                     },
                 .drop = [] {},
                 .cpu = true,
                 .turn = BlockingPool::kLongTurn + static_cast<unsigned>(i)});
  }
  EXPECT_TRUE(eventually([&] { return long_started == 1; }));
  std::promise<void> short_ran;
  pool.submit({.run = [&] { short_ran.set_value(); }, .drop = [] {}, .cpu = true});
  EXPECT_EQ(short_ran.get_future().wait_for(tolvo::testing::kEventually), std::future_status::ready);
  EXPECT_EQ(long_started, 1);
  hold.count_down();
  EXPECT_TRUE(eventually([&] { return long_started == 2; }));

  // On one core a long job still runs.
  BlockingPool one(512, 10s, 1);
  std::promise<void> long_ran;
  one.submit({.run = [&] { long_ran.set_value(); }, .drop = [] {}, .cpu = true, .turn = BlockingPool::kLongTurn});
  EXPECT_EQ(long_ran.get_future().wait_for(tolvo::testing::kEventually), std::future_status::ready);
}

// run_on_pool hands back the job's result, and an error for a job that
// threw or never ran.
TEST(RunBlockingTest, Outcomes) {
  auto pool = std::make_shared<BlockingPool>();
  boost::asio::io_context io;
  auto body = [pool]() -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    auto ok = []() -> Result<int> { return 42; };
    Result<int> a = co_await run_on_pool(*pool, std::move(ok));
    out.push_back(a ? std::to_string(*a) : a.error().fmt());
    auto threw = []() -> Result<int> { throw std::runtime_error("boom"); };
    Result<int> b = co_await run_on_pool(*pool, std::move(threw));
    out.push_back(b ? std::to_string(*b) : b.error().fmt());
    auto store = []() -> Result<std::string> { return std::string("stored"); };
    Result<std::string> d = co_await run_on_pool(*pool, std::move(store), true);
    out.push_back(d ? *d : d.error().fmt());
    pool->shutdown();
    auto late = []() -> Result<int> { return 1; };
    Result<int> c = co_await run_on_pool(*pool, std::move(late));
    out.push_back(c ? std::to_string(*c) : c.error().fmt());
    co_return out;
  };
  auto done = boost::asio::co_spawn(io, body(), boost::asio::use_future);
  io.run();
  EXPECT_EQ(done.get(), (std::vector<std::string>{
                            "42",
                            "a blocking job failed: boom",
                            "stored",
                            "the blocking job did not run to its end: the server is shutting down",
                        }));
}

}  // namespace
}  // namespace tolvo::server
