/*
 * Each mark judges the reader's rate over windows of at least kWindow from its acknowledged count,
 * then takes or gives back the share's fast part so that holds_ follows fast_. idle and the
 * destructor hand back a held part.
 */
#include "server/socket_pace.h"

#include <algorithm>
#include <utility>

namespace tolvo::server {

SocketPace::SocketPace(SocketShare& share, Acked acked) : share_(share), acked_(std::move(acked)) {}

SocketPace::~SocketPace() {
  if (holds_) share_.give_fast();
}

void SocketPace::judge(Clock::time_point now) {
  if (started_ && now - window_start_ < kWindow) return;
  const std::optional<uint64_t> acked = acked_ ? acked_() : std::nullopt;
  if (!acked) {
    fast_ = false;
    started_ = false;
    return;
  }
  if (started_) {
    // The min keeps a count below the window's start from wrapping: 3 MiB acked after 1 MiB at the
    // start gives took = 2 MiB.
    const uint64_t took = *acked - std::min(*acked, window_acked_);
    // Rates compared as bytes times durations, in microseconds: a window
    // of a day at 50 MB/s is far within 64 bits.
    const auto window = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(kWindow).count());
    const auto elapsed =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - window_start_).count());
    // A reader turns fast at kFastTake per kWindow and turns slow only below a quarter of it; in
    // between fast_ stays as it was, so 512 KiB in 20 ms keeps a fast reader fast.
    if (took * window >= kFastTake * elapsed)
      fast_ = true;
    else if (4 * took * window < kFastTake * elapsed)
      fast_ = false;
  }
  started_ = true;
  window_start_ = now;
  window_acked_ = *acked;
}

size_t SocketPace::mark(Clock::time_point now) {
  std::lock_guard lock(mu_);
  judge(now);
  // take_fast may refuse when the part is full; the reader then writes by the common mark and
  // tries again at its next mark.
  if (fast_ && !holds_) holds_ = share_.take_fast();
  if (!fast_ && holds_) {
    share_.give_fast();
    holds_ = false;
  }
  return holds_ ? SocketShare::kMost : share_.low_water();
}

bool SocketPace::fast() const {
  std::lock_guard lock(mu_);
  return holds_;
}

void SocketPace::idle() {
  std::lock_guard lock(mu_);
  if (!holds_) return;
  share_.give_fast();
  holds_ = false;
}

}  // namespace tolvo::server
