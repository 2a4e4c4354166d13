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

// A room as the reply room uses the queues: a turn grants its party's first
// waiter when it fits, taking its room inside the turn and counting it as
// moved.
class Room {
 public:
  // share_limit: the bound the parties' shares are taken of (none: limit).
  explicit Room(uint64_t limit, uint64_t share_limit = 0)
      : limit_(limit), share_limit_(share_limit ? share_limit : limit) {}

  void wait(const std::string& party, uint64_t bytes) {
    queues.push(party, std::make_shared<Waiter>(Waiter{bytes}));
  }
  void serve() {
    queues.serve_in_turn([&](Queues::Party& p) {
      const uint64_t bytes = p.queue.front()->bytes;
      // As the rooms do: no party of this kind has room for its smallest
      // waiter, so the round ends here.
      if (limit_ - held_ < queues.smallest(p.anonymous)) return Queues::Turn::kStop;
      if (!queues.within_share(p.key, bytes, share_limit_, share_limit_)) return Queues::Turn::kPastShare;
      if (held_ + bytes > limit_) return Queues::Turn::kPassed;
      queues.erase(p, p.queue.begin());
      queues.take(p.key, bytes, true);
      held_ += bytes;
      grants[p.key].push_back(bytes);
      ++served;
      return Queues::Turn::kGranted;
    });
  }
  // One round with a single waiter of party's waiting, given back as soon
  // as it is granted, as a block its socket takes at once.
  void pass_through(const std::string& party, uint64_t bytes) {
    wait(party, bytes);
    serve();
    give_back(party);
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
  uint64_t share_limit_;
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

TEST(PartyQueuesTest, APartyThatBeginsToWaitBanksNothingForTheTimeItDidNot) {
  // One party, holding room all along (a reply under way), moved a great
  // deal while the other did not wait; then both wait with a deep queue,
  // each grant given back at once. The turns go to them in turn: had the
  // other's count started where it was, below the clock, it would have
  // taken every turn until it had moved as much, a hundred blocks' worth.
  // (The clock is what the last party granted had moved before its grant.)
  struct Case {
    const char* what;
    bool known;  // the later party held room all along, so was never forgotten
  } cases[] = {{"a fresh party", false}, {"a party that held room without waiting", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Room for one block at a time; shares that never stop a turn.
    Room room(10, 1'000'000);
    room.queues.take("uearly", 1);
    if (c.known) room.queues.take("ulater", 1);
    for (int i = 0; i < 100; ++i) room.pass_through("uearly", 10);
    for (const std::string party : {"uearly", "ulater"})
      for (int i = 0; i < 20; ++i) room.wait(party, 10);
    std::map<std::string, int> turns;
    for (int i = 0; i < 20; ++i) {
      const size_t served = room.served;
      room.serve();
      ASSERT_EQ(room.served, served + 1);
      for (const std::string party : {"uearly", "ulater"}) {
        if (room.grants[party].empty()) continue;
        ++turns[party];
        room.give_back(party);
      }
      ASSERT_EQ(room.queues.check(), "");
    }
    // The later one's count starts below the other's by the last grant.
    EXPECT_NEAR(turns["uearly"], 10, 1);
    EXPECT_NEAR(turns["ulater"], 10, 1);
  }
}

TEST(PartyQueuesTest, PartiesPastTheirShareDoNotKeepThoseBehindThemWaiting) {
  // Parties that hold their share and wait for more, moving nothing, stand
  // before a party whose blocks pass through (given back as soon as they
  // are granted) once it has moved more than they hold. There are more of
  // them than the turns a round tries in a row without a grant: were they
  // left where they stand, no round would reach the last party, though
  // the room has all the room it wants.
  Room room(10'000);
  constexpr int kHolders = Queues::kMisses + 2;
  for (int i = 0; i < kHolders; ++i) {
    const std::string party = "uholder" + std::to_string(i);
    room.queues.take(party, 1000);
    room.wait(party, 100);
  }
  for (int i = 0; i < 200; ++i) {
    const size_t served = room.served;
    room.pass_through("ureader", 100);
    ASSERT_EQ(room.served, served + 1) << "block " << i;
    ASSERT_EQ(room.queues.check(), "") << "block " << i;
  }
  EXPECT_EQ(room.grants["ureader"].size(), 0u);
  for (int i = 0; i < kHolders; ++i) EXPECT_TRUE(room.grants["uholder" + std::to_string(i)].empty());
}

}  // namespace
}  // namespace tolvo::server
