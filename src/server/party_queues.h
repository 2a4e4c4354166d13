// PartyQueues: the waiters for a shared room, queued by party (a user, or an
// address for requests without one) and served in turn, so that one party's
// crowd never keeps another party's single waiter waiting.
//
// serve_in_turn offers each party its turn in order; a party whose turn
// granted a waiter goes behind the others, and rounds go on while any turn
// grants one. The room decides what a turn grants (at most one waiter, which
// it takes out of the queue) and when a party holds more than its share.
//
// Not thread-safe: the room's own mutex guards it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace tolvo::server {

template <class Waiter>
class PartyQueues {
 public:
  using Queue = std::deque<std::shared_ptr<Waiter>>;

  void push(const std::string& party, std::shared_ptr<Waiter> waiter) {
    auto [queue, fresh] = queues_.try_emplace(party);
    if (fresh) turns_.push_back(party);
    queue->second.push_back(std::move(waiter));
    ++waiting_;
  }

  // Takes waiter out of party's queue, if it is there.
  void drop(const std::string& party, const std::shared_ptr<Waiter>& waiter) {
    auto queue = queues_.find(party);
    if (queue == queues_.end()) return;
    waiting_ -= std::erase(queue->second, waiter);
    if (queue->second.empty()) {
      std::erase(turns_, party);
      queues_.erase(queue);
    }
  }

  // serve(queue) grants at most one of a party's waiters, erasing it from
  // queue, and says whether it did.
  template <class Serve>
  void serve_in_turn(Serve&& serve) {
    for (bool served = true; served;) {
      served = false;
      std::deque<std::string> waited, went;
      for (std::string& party : turns_) {
        auto queue = queues_.find(party);
        const size_t before = queue->second.size();
        if (!serve(queue->second)) {
          waited.push_back(std::move(party));
          continue;
        }
        waiting_ -= before - queue->second.size();
        served = true;
        if (queue->second.empty())
          queues_.erase(queue);
        else
          went.push_back(std::move(party));
      }
      for (std::string& party : went) waited.push_back(std::move(party));
      turns_ = std::move(waited);
    }
  }

  // Whether party, which holds held_by[party], may hold more besides while
  // others wait: at most limit over the number of parties holding or
  // waiting. A party holding nothing, or with no other party waiting, may.
  bool within_share(const std::map<std::string, uint64_t>& held_by, const std::string& party, uint64_t more,
                    uint64_t limit) const {
    auto it = held_by.find(party);
    if (it == held_by.end()) return true;
    const size_t others_waiting = queues_.size() - (queues_.contains(party) ? 1 : 0);
    if (others_waiting == 0) return true;
    size_t parties = held_by.size();
    for (const auto& [name, queue] : queues_)
      if (!held_by.contains(name)) ++parties;
    return it->second + more <= limit / std::max<size_t>(parties, 1);
  }

  bool has(const std::string& party) const { return queues_.contains(party); }
  size_t waiting() const { return waiting_; }

  // Calls f(waiter) for every waiter.
  template <class F>
  void for_each(F&& f) const {
    for (const auto& [party, queue] : queues_)
      for (const auto& waiter : queue) f(*waiter);
  }

 private:
  std::map<std::string, Queue> queues_;
  std::deque<std::string> turns_;
  size_t waiting_ = 0;
};

}  // namespace tolvo::server
