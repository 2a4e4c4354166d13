#include "server/reply_room.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>

#include <boost/asio/this_coro.hpp>

#include "server/memory_trim.h"
#include "server/watch.h"

namespace tolvo::server {

namespace {
// How often a reply waiting for room looks again for stalled replies to
// cut: blocks age past the floor while it waits.
constexpr std::chrono::milliseconds kReclaimTick(100);
}  // namespace

ReplyRoom::Grant::~Grant() { room_->release(bytes_); }

void ReplyRoom::Grant::shrink(uint64_t bytes) { room_->shrink(*this, bytes); }

void ReplyRoom::shrink(Grant& grant, uint64_t bytes) {
  uint64_t back = 0;
  {
    std::lock_guard lock(mu_);
    if (bytes >= grant.bytes_) return;
    back = grant.bytes_ - bytes;
    held_ -= std::min(held_, back);
    grant.bytes_ = bytes;
    grant_locked();
  }
  note_large_free(back);
}

bool ReplyRoom::try_hold(std::shared_ptr<Grant>& held, uint64_t bytes) {
  if (covers(held, bytes)) return true;
  // Given back first: the same reply never holds room twice.
  held.reset();
  auto granted = try_acquire(bytes);
  if (!granted) return false;
  held = std::move(*granted);
  return true;
}

uint64_t ReplyRoom::building(uint64_t bound) {
  constexpr uint64_t kMost = std::numeric_limits<uint64_t>::max();
  return bound > kMost / 2 ? kMost : 2 * bound;
}

void ReplyRoom::fit(std::shared_ptr<Grant>& held, uint64_t length) {
  if (length < kLargeReply)
    held.reset();
  else if (held)
    held->shrink(length);
}

Task<std::shared_ptr<ReplyRoom::Grant>> ReplyRoom::acquire(uint64_t bytes) {
  if (bytes < kLargeReply) co_return nullptr;
  co_return co_await wait_for(bytes);
}

Task<std::shared_ptr<ReplyRoom::Grant>> ReplyRoom::acquire_block(uint64_t bytes) {
  co_return co_await wait_for(bytes);
}

std::shared_ptr<ReplyRoom::Grant> ReplyRoom::try_acquire_block(uint64_t bytes) {
  std::lock_guard lock(mu_);
  bytes = std::min(bytes, limit_);
  if (!waiters_.empty() || held_ + bytes > limit_) return nullptr;
  held_ += bytes;
  return std::make_shared<Grant>(this, bytes);
}

Task<std::shared_ptr<ReplyRoom::Grant>> ReplyRoom::wait_for(uint64_t bytes) {
  auto waiter = std::make_shared<Waiter>();
  waiter->waker = std::make_shared<Waker>(co_await boost::asio::this_coro::executor);
  {
    std::lock_guard lock(mu_);
    waiter->bytes = std::min(bytes, limit_);
    waiters_.push_back(waiter);
    grant_locked();
  }
  // A wait ended early (the client went away) leaves the queue, or gives
  // back what it was granted meanwhile.
  struct Leave {
    ReplyRoom* room;
    std::shared_ptr<Waiter> waiter;
    bool done = false;
    ~Leave() {
      if (done) return;
      uint64_t back = 0;
      {
        std::lock_guard lock(room->mu_);
        if (waiter->granted)
          back = waiter->bytes;
        else
          std::erase(room->waiters_, waiter);
        room->grant_locked();
      }
      if (back > 0) room->release(back);
    }
  } leave{this, waiter};
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (waiter->granted) break;
      reclaim_locked();
    }
    co_await waiter->waker->wait(kReclaimTick);
  }
  leave.done = true;
  co_return std::make_shared<Grant>(this, waiter->bytes);
}

std::optional<std::shared_ptr<ReplyRoom::Grant>> ReplyRoom::try_acquire(uint64_t bytes) {
  if (bytes < kLargeReply) return std::shared_ptr<Grant>();
  uint64_t granted = 0;
  {
    std::lock_guard lock(mu_);
    granted = std::min(bytes, limit_);
    if (!waiters_.empty() || held_ + granted > limit_) return std::nullopt;
    held_ += granted;
  }
  return std::make_shared<Grant>(this, granted);
}

bool ReplyRoom::covers(const std::shared_ptr<Grant>& grant, uint64_t bytes) const {
  if (bytes < kLargeReply) return true;
  if (!grant) return false;
  std::lock_guard lock(mu_);
  return grant->bytes() >= std::min(bytes, limit_);
}

void ReplyRoom::release(uint64_t bytes) {
  {
    std::lock_guard lock(mu_);
    held_ -= std::min(held_, bytes);
    grant_locked();
  }
  note_large_free(bytes);
}

void ReplyRoom::grant_locked() {
  while (!waiters_.empty()) {
    Waiter& w = *waiters_.front();
    w.bytes = std::min(w.bytes, limit_);
    if (held_ + w.bytes > limit_) break;
    held_ += w.bytes;
    w.granted = true;
    w.waker->wake();
    waiters_.pop_front();
  }
}

void ReplyRoom::reclaim_locked() {
  if (waiters_.empty() || stalls_.empty()) return;
  constexpr uint64_t kMost = std::numeric_limits<uint64_t>::max();
  uint64_t want = 0;
  for (const auto& w : waiters_) want = w->bytes > kMost - want ? kMost : want + w->bytes;
  const uint64_t free = limit_ - std::min(limit_, held_);
  const uint64_t coming = free > kMost - cutting_ ? kMost : free + cutting_;
  if (want <= coming) return;
  uint64_t lack = want - coming;
  const auto aged = std::chrono::steady_clock::now() - floor_;
  for (auto it = stalls_.begin(); it != stalls_.end() && lack > 0 && it->first <= aged; ++it) {
    Stall::Entry& e = it->second;
    if (e.cut_asked) continue;
    e.cut_asked = true;
    cutting_ += e.bytes;
    ++cut_count_;
    lack -= std::min(lack, e.bytes);
    e.cut();
  }
}

std::unique_ptr<ReplyRoom::Stall> ReplyRoom::stalled(std::chrono::steady_clock::time_point since, uint64_t bytes,
                                                     std::function<void()> cut) {
  std::lock_guard lock(mu_);
  auto at = stalls_.emplace(since, Stall::Entry{.bytes = bytes, .cut = std::move(cut)});
  std::unique_ptr<Stall> stall(new Stall(this, at));
  reclaim_locked();
  return stall;
}

ReplyRoom::Stall::~Stall() {
  // Let go of outside the lock: what the cut holds is the reply's own.
  std::function<void()> cut;
  std::lock_guard lock(room_->mu_);
  // A reply cut ends soon after its write gives up: its room is counted as
  // coming back until then, and no more after.
  if (at_->second.cut_asked) room_->cutting_ -= std::min(room_->cutting_, at_->second.bytes);
  cut = std::move(at_->second.cut);
  room_->stalls_.erase(at_);
}

void ReplyRoom::set_stall_floor(std::chrono::steady_clock::duration floor) {
  std::lock_guard lock(mu_);
  floor_ = floor;
}

std::chrono::steady_clock::duration ReplyRoom::stall_floor() const {
  std::lock_guard lock(mu_);
  return floor_;
}

size_t ReplyRoom::stalled_now() const {
  std::lock_guard lock(mu_);
  return stalls_.size();
}

uint64_t ReplyRoom::stalls_cut() const {
  std::lock_guard lock(mu_);
  return cut_count_;
}

void ReplyRoom::set_limit(uint64_t limit) {
  std::lock_guard lock(mu_);
  limit_ = limit;
  grant_locked();
}

uint64_t ReplyRoom::limit() const {
  std::lock_guard lock(mu_);
  return limit_;
}

uint64_t ReplyRoom::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

size_t ReplyRoom::waiting() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

namespace {
thread_local JobRoom* current_job_room = nullptr;
}  // namespace

JobRoom::JobRoom(std::shared_ptr<ReplyRoom::Grant> held) : held_(std::move(held)), outer_(current_job_room) {
  current_job_room = this;
}

JobRoom::~JobRoom() { current_job_room = outer_; }

std::optional<std::shared_ptr<ReplyRoom::Grant>> JobRoom::for_reply(uint64_t length) {
  JobRoom* room = current_job_room;
  if (room == nullptr || length < ReplyRoom::kLargeReply) return std::shared_ptr<ReplyRoom::Grant>();
  if (!reply_room().try_hold(room->held_, length)) {
    room->wanted_ = std::max(room->wanted_, length);
    return std::nullopt;
  }
  ReplyRoom::fit(room->held_, length);
  return std::move(room->held_);
}

bool JobRoom::reserve(uint64_t bound) {
  JobRoom* room = current_job_room;
  const uint64_t building = ReplyRoom::building(bound);
  if (room == nullptr || reply_room().try_hold(room->held_, building)) return true;
  room->wanted_ = std::max(room->wanted_, building);
  return false;
}

bool JobRoom::hold(uint64_t bytes) {
  JobRoom* room = current_job_room;
  if (room == nullptr || reply_room().try_hold(room->held_, bytes)) return true;
  room->wanted_ = std::max(room->wanted_, bytes);
  return false;
}

ReplyRoom& reply_room() {
  static ReplyRoom room(uint64_t{512} << 20);
  return room;
}

}  // namespace tolvo::server
