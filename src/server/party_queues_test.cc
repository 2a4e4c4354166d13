#include "server/party_queues.h"

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/party.h"

namespace tolvo::server {
namespace {

struct Waiter {
  uint64_t bytes;
};
using Queues = PartyQueues<Waiter>;

// A room as the reply and body rooms use the queues: a turn grants its
// party's first waiter when it fits, taking its room inside the turn.
class Room {
 public:
  explicit Room(uint64_t limit) : limit_(limit) {}

  void wait(const std::string& party, uint64_t bytes) {
    queues.push(party, std::make_shared<Waiter>(Waiter{bytes}));
  }
  void serve() {
    queues.serve_in_turn([&](Queues::Party& p) {
      const uint64_t bytes = p.queue.front()->bytes;
      // As the rooms do: no party of this kind has room for its smallest
      // waiter, so the round ends here.
      if (limit_ - held_ < queues.smallest(p.anonymous)) return Queues::Turn::kStop;
      if (held_ + bytes > limit_ || !queues.within_share(p.key, bytes, limit_, limit_)) return Queues::Turn::kPassed;
      queues.erase(p, p.queue.begin());
      queues.take(p.key, bytes);
      held_ += bytes;
      grants[p.key].push_back(bytes);
      ++served;
      return Queues::Turn::kGranted;
    });
  }
  // Gives back the oldest grant of party.
  void give_back(const std::string& party) {
    auto& held = grants[party];
    if (held.empty()) return;
    const uint64_t bytes = held.front();
    held.erase(held.begin());
    held_ -= bytes;
    queues.give(party, bytes);
  }

  Queues queues;
  std::map<std::string, std::vector<uint64_t>> grants;
  size_t served = 0;

 private:
  uint64_t limit_;
  uint64_t held_ = 0;
};

TEST(PartyQueuesTest, APartyGrantedInItsTurnKeepsOnePlaceInItsOrder) {
  // A party that still waits after a grant goes back in its order by what
  // it holds then, behind parties that hold as much and want as much and
  // whose turn came longer ago. Taking room inside its turn must not list
  // it under a key that then changes: the order broke, and waiters were
  // left out of it, with no turn to come however empty the room.
  for (const std::string& kind : {std::string("u"), std::string("a")}) {
    Room room(20);
    for (int i = 0; i < 3; ++i) {
      room.wait(kind + "first", 10);
      room.wait(kind + "second", 10);
    }
    for (int round = 0; round < 3; ++round) {
      room.serve();
      ASSERT_EQ(room.queues.check(), "") << kind << ", round " << round;
      EXPECT_EQ(room.grants[kind + "first"].size(), 1u) << kind << ", round " << round;
      EXPECT_EQ(room.grants[kind + "second"].size(), 1u) << kind << ", round " << round;
      room.give_back(kind + "first");
      room.give_back(kind + "second");
    }
    EXPECT_EQ(room.served, 6u) << kind;
    EXPECT_EQ(room.queues.active(), 0u) << kind << ": parties that neither hold nor wait are forgotten";
  }
}

TEST(PartyQueuesTest, CountsAndOrdersHoldThroughAnyMixOfWaitsGrantsAndGiveBacks) {
  // Parties of both kinds, some with deep queues, a room that fits a few
  // waiters at a time; after every step the counts and orders are what
  // they count, and once all is given back every waiter is served.
  std::mt19937 rng(7);
  Room room(64);
  std::vector<std::string> parties;
  for (int i = 0; i < 12; ++i) parties.push_back((i % 3 == 0 ? "u" : "a") + std::to_string(i));
  size_t pushed = 0;
  for (int step = 0; step < 4000; ++step) {
    const std::string& party = parties[rng() % parties.size()];
    switch (rng() % 4) {
      case 0:
      case 1:
        room.wait(party, 8 << (rng() % 2));
        ++pushed;
        break;
      case 2:
        room.give_back(party);
        break;
      default:
        room.serve();
        break;
    }
    ASSERT_EQ(room.queues.check(), "") << "step " << step;
  }
  for (int round = 0; round < 10000 && room.queues.waiting() > 0; ++round) {
    for (const auto& party : parties) room.give_back(party);
    room.serve();
    ASSERT_EQ(room.queues.check(), "");
  }
  EXPECT_EQ(room.queues.waiting(), 0u);
  EXPECT_EQ(room.served, pushed);
}

}  // namespace
}  // namespace tolvo::server
