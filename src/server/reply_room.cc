/*
 * Keeps the server-wide bound on room held by large replies. A grant comes at once from the try_
 * forms, or from wait_for, which queues a Waiter under its party and suspends on its Waker until
 * grant_locked marks it granted. Each give-back (Grant destructor, shrink, release) and each new
 * or leaving waiter runs grant_locked under mu_: it serves the reserved waiter first, then offers
 * parties turns through PartyQueues. One waiting coroutine, the ticker, wakes every kReclaimTick
 * to unstick the room and cut stopped readers listed by stalled(). JobRoom keeps a per-thread
 * stack of job grants that for_reply, reserve and hold draw on through try_hold.
 */
#include "server/reply_room.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <string>

#include <boost/asio/this_coro.hpp>

#include "server/memory_trim.h"
#include "server/party.h"
#include "server/watch.h"

namespace tolvo::server {

// A borrowed grant lowers borrowed_ on its way back instead of marking the room as moved
// (give_back_locked).
ReplyRoom::Grant::~Grant() { room_->release(bytes_, party_, borrowed_); }

void ReplyRoom::Grant::shrink(uint64_t bytes) { room_->shrink(*this, bytes); }

void ReplyRoom::shrink(Grant& grant, uint64_t bytes) {
  uint64_t back = 0;
  {
    std::lock_guard lock(mu_);
    // Asking to keep as much as is held, or more, changes nothing and serves nobody.
    if (bytes >= grant.bytes_) return;
    back = grant.bytes_ - bytes;
    grant.bytes_ = bytes;
    give_back_locked(back, grant.party_, grant.borrowed_);
    // Served under the same lock, so a waiter that now fits is granted before another give-back or
    // take can interleave.
    grant_locked();
  }
  // Called after mu_ is let go, with the bytes actually given back.
  note_large_free(back);
}

// Example: held covers 3 MiB and bytes is 2 MiB, so it is kept. For 5 MiB the 3 MiB goes back
// first and 5 MiB is taken fresh; on failure held stays empty.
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
  // Example: bound 4 MiB gives 8 MiB. Any bound above half the maximum saturates instead of
  // wrapping, and the acquiring call then clips it to the party's bound.
  return bound > kMost / 2 ? kMost : 2 * bound;
}

void ReplyRoom::fit(std::shared_ptr<Grant>& held, uint64_t length) {
  // A small body drops the grant, so all its room goes back. A large one gives back the excess: 8
  // MiB held for a 3 MiB body returns 5 MiB.
  if (length < kLargeReply)
    held.reset();
  else if (held)
    held->shrink(length);
}

Task<std::shared_ptr<ReplyRoom::Grant>> ReplyRoom::acquire(uint64_t bytes, std::string party) {
  if (bytes < kLargeReply) co_return nullptr;
  co_return co_await wait_for(bytes, std::move(party), true);
}

// Unlike acquire, this has no small-size shortcut: every block takes room.
Task<std::shared_ptr<ReplyRoom::Grant>> ReplyRoom::acquire_block(uint64_t bytes, std::string party, bool starts) {
  co_return co_await wait_for(bytes, std::move(party), starts);
}

std::shared_ptr<ReplyRoom::Grant> ReplyRoom::try_acquire_block(uint64_t bytes, const std::string& party, bool starts) {
  {
    std::lock_guard lock(mu_);
    // Clipped to the party's bound, so an oversized block can still fit once nothing else is held.
    // past_kept_locked keeps nothing back when held_ is 0.
    bytes = std::min(bytes, bound_locked(party));
    if (!try_take_locked(bytes, party, starts)) return nullptr;
  }
  return std::make_shared<Grant>(this, bytes, party);
}

std::optional<std::shared_ptr<ReplyRoom::Grant>> ReplyRoom::try_acquire(uint64_t bytes, const std::string& party) {
  // An empty pointer means success with no room. nullopt means the room is short.
  if (bytes < kLargeReply) return std::shared_ptr<Grant>();
  uint64_t granted = 0;
  {
    std::lock_guard lock(mu_);
    granted = std::min(bytes, bound_locked(party));
    if (!try_take_locked(granted, party, true)) return std::nullopt;
  }
  return std::make_shared<Grant>(this, granted, party);
}

bool ReplyRoom::try_take_locked(uint64_t bytes, const std::string& party, bool starts) {
  // A party with queued waiters is refused, so a try never passes its own party's waiters.
  // waiting=false counts bytes as extra want, and reserved=false yields to the reserved waiter's
  // reserve.
  if (queues_.has(party) || bytes > room_for_locked(party, bytes, false, false, starts) ||
      !within_share_locked(party, bytes))
    return false;
  take_locked(bytes, party);
  return true;
}

void ReplyRoom::take_locked(uint64_t bytes, const std::string& party, bool waited) {
  // Each counter raised here is lowered again by give_back_locked.
  held_ += bytes;
  if (anonymous_party(party)) anonymous_held_ += bytes;
  queues_.take(party, bytes, waited);
}

Task<std::shared_ptr<ReplyRoom::Grant>> ReplyRoom::wait_for(uint64_t bytes, std::string party, bool starts) {
  auto waiter = std::make_shared<Waiter>();
  waiter->waker = std::make_shared<Waker>(co_await boost::asio::this_coro::executor);
  waiter->party = std::move(party);
  waiter->starts = starts;
  {
    std::lock_guard lock(mu_);
    // Clipping here keeps a waiter from wanting more than its party could ever hold.
    waiter->bytes = std::min(bytes, bound_locked(waiter->party));
    // With no one waiting, room may not have moved for long. Restarting the clock makes kStuck
    // count from when waiting began.
    if (queues_.waiting() == 0) moved_locked();
    queues_.push(waiter->party, waiter);
    reclaim_due_ = true;
    grant_locked();
    // A waiter not served at once may make a look at stalled replies due.
    if (!waiter->granted) reclaim_locked();
  }
  // A wait ended early (the client went away) leaves the queue, or gives
  // back what it was granted meanwhile.
  struct Leave {
    ReplyRoom* room;
    std::shared_ptr<Waiter> waiter;
    bool done = false;
    // Runs when the coroutine is destroyed before its loop breaks. Room granted meanwhile goes
    // back through release only after mu_ is let go, since release takes mu_ itself.
    ~Leave() {
      if (done) return;
      uint64_t back = 0;
      {
        std::lock_guard lock(room->mu_);
        if (waiter->granted)
          back = waiter->bytes;
        else
          room->drop_waiter_locked(waiter);
        // The departure may have freed a reservation or room that others can now use.
        room->grant_locked();
      }
      if (back > 0) room->release(back, waiter->party, waiter->borrowed);
    }
  } leave{this, waiter};
  // granted is checked under mu_ after each wake, so a wake that grants nothing just loops.
  for (;;) {
    bool ticks = false;
    {
      std::lock_guard lock(mu_);
      if (waiter->granted) break;
      // One waiter keeps time for all: thousands of waiters each looking
      // every tick cost more than the blocks they wait for.
      if (ticker_ == nullptr) ticker_ = waiter.get();
      ticks = ticker_ == waiter.get();
      if (ticks) {
        unstick_locked();
        if (waiter->granted) break;
        reclaim_locked();
      }
    }
    // Only the ticker waits with the kReclaimTick timeout; the others wait with none until woken.
    co_await waiter->waker->wait(ticks ? std::optional<Clock::duration>(kReclaimTick) : std::nullopt);
  }
  // The Grant now owns the room, carrying the waiter's borrowed flag, so Leave must not give it
  // back.
  leave.done = true;
  co_return std::make_shared<Grant>(this, waiter->bytes, waiter->party, waiter->borrowed);
}

void ReplyRoom::left_locked(const Waiter* waiter) {
  // Only the ticker's departure hands timekeeping on; any other waiter leaving changes nothing
  // here.
  if (ticker_ != waiter) return;
  ticker_ = nullptr;
  // Woken, the next takes the time on.
  if (Waiter* next = queues_.first()) next->waker->wake();
}

void ReplyRoom::drop_waiter_locked(const std::shared_ptr<Waiter>& waiter) {
  queues_.drop(waiter->party, waiter.get());
  if (reserved_for_ == waiter.get()) {
    // What was kept for it is free again.
    reserved_for_ = nullptr;
    reserve_ = 0;
  }
  left_locked(waiter.get());
}

bool ReplyRoom::covers(const std::shared_ptr<Grant>& grant, uint64_t bytes) const {
  if (bytes < kLargeReply) return true;
  if (!grant) return false;
  std::lock_guard lock(mu_);
  // Compared with the request clipped to the party's bound, so a grant of the whole anonymous part
  // covers any larger reply of that party.
  return grant->bytes() >= std::min(bytes, bound_locked(grant->party_));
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
  // Clamped so held_ cannot underflow.
  bytes = std::min(bytes, held_);
  held_ -= bytes;
  if (anonymous_party(party)) anonymous_held_ -= std::min(anonymous_held_, bytes);
  queues_.give(party, bytes);
  // While a waiter is reserved, each give-back adds to reserve_, capped at its bytes. Example: a 4
  // MiB waiter has 3 MiB kept, 2 MiB comes back, and reserve_ becomes 4 MiB.
  if (reserved_for_ != nullptr) reserve_ = std::min(reserved_for_->bytes, reserve_ + bytes);
  if (borrowed) {
    // The next waiter of a stuck room may borrow it in turn.
    borrowed_ -= std::min(borrowed_, bytes);
  } else {
    moved_locked();
  }
}

// Saturates at 0 when a lowered limit leaves held_ above it.
uint64_t ReplyRoom::unheld_locked() const { return limit_ - std::min(limit_, held_); }

uint64_t ReplyRoom::past_kept_locked() const {
  const uint64_t unheld = unheld_locked();
  // Example: limit 512 MiB with something held keeps 16 MiB, so 20 MiB unheld leaves 4 MiB. With
  // nothing held none is kept.
  const uint64_t kept = held_ == 0 ? 0 : limit_ / kKeptPart;
  return unheld > kept ? unheld - kept : 0;
}

uint64_t ReplyRoom::anonymous_limit_locked() const { return limit_ / kAnonymousShare; }

uint64_t ReplyRoom::anonymous_unheld_locked() const {
  const uint64_t part = anonymous_limit_locked();
  return part - std::min(part, anonymous_held_);
}

uint64_t ReplyRoom::bound_locked(const std::string& party) const {
  return anonymous_party(party) ? anonymous_limit_locked() : limit_;
}

bool ReplyRoom::holds_little_locked(const std::string& party, uint64_t bytes, bool waiting) const {
  const uint64_t held = queues_.held(party);
  uint64_t wanted = queues_.wanted(party);
  if (!waiting) wanted += bytes;
  // Little means holding nothing and wanting only this one request, or holding plus wanting at
  // most kLittle. Examples: 512 KiB held and 256 KiB wanted; nothing held and one 2 MiB request.
  // The subtraction runs only when held <= kLittle.
  return (held == 0 && wanted <= bytes) || (held <= kLittle && wanted <= kLittle - held);
}

uint64_t ReplyRoom::room_for_locked(const std::string& party, uint64_t bytes, bool waiting, bool reserved,
                                    bool starts) const {
  const bool little = starts && holds_little_locked(party, bytes, waiting);
  // Example for a party not holding little: limit 512 MiB and held 500 MiB give unheld 12 MiB and
  // kept 16 MiB, so can is 0.
  uint64_t can = little ? unheld_locked() : past_kept_locked();
  if (anonymous_party(party)) {
    const uint64_t unheld = anonymous_unheld_locked();
    // The anonymous part keeps its own kept share back on the same terms, except while no
    // anonymous room is held.
    const uint64_t kept = little || anonymous_held_ == 0 ? 0 : anonymous_limit_locked() / kKeptPart;
    can = std::min(can, unheld - std::min(unheld, kept));
  }
  // The reserve counts only up to what lies past the kept part: the reserve comes out of that
  // rest.
  const uint64_t kept_for_other = reserved ? 0 : std::min(reserve_, past_kept_locked());
  return can - std::min(can, kept_for_other);
}

uint64_t ReplyRoom::lendable_locked(const std::string& party, bool reserved) const {
  // A borrower may take the whole unheld room, kept part included, but only while the room is
  // stuck and no borrow is outstanding.
  if (!stuck_ || borrowed_ > 0) return 0;
  uint64_t unheld = unheld_locked();
  if (anonymous_party(party)) unheld = std::min(unheld, anonymous_unheld_locked());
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
  // Serving now lets the first waiter in turn that fits borrow of the kept part.
  grant_locked();
}

bool ReplyRoom::within_share_locked(const std::string& party, uint64_t bytes) const {
  return queues_.within_share(party, bytes, limit_, anonymous_limit_locked());
}

ReplyRoom::Queues::Turn ReplyRoom::serve_party_locked(Queues::Party& party) {
  using Turn = Queues::Turn;
  // A waiter no smaller than one that did not fit does not fit either; a
  // party's deep queue is looked into only so far: its turn comes again.
  constexpr int kLook = 8;
  // unfit holds the smallest size seen not to fit in this turn; larger non-reserved waiters are
  // skipped without counting toward kLook.
  uint64_t unfit = std::numeric_limits<uint64_t>::max();
  int looked = 0;
  for (auto it = party.queue.begin(); it != party.queue.end() && looked < kLook; ++it) {
    Waiter& w = **it;
    if (w.bytes >= unfit && reserved_for_ != &w) continue;
    ++looked;
    if (!within_share_locked(w.party, w.bytes)) {
      // Room is not kept for a waiter whose party may not take it. The party's turn then ends.
      if (reserved_for_ == &w) {
        reserved_for_ = nullptr;
        reserve_ = 0;
      }
      return Turn::kPastShare;
    }
    const bool reserved = reserved_for_ == &w;
    bool borrow = false;
    if (w.bytes > room_for_locked(w.party, w.bytes, true, reserved, w.starts)) {
      // Borrowing is tried only for a waiter that does not fit in the ordinary room.
      borrow = w.bytes <= lendable_locked(w.party, reserved);
      if (!borrow) {
        // Room given back from now on is kept for the first that does not
        // fit.
        if (reserved_for_ == nullptr) reserved_for_ = &w;
        // The reserved waiter does not lower unfit: its own reserve is counted for it alone, not
        // for the others.
        if (!reserved) unfit = std::min(unfit, w.bytes);
        // No party of this kind has room for its smallest waiter: the
        // turns of the others would grant nothing either.
        uint64_t most = unheld_locked();
        if (party.anonymous) most = std::min(most, anonymous_unheld_locked());
        // When even the smallest waiter of this kind exceeds what is unheld, the other parties'
        // turns are cut short as well.
        if (most < queues_.smallest(party.anonymous)) return Turn::kStop;
        continue;
      }
    }
    // A copy of the pointer keeps the Waiter alive after erase removes it from the queue.
    auto granted = *it;
    queues_.erase(party, it);
    grant_waiter_locked(*granted, borrow);
    return Turn::kGranted;
  }
  return Turn::kPassed;
}

void ReplyRoom::grant_waiter_locked(Waiter& w, bool borrow) {
  // A granted waiter no longer has room kept for it.
  if (reserved_for_ == &w) {
    reserved_for_ = nullptr;
    reserve_ = 0;
  }
  take_locked(w.bytes, w.party, true);
  if (borrow) {
    borrowed_ += w.bytes;
    w.borrowed = true;
  } else {
    moved_locked();
  }
  w.granted = true;
  w.waker->wake();
  // After a grant, the next waiter takes over timekeeping if this one was the ticker.
  left_locked(&w);
}

void ReplyRoom::grant_locked() {
  // Room is kept only for a waiter whose party may take it now: the others
  // would be passed over for it in turns that grant nothing.
  if (reserved_for_ != nullptr && !within_share_locked(reserved_for_->party, reserved_for_->bytes)) {
    reserved_for_ = nullptr;
    reserve_ = 0;
  }
  // Nothing can be kept beyond what is unheld, e.g. after set_limit lowers the bound.
  reserve_ = std::min(reserve_, unheld_locked());
  // The room kept goes to its waiter out of turn: the turns may end before
  // they reach it.
  if (Waiter* w = reserved_for_; w != nullptr && w->bytes <= room_for_locked(w->party, w->bytes, true, true, w->starts)) {
    queues_.drop(w->party, w);
    grant_waiter_locked(*w, false);
  }
  queues_.serve_in_turn([this](Queues::Party& party) { return serve_party_locked(party); });
}

uint64_t ReplyRoom::lack_locked() const {
  constexpr uint64_t kMost = std::numeric_limits<uint64_t>::max();
  const uint64_t want = queues_.wanted();
  const uint64_t free = past_kept_locked();
  // Saturating: the room being cut counts as coming.
  const uint64_t coming = free > kMost - cutting_ ? kMost : free + cutting_;
  // Example: waiters want 10 MiB, 3 MiB is free past the kept part, and 4 MiB is being cut, so the
  // lack is 3 MiB.
  return want > coming ? want - coming : 0;
}

void ReplyRoom::cut_locked(Stall::List::iterator at) {
  Stall::Entry& e = at->second;
  // cut_asked stops a second cut, and its room stays counted in cutting_ until the Stall is
  // destroyed.
  e.cut_asked = true;
  cutting_ += at->first;
  ++cut_count_;
  e.cut();
}

void ReplyRoom::reclaim_locked() {
  if (queues_.waiting() == 0 || stalls_.empty()) return;
  const Clock::time_point now = clock_();
  // Looked over again at once only when the last look found stopped
  // readers and the waiters changed since: otherwise none stopped since
  // but those listed meanwhile, which were looked at as they came.
  if (!(reclaim_due_ && reclaim_cut_) && now - reclaimed_at_ < kReclaimTick) return;
  reclaim_due_ = false;
  reclaim_cut_ = false;
  reclaimed_at_ = now;
  uint64_t lack = lack_locked();
  // The list is ordered by bytes, largest first, so the fewest cuts cover the lack.
  for (auto it = stalls_.begin(); it != stalls_.end() && lack > 0; ++it) {
    Stall::Entry& e = it->second;
    ++looked_;
    // Each look counts toward work(), whether the entry is cut or not.
    if (e.cut_asked || !e.progress->stopped(now, window_, kStallRate)) continue;
    lack -= std::min(lack, it->first);
    cut_locked(it);
    reclaim_cut_ = true;
  }
}

std::unique_ptr<ReplyRoom::Stall> ReplyRoom::stalled(std::shared_ptr<const ReadProgress> progress, uint64_t bytes,
                                                     std::function<void()> cut) {
  std::lock_guard lock(mu_);
  auto at = stalls_.emplace(bytes, Stall::Entry{.progress = std::move(progress), .cut = std::move(cut)});
  std::unique_ptr<Stall> stall(new Stall(this, at));
  // Only this one is new since the last look.
  if (queues_.waiting() > 0 && lack_locked() > 0 && at->second.progress->stopped(clock_(), window_, kStallRate)) {
    cut_locked(at);
    reclaim_cut_ = true;
  }
  return stall;
}

ReplyRoom::Stall::~Stall() {
  // Let go of outside the lock: what the cut holds is the reply's own.
  std::function<void()> cut;
  std::lock_guard lock(room_->mu_);
  // A reply cut ends soon after its write gives up: its room is counted as
  // coming back until then, and no more after.
  if (at_->second.cut_asked) room_->cutting_ -= std::min(room_->cutting_, at_->first);
  // Moved into the local declared before the lock_guard, so the function is destroyed after mu_ is
  // released.
  cut = std::move(at_->second.cut);
  room_->stalls_.erase(at_);
}

void ReplyRoom::set_stall_window(Clock::duration window) {
  std::lock_guard lock(mu_);
  window_ = window;
  // A new window may make waiting readers count as stopped, so the next reclaim need not wait a
  // tick.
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
  // Times are judged against the new clock at once, as a waiter's next tick would be.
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

uint64_t ReplyRoom::work() const {
  std::lock_guard lock(mu_);
  // Counts turns offered and stalled entries looked at, not waiters, so it stays flat as parties
  // grow.
  return queues_.turns() + looked_;
}

std::string ReplyRoom::check() const {
  std::lock_guard lock(mu_);
  return queues_.check();
}

void ReplyRoom::set_limit(uint64_t limit) {
  std::lock_guard lock(mu_);
  limit_ = limit;
  // No waiter waits for more than all it may hold.
  queues_.clip([this](const Queues::Party& party) { return bound_locked(party.key); });
  // Serving after the clip lets waiters that fit under the new bound go on.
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
// The innermost JobRoom on each thread; each JobRoom links back to the one it hides through
// outer_.
thread_local JobRoom* current_job_room = nullptr;
}  // namespace

// Nested JobRooms on one thread form a stack, so they must end in reverse order on that thread.
JobRoom::JobRoom(std::shared_ptr<ReplyRoom::Grant> held, std::string party)
    : held_(std::move(held)), party_(std::move(party)), outer_(current_job_room) {
  current_job_room = this;
}

JobRoom::~JobRoom() { current_job_room = outer_; }

std::optional<std::shared_ptr<ReplyRoom::Grant>> JobRoom::for_reply(uint64_t length) {
  JobRoom* room = current_job_room;
  // With no JobRoom on the thread, or for a small body, success comes with no grant.
  if (room == nullptr || length < ReplyRoom::kLargeReply) return std::shared_ptr<ReplyRoom::Grant>();
  if (!reply_room().try_hold(room->held_, length, room->party_)) {
    // The largest shortfall seen is kept, so the job's rerun waits for enough room for every reply
    // it gave up on.
    room->wanted_ = std::max(room->wanted_, length);
    return std::nullopt;
  }
  ReplyRoom::fit(room->held_, length);
  // The grant is moved out, so a later for_reply in the same job finds held_ empty and takes fresh
  // room.
  return std::move(room->held_);
}

bool JobRoom::reserve(uint64_t bound) {
  JobRoom* room = current_job_room;
  const uint64_t building = ReplyRoom::building(bound);
  // A hold taken earlier by hold() is kept when it already covers the building size.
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
  // Built on first use with a 512 MiB bound.
  static ReplyRoom room(uint64_t{512} << 20);
  return room;
}

}  // namespace tolvo::server
