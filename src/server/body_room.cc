#include "server/body_room.h"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "server/party.h"
#include "server/watch.h"

namespace tolvo::server {

BodyRoom::Hold::~Hold() {
  std::lock_guard lock(room_->mu_);
  room_->reading_.erase(order_);
  room_->anonymous_reading_.erase(order_);
  room_->give_locked(*this, 0);
  room_->grant_locked();
}

uint64_t BodyRoom::Hold::bytes() const {
  std::lock_guard lock(room_->mu_);
  return bytes_;
}

void BodyRoom::Hold::shrink(uint64_t bytes) {
  std::lock_guard lock(room_->mu_);
  if (bytes >= bytes_) return;
  room_->give_locked(*this, bytes);
  room_->grant_locked();
}

void BodyRoom::Hold::done_reading() {
  std::lock_guard lock(room_->mu_);
  if (!reading_) return;
  reading_ = false;
  room_->reading_.erase(order_);
  room_->anonymous_reading_.erase(order_);
  room_->grant_locked();
}

void BodyRoom::give_locked(Hold& hold, uint64_t bytes) {
  const uint64_t back = hold.bytes_ - std::min(hold.bytes_, bytes);
  held_ -= std::min(held_, back);
  if (hold.anonymous_) anonymous_held_ -= std::min(anonymous_held_, back);
  queues_.give(hold.party_, back);
  hold.bytes_ = bytes;
  if (reserved_for_ != nullptr) {
    const uint64_t need = reserved_for_->to - std::min(reserved_for_->to, reserved_for_->hold->bytes_);
    reserve_ = std::min(need, reserve_ + back);
  }
}

void BodyRoom::take_locked(Hold& hold, uint64_t bytes) {
  const uint64_t more = bytes - hold.bytes_;
  held_ += more;
  if (hold.anonymous_) anonymous_held_ += more;
  queues_.take(hold.party_, more);
  hold.bytes_ = bytes;
}

std::shared_ptr<BodyRoom::Hold> BodyRoom::start(std::string party, uint64_t first) {
  std::lock_guard lock(mu_);
  const uint64_t order = next_order_++;
  const bool anonymous = anonymous_party(party);
  std::shared_ptr<Hold> hold(new Hold(this, order, std::move(party), anonymous));
  reading_.emplace(order, hold.get());
  if (hold->anonymous_) anonymous_reading_.emplace(order, hold.get());
  if (first > 0) take_now_locked(*hold, first);
  return hold;
}

std::shared_ptr<BodyRoom::Hold> BodyRoom::start_never_waiting(std::string party) {
  std::lock_guard lock(mu_);
  const bool anonymous = anonymous_party(party);
  std::shared_ptr<Hold> hold(new Hold(this, next_order_++, std::move(party), anonymous));
  hold->reading_ = false;
  return hold;
}

uint64_t BodyRoom::free_locked() const {
  const uint64_t used = held_ + reserve_;
  return used >= limit_ ? 0 : limit_ - used;
}

uint64_t BodyRoom::anonymous_limit_locked() const { return limit_ / kAnonymousShare; }

bool BodyRoom::within_share_locked(const Hold& hold, uint64_t more) const {
  return queues_.within_share(hold.party_, more, limit_, anonymous_limit_locked());
}

uint64_t BodyRoom::share_locked(bool anonymous) const {
  return queues_.share(anonymous, limit_, anonymous_limit_locked());
}

bool BodyRoom::fits_locked(const Waiter& w) const {
  const Hold& hold = *w.hold;
  const uint64_t more = w.to - std::min(w.to, hold.bytes_);
  const uint64_t others = held_ - std::min(held_, hold.bytes_);
  const uint64_t anonymous_limit = anonymous_limit_locked();
  const uint64_t anonymous_others = anonymous_held_ - std::min(anonymous_held_, hold.anonymous_ ? hold.bytes_ : 0);
  // The oldest body still being read goes on whenever the others are within
  // the bound, so that bodies holding parts never wait for each other; and
  // the oldest of those with no user likewise within their share.
  const bool oldest = hold.reading_ && !reading_.empty() && reading_.begin()->first == hold.order_;
  const bool oldest_anonymous =
      hold.reading_ && !anonymous_reading_.empty() && anonymous_reading_.begin()->first == hold.order_;
  if (hold.anonymous_ && anonymous_others + w.to > anonymous_limit &&
      !(oldest_anonymous && anonymous_others <= anonymous_limit))
    return false;
  if (oldest && others <= limit_) return true;
  if (hold.anonymous_ && oldest_anonymous && anonymous_others <= anonymous_limit && others <= limit_) return true;
  if (!within_share_locked(hold, more)) return false;
  return more <= free_locked() + (reserved_for_ == &w ? reserve_ : 0);
}

BodyRoom::Queues::Turn BodyRoom::serve_party_locked(Queues::Party& party) {
  using Turn = Queues::Turn;
  // A party's deep queue is looked into only so far: its turn comes again.
  constexpr int kLook = 8;
  int looked = 0;
  for (auto it = party.queue.begin(); it != party.queue.end() && looked < kLook; ++it, ++looked) {
    Waiter& w = **it;
    if (!fits_locked(w)) {
      // Room given back from now on is kept for the first that does not
      // fit, while its party stays within its share.
      const bool within = within_share_locked(*w.hold, w.to - std::min(w.to, w.hold->bytes_));
      if (reserved_for_ == nullptr && within) reserved_for_ = &w;
      // The parties after this one hold at least as much: past their share
      // as well (the oldest bodies, which may go past it, went first).
      if (!within && party.held > 0 && party.held >= share_locked(party.anonymous)) return Turn::kStop;
      // No party of this kind has room for its smallest step.
      uint64_t most = free_locked() + reserve_;
      if (party.anonymous) {
        const uint64_t anonymous_limit = anonymous_limit_locked();
        most = std::min(most, anonymous_limit - std::min(anonymous_limit, anonymous_held_));
      }
      if (most < queues_.smallest(party.anonymous)) return Turn::kStop;
      continue;
    }
    auto granted = *it;
    queues_.erase(party, it);
    grant_waiter_locked(*granted);
    return Turn::kGranted;
  }
  return Turn::kPassed;
}

void BodyRoom::grant_waiter_locked(Waiter& w) {
  if (reserved_for_ == &w) {
    reserved_for_ = nullptr;
    reserve_ = 0;
  }
  take_locked(*w.hold, std::max(w.to, w.hold->bytes_));
  w.hold->waiting_ = nullptr;
  w.granted = true;
  w.waker->wake();
}

void BodyRoom::grant_locked() {
  if (reserved_for_ != nullptr &&
      !within_share_locked(*reserved_for_->hold, reserved_for_->to - std::min(reserved_for_->to,
                                                                                 reserved_for_->hold->bytes_))) {
    reserved_for_ = nullptr;
    reserve_ = 0;
  }
  reserve_ = std::min(reserve_, limit_ - std::min(limit_, held_));
  // The step room is kept for, and the oldest bodies, which may go past
  // the parties' shares, are served before the turns: those stop at the
  // first party past its share, and after a few that do not fit.
  if (Waiter* w = reserved_for_; w != nullptr && fits_locked(*w)) {
    queues_.drop(w->hold->party_, w);
    grant_waiter_locked(*w);
  }
  for (auto* reading : {&reading_, &anonymous_reading_}) {
    if (reading->empty()) continue;
    Hold& oldest = *reading->begin()->second;
    Waiter* w = oldest.waiting_;
    if (w == nullptr || !fits_locked(*w)) continue;
    queues_.drop(oldest.party_, w);
    grant_waiter_locked(*w);
  }
  queues_.serve_in_turn([this](Queues::Party& party) { return serve_party_locked(party); });
}

void BodyRoom::drop_waiter_locked(const std::shared_ptr<Waiter>& waiter) {
  queues_.drop(waiter->hold->party_, waiter.get());
  waiter->hold->waiting_ = nullptr;
  if (reserved_for_ == waiter.get()) {
    reserved_for_ = nullptr;
    reserve_ = 0;
  }
}

boost::asio::awaitable<void> BodyRoom::grow(std::shared_ptr<Hold> hold, uint64_t bytes) {
  // Read without the lock: only the hold's owner, here, changes what it
  // holds while it does not wait, and what a grant changed while it
  // waited reached it through the lock its wait ended under.
  if (hold->bytes_ >= bytes) co_return;
  {
    std::lock_guard lock(mu_);
    if (take_now_locked(*hold, bytes)) co_return;
  }
  auto waiter = std::make_shared<Waiter>();
  waiter->hold = hold.get();
  waiter->to = bytes;
  waiter->bytes = bytes - hold->bytes_;
  waiter->waker = std::make_shared<Waker>(co_await boost::asio::this_coro::executor);
  {
    std::lock_guard lock(mu_);
    hold->waiting_ = waiter.get();
    queues_.push(hold->party_, waiter);
    grant_locked();
  }
  // A wait ended early (the client went away) leaves the queue; room
  // granted meanwhile stays with the hold, which gives it back as it goes.
  struct Leave {
    BodyRoom* room;
    std::shared_ptr<Waiter> waiter;
    bool done = false;
    ~Leave() {
      if (done) return;
      std::lock_guard lock(room->mu_);
      if (!waiter->granted) room->drop_waiter_locked(waiter);
      room->grant_locked();
    }
  } leave{this, waiter};
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (waiter->granted) break;
    }
    co_await waiter->waker->wait(std::nullopt);
  }
  leave.done = true;
}

bool BodyRoom::take_now_locked(Hold& hold, uint64_t bytes) {
  if (hold.bytes_ >= bytes) return true;
  if (queues_.has(hold.party_)) return false;
  if (!fits_locked(Waiter{.hold = &hold, .to = bytes, .bytes = bytes - hold.bytes_, .waker = nullptr})) return false;
  take_locked(hold, bytes);
  return true;
}

bool BodyRoom::try_take(Hold& hold, uint64_t bytes) {
  std::lock_guard lock(mu_);
  return take_now_locked(hold, bytes);
}

bool BodyRoom::try_grow(Hold& hold, uint64_t bytes) {
  if (bytes < kFree) return true;
  std::lock_guard lock(mu_);
  return take_now_locked(hold, bytes);
}

void BodyRoom::set_limit(uint64_t limit) {
  std::lock_guard lock(mu_);
  limit_ = limit;
  grant_locked();
}

uint64_t BodyRoom::limit() const {
  std::lock_guard lock(mu_);
  return limit_;
}

uint64_t BodyRoom::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

size_t BodyRoom::waiting() const {
  std::lock_guard lock(mu_);
  return queues_.waiting();
}

uint64_t BodyRoom::turns() const {
  std::lock_guard lock(mu_);
  return queues_.turns();
}

std::string BodyRoom::check() const {
  std::lock_guard lock(mu_);
  return queues_.check();
}

BodyRoom& body_room() {
  static BodyRoom room(uint64_t{512} << 20);
  return room;
}

}  // namespace tolvo::server
