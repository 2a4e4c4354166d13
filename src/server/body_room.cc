#include "server/body_room.h"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "server/watch.h"

namespace tolvo::server {

BodyRoom::Hold::~Hold() {
  std::lock_guard lock(room_->mu_);
  room_->reading_.erase(order_);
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
  room_->give_locked(*this, bytes < kFree ? 0 : bytes);
  room_->grant_locked();
}

void BodyRoom::Hold::done_reading() {
  std::lock_guard lock(room_->mu_);
  if (!reading_) return;
  reading_ = false;
  room_->reading_.erase(order_);
  room_->grant_locked();
}

void BodyRoom::give_locked(Hold& hold, uint64_t bytes) {
  held_ -= std::min(held_, hold.bytes_ - bytes);
  hold.bytes_ = bytes;
}

std::shared_ptr<BodyRoom::Hold> BodyRoom::start() {
  std::lock_guard lock(mu_);
  const uint64_t order = next_order_++;
  reading_.insert(order);
  return std::shared_ptr<Hold>(new Hold(this, order));
}

std::shared_ptr<BodyRoom::Hold> BodyRoom::start_never_waiting() {
  std::lock_guard lock(mu_);
  std::shared_ptr<Hold> hold(new Hold(this, next_order_++));
  hold->reading_ = false;
  return hold;
}

bool BodyRoom::fits_locked(const Waiter& w, bool first) const {
  const uint64_t others = held_ - std::min(held_, w.hold->bytes_);
  // The oldest body still being read goes on whenever the others are within
  // the bound, so that bodies holding parts never wait for each other.
  const bool oldest = w.hold->reading_ && !reading_.empty() && *reading_.begin() == w.hold->order_;
  if (oldest && others <= limit_) return true;
  return first && others + w.bytes <= limit_;
}

void BodyRoom::grant_locked() {
  bool first = true;
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    Waiter& w = **it;
    if (!fits_locked(w, first)) {
      // Those behind keep their turn, but the oldest body may pass them.
      first = false;
      ++it;
      continue;
    }
    held_ += w.bytes - w.hold->bytes_;
    w.hold->bytes_ = w.bytes;
    w.granted = true;
    w.waker->wake();
    it = waiters_.erase(it);
  }
}

boost::asio::awaitable<void> BodyRoom::grow(std::shared_ptr<Hold> hold, uint64_t bytes) {
  if (bytes < kFree) co_return;
  auto waiter = std::make_shared<Waiter>();
  waiter->hold = hold.get();
  waiter->bytes = bytes;
  {
    std::lock_guard lock(mu_);
    if (take_now_locked(*hold, bytes)) co_return;
  }
  waiter->waker = std::make_shared<Waker>(co_await boost::asio::this_coro::executor);
  {
    std::lock_guard lock(mu_);
    waiters_.push_back(waiter);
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
      if (!waiter->granted) std::erase(room->waiters_, waiter);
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
  if (!fits_locked(Waiter{.hold = &hold, .bytes = bytes, .waker = nullptr}, waiters_.empty())) return false;
  held_ += bytes - hold.bytes_;
  hold.bytes_ = bytes;
  return true;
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
  return waiters_.size();
}

BodyRoom& body_room() {
  static BodyRoom room(uint64_t{512} << 20);
  return room;
}

}  // namespace tolvo::server
