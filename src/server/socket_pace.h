// SocketPace: the not-sent low-water mark one connection's writes go by,
// which follows what its reader takes.
//
// Every writer gets the common share of the kernel's memory
// (socket_share.h), which thousands of writers bring down to 16 KiB. A
// reader that takes its bytes as fast as they come needs more between two
// wake-ups of its writer: at 16 KiB a sync download's reply went out in
// 32 KiB blocks, each a hand-off between threads and a turn in its
// thread's lane, and beside 10,000 link readers it ran 6 times slower at 7
// times the cores. So a reader that acknowledged at least kFastTake within
// a window of at least kWindow is fast, and its socket gets
// SocketShare::kMost, taken from the share's part for fast writers, until a
// window in which it took less than a quarter of that rate (a reader that
// slowed, or a connection that went idle between replies), when it goes
// back to the common mark.
//
// A window is judged only once it is kWindow long, so a slow reader's
// first bytes, which its receive buffer takes at once (128 KiB, with the
// mark's worth behind them), never make it look fast; a link reader at
// 10 KiB/s is judged over the seconds between its writes. The
// acknowledgements are read at most once a window.
//
// Thread-safe: the connection's thread and the pool's job that sends a
// stream's block both ask.
#ifndef TOLVO_SERVER_SOCKET_PACE_H_
#define TOLVO_SERVER_SOCKET_PACE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "server/socket_share.h"

namespace tolvo::server {

class SocketPace {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kWindow = std::chrono::milliseconds(20);
  // What a fast reader takes in a window: about 50 MB/s.
  static constexpr uint64_t kFastTake = 1 << 20;
  // The bytes the reader has acknowledged over the connection's life
  // (SocketAcks::acknowledged); none when they cannot be told, which keeps
  // the reader at the common mark.
  using Acked = std::function<std::optional<uint64_t>()>;

  SocketPace(SocketShare& share, Acked acked);
  ~SocketPace();
  SocketPace(const SocketPace&) = delete;
  SocketPace& operator=(const SocketPace&) = delete;

  // The mark to write by now: SocketShare::kMost while the reader is fast
  // and the share's part has room for it, else the common mark. Judges the
  // window when it is over.
  size_t mark(Clock::time_point now);

  // Whether the reader is fast now and holds its part of the budget.
  bool fast() const;

  // The reply ends: the part of the budget goes back, so that connections
  // between replies hold none. The judgement stands: a next reply that
  // comes within the window takes it again.
  void idle();

 private:
  // Requires mu_.
  void judge(Clock::time_point now);

  SocketShare& share_;
  const Acked acked_;
  mutable std::mutex mu_;
  bool started_ = false;
  Clock::time_point window_start_{};
  uint64_t window_acked_ = 0;
  bool fast_ = false;
  bool holds_ = false;
};

}  // namespace tolvo::server

#endif  // TOLVO_SERVER_SOCKET_PACE_H_
