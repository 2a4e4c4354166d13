#include "web/store_upload_turns.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/blocking_pool.h"
#include "util/eventually_testing.h"

namespace tolvo::web {
namespace {

// Jobs that say when they start and run until they are let go.
class Gates {
 public:
  std::function<void()> job(int n) {
    return [this, n] {
      std::unique_lock hold(mu_);
      started_.push_back(n);
      changed_.notify_all();
      changed_.wait(hold, [&] { return released_ > n; });
    };
  }
  // Lets jobs 0 .. n-1 end.
  void release(int n) {
    std::lock_guard hold(mu_);
    released_ = n;
    changed_.notify_all();
  }
  // The jobs started so far, in order, once there are count of them.
  std::vector<int> started(size_t count) {
    std::unique_lock hold(mu_);
    changed_.wait_for(hold, tolvo::testing::kEventually, [&] { return started_.size() >= count; });
    return started_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<int> started_;
  int released_ = 0;
};

// The jobs started, the first two (which run side by side, on two pool
// threads, in either order) put in order.
std::vector<int> first_two_in_order(std::vector<int> started) {
  if (started.size() >= 2) std::sort(started.begin(), started.begin() + 2);
  return started;
}

TEST(StoreTurns, AtMostTheLimitRunTheRestWaitInOrder) {
  server::BlockingPool pool;
  StoreTurns turns(2);
  Gates gates;
  for (int i = 0; i < 5; ++i) turns.submit(pool, gates.job(i));
  EXPECT_EQ(first_two_in_order(gates.started(2)), (std::vector<int>{0, 1}));
  EXPECT_EQ(turns.running(), 2u);
  EXPECT_EQ(turns.waiting(), 3u);
  // Each job that ends hands its turn to the next that came.
  gates.release(1);
  EXPECT_EQ(first_two_in_order(gates.started(3)), (std::vector<int>{0, 1, 2}));
  gates.release(2);
  EXPECT_EQ(first_two_in_order(gates.started(4)), (std::vector<int>{0, 1, 2, 3}));
  gates.release(3);
  EXPECT_EQ(first_two_in_order(gates.started(5)), (std::vector<int>{0, 1, 2, 3, 4}));
  gates.release(5);
  tolvo::testing::eventually([&] { return turns.running() == 0; });
  EXPECT_EQ(turns.running(), 0u);
  EXPECT_EQ(turns.waiting(), 0u);
  // Free turns are taken at once again.
  turns.submit(pool, gates.job(5));
  EXPECT_EQ(gates.started(6).size(), 6u);
  gates.release(6);
  pool.shutdown();
}

TEST(StoreTurns, NoLimitGivenIsTheNumberOfCores) {
  EXPECT_EQ(StoreTurns(0).limit(), std::max<size_t>(1, std::thread::hardware_concurrency()));
  EXPECT_EQ(StoreTurns(3).limit(), 3u);
}

// A pool that shuts down drops the waiting jobs unrun, and lets go of what
// they hold.
TEST(StoreTurns, ShutdownDropsTheWaitingJobs) {
  auto pool = std::make_unique<server::BlockingPool>();
  StoreTurns turns(1);
  Gates gates;
  turns.submit(*pool, gates.job(0));
  ASSERT_EQ(gates.started(1).size(), 1u);
  auto held = std::make_shared<int>(0);
  bool ran = false;
  turns.submit(*pool, [held, &ran] { ran = true; });
  std::weak_ptr<int> watch = held;
  held.reset();
  EXPECT_FALSE(watch.expired());
  std::thread stopper([&] { pool->shutdown(); });
  // Once the pool drops what it is given, it is shutting down.
  EXPECT_TRUE(tolvo::testing::eventually([&] {
    auto dropped = std::make_shared<std::atomic<bool>>(false);
    pool->submit(server::BlockingPool::Job{.run = [] {}, .drop = [dropped] { *dropped = true; }});
    return dropped->load();
  }));
  gates.release(1);
  stopper.join();
  EXPECT_FALSE(ran);
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(turns.running(), 0u);
  EXPECT_EQ(turns.waiting(), 0u);
}

}  // namespace
}  // namespace tolvo::web
