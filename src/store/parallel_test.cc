#include "store/parallel.h"

#include <atomic>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "util/eventually_testing.h"

namespace tolvo::store {
namespace {

TEST(RunParallelTest, NoItemRunsNothingAndOneRunsOnTheCaller) {
  int calls = 0;
  ASSERT_TRUE(run_parallel(0, [&](size_t) -> Status {
    ++calls;
    return {};
  }));
  EXPECT_EQ(calls, 0);

  std::thread::id ran_on;
  ASSERT_TRUE(run_parallel(1, [&](size_t) -> Status {
    ran_on = std::this_thread::get_id();
    return {};
  }));
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

// Thread starts that succeed, fail now and then, or never: every item runs
// exactly once, and never on more than 64 threads.
TEST(RunParallelTest, EveryItemOnceWhateverThreadsStart) {
  struct Case {
    const char* name;
    int fail_every;  // 0: never fail; 1: always fail; n: every n-th start fails
  };
  for (Case c : {Case{"all start", 0}, Case{"none start", 1}, Case{"every other", 2}}) {
    std::atomic<int> starts{0};
    std::atomic<int> started{0};
    ThreadStarter start = [&](std::function<void()> body) {
      int n = ++starts;
      if (c.fail_every != 0 && n % c.fail_every == 0) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      ++started;
      return std::thread(std::move(body));
    };
    const size_t count = 500;
    std::vector<std::atomic<int>> seen(count);
    std::mutex mu;
    std::set<std::thread::id> threads;
    auto st = run_parallel(
        count,
        [&](size_t i) -> Status {
          ++seen[i];
          std::lock_guard<std::mutex> hold(mu);
          threads.insert(std::this_thread::get_id());
          return {};
        },
        start);
    ASSERT_TRUE(st) << c.name;
    EXPECT_EQ(starts.load(), 64) << c.name;
    for (size_t i = 0; i < count; ++i) ASSERT_EQ(seen[i].load(), 1) << c.name << " item " << i;
    EXPECT_LE(threads.size(), static_cast<size_t>(started.load() == 0 ? 1 : started.load()));
    if (started.load() == 0) {
      EXPECT_EQ(*threads.begin(), std::this_thread::get_id());
    }
  }
}

TEST(RunParallelTest, StartsNoMoreThreadsThanItems) {
  std::atomic<int> starts{0};
  ThreadStarter start = [&](std::function<void()> body) {
    ++starts;
    return std::thread(std::move(body));
  };
  ASSERT_TRUE(run_parallel(3, [](size_t) -> Status { return {}; }, start));
  EXPECT_EQ(starts.load(), 3);
}

// Workers stop once the error is recorded; only items already taken
// finish. The items after the failing one wait until a worker has left,
// which none does before the error is recorded while most items remain:
// each other worker has taken one of them at most by then, however the
// threads happen to run.
TEST(RunParallelTest, AnErrorIsReturnedAndStopsTheWorkers) {
  std::atomic<int> started{0};
  std::atomic<int> left{0};
  ThreadStarter start = [&](std::function<void()> body) {
    ++started;
    return std::thread([&left, body = std::move(body)] {
      body();
      ++left;
    });
  };
  std::atomic<size_t> ran{0};
  std::atomic<bool> gave_up{false};
  auto st = run_parallel(
      100000,
      [&](size_t i) -> Status {
        ++ran;
        if (i == 10) return fail("item 10 failed");
        if (i > 10 && !gave_up && !tolvo::testing::eventually([&] { return left > 0; })) {
          gave_up = true;
        }
        return {};
      },
      start);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().fmt(), "item 10 failed");
  EXPECT_FALSE(gave_up) << "no worker left";
  EXPECT_LE(ran.load(), 11u + static_cast<size_t>(started.load() - 1));
}

}  // namespace
}  // namespace tolvo::store
