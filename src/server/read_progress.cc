#include "server/read_progress.h"

#include <algorithm>

namespace tolvo::server {

ReadProgress::ReadProgress(Clock::time_point start, Source source, uint64_t taken)
    : source_(std::move(source)), start_(start), total_(taken) {
  if (!source_) return;
  // Nothing to judge by without a first reading: noted as handed instead.
  std::optional<uint64_t> at_start = source_();
  if (at_start) {
    base_ = *at_start - std::min(*at_start, taken);
    sampled_at_ = start;
  }
}

void ReadProgress::took(uint64_t total, Clock::time_point now) {
  std::lock_guard lock(mu_);
  took_locked(total, now);
}

void ReadProgress::handed(uint64_t total, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (sampled_at_)
    sample_locked(now, true);
  else
    took_locked(total, now);
}

void ReadProgress::sample_locked(Clock::time_point now, bool force) const {
  if (!sampled_at_ || (!force && now - *sampled_at_ < kMarkEvery)) return;
  sampled_at_ = now;
  std::optional<uint64_t> acked = source_();
  // A connection closing: what was read before stands.
  if (!acked) return;
  took_locked(*acked - std::min(*acked, base_), now);
}

void ReadProgress::took_locked(uint64_t total, Clock::time_point now) const {
  total_ = std::max(total_, total);
  // The last mark moves with the newest note until it is kMarkEvery past
  // the one before it.
  if (marks_.size() >= 2 && now - marks_[marks_.size() - 2].first < kMarkEvery)
    marks_.back() = {now, total_};
  else
    marks_.emplace_back(now, total_);
  // The oldest mark kept is the last one at or before now - kKept, which
  // any window ends at or after.
  while (marks_.size() >= 2 && marks_[1].first <= now - kKept) marks_.pop_front();
}

void ReadProgress::waited(Clock::duration d) {
  if (d <= Clock::duration::zero()) return;
  std::lock_guard lock(mu_);
  start_ += d;
  for (auto& mark : marks_) mark.first += d;
}

bool ReadProgress::stopped(Clock::time_point now, Clock::duration window, uint64_t rate) const {
  if (window <= Clock::duration::zero()) return true;
  std::lock_guard lock(mu_);
  // Read in its first window too: its marks then show the lumps it came
  // in.
  sample_locked(now, false);
  if (now - start_ < window) return false;
  const Clock::time_point from = now - window;
  // What the reader had taken by the window's start: the last mark at or
  // before it (a mark from later would make it look slower than it was).
  // And the largest rise within the window: progress comes in lumps (a
  // window's worth of segments acknowledged at once, a block handed
  // over), and the lump that opens the window holds bytes taken before
  // it as surely as the bytes taken at its end wait for the next one. A
  // reader is given the most favourable reading, its largest lump counted
  // twice: one whose window reopens only every 11 s, 100 KB at a time, is
  // taking 9 KB/s, not the 5 that the window alone holds. The rise up to
  // the first mark is no lump when no mark came before it: it holds what
  // the reader took before it was judged.
  uint64_t before = 0;
  uint64_t lump = 0;
  std::optional<uint64_t> last;
  for (const auto& [at, total] : marks_) {
    if (at <= from) {
      before = total;
      last = total;
      continue;
    }
    if (last) lump = std::max(lump, total - *last);
    last = total;
  }
  const double seconds = std::chrono::duration<double>(window).count();
  return static_cast<double>(total_ - before + lump) < static_cast<double>(rate) * seconds;
}

ReadProgress::Clock::time_point ReadProgress::stops_at(Clock::duration window, uint64_t rate) const {
  std::lock_guard lock(mu_);
  if (window <= Clock::duration::zero()) return start_;
  const double seconds = std::chrono::duration<double>(window).count();
  const double least = static_cast<double>(rate) * seconds;
  if (least <= 0) return Clock::time_point::max();
  // The window must start at or after the first mark (or the start, with
  // nothing taken) from which on less than least was taken.
  Clock::time_point from = start_;
  if (static_cast<double>(total_) >= least) {
    for (const auto& [at, total] : marks_) {
      if (static_cast<double>(total_ - total) < least) {
        from = at;
        break;
      }
    }
  }
  return std::max(start_, from) + window;
}

uint64_t ReadProgress::total() const {
  std::lock_guard lock(mu_);
  return total_;
}

}  // namespace tolvo::server
