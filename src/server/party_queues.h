// PartyQueues: the waiters for a shared room, queued by party (a user, or an
// address for requests without one), with the room each party holds, so
// that one party's crowd never keeps another party's single waiter waiting.
//
// Parties take turns by what they hold and what they moved: the next turn
// goes to the party whose room held and room granted to its waiters while
// it waited (moved, below) come to the least, among equals to the one that
// wants the least (a fresh party's one waiter before a party whose many
// replies hold nothing at the moment), then to the one whose turn came
// longest ago. A turn grants at most one waiter, which the room takes out
// of the queue; rounds go on while any turn grants one. Parties with no
// user (party.h) take their turns apart from the others: a crowd of them,
// held back by the share they have together, never stands in a signed-in
// party's way.
//
// What a party holds says little of what it moves when blocks leave the
// room as soon as their sockets take them: a party of many readers whose
// sockets take each block at once holds next to nothing however much it
// moves, and a party whose streams all wait wants more than one whose
// readers are being served. By what was held, then wanted, the parties
// served went on being served and others got nothing at all (twelve users
// reading at one pace in a room of four blocks, each reader taking a unit
// a tick: over 2,000 ticks the one with twenty readers and six of the ten
// with four moved nothing, the one with two 2,783 units, reply_room_test).
// So a room counts what it grants to waiters as moved (take's `waited`),
// against a clock of the party's kind: what the party last granted had
// moved before that grant, which is where the turns are, as they go to the
// least first. A party that begins to wait starts no lower than the clock,
// banking nothing for the time it did not wait, and keeps what it moved
// past it; so each party that waits moves about as much as the others,
// whatever its number of readers, or all it can use, and a fresh party's
// first turn comes with the next ones. Grants taken without waiting (by a
// party with no waiter, of room nobody waiting could use) are not counted:
// only a party that waits competes for turns.
//
// A party past its share takes no more while others wait (the room judges
// that). In an order by what is held alone, the parties after such a one
// hold at least as much, and the round could end there (Turn::kStop); in
// one that also counts what was moved, a party that moved little may hold
// its share and stand before parties that could be served, and a few such
// would keep every round from reaching them. So such a turn
// (Turn::kPastShare) counts as a miss, and as though the party had moved
// its first waiter's worth past the clock: it goes behind the parties that
// hold less and moved no more than a grant past the clock, and rounds
// reach them.
//
// A round's work does not grow with the parties or waiters: a room tells
// a turn that grants nothing apart from one after which no later party of
// its kind can be served (Turn::kStop: no party of the kind could have
// room for its smallest waiter; or, in a room that counts no moves, they
// hold at least as much, so they are past their share too), and a kind's
// round ends at that, or after kMisses turns in a row that granted
// nothing. A party passed over keeps its place and is offered the next
// round, which the next give-back starts. Every count a room asks of it
// (parties holding or waiting, room held and wanted) is kept as it
// changes, never counted over the parties.
//
// Not thread-safe: the room's own mutex guards it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "server/party.h"

namespace tolvo::server {

// Waiter must have a uint64_t `bytes`: what it wants, fixed while it waits
// (but by clip).
template <class Waiter>
class PartyQueues {
 public:
  using Queue = std::deque<std::shared_ptr<Waiter>>;
  // What a turn did: granted a waiter; granted none; granted none, and no
  // later party of the same kind could be granted one in this round;
  // granted none, the party being past its share (see above).
  enum class Turn { kGranted, kPassed, kStop, kPastShare };
  // Turns in a row that grant nothing before a kind's round ends.
  static constexpr int kMisses = 8;

  struct Party {
    std::string key;
    bool anonymous = false;
    uint64_t held = 0;
    uint64_t wanted = 0;  // by the waiters in queue
    // Granted to its waiters, counted against its kind's clock (see above):
    // with held, its place in its order.
    uint64_t moved = 0;
    Queue queue;
    uint64_t turn = 0;  // when its turn last came, or it began to wait
    bool listed = false;
    // Its turn is under way: out of its order until the turn ends, however
    // a grant meanwhile changes what it holds (the order's keys must never
    // change under it).
    bool in_turn = false;
  };

  PartyQueues() = default;
  PartyQueues(const PartyQueues&) = delete;
  PartyQueues& operator=(const PartyQueues&) = delete;

  void push(const std::string& party, std::shared_ptr<Waiter> waiter) {
    Party& p = find_or_add(party);
    unlist(p);
    if (p.queue.empty()) {
      p.turn = ++turns_;
      ++waiting_parties_;
      p.moved = std::max(p.moved, clock_[p.anonymous ? 1 : 0]);
    }
    p.wanted += waiter->bytes;
    wanted_ += waiter->bytes;
    sizes_[p.anonymous ? 1 : 0].insert(waiter->bytes);
    p.queue.push_back(std::move(waiter));
    ++waiting_;
    settle(p);
  }

  // Takes waiter out of party's queue, if it is there.
  void drop(const std::string& party, const Waiter* waiter) {
    auto it = parties_.find(party);
    if (it == parties_.end()) return;
    Party& p = it->second;
    auto at = std::find_if(p.queue.begin(), p.queue.end(), [&](const auto& w) { return w.get() == waiter; });
    if (at == p.queue.end()) return;
    unlist(p);
    erase(p, at);
    settle(p);
  }

  // Takes the waiter at `at` out of p's queue, as a turn that grants it
  // does (p is then out of its order, for the turn).
  void erase(Party& p, typename Queue::iterator at) {
    const uint64_t bytes = (*at)->bytes;
    p.wanted -= std::min(p.wanted, bytes);
    wanted_ -= std::min(wanted_, bytes);
    auto& sizes = sizes_[p.anonymous ? 1 : 0];
    sizes.erase(sizes.find(bytes));
    p.queue.erase(at);
    --waiting_;
    if (p.queue.empty()) --waiting_parties_;
  }

  // Makes every waiter of a party p want at most most(p).
  template <class Most>
  void clip(Most&& most) {
    for (auto& [key, p] : parties_) {
      if (p.queue.empty()) continue;
      const uint64_t bound = most(p);
      unlist(p);
      auto& sizes = sizes_[p.anonymous ? 1 : 0];
      for (auto& waiter : p.queue) {
        if (waiter->bytes <= bound) continue;
        p.wanted -= std::min(p.wanted, waiter->bytes - bound);
        wanted_ -= std::min(wanted_, waiter->bytes - bound);
        sizes.erase(sizes.find(waiter->bytes));
        sizes.insert(bound);
        waiter->bytes = bound;
      }
      settle(p);
    }
  }

  // Room party takes, or gives back. waited: granted to one of its
  // waiters, counted as moved (see above).
  void take(const std::string& party, uint64_t bytes, bool waited = false) {
    if (bytes == 0) return;
    Party& p = find_or_add(party);
    unlist(p);
    p.held += bytes;
    if (waited) {
      uint64_t& clock = clock_[p.anonymous ? 1 : 0];
      clock = std::max(clock, p.moved);
      p.moved += bytes;
    }
    settle(p);
  }
  void give(const std::string& party, uint64_t bytes) {
    auto it = parties_.find(party);
    if (it == parties_.end() || bytes == 0) return;
    Party& p = it->second;
    unlist(p);
    p.held -= std::min(p.held, bytes);
    settle(p);
  }

  uint64_t held(const std::string& party) const {
    auto it = parties_.find(party);
    return it == parties_.end() ? 0 : it->second.held;
  }
  uint64_t wanted(const std::string& party) const {
    auto it = parties_.find(party);
    return it == parties_.end() ? 0 : it->second.wanted;
  }
  // Parties holding room or waiting for it: all, or those of one kind.
  size_t active() const { return parties_.size(); }
  size_t active(bool anonymous) const { return anonymous ? anonymous_active_ : parties_.size() - anonymous_active_; }
  bool has(const std::string& party) const {
    auto it = parties_.find(party);
    return it != parties_.end() && !it->second.queue.empty();
  }
  size_t waiting() const { return waiting_; }
  // What all the waiters want together.
  uint64_t wanted() const { return wanted_; }
  // What the smallest waiter of a kind wants (none waiting: the most
  // there is): a turn finding less room than that for any party of the
  // kind ends the kind's round.
  uint64_t smallest(bool anonymous) const {
    const auto& sizes = sizes_[anonymous ? 1 : 0];
    return sizes.empty() ? std::numeric_limits<uint64_t>::max() : *sizes.begin();
  }
  // For tests: the turns offered so far, the work of every round.
  uint64_t turns() const { return offered_; }

  // Whether party may hold more besides what it holds while others wait:
  // at most its share (below). A party holding nothing, or with no other
  // party waiting, may.
  bool within_share(const std::string& party, uint64_t more, uint64_t limit, uint64_t anonymous_limit) const {
    auto it = parties_.find(party);
    if (it == parties_.end() || it->second.held == 0) return true;
    const Party& p = it->second;
    const size_t others_waiting = waiting_parties_ - (p.queue.empty() ? 0 : 1);
    if (others_waiting == 0) return true;
    return p.held + more <= share(p.anonymous, limit, anonymous_limit);
  }
  // A party's share: limit over the number of parties holding or waiting,
  // those with no user counted as one (they share a part of their own: a
  // crowd of them must not shrink a user's share); for a party with no
  // user, no more than anonymous_limit over the number of those.
  uint64_t share(bool anonymous, uint64_t limit, uint64_t anonymous_limit) const {
    const uint64_t all = limit / std::max<size_t>(active(false) + (anonymous_active_ > 0 ? 1 : 0), 1);
    return anonymous ? std::min(all, anonymous_limit / std::max<size_t>(active(true), 1)) : all;
  }

  // serve(party) is a turn (see above): it grants at most one waiter of
  // party.queue, taking it out with erase() and its room with take().
  template <class Serve>
  void serve_in_turn(Serve&& serve) {
    for (bool anonymous : {false, true}) serve_kind(order_[anonymous ? 1 : 0], serve);
  }

  // For tests: what is wrong with the counts kept and the orders (empty
  // when nothing is): each waiting party listed once, in its kind's order,
  // in turn order; every count equal to what it counts.
  std::string check() const {
    size_t waiting = 0, waiting_parties = 0, anonymous = 0;
    uint64_t wanted = 0;
    std::multiset<uint64_t> sizes[2];
    std::set<const Party*> known;
    for (const auto& [key, p] : parties_) {
      known.insert(&p);
      if (p.key != key) return "a party under another's key: " + key;
      if (p.in_turn) return "a party still in its turn: " + key;
      if (p.queue.empty() && p.held == 0) return "a party that neither holds nor waits: " + key;
      if (p.listed != !p.queue.empty()) return "a party listed when it does not wait, or not when it does: " + key;
      uint64_t its = 0;
      for (const auto& w : p.queue) {
        its += w->bytes;
        sizes[p.anonymous ? 1 : 0].insert(w->bytes);
      }
      if (its != p.wanted) return "a party's wanted is not its waiters' sum: " + key;
      waiting += p.queue.size();
      waiting_parties += p.queue.empty() ? 0 : 1;
      anonymous += p.anonymous ? 1 : 0;
      wanted += its;
    }
    if (waiting != waiting_ || waiting_parties != waiting_parties_ || anonymous != anonymous_active_ ||
        wanted != wanted_)
      return "a count kept differs from what it counts";
    for (int kind = 0; kind < 2; ++kind) {
      if (sizes[kind] != sizes_[kind]) return "the waiters' sizes differ from the waiters";
      std::set<const Party*> seen;
      const Party* before = nullptr;
      for (const Party* p : order_[kind]) {
        if (!seen.insert(p).second) return "a party listed twice";
        if (!known.contains(p)) return "a party listed that is forgotten";
        if (!p->listed || (p->anonymous ? 1 : 0) != kind) return "a party listed in the wrong order: " + p->key;
        if (before != nullptr && !ByTurn()(before, p)) return "an order out of turn";
        before = p;
      }
    }
    if (order_[0].size() + order_[1].size() != waiting_parties_) return "a waiting party not listed";
    return {};
  }

  // The first waiter of the party whose turn comes first, if any waits.
  Waiter* first() const {
    for (const auto& order : order_)
      if (!order.empty()) return (*order.begin())->queue.front().get();
    return nullptr;
  }

 private:
  struct ByTurn {
    bool operator()(const Party* a, const Party* b) const {
      const uint64_t a_used = a->held + a->moved, b_used = b->held + b->moved;
      return std::tie(a_used, a->wanted, a->turn) < std::tie(b_used, b->wanted, b->turn);
    }
  };
  using Order = std::set<Party*, ByTurn>;

  Party& find_or_add(const std::string& party) {
    auto [it, fresh] = parties_.try_emplace(party);
    if (fresh) {
      it->second.key = party;
      it->second.anonymous = anonymous_party(party);
      if (it->second.anonymous) ++anonymous_active_;
    }
    return it->second;
  }

  void unlist(Party& p) {
    if (!p.listed) return;
    order_[p.anonymous ? 1 : 0].erase(&p);
    p.listed = false;
  }

  // Puts p back in its order while it waits, and forgets it once it
  // neither holds nor waits; during its turn, leaves that to the turn's
  // end. p must be unlisted. What a party forgotten moved goes with it:
  // past the clock, that is about its last grant at most (the clock had
  // reached its count then), which a party coming back, starting at the
  // clock, is let off; keeping it would keep every party that ever
  // waited, thousands of a crowd's addresses.
  void settle(Party& p) {
    if (p.in_turn) return;
    if (!p.queue.empty()) {
      order_[p.anonymous ? 1 : 0].insert(&p);
      p.listed = true;
    } else if (p.held == 0) {
      if (p.anonymous) --anonymous_active_;
      parties_.erase(p.key);
    }
  }

  template <class Serve>
  void serve_kind(Order& order, Serve& serve) {
    // A party granted goes back into the order by what it holds and moved
    // now; once that is before where the round is, the round starts over when it
    // ends, so that room left over still goes to it.
    for (bool again = true; again;) {
      again = false;
      int misses = 0;
      for (auto it = order.begin(); it != order.end() && misses < kMisses;) {
        Party& p = **it;
        ++offered_;
        // Out of the order while its turn may change what it holds.
        it = order.erase(it);
        p.listed = false;
        p.in_turn = true;
        const Turn turn = serve(p);
        p.in_turn = false;
        if (turn == Turn::kGranted) p.turn = ++turns_;
        // Behind the parties it stood before that could be served (see
        // above): its key may change only now, out of the order.
        if (turn == Turn::kPastShare && !p.queue.empty())
          p.moved = std::max(p.moved, clock_[p.anonymous ? 1 : 0]) + p.queue.front()->bytes;
        const bool listed = !p.queue.empty();
        settle(p);  // may forget p
        if (turn == Turn::kGranted) {
          misses = 0;
          if (listed && (it == order.end() || ByTurn()(&p, *it))) again = true;
          continue;
        }
        if (turn == Turn::kStop) break;
        ++misses;
      }
    }
  }

  std::unordered_map<std::string, Party> parties_;
  Order order_[2];  // signed-in parties' turns, then those with no user
  uint64_t clock_[2] = {0, 0};  // what the last party granted had moved before, by kind
  std::multiset<uint64_t> sizes_[2];  // what each waiter wants, by kind
  uint64_t turns_ = 0;
  uint64_t offered_ = 0;
  size_t waiting_ = 0;
  size_t waiting_parties_ = 0;
  size_t anonymous_active_ = 0;
  uint64_t wanted_ = 0;
};

}  // namespace tolvo::server
