#include "server/reply_room.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "server/read_progress.h"
#include "server/reply_room_testing.h"

namespace tolvo::server {
namespace {

namespace asio = boost::asio;

constexpr uint64_t kMiB = uint64_t{1} << 20;

// Takes bytes of room into *slot, noting the order in which grants came.
Task<void> take(ReplyRoom* room, uint64_t bytes, std::shared_ptr<ReplyRoom::Grant>* slot, std::vector<int>* order,
                int name) {
  *slot = co_await room->acquire(bytes);
  order->push_back(name);
}

// Runs what is ready; the coroutines still waiting keep their work, so
// run() would never return.
void settle(asio::io_context& io) {
  io.restart();
  while (io.poll() > 0) {
  }
}

// Takes bytes of block room for party into *slot, noting the order.
Task<void> take_block(ReplyRoom* room, uint64_t bytes, std::string party, std::shared_ptr<ReplyRoom::Grant>* slot,
                      std::vector<int>* order, int name) {
  *slot = co_await room->acquire_block(bytes, std::move(party));
  order->push_back(name);
}

// Waiters that lack room have stalled replies cut only once their readers
// stopped (took less than the stall rate over the window), those holding
// the most room first, only as many as the waiters lack (counting the room
// of those cut that have not ended yet). A reader taking its bytes
// steadily, slowly as it may be, is never cut.
TEST(ReplyRoomTest, StoppedReadersGiveBackTheirRoomMostFirst) {
  using std::chrono::seconds;
  asio::io_context io;
  ReplyRoom room(testing::with_kept_part(6 * kMiB));
  const auto now = std::chrono::steady_clock::now();
  room.set_clock([now] { return now; });
  const auto began = now - seconds(60);
  std::vector<std::shared_ptr<ReplyRoom::Grant>> blocks;
  for (uint64_t bytes : {kMiB, 3 * kMiB, 2 * kMiB}) blocks.push_back(room.try_acquire_block(bytes, "reader"));
  ASSERT_EQ(room.held(), 6 * kMiB);
  // Two readers that took a block long ago and nothing since (one now and
  // then less than the rate), and one taking 50 KiB a second all along.
  auto stopped_small = std::make_shared<ReadProgress>(began);
  stopped_small->took(kMiB, began + seconds(1));
  stopped_small->took(kMiB + 4096, now - seconds(2));
  auto stopped_big = std::make_shared<ReadProgress>(began);
  auto steady = std::make_shared<ReadProgress>(began);
  for (int i = 1; i <= 60; ++i) steady->took(uint64_t(i) * 50 * 1024, began + seconds(i));
  std::vector<int> cut;
  auto small = room.stalled(stopped_small, kMiB, [&] { cut.push_back(1); });
  auto big = room.stalled(stopped_big, 3 * kMiB, [&] { cut.push_back(2); });
  auto reading = room.stalled(steady, 2 * kMiB, [&] { cut.push_back(3); });
  EXPECT_EQ(room.stalled_now(), 3u);
  // Nobody waits: nothing is cut, however stopped.
  EXPECT_TRUE(cut.empty());

  std::vector<int> order;
  std::shared_ptr<ReplyRoom::Grant> first, second, third;
  asio::co_spawn(io, take_block(&room, 2 * kMiB, "a", &first, &order, 1), asio::detached);
  settle(io);
  EXPECT_EQ(cut, (std::vector<int>{2}));
  asio::co_spawn(io, take_block(&room, 2 * kMiB, "b", &second, &order, 2), asio::detached);
  settle(io);
  EXPECT_EQ(cut, (std::vector<int>{2, 1}));
  // Still short, but the one left reads: it keeps its room.
  asio::co_spawn(io, take_block(&room, 2 * kMiB, "c", &third, &order, 3), asio::detached);
  settle(io);
  EXPECT_EQ(cut, (std::vector<int>{2, 1}));
  EXPECT_EQ(room.stalls_cut(), 2u);

  // The cut ones end: their room goes to the waiters.
  big.reset();
  blocks[1].reset();
  small.reset();
  blocks[0].reset();
  settle(io);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(cut, (std::vector<int>{2, 1}));
  reading.reset();
  EXPECT_EQ(room.stalled_now(), 0u);
  blocks[2].reset();
  settle(io);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// With a small room, a small grant is served while a large one that does
// not fit waits; the room given back from then on is kept for the large
// one, which is served once it is enough, before a later small one that
// does not fit what is left.
TEST(ReplyRoomTest, ASmallGrantGoesWhileALargeOneWaits) {
  asio::io_context io;
  ReplyRoom room(10 * kMiB);
  std::vector<int> order;
  std::shared_ptr<ReplyRoom::Grant> a, b, c, small, d, huge;
  asio::co_spawn(io, take(&room, 6 * kMiB, &a, &order, 1), asio::detached);
  asio::co_spawn(io, take(&room, 6 * kMiB, &b, &order, 2), asio::detached);
  // Comes after the second, but fits beside the first: it goes now.
  asio::co_spawn(io, take(&room, 2 * kMiB, &c, &order, 3), asio::detached);
  asio::co_spawn(io, take(&room, 1000, &small, &order, 4), asio::detached);
  settle(io);
  EXPECT_EQ(order, (std::vector<int>{1, 3, 4}));
  EXPECT_EQ(small, nullptr);
  EXPECT_EQ(room.held(), 8 * kMiB);
  EXPECT_EQ(room.waiting(), 1u);

  // What the small one gives back is kept for the large one: a later one
  // that would fit in it waits.
  c.reset();
  asio::co_spawn(io, take(&room, 3 * kMiB, &d, &order, 5), asio::detached);
  settle(io);
  EXPECT_EQ(order, (std::vector<int>{1, 3, 4}));
  EXPECT_EQ(room.waiting(), 2u);
  a.reset();
  settle(io);
  EXPECT_EQ(order, (std::vector<int>{1, 3, 4, 2, 5}));
  EXPECT_EQ(room.held(), 9 * kMiB);

  // Larger than the whole bound: it waits for everything else, then takes
  // all of it.
  asio::co_spawn(io, take(&room, 100 * kMiB, &huge, &order, 6), asio::detached);
  settle(io);
  EXPECT_EQ(room.waiting(), 1u);
  b.reset();
  d.reset();
  settle(io);
  EXPECT_EQ(order.back(), 6);
  EXPECT_EQ(room.held(), 10 * kMiB);
  huge.reset();
  EXPECT_EQ(room.held(), 0u);
}

// A crowd of parties that each took all the room they may and wait for
// more leaves the kept part free: a party that holds nothing, a fresh
// reader or a signed-in one, is served at once though nobody gives room
// back, and so are its second reply and another's small range beside it;
// the crowd never takes that part, even when it is given back with nobody
// else waiting and room is kept for the crowd's first waiter.
TEST(ReplyRoomTest, APartyHoldingNothingIsServedWhileACrowdHoldsTheRest) {
  constexpr uint64_t kBlock = 212'992;  // a stream's block
  struct Case {
    const char* what;
    int crowd;  // parties
    std::string fresh;
  } cases[] = {
      {"one address", 1, "afresh"},
      {"sixteen addresses", 16, "afresh"},
      {"a user beside sixteen addresses", 16, "ualice"},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    ReplyRoom room(512 * kMiB);
    // Time stands still: the room never counts as stuck.
    room.set_clock([now = std::chrono::steady_clock::now()] { return now; });
    const auto party = [](int i) { return "a" + std::to_string(i); };
    std::vector<std::shared_ptr<ReplyRoom::Grant>> held;
    for (bool took = true; took;) {
      took = false;
      for (int i = 0; i < c.crowd; ++i) {
        if (auto grant = room.try_acquire_block(kBlock, party(i))) {
          held.push_back(std::move(grant));
          took = true;
        }
      }
    }
    // The crowd has no user: it fills its part of the room.
    ASSERT_GT(room.held(), room.limit() / ReplyRoom::kAnonymousShare / 2) << c.what;
    std::vector<int> order;
    std::vector<std::shared_ptr<ReplyRoom::Grant>> more(c.crowd);
    for (int i = 0; i < c.crowd; ++i)
      asio::co_spawn(io, take_block(&room, kBlock, party(i), &more[i], &order, i), asio::detached);
    settle(io);
    EXPECT_TRUE(order.empty()) << c.what;

    std::shared_ptr<ReplyRoom::Grant> fresh;
    asio::co_spawn(io, take_block(&room, kBlock, c.fresh, &fresh, &order, 100), asio::detached);
    settle(io);
    EXPECT_EQ(order, (std::vector<int>{100})) << c.what;
    // The same party's second reply beside it, and another's small range.
    std::shared_ptr<ReplyRoom::Grant> second;
    asio::co_spawn(io, take_block(&room, kBlock, c.fresh, &second, &order, 101), asio::detached);
    settle(io);
    EXPECT_EQ(order, (std::vector<int>{100, 101})) << c.what;
    auto range = room.try_acquire_block(4096, "ubob");
    EXPECT_NE(range, nullptr) << c.what;
    EXPECT_EQ(room.waiting(), static_cast<size_t>(c.crowd)) << c.what;

    // Given back with only the crowd waiting, the kept part stays kept.
    fresh.reset();
    second.reset();
    range.reset();
    settle(io);
    EXPECT_EQ(order, (std::vector<int>{100, 101})) << c.what;
    EXPECT_EQ(room.waiting(), static_cast<size_t>(c.crowd)) << c.what;
    held.clear();
    settle(io);
    EXPECT_EQ(room.waiting(), 0u) << c.what;
    more.clear();
    EXPECT_EQ(room.held(), 0u) << c.what;
  }
}

// Takes bytes of block room for party into *slot, a block that starts
// its reply or goes on with one, counting the grants.
Task<void> take_next(ReplyRoom* room, uint64_t bytes, std::string party, bool starts,
                     std::shared_ptr<ReplyRoom::Grant>* slot, int* granted) {
  *slot = co_await room->acquire_block(bytes, std::move(party), starts);
  ++*granted;
}

// A public link read by thousands of phones is thousands of parties, each
// holding a block or none while its streams wait for their next ones. The
// room's work for a block given back and taken again is the same as with
// a few parties: the turns offered and the stalled replies looked at are
// counted, not timed. The crowd, with no user, holds no more than its
// part however many addresses it comes from; a fresh reader's first block
// and a signed-in user's are served at once beside it, though nothing is
// given back.
TEST(ReplyRoomTest, ManyPartiesCostNoMoreABlockThanFew) {
  constexpr uint64_t kBlock = 212'992;
  constexpr int kGiven = 150;  // fewer than wait
  struct Case {
    int parties;
    int streams;  // each
  } cases[] = {{16, 16}, {2000, 4}};
  std::vector<double> per_block;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parties);
    asio::io_context io;
    // Room for 128 blocks: far fewer than the streams.
    ReplyRoom room(128 * kBlock);
    const auto now = std::chrono::steady_clock::now();
    room.set_clock([now] { return now; });
    const uint64_t part = room.limit() / ReplyRoom::kAnonymousShare;
    const int streams = c.parties * c.streams;
    std::vector<std::shared_ptr<ReplyRoom::Grant>> slots(streams);
    int granted = 0;
    for (int i = 0; i < streams; ++i)
      asio::co_spawn(io, take_next(&room, kBlock, "a" + std::to_string(i % c.parties), false, &slots[i], &granted),
                     asio::detached);
    settle(io);
    ASSERT_GT(granted, 0);
    ASSERT_EQ(room.check(), "");
    EXPECT_LE(room.held(), part);
    EXPECT_GT(room.held() + 2 * part / ReplyRoom::kKeptPart, part);
    // Each block's reader reads: listed stalled, never cut.
    std::vector<std::unique_ptr<ReplyRoom::Stall>> stalls;
    auto reading = std::make_shared<ReadProgress>(now - std::chrono::seconds(60));
    reading->took(uint64_t{60} << 20, now);
    for (auto& slot : slots)
      if (slot) stalls.push_back(room.stalled(reading, kBlock, [] { ADD_FAILURE() << "a reader that reads cut"; }));

    // Blocks given back one at a time go to the streams that wait.
    const uint64_t filled = room.held();
    const uint64_t before = room.work();
    int given = 0;
    for (int i = 0; given < kGiven; i = (i + 1) % streams) {
      if (!slots[i]) continue;
      slots[i].reset();
      settle(io);
      ASSERT_EQ(room.check(), "") << "after " << given << " given back";
      ++given;
    }
    per_block.push_back(double(room.work() - before) / kGiven);
    EXPECT_EQ(room.held(), filled);

    // Nothing is given back now: a fresh reader and a user still go.
    std::shared_ptr<ReplyRoom::Grant> fresh, user;
    int served = 0;
    asio::co_spawn(io, take_next(&room, kBlock, "afresh", true, &fresh, &served), asio::detached);
    asio::co_spawn(io, take_next(&room, kBlock, "ualice", true, &user, &served), asio::detached);
    settle(io);
    EXPECT_EQ(served, 2);
    // Another address of the crowd's, with a reply under way, does not.
    EXPECT_EQ(room.try_acquire_block(kBlock, "anew", false), nullptr);
    stalls.clear();
    fresh.reset();
    user.reset();
    while (room.waiting() > 0) {
      for (auto& slot : slots) slot.reset();
      settle(io);
    }
    slots.clear();
    EXPECT_EQ(room.held(), 0u);
  }
  ASSERT_EQ(per_block.size(), 2u);
  EXPECT_LE(per_block[1], 2 * per_block[0] + 2) << per_block[0] << " against " << per_block[1];
}

// A streamed download's reader behind its socket, in steps of a tick: the
// reader takes a unit of bytes a tick out of the socket's buffers, which
// hold `buffered` units; the stream holds one block's room at a time, asked
// for once the socket has room (without waiting when it can, as the stream
// does), and gives it back once the socket has taken the whole block.
struct PacedReader {
  static constexpr uint64_t kUnit = 13'312;
  static constexpr uint64_t kBlockUnits = 16;  // a block of 208 KiB

  std::string party;
  uint64_t buffered = 0;
  std::shared_ptr<ReplyRoom::Grant> block;
  uint64_t unwritten = 0;  // units of block the socket has not taken
  uint64_t in_socket = 0;
  uint64_t took = 0;  // units the reader took
  bool waiting = false;
};

Task<void> wait_for_block(ReplyRoom* room, PacedReader* r) {
  r->waiting = true;
  r->block = co_await room->acquire_block(PacedReader::kBlockUnits * PacedReader::kUnit, r->party, false);
  r->waiting = false;
  r->unwritten = PacedReader::kBlockUnits;
}

// One tick of r: its reader reads, its socket takes what it can of the
// block, and a block written whole is given back for the next.
void tick(asio::io_context& io, ReplyRoom& room, PacedReader& r) {
  const uint64_t read = std::min<uint64_t>(r.in_socket, 1);
  r.in_socket -= read;
  r.took += read;
  for (;;) {
    if (r.block) {
      const uint64_t written = std::min(r.unwritten, r.buffered - r.in_socket);
      r.in_socket += written;
      r.unwritten -= written;
      if (r.unwritten > 0) return;
      r.block.reset();
      settle(io);
    }
    if (r.waiting || r.in_socket >= r.buffered) return;
    r.block = room.try_acquire_block(PacedReader::kBlockUnits * PacedReader::kUnit, r.party, false);
    if (!r.block) {
      asio::co_spawn(io, wait_for_block(&room, &r), asio::detached);
      settle(io);
      return;
    }
    r.unwritten = PacedReader::kBlockUnits;
  }
}

// Signed-in users read a file at one pace through a room too small for
// them all: one with twenty readers, one with two, and others with four
// each. Each user's readers together move at least half as much as
// another's, or as all they can take. The blocks leave the room as soon
// as their sockets take them (half a block, or a whole one), so the room a
// user holds says little of what it moves: served by room held, then
// wanted, the user of twenty readers (all waiting, wanting the most) moved
// nothing or next to it, and so did some users of four, while the others
// moved all they could.
TEST(ReplyRoomTest, UsersMoveAlikeHoweverManyReadersTheyHave) {
  struct Case {
    int others;  // users of four readers
    uint64_t room_blocks;
    uint64_t buffered;  // units of a socket's buffers
  } cases[] = {{4, 4, 8}, {10, 4, 8}, {10, 8, 8}, {10, 3, 16}};
  constexpr int kTicks = 2000;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.others << " users of four, room for " << c.room_blocks
                                      << " blocks, sockets of " << c.buffered << " units");
    asio::io_context io;
    ReplyRoom room(c.room_blocks * PacedReader::kBlockUnits * PacedReader::kUnit);
    // Time stands still: the room never counts as stuck.
    room.set_clock([now = std::chrono::steady_clock::now()] { return now; });
    std::vector<std::pair<std::string, int>> users = {{"umany", 20}, {"ufew", 2}};
    for (int i = 0; i < c.others; ++i) users.emplace_back("uother" + std::to_string(i), 4);
    std::vector<std::unique_ptr<PacedReader>> readers;
    for (const auto& [user, count] : users)
      for (int i = 0; i < count; ++i) {
        readers.push_back(std::make_unique<PacedReader>());
        readers.back()->party = user;
        readers.back()->buffered = c.buffered;
      }
    // The readers' sockets become ready in no set order: a seeded shuffle
    // each tick, so that no reader is always first.
    std::mt19937 random(7);
    std::vector<PacedReader*> order;
    for (auto& r : readers) order.push_back(r.get());
    for (int t = 0; t < kTicks; ++t) {
      std::shuffle(order.begin(), order.end(), random);
      for (PacedReader* r : order) tick(io, room, *r);
    }
    ASSERT_EQ(room.check(), "");
    std::map<std::string, uint64_t> moved;
    for (const auto& r : readers) moved[r->party] += r->took;
    uint64_t most = 0;
    for (const auto& [user, count] : users) most = std::max(most, moved[user]);
    for (const auto& [user, count] : users) {
      // Or all its readers could take.
      const uint64_t due = std::min<uint64_t>(most, count * kTicks);
      EXPECT_GE(2 * moved[user], due) << user << " moved " << moved[user] << " units, another " << most;
    }
    // Every wait ends before the readers go.
    for (bool busy = true; busy;) {
      for (auto& r : readers) r->block.reset();
      settle(io);
      busy = room.waiting() > 0 || std::any_of(readers.begin(), readers.end(), [](const auto& r) { return r->block; });
    }
    EXPECT_EQ(room.held(), 0u);
  }
}

// Replies that each hold room and wait for more (a chunk download's list,
// then its blocks) while only the kept part is free would wait for good:
// once nothing has moved for kStuck, the first waiter in turn borrows of
// the kept part, one borrower at a time; what it gives back goes to the
// next while the room stays stuck, and room that moves ends it.
TEST(ReplyRoomTest, WaitersHoldingRoomBorrowTheKeptPartOnceNothingMoves) {
  constexpr uint64_t kBlock = 212'992;
  auto now = std::chrono::steady_clock::now();
  asio::io_context io;
  ReplyRoom room(64 * kMiB);
  room.set_clock([&now] { return now; });
  std::vector<std::shared_ptr<ReplyRoom::Grant>> lists;
  const uint64_t list = (room.limit() - room.limit() / ReplyRoom::kKeptPart) / 4;
  for (int i = 0; i < 4; ++i) {
    auto grant = room.try_acquire(list, "u" + std::to_string(i));
    ASSERT_TRUE(grant && *grant);
    lists.push_back(std::move(*grant));
  }
  std::vector<int> order;
  std::vector<std::shared_ptr<ReplyRoom::Grant>> blocks(4);
  for (int i = 0; i < 4; ++i)
    asio::co_spawn(io, take_block(&room, kBlock, "u" + std::to_string(i), &blocks[i], &order, i), asio::detached);
  settle(io);
  EXPECT_TRUE(order.empty());
  const auto look = [&](std::chrono::steady_clock::duration later) {
    now += later;
    room.set_clock([&now] { return now; });
    settle(io);
  };
  look(ReplyRoom::kStuck - std::chrono::milliseconds(1));
  EXPECT_TRUE(order.empty());
  look(std::chrono::milliseconds(1));
  EXPECT_EQ(order, (std::vector<int>{0}));
  // One borrower at a time, however long the others wait.
  look(ReplyRoom::kStuck);
  EXPECT_EQ(order, (std::vector<int>{0}));
  blocks[0].reset();
  settle(io);
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
  blocks[1].reset();
  settle(io);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  // A list given back: the last is served from it.
  lists[0].reset();
  settle(io);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  lists.clear();
  blocks.clear();
  EXPECT_EQ(room.held(), 0u);
}

// Parties are served in turn: one party's many waiters do not keep
// another's waiting behind them; and while another waits, a party that
// holds room takes no more than its share.
TEST(ReplyRoomTest, PartiesTakeTurns) {
  asio::io_context io;
  ReplyRoom room(testing::with_kept_part(4 * kMiB));
  auto blocker = room.try_acquire_block(4 * kMiB, "many");
  ASSERT_NE(blocker, nullptr);
  std::vector<int> order;
  std::vector<std::shared_ptr<ReplyRoom::Grant>> grants(4);
  for (int i = 0; i < 3; ++i)
    asio::co_spawn(io, take_block(&room, kMiB, "many", &grants[i], &order, i + 1), asio::detached);
  asio::co_spawn(io, take_block(&room, kMiB, "one", &grants[3], &order, 9), asio::detached);
  settle(io);
  EXPECT_EQ(room.waiting(), 4u);
  blocker.reset();
  settle(io);
  // Both hold nothing: the one that wants less goes first.
  EXPECT_EQ(order, (std::vector<int>{9, 1, 2, 3}));
  for (auto& g : grants) g.reset();

  // "many" holds half; "one" waits for more than is free: "many" may take
  // no more than its half meanwhile, though it would fit.
  auto half = room.try_acquire_block(2 * kMiB, "many");
  ASSERT_NE(half, nullptr);
  std::shared_ptr<ReplyRoom::Grant> wide;
  asio::co_spawn(io, take_block(&room, 3 * kMiB, "one", &wide, &order, 10), asio::detached);
  settle(io);
  EXPECT_EQ(room.try_acquire_block(kMiB, "many"), nullptr);
  auto other = room.try_acquire_block(kMiB, "third");
  EXPECT_NE(other, nullptr);
  other.reset();
  half.reset();
  settle(io);
  EXPECT_EQ(order.back(), 10);
  // Alone, a party takes what fits.
  wide.reset();
  EXPECT_NE(room.try_acquire_block(3 * kMiB, "many"), nullptr);
}

// A wait cancelled before its turn (a request whose client went away)
// leaves the queue, so those behind it go on.
TEST(ReplyRoomTest, ACancelledWaitLeavesTheQueue) {
  asio::io_context io;
  ReplyRoom room(10 * kMiB);
  std::vector<int> order;
  std::shared_ptr<ReplyRoom::Grant> first, cancelled, last;
  asio::cancellation_signal cancel;
  asio::co_spawn(io, take(&room, 8 * kMiB, &first, &order, 1), asio::detached);
  asio::co_spawn(io, take(&room, 8 * kMiB, &cancelled, &order, 2),
                 asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  asio::co_spawn(io, take(&room, 4 * kMiB, &last, &order, 3), asio::detached);
  settle(io);
  EXPECT_EQ(room.waiting(), 2u);
  cancel.emit(asio::cancellation_type::terminal);
  settle(io);
  EXPECT_EQ(room.waiting(), 1u);
  first.reset();
  settle(io);
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  EXPECT_EQ(cancelled, nullptr);
  EXPECT_EQ(room.held(), 4 * kMiB);
}

// The form without waiting keeps the order: it takes room only when it
// fits and no one waits before it.
TEST(ReplyRoomTest, TryingNeverJumpsTheQueue) {
  asio::io_context io;
  ReplyRoom room(10 * kMiB);
  auto small = room.try_acquire(1000);
  ASSERT_TRUE(small);
  EXPECT_EQ(*small, nullptr);
  EXPECT_TRUE(room.covers(nullptr, 1000));
  EXPECT_FALSE(room.covers(nullptr, 2 * kMiB));

  auto first = room.try_acquire(6 * kMiB);
  ASSERT_TRUE(first && *first);
  EXPECT_TRUE(room.covers(*first, 6 * kMiB));
  EXPECT_FALSE(room.covers(*first, 7 * kMiB));
  EXPECT_FALSE(room.try_acquire(6 * kMiB));
  std::vector<int> order;
  std::shared_ptr<ReplyRoom::Grant> waiter;
  asio::co_spawn(io, take(&room, 6 * kMiB, &waiter, &order, 1), asio::detached);
  settle(io);
  // Fits beside the first, but one waits before it.
  EXPECT_FALSE(room.try_acquire(2 * kMiB));
  first->reset();
  settle(io);
  EXPECT_EQ(order, (std::vector<int>{1}));
  auto beside = room.try_acquire(2 * kMiB);
  ASSERT_TRUE(beside && *beside);
  EXPECT_EQ(room.held(), 8 * kMiB);
  // Larger than the bound: all of it, once the room is empty.
  EXPECT_FALSE(room.try_acquire(100 * kMiB));
  waiter.reset();
  beside->reset();
  auto huge = room.try_acquire(100 * kMiB);
  ASSERT_TRUE(huge && *huge);
  EXPECT_EQ((*huge)->bytes(), 10 * kMiB);
  EXPECT_TRUE(room.covers(*huge, 100 * kMiB));
  huge->reset();
  EXPECT_EQ(room.held(), 0u);
}

// A job's reply takes its room from inside the job: the grant it was given
// when it covers, else what the room has now, else it gives up and names
// the room it waits for. Outside a job nothing is taken.
TEST(ReplyRoomTest, AJobTakesItsRoomBeforeItBuildsItsReply) {
  ReplyRoom& room = reply_room();
  testing::ReplyRoomLimit limit(10 * kMiB);

  auto outside = JobRoom::for_reply(100 * kMiB);
  ASSERT_TRUE(outside);
  EXPECT_EQ(*outside, nullptr);
  {
    JobRoom job;
    auto small = JobRoom::for_reply(1000);
    ASSERT_TRUE(small);
    EXPECT_EQ(*small, nullptr);
    auto first = JobRoom::for_reply(6 * kMiB);
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(room.held(), 6 * kMiB);
    // Short: nothing taken, the larger of the asks is waited for.
    EXPECT_FALSE(JobRoom::for_reply(5 * kMiB));
    EXPECT_FALSE(JobRoom::for_reply(7 * kMiB));
    EXPECT_EQ(job.wanted(), 7 * kMiB);
    EXPECT_EQ(room.held(), 6 * kMiB);
  }
  EXPECT_EQ(room.held(), 0u);
  {
    auto granted = room.try_acquire(7 * kMiB);
    ASSERT_TRUE(granted && *granted);
    JobRoom again(std::move(*granted));
    {
      // A job inside the job keeps its own account.
      JobRoom inner;
      EXPECT_FALSE(JobRoom::for_reply(4 * kMiB));
      EXPECT_EQ(inner.wanted(), 4 * kMiB);
    }
    auto reply = JobRoom::for_reply(7 * kMiB);
    ASSERT_TRUE(reply && *reply);
    EXPECT_EQ(again.wanted(), 0u);
    EXPECT_EQ(room.held(), 7 * kMiB);
  }
  EXPECT_EQ(room.held(), 0u);
}

// Room taken for a bound before a reply is read: held across a second try
// that it covers, given back to the first waiter as soon as the body turns
// out shorter, dropped for a small body, and never held twice when a body
// outgrows its bound.
TEST(ReplyRoomTest, ABoundHeldThenFittedToTheBody) {
  asio::io_context io;
  ReplyRoom room(testing::with_kept_part(10 * kMiB));
  std::shared_ptr<ReplyRoom::Grant> held;
  ASSERT_TRUE(room.try_hold(held, 6 * kMiB));
  ASSERT_NE(held, nullptr);
  std::shared_ptr<ReplyRoom::Grant> same = held;
  EXPECT_TRUE(room.try_hold(held, 5 * kMiB));
  EXPECT_EQ(held, same);
  same.reset();
  EXPECT_TRUE(room.try_hold(held, 1000));
  EXPECT_EQ(room.held(), 6 * kMiB);

  // A waiter that does not fit beside the bound gets in once the body is
  // fitted to its length.
  std::vector<int> order;
  std::shared_ptr<ReplyRoom::Grant> waiter;
  asio::co_spawn(io, take(&room, 6 * kMiB, &waiter, &order, 1), asio::detached);
  settle(io);
  EXPECT_EQ(room.waiting(), 1u);
  std::shared_ptr<ReplyRoom::Grant> other;
  EXPECT_FALSE(room.try_hold(other, 2 * kMiB));  // the waiter keeps its turn
  EXPECT_EQ(other, nullptr);
  ReplyRoom::fit(held, 4 * kMiB);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->bytes(), 4 * kMiB);
  settle(io);
  EXPECT_EQ(order, (std::vector<int>{1}));
  EXPECT_EQ(room.held(), 10 * kMiB);

  // Outgrown: given back before more is asked, so a failed try holds nothing.
  EXPECT_FALSE(room.try_hold(held, 5 * kMiB));
  EXPECT_EQ(held, nullptr);
  EXPECT_EQ(room.held(), 6 * kMiB);
  ASSERT_TRUE(room.try_hold(held, 4 * kMiB));
  ReplyRoom::fit(held, 1000);
  EXPECT_EQ(held, nullptr);
  EXPECT_EQ(room.held(), 6 * kMiB);
  waiter.reset();
  EXPECT_EQ(room.held(), 0u);

  // A bound past the whole room takes all of it, and is fitted down too.
  ASSERT_TRUE(room.try_hold(held, 100 * kMiB));
  EXPECT_EQ(room.held(), room.limit());
  EXPECT_TRUE(room.covers(held, 100 * kMiB));
  ReplyRoom::fit(held, 3 * kMiB);
  EXPECT_EQ(room.held(), 3 * kMiB);
  held.reset();
  EXPECT_EQ(room.held(), 0u);
}

// A job that knows its reply's bound reserves it before reading: short, it
// gives up having read nothing; its reply then gives back what it did not
// use.
TEST(ReplyRoomTest, AJobReservesItsBoundBeforeItReads) {
  ReplyRoom& room = reply_room();
  testing::ReplyRoomLimit limit(testing::with_kept_part(10 * kMiB));

  EXPECT_TRUE(JobRoom::reserve(100 * kMiB));  // outside a job: nothing taken
  EXPECT_EQ(room.held(), 0u);
  auto other = room.try_acquire(4 * kMiB);
  ASSERT_TRUE(other && *other);
  // Room to build the reply: its bound, and as much again for its rows.
  EXPECT_EQ(ReplyRoom::building(3 * kMiB), 6 * kMiB);
  EXPECT_EQ(ReplyRoom::building(std::numeric_limits<uint64_t>::max() / 2 + 1), std::numeric_limits<uint64_t>::max());
  {
    JobRoom job;
    EXPECT_FALSE(JobRoom::reserve(4 * kMiB));
    EXPECT_EQ(job.wanted(), 8 * kMiB);
    EXPECT_EQ(room.held(), 4 * kMiB);
  }
  {
    JobRoom job;
    EXPECT_TRUE(JobRoom::reserve(3 * kMiB));
    EXPECT_EQ(room.held(), 10 * kMiB);
    auto reply = JobRoom::for_reply(2 * kMiB);
    ASSERT_TRUE(reply && *reply);
    EXPECT_EQ((*reply)->bytes(), 2 * kMiB);
    EXPECT_EQ(room.held(), 6 * kMiB);
    EXPECT_EQ(job.wanted(), 0u);
  }
  EXPECT_EQ(room.held(), 4 * kMiB);
}

}  // namespace
}  // namespace tolvo::server
