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
// cut: readers stop while it waits.
constexpr std::chrono::milliseconds kReclaimTick(100);
}  // namespace

ReplyRoom::Grant::~Grant() { room_->release(bytes_, party_, borrowed_); }

void ReplyRoom::Grant::shrink(uint64_t bytes) { room_->shrink(*this, bytes); }

void ReplyRoom::shrink(Grant& grant, uint64_t bytes) {
  uint64_t back = 0;
  {
    std::lock_guard lock(mu_);
    if (bytes >= grant.bytes_) return;
    back = grant.bytes_ - bytes;
    grant.bytes_ = bytes;
    give_back_locked(back, grant.party_, grant.borrowed_);
    grant_locked();
  }
  note_large_free(back);
}

bool ReplyRoom::try_hold(std::shared_ptr<Grant>& held, uint64_t bytes, const std::string& party) {
  if (covers(held, bytes)) return true;
  // Given back first: the same reply never holds room twice.
  held.reset();
  auto granted = try_acquire(bytes, party);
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

Task<std::shared_ptr<ReplyRoom::Grant>> ReplyRoom::acquire(uint64_t bytes, std::string party) {
  if (bytes < kLargeReply) co_return nullptr;
  co_return co_await wait_for(bytes, std::move(party));
}

Task<std::shared_ptr<ReplyRoom::Grant>> ReplyRoom::acquire_block(uint64_t bytes, std::string party) {
  co_return co_await wait_for(bytes, std::move(party));
}

std::shared_ptr<ReplyRoom::Grant> ReplyRoom::try_acquire_block(uint64_t bytes, const std::string& party) {
  {
    std::lock_guard lock(mu_);
    bytes = std::min(bytes, limit_);
    if (!try_take_locked(bytes, party)) return nullptr;
  }
  return std::make_shared<Grant>(this, bytes, party);
}

std::optional<std::shared_ptr<ReplyRoom::Grant>> ReplyRoom::try_acquire(uint64_t bytes, const std::string& party) {
  if (bytes < kLargeReply) return std::shared_ptr<Grant>();
  uint64_t granted = 0;
  {
    std::lock_guard lock(mu_);
    granted = std::min(bytes, limit_);
    if (!try_take_locked(granted, party)) return std::nullopt;
  }
  return std::make_shared<Grant>(this, granted, party);
}

bool ReplyRoom::try_take_locked(uint64_t bytes, const std::string& party) {
  if (queues_.has(party) || bytes > room_for_locked(party, bytes, false, false) || !within_share_locked(party, bytes))
    return false;
  held_ += bytes;
  held_by_[party] += bytes;
  return true;
}

Task<std::shared_ptr<ReplyRoom::Grant>> ReplyRoom::wait_for(uint64_t bytes, std::string party) {
  auto waiter = std::make_shared<Waiter>();
  waiter->waker = std::make_shared<Waker>(co_await boost::asio::this_coro::executor);
  waiter->party = std::move(party);
  {
    std::lock_guard lock(mu_);
    waiter->bytes = std::min(bytes, limit_);
    if (queues_.waiting() == 0) moved_locked();
    queues_.push(waiter->party, waiter);
    wanted_by_[waiter->party] += waiter->bytes;
    reclaim_due_ = true;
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
          room->drop_waiter_locked(waiter);
        room->grant_locked();
      }
      if (back > 0) room->release(back, waiter->party, waiter->borrowed);
    }
  } leave{this, waiter};
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (waiter->granted) break;
      unstick_locked();
      if (waiter->granted) break;
      reclaim_locked();
    }
    co_await waiter->waker->wait(kReclaimTick);
  }
  leave.done = true;
  co_return std::make_shared<Grant>(this, waiter->bytes, waiter->party, waiter->borrowed);
}

void ReplyRoom::drop_waiter_locked(const std::shared_ptr<Waiter>& waiter) {
  queues_.drop(waiter->party, waiter);
  unwant_locked(waiter->party, waiter->bytes);
  if (reserved_for_ == waiter.get()) {
    // What was kept for it is free again.
    reserved_for_ = nullptr;
    reserve_ = 0;
  }
}

bool ReplyRoom::covers(const std::shared_ptr<Grant>& grant, uint64_t bytes) const {
  if (bytes < kLargeReply) return true;
  if (!grant) return false;
  std::lock_guard lock(mu_);
  return grant->bytes() >= std::min(bytes, limit_);
}

void ReplyRoom::release(uint64_t bytes, const std::string& party, bool borrowed) {
  {
    std::lock_guard lock(mu_);
    give_back_locked(bytes, party, borrowed);
    grant_locked();
  }
  note_large_free(bytes);
}

void ReplyRoom::give_back_locked(uint64_t bytes, const std::string& party, bool borrowed) {
  bytes = std::min(bytes, held_);
  held_ -= bytes;
  if (auto it = held_by_.find(party); it != held_by_.end()) {
    it->second -= std::min(it->second, bytes);
    if (it->second == 0) held_by_.erase(it);
  }
  if (reserved_for_ != nullptr) reserve_ = std::min(reserved_for_->bytes, reserve_ + bytes);
  if (borrowed) {
    // The next waiter of a stuck room may borrow it in turn.
    borrowed_ -= std::min(borrowed_, bytes);
  } else {
    moved_locked();
  }
}

uint64_t ReplyRoom::unheld_locked() const { return limit_ - std::min(limit_, held_); }

uint64_t ReplyRoom::past_kept_locked() const {
  const uint64_t unheld = unheld_locked();
  const uint64_t kept = held_ == 0 ? 0 : limit_ / kKeptPart;
  return unheld > kept ? unheld - kept : 0;
}

void ReplyRoom::unwant_locked(const std::string& party, uint64_t bytes) {
  if (auto it = wanted_by_.find(party); it != wanted_by_.end()) {
    it->second -= std::min(it->second, bytes);
    if (it->second == 0) wanted_by_.erase(it);
  }
}

bool ReplyRoom::holds_little_locked(const std::string& party, uint64_t bytes, bool waiting) const {
  auto held_it = held_by_.find(party);
  auto wanted_it = wanted_by_.find(party);
  const uint64_t held = held_it == held_by_.end() ? 0 : held_it->second;
  uint64_t wanted = wanted_it == wanted_by_.end() ? 0 : wanted_it->second;
  if (!waiting) wanted += bytes;
  return (held == 0 && wanted <= bytes) || (held <= kLittle && wanted <= kLittle - held);
}

uint64_t ReplyRoom::room_for_locked(const std::string& party, uint64_t bytes, bool waiting, bool reserved) const {
  const uint64_t can = holds_little_locked(party, bytes, waiting) ? unheld_locked() : past_kept_locked();
  const uint64_t kept_for_other = reserved ? 0 : std::min(reserve_, past_kept_locked());
  return can - std::min(can, kept_for_other);
}

uint64_t ReplyRoom::lendable_locked(bool reserved) const {
  if (!stuck_ || borrowed_ > 0) return 0;
  const uint64_t unheld = unheld_locked();
  const uint64_t kept_for_other = reserved ? 0 : std::min(reserve_, past_kept_locked());
  return unheld - std::min(unheld, kept_for_other);
}

void ReplyRoom::moved_locked() {
  moved_at_ = clock_();
  stuck_ = false;
}

void ReplyRoom::unstick_locked() {
  if (stuck_ || queues_.waiting() == 0 || clock_() - moved_at_ < kStuck) return;
  stuck_ = true;
  grant_locked();
}

bool ReplyRoom::within_share_locked(const std::string& party, uint64_t bytes) const {
  return queues_.within_share(held_by_, party, bytes, limit_);
}

bool ReplyRoom::serve_party_locked(Queue& queue) {
  // A waiter no smaller than one that did not fit does not fit either: a
  // crowd's queue of blocks is passed over at a comparison a waiter.
  uint64_t unfit = std::numeric_limits<uint64_t>::max();
  for (auto it = queue.begin(); it != queue.end(); ++it) {
    Waiter& w = **it;
    if (w.bytes > limit_) {
      unwant_locked(w.party, w.bytes - limit_);
      w.bytes = limit_;
    }
    if (w.bytes >= unfit && reserved_for_ != &w) continue;
    if (!within_share_locked(w.party, w.bytes)) {
      if (reserved_for_ == &w) {
        reserved_for_ = nullptr;
        reserve_ = 0;
      }
      return false;
    }
    const bool reserved = reserved_for_ == &w;
    bool borrow = false;
    if (w.bytes > room_for_locked(w.party, w.bytes, true, reserved)) {
      borrow = w.bytes <= lendable_locked(reserved);
      if (!borrow) {
        // Room given back from now on is kept for the first that does not
        // fit.
        if (reserved_for_ == nullptr) reserved_for_ = &w;
        if (!reserved) unfit = std::min(unfit, w.bytes);
        continue;
      }
    }
    if (reserved) {
      reserved_for_ = nullptr;
      reserve_ = 0;
    }
    held_ += w.bytes;
    held_by_[w.party] += w.bytes;
    unwant_locked(w.party, w.bytes);
    if (borrow) {
      borrowed_ += w.bytes;
      w.borrowed = true;
    } else {
      moved_locked();
    }
    w.granted = true;
    w.waker->wake();
    queue.erase(it);
    return true;
  }
  return false;
}

void ReplyRoom::grant_locked() {
  reserve_ = std::min(reserve_, limit_ - std::min(limit_, held_));
  queues_.serve_in_turn([this](Queue& queue) { return serve_party_locked(queue); });
}

void ReplyRoom::reclaim_locked() {
  if (queues_.waiting() == 0 || stalls_.empty()) return;
  const Clock::time_point now = clock_();
  if (!reclaim_due_ && now - reclaimed_at_ < kReclaimTick) return;
  reclaim_due_ = false;
  reclaimed_at_ = now;
  constexpr uint64_t kMost = std::numeric_limits<uint64_t>::max();
  uint64_t want = 0;
  queues_.for_each([&](const Waiter& w) { want = w.bytes > kMost - want ? kMost : want + w.bytes; });
  // The kept part is not counted on: it is for parties that hold none.
  const uint64_t free = past_kept_locked();
  const uint64_t coming = free > kMost - cutting_ ? kMost : free + cutting_;
  if (want <= coming) return;
  uint64_t lack = want - coming;
  for (auto it = stalls_.begin(); it != stalls_.end() && lack > 0; ++it) {
    Stall::Entry& e = it->second;
    if (e.cut_asked || !e.progress->stopped(now, window_, kStallRate)) continue;
    e.cut_asked = true;
    cutting_ += it->first;
    ++cut_count_;
    lack -= std::min(lack, it->first);
    e.cut();
  }
}

std::unique_ptr<ReplyRoom::Stall> ReplyRoom::stalled(std::shared_ptr<const ReadProgress> progress, uint64_t bytes,
                                                     std::function<void()> cut) {
  std::lock_guard lock(mu_);
  auto at = stalls_.emplace(bytes, Stall::Entry{.progress = std::move(progress), .cut = std::move(cut)});
  std::unique_ptr<Stall> stall(new Stall(this, at));
  reclaim_due_ = true;
  reclaim_locked();
  return stall;
}

ReplyRoom::Stall::~Stall() {
  // Let go of outside the lock: what the cut holds is the reply's own.
  std::function<void()> cut;
  std::lock_guard lock(room_->mu_);
  // A reply cut ends soon after its write gives up: its room is counted as
  // coming back until then, and no more after.
  if (at_->second.cut_asked) room_->cutting_ -= std::min(room_->cutting_, at_->first);
  cut = std::move(at_->second.cut);
  room_->stalls_.erase(at_);
}

void ReplyRoom::set_stall_window(Clock::duration window) {
  std::lock_guard lock(mu_);
  window_ = window;
  reclaim_due_ = true;
}

ReplyRoom::Clock::duration ReplyRoom::stall_window() const {
  std::lock_guard lock(mu_);
  return window_;
}

void ReplyRoom::set_clock(std::function<Clock::time_point()> clock) {
  std::lock_guard lock(mu_);
  clock_ = std::move(clock);
  reclaim_due_ = true;
  unstick_locked();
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
  return queues_.waiting();
}

namespace {
thread_local JobRoom* current_job_room = nullptr;
}  // namespace

JobRoom::JobRoom(std::shared_ptr<ReplyRoom::Grant> held, std::string party)
    : held_(std::move(held)), party_(std::move(party)), outer_(current_job_room) {
  current_job_room = this;
}

JobRoom::~JobRoom() { current_job_room = outer_; }

std::optional<std::shared_ptr<ReplyRoom::Grant>> JobRoom::for_reply(uint64_t length) {
  JobRoom* room = current_job_room;
  if (room == nullptr || length < ReplyRoom::kLargeReply) return std::shared_ptr<ReplyRoom::Grant>();
  if (!reply_room().try_hold(room->held_, length, room->party_)) {
    room->wanted_ = std::max(room->wanted_, length);
    return std::nullopt;
  }
  ReplyRoom::fit(room->held_, length);
  return std::move(room->held_);
}

bool JobRoom::reserve(uint64_t bound) {
  JobRoom* room = current_job_room;
  const uint64_t building = ReplyRoom::building(bound);
  if (room == nullptr || reply_room().try_hold(room->held_, building, room->party_)) return true;
  room->wanted_ = std::max(room->wanted_, building);
  return false;
}

bool JobRoom::hold(uint64_t bytes) {
  JobRoom* room = current_job_room;
  if (room == nullptr || reply_room().try_hold(room->held_, bytes, room->party_)) return true;
  room->wanted_ = std::max(room->wanted_, bytes);
  return false;
}

ReplyRoom& reply_room() {
  static ReplyRoom room(uint64_t{512} << 20);
  return room;
}

}  // namespace tolvo::server
