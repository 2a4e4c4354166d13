/*
 * Tests for the watch channels and the Waker. Each coroutine runs on an io_context by co_spawn
 * with use_future, and io.run() returns once no work is left, so every waiting test needs its wait
 * to end. The tests check that a receiver starts out having seen the current value, that sending
 * needs no receiver, and that dead waiters get pruned. They also check that changes are not lost
 * or counted twice, that they coalesce, that a waiter ends when the sender goes, and that wakes
 * fold together.
 */
#include "server/watch.h"

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace tolvo::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs the coroutine to its end on an io_context of its own.
template <typename T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  // The coroutine is the only work, so io.run() returns when it ends; done.get() then rethrows
  // anything the coroutine threw.
  auto done = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return done.get();
}

TEST(WatchTest, AReceiverStartsOutHavingSeenTheCurrentValue) {
  WatchSender<int> tx(1);
  tx.send(2);
  auto rx = tx.subscribe();
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(rx.borrow_and_update(), 2);
  tx.send(3);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow_and_update(), 3);
  EXPECT_FALSE(rx.has_changed());
}

TEST(WatchTest, SendingNeedsNoReceiver) {
  WatchSender<bool> tx(false);
  tx.send(true);
  { auto gone = tx.subscribe(); }
  tx.send_modify([](bool& v) { v = !v; });
  EXPECT_FALSE(tx.borrow());
}

TEST(WatchTest, WaitersThatAreGoneAreNotKeptByAChannelThatNeverChanges) {
  // The stopping flag changes once in a server's life; every long poll
  // subscribes to it and goes.
  asio::io_context io;
  WatchSender<bool> tx(false);
  for (int i = 0; i < 10000; ++i) {
    auto waker = std::make_shared<Waker>(io.get_executor());
    // Receiver and waker both die at the end of the iteration, leaving only an expired weak_ptr.
    // With no live entries, each prune empties the list and prune_at stays 16, so the count stays
    // far under the bound.
    auto rx = tx.subscribe(waker);
  }
  EXPECT_LE(tx.wakers_held(), 64u);
  // Live waiters are kept and still woken.
  std::vector<std::shared_ptr<Waker>> live;
  std::vector<WatchReceiver<bool>> receivers;
  for (int i = 0; i < 100; ++i) {
    live.push_back(std::make_shared<Waker>(io.get_executor()));
    receivers.push_back(tx.subscribe(live.back()));
  }
  EXPECT_GE(tx.wakers_held(), 100u);
  tx.send(true);
  // Each run uses a fresh io_context, while the wakers sit on io, which never runs. This works
  // only because changed() sees the new version first and returns without waiting.
  for (auto& rx : receivers) EXPECT_TRUE(run(rx.changed()));
}

TEST(WatchTest, AChangeBetweenSubscribingAndWaitingIsNotLost) {
  asio::io_context io;
  WatchSender<uint64_t> tx(0);
  auto waker = std::make_shared<Waker>(io.get_executor());
  auto rx = tx.subscribe(waker);
  // This bumps the version and also leaves a pending wake; changed() returns through the version
  // check alone.
  tx.send(7);  // before anyone waits
  auto waited = [&]() -> asio::awaitable<uint64_t> {
    bool changed = co_await rx.changed();
    co_return changed ? rx.borrow_and_update() : 0;
  };
  auto done = asio::co_spawn(io, waited(), asio::use_future);
  io.run();
  EXPECT_EQ(done.get(), 7u);
}

TEST(WatchTest, AWaiterIsWokenFromAnotherThread) {
  asio::io_context io;
  WatchSender<uint64_t> tx(0);
  auto waker = std::make_shared<Waker>(io.get_executor());
  auto rx = tx.subscribe(waker);
  std::promise<void> waiting;
  auto waited = [&]() -> asio::awaitable<bool> {
    // The send may still come before the wait starts. Then either the version check or the pending
    // wake ends the wait at once.
    waiting.set_value();
    co_return co_await rx.changed();
  };
  auto done = asio::co_spawn(io, waited(), asio::use_future);
  std::thread runner([&] { io.run(); });
  waiting.get_future().wait();
  std::thread sender([&] { tx.send_modify([](uint64_t& n) { ++n; }); });
  sender.join();
  // The runner returns only once the coroutine has finished, which leaves io with no work.
  runner.join();
  EXPECT_TRUE(done.get());
  EXPECT_EQ(rx.borrow_and_update(), 1u);
}

TEST(WatchTest, ConcurrentIncrementsEachCountOnce) {
  WatchSender<uint64_t> tx(0);
  constexpr int kThreads = 8, kEach = 10000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) tx.send_modify([](uint64_t& n) { ++n; });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(tx.borrow(), uint64_t{kThreads} * kEach);
}

// Changes while the waiter is busy (as during an index refresh) make it run
// exactly once more, with the latest value.
TEST(WatchTest, ChangesWhileNobodyWaitsCoalesce) {
  asio::io_context io;
  WatchSender<uint64_t> tx(0);
  auto waker = std::make_shared<Waker>(io.get_executor());
  auto rx = tx.subscribe(waker);
  int rounds = 0;
  std::vector<uint64_t> seen;
  auto task = [&]() -> asio::awaitable<void> {
    for (;;) {
      ++rounds;
      if (rounds == 1) {
        for (int i = 0; i < 5; ++i) tx.send_modify([](uint64_t& n) { ++n; });
      }
      if (rounds == 3) co_return;
      // Stop the test's loop from waiting for ever once nothing is unseen.
      if (!rx.has_changed()) co_return;
      // The five sends left one pending wake. A second changed() would take it, loop, and then
      // wait with no timeout.
      if (!co_await rx.changed()) co_return;
      seen.push_back(rx.borrow_and_update());
    }
  };
  auto done = asio::co_spawn(io, task(), asio::use_future);
  io.run();
  done.get();
  EXPECT_EQ(rounds, 2);
  EXPECT_EQ(seen, std::vector<uint64_t>{5});
}

TEST(WatchTest, AWaiterEndsWhenTheSenderGoes) {
  asio::io_context io;
  auto tx = std::make_unique<WatchSender<int>>(0);
  auto waker = std::make_shared<Waker>(io.get_executor());
  auto rx = tx->subscribe(waker);
  auto done = asio::co_spawn(io, rx.changed(), asio::use_future);
  // Both are queued on the same single-threaded io_context in order, so the coroutine reaches its
  // wait first. The sender's destructor then sets closed and wakes the waiter, which finds nothing
  // unseen and returns false.
  asio::post(io, [&] { tx.reset(); });
  io.run();
  EXPECT_FALSE(done.get());
  EXPECT_TRUE(rx.sender_gone());
}

TEST(WakerTest, AWakeWithNobodyWaitingIsKeptAndFoldsIntoOne) {
  asio::io_context io;
  Waker waker(io.get_executor());
  waker.wake();
  // Both wakes find nobody waiting, so together they set a single pending flag. The first wait
  // takes it without arming its timer, and the second finds nothing and times out after 10 ms.
  waker.wake();
  auto twice = [&]() -> asio::awaitable<std::pair<bool, bool>> {
    bool first = co_await waker.wait(10s);
    bool second = co_await waker.wait(10ms);
    co_return std::pair{first, second};
  };
  auto done = asio::co_spawn(io, twice(), asio::use_future);
  io.run();
  EXPECT_EQ(done.get(), (std::pair<bool, bool>{true, false}));
}

}  // namespace
}  // namespace tolvo::server
