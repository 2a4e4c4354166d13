#include "server/back_lane.h"

#include <memory>
#include <set>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace tolvo::server {
namespace {

namespace asio = boost::asio;

// A request queued while a crowd waits in the lane runs after at most one
// batch of it, and the crowd still moves in the order it came. Queued
// straight on the context, the request would wait for the whole crowd.
TEST(BackLaneTest, AHandlerQueuedMeanwhileWaitsForOneBatchAtMost) {
  asio::io_context io;
  BackLane& lane = lane_of(io);
  constexpr int kCrowd = 200;
  constexpr int kArrives = 50;
  std::vector<int> order;
  size_t request_at = 0;
  for (int i = 0; i < kCrowd; ++i) {
    lane.turn([&, i] {
      order.push_back(i);
      if (i == kArrives) asio::post(io, [&] { request_at = order.size(); });
    });
  }
  EXPECT_EQ(lane.waiting(), static_cast<size_t>(kCrowd));
  io.run();
  ASSERT_EQ(order.size(), static_cast<size_t>(kCrowd));
  for (int i = 0; i < kCrowd; ++i) EXPECT_EQ(order[i], i);
  EXPECT_GT(request_at, static_cast<size_t>(kArrives));
  EXPECT_LE(request_at, kArrives + 1 + BackLane::kBatch);
  EXPECT_EQ(lane.waiting(), 0u);
}

// Each waiter resumes in a turn of the context of its own (the reads of a
// turn share a snapshot), and a lane that emptied starts again for the
// next waiter.
TEST(BackLaneTest, EachWaiterResumesInATurnOfItsOwn) {
  asio::io_context io;
  BackLane& lane = lane_of(io);
  lane.set_batch(4);
  int turn = 0;
  std::vector<int> turns;
  auto waiter = [&]() -> asio::awaitable<void> {
    co_await lane.turn(asio::use_awaitable);
    turns.push_back(turn);
  };
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 10; ++i) asio::co_spawn(io, waiter(), asio::detached);
    while (io.run_one() != 0) ++turn;
    io.restart();
  }
  ASSERT_EQ(turns.size(), 20u);
  EXPECT_EQ(std::set<int>(turns.begin(), turns.end()).size(), turns.size());
}

// Waiters left when the context goes are destroyed with it, coroutine
// frames and all, as its own queued handlers are.
TEST(BackLaneTest, WaitersLeftAtShutdownAreDestroyed) {
  std::weak_ptr<int> in_handler;
  std::weak_ptr<int> in_frame;
  {
    asio::io_context io;
    auto frame_held = std::make_shared<int>(2);
    in_frame = frame_held;
    asio::co_spawn(
        io,
        [](std::shared_ptr<int> keep, BackLane& lane) -> asio::awaitable<void> {
          co_await lane.turn(asio::use_awaitable);
          ADD_FAILURE() << "resumed after its context went";
          (void)keep;
        }(std::move(frame_held), lane_of(io)),
        asio::detached);
    // Starts the coroutine, which joins the lane; the lane's release stays
    // queued.
    EXPECT_EQ(io.run_one(), 1u);
    auto held = std::make_shared<int>(1);
    in_handler = held;
    lane_of(io).turn([held] {});
    held.reset();
    EXPECT_EQ(lane_of(io).waiting(), 2u);
  }
  EXPECT_TRUE(in_handler.expired());
  EXPECT_TRUE(in_frame.expired());
}

}  // namespace
}  // namespace tolvo::server
