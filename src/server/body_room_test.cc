#include "server/body_room.h"

#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "server/http.h"

namespace tolvo::server {
namespace {

namespace asio = boost::asio;

constexpr uint64_t kMiB = uint64_t{1} << 20;

Task<void> grow(BodyRoom* room, std::shared_ptr<BodyRoom::Hold> hold, uint64_t bytes, std::vector<int>* order,
                int name) {
  co_await room->grow(hold, bytes);
  order->push_back(name);
}

void settle(asio::io_context& io) {
  io.restart();
  while (io.poll() > 0) {
  }
}

// Bodies take room as they grow, in turn past the bound; small buffers take
// none; a hold gives its room back as it goes or shrinks.
TEST(BodyRoomTest, BodiesGrowInTurnAndGiveBack) {
  asio::io_context io;
  BodyRoom room(10 * kMiB);
  std::vector<int> order;
  auto first = room.start(), second = room.start(), third = room.start();
  asio::co_spawn(io, grow(&room, second, 512 * 1024, &order, 0), asio::detached);
  asio::co_spawn(io, grow(&room, second, 4 * kMiB, &order, 1), asio::detached);
  asio::co_spawn(io, grow(&room, third, 4 * kMiB, &order, 2), asio::detached);
  settle(io);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(room.held(), 8 * kMiB);
  // The third would pass the bound; the second's smaller step fits beside
  // it and goes first, and the room given back then is kept for the third.
  asio::co_spawn(io, grow(&room, third, 8 * kMiB, &order, 3), asio::detached);
  asio::co_spawn(io, grow(&room, second, 5 * kMiB, &order, 4), asio::detached);
  settle(io);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 4}));
  EXPECT_EQ(room.waiting(), 1u);
  EXPECT_EQ(room.held(), 9 * kMiB);
  second->shrink(2 * kMiB);
  settle(io);
  EXPECT_EQ(order.back(), 3);
  EXPECT_EQ(room.held(), 10 * kMiB);
  EXPECT_EQ(room.waiting(), 0u);
  third.reset();
  settle(io);
  EXPECT_EQ(room.held(), 2 * kMiB);
  second.reset();
  first.reset();
  EXPECT_EQ(room.held(), 0u);
}

// Bodies that each hold a part of the bound and wait for more do not wait
// for each other for good: the one that began first goes on past the bound
// while the others stay within it; once read whole, the next oldest does.
TEST(BodyRoomTest, TheOldestBodyAlwaysGoesOn) {
  asio::io_context io;
  BodyRoom room(8 * kMiB);
  std::vector<int> order;
  auto a = room.start(), b = room.start();
  asio::co_spawn(io, grow(&room, b, 4 * kMiB, &order, 1), asio::detached);
  asio::co_spawn(io, grow(&room, a, 4 * kMiB, &order, 2), asio::detached);
  settle(io);
  asio::co_spawn(io, grow(&room, b, 8 * kMiB, &order, 3), asio::detached);
  asio::co_spawn(io, grow(&room, a, 10 * kMiB, &order, 4), asio::detached);
  settle(io);
  // a began first: it passes the bound, and b's earlier ask, at once.
  EXPECT_EQ(order, (std::vector<int>{1, 2, 4}));
  EXPECT_EQ(room.held(), 14 * kMiB);
  // Read whole, a no longer goes first; b would still put the others past
  // the bound.
  a->done_reading();
  settle(io);
  EXPECT_EQ(room.waiting(), 1u);
  a->shrink(3 * kMiB);
  settle(io);
  EXPECT_EQ(order.back(), 3);
  EXPECT_EQ(room.held(), 11 * kMiB);
  a.reset();
  b.reset();
  EXPECT_EQ(room.held(), 0u);
}

// A body that never waits grows only when the room fits now and nobody
// waits before it, keeping what it holds when refused; it never takes the
// oldest body's turn past the bound, though it began first.
TEST(BodyRoomTest, ABodyThatNeverWaitsGrowsOnlyWhenThereIsRoom) {
  asio::io_context io;
  BodyRoom room(8 * kMiB);
  std::vector<int> order;
  auto part = room.start_never_waiting();
  auto body = room.start();
  EXPECT_TRUE(room.try_grow(*part, 512 * 1024));  // below kFree: nothing taken
  EXPECT_EQ(room.held(), 0u);
  EXPECT_TRUE(room.try_grow(*part, 6 * kMiB));
  EXPECT_FALSE(room.try_grow(*part, 9 * kMiB));  // past the bound
  EXPECT_EQ(part->bytes(), 6 * kMiB);
  EXPECT_TRUE(room.try_grow(*part, 2 * kMiB));  // already covered
  EXPECT_EQ(room.held(), 6 * kMiB);
  // The later body is the oldest one that waits: it passes the bound.
  asio::co_spawn(io, grow(&room, body, 4 * kMiB, &order, 1), asio::detached);
  settle(io);
  EXPECT_EQ(order, (std::vector<int>{1}));
  EXPECT_EQ(room.held(), 10 * kMiB);
  part->shrink(2 * kMiB);
  EXPECT_EQ(room.held(), 6 * kMiB);
  // Room that fits is not taken past a body waiting for it, which waits
  // behind the oldest.
  auto other = room.start();
  asio::co_spawn(io, grow(&room, other, 3 * kMiB, &order, 2), asio::detached);
  settle(io);
  EXPECT_EQ(room.waiting(), 1u);
  EXPECT_FALSE(room.try_grow(*part, 3 * kMiB));
  EXPECT_EQ(part->bytes(), 2 * kMiB);
  body.reset();
  settle(io);
  EXPECT_EQ(order.back(), 2);
  EXPECT_TRUE(room.try_grow(*part, 5 * kMiB));
  EXPECT_EQ(room.held(), 8 * kMiB);
  part.reset();
  other.reset();
  EXPECT_EQ(room.held(), 0u);
}

// Bodies of parties with no user (read before any credential is checked)
// hold together at most their share of the room, the oldest of them going
// on past it; a signed-in party's body meanwhile finds the rest. Parties'
// waiting steps are served in turn.
TEST(BodyRoomTest, BodiesWithNoUserHoldASmallShare) {
  asio::io_context io;
  BodyRoom room(32 * kMiB);
  std::vector<int> order;
  auto first = room.start("a1"), second = room.start("a2"), user = room.start("ualice");
  asio::co_spawn(io, grow(&room, first, 2 * kMiB, &order, 1), asio::detached);
  asio::co_spawn(io, grow(&room, second, 2 * kMiB, &order, 2), asio::detached);
  asio::co_spawn(io, grow(&room, user, 16 * kMiB, &order, 3), asio::detached);
  settle(io);
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  EXPECT_EQ(room.held(), 18 * kMiB);
  EXPECT_EQ(room.waiting(), 1u);
  // The oldest may go on past the share; the other still waits.
  asio::co_spawn(io, grow(&room, first, 4 * kMiB, &order, 4), asio::detached);
  settle(io);
  EXPECT_EQ(order.back(), 4);
  EXPECT_EQ(room.waiting(), 1u);
  first.reset();
  settle(io);
  EXPECT_EQ(order.back(), 2);
  EXPECT_EQ(room.held(), 18 * kMiB);
  second.reset();
  user.reset();
  EXPECT_EQ(room.held(), 0u);
}

}  // namespace
}  // namespace tolvo::server
