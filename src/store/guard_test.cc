/*
 * Tests Guarded and PanicGuard: holders across threads take turns, an exception caught while the
 * holder lives is harmless, and one that unwinds through a holder aborts.
 */
#include "store/guard.h"

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tolvo::store {
namespace {

TEST(GuardedTest, HoldersTakeTurns) {
  Guarded<int> counter(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // Each increment holds the lock for that expression only; 8 threads × 1000 reach 8000 only
      // if no two increments overlap.
      for (int i = 0; i < 1000; ++i) ++*counter.lock();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(*counter.lock(), 8000);
}

TEST(GuardedTest, AnExceptionCaughtBeforeTheHolderIsHarmless) {
  Guarded<std::string> text("a");
  {
    auto held = text.lock();
    try {
      throw std::runtime_error("inside");
    } catch (const std::exception&) {
    }
    *held += "b";
  }
  EXPECT_EQ(*text.lock(), "ab");
}

TEST(GuardedDeathTest, AnExceptionUnwindingThroughAHolderAborts) {
  EXPECT_DEATH(
      {
        Guarded<int> value(1);
        try {
          // The holder is destroyed during unwinding with more uncaught exceptions than at its
          // construction, so it calls fatal instead of unlocking.
          auto held = value.lock();
          *held = 2;
          throw std::runtime_error("half-changed");
        } catch (const std::exception&) {
        }
      },
      "a store panic aborts the process");
}

}  // namespace
}  // namespace tolvo::store
