// How much of its reply a connection's socket may hold that it has not sent
// yet: its not-sent low-water mark, and the most one write hands it.
//
// Every socket on the host draws on one pool of kernel memory (tcp_mem).
// Past its pressure mark the kernel trims and drops the segments of every
// socket, whose senders then wait out retransmission timeouts: a request
// that needs neither a core nor the reply room still waits seconds. With
// a fixed mark of 256 KiB, 10,000 link readers each took their next block
// whole into the kernel, about 2 GB, and every reply on the host stalled
// while their wave lasted. So the server's connections that write replies
// share a budget, a part of that pressure mark: a few writers each get the
// most (kMost, which a fast reader needs between two wake-ups), thousands
// get less, down to kLeast, and the rest of their blocks waits in the
// reply room, within the server's own bound. A socket never holds more
// than twice its mark unsent: it is written to only below the mark, at
// most a mark at a time.
//
// A reader that takes its bytes as fast as they come needs more: at the
// common mark its reply goes out in small blocks, each a hand-off between
// threads, and one sync download beside 10,000 link readers ran 6 times
// slower at 7 times the cores. Such a writer (socket_pace.h) takes kMost
// out of a part of the budget kept for them (a quarter), and the common
// mark is what is left split between all the writers.
//
// Thread-safe.
#ifndef TOLVO_SERVER_SOCKET_SHARE_H_
#define TOLVO_SERVER_SOCKET_SHARE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tolvo::server {

class SocketShare {
 public:
  static constexpr size_t kMost = 256 * 1024;
  static constexpr size_t kLeast = 16 * 1024;
  // What a fast writer's socket may hold unsent: its mark and one write.
  static constexpr uint64_t kFastBytes = 2 * kMost;
  // The part of the budget that fast writers may hold together: 1/kFastPart.
  static constexpr uint64_t kFastPart = 4;

  // budget: what the writers' sockets may hold unsent together.
  explicit SocketShare(uint64_t budget);
  SocketShare(const SocketShare&) = delete;
  SocketShare& operator=(const SocketShare&) = delete;

  // A connection writing a reply that may fill its socket, counted from
  // construction to destruction.
  class Writer {
   public:
    Writer() = default;
    explicit Writer(SocketShare* share);
    Writer(Writer&& other) noexcept;
    Writer& operator=(Writer&& other) noexcept;
    ~Writer();

   private:
    SocketShare* share_ = nullptr;
  };
  Writer writing();

  // The low-water mark each writer gets now: the budget less what fast
  // writers hold, split between them all (half each for the mark and for
  // one write), in powers of two so that a crowd that grows and shrinks by
  // one does not move every socket's mark, within [kLeast, kMost].
  size_t low_water() const;
  size_t writers() const { return writers_.load(std::memory_order_relaxed); }
  uint64_t budget() const { return budget_; }

  // Takes kFastBytes of the fast writers' part for a writer whose reader
  // is fast; false, taking nothing, when the part has no room.
  bool take_fast();
  // Gives back what take_fast took.
  void give_fast();
  size_t fast_writers() const { return fast_.load(std::memory_order_relaxed); }

 private:
  const uint64_t budget_;
  std::atomic<size_t> writers_{0};
  std::atomic<size_t> fast_{0};
};

// The budget for this host: a quarter of the kernel's TCP memory pressure
// mark (the middle of net.ipv4.tcp_mem), or kFallbackBudget when that
// cannot be read.
inline constexpr uint64_t kFallbackBudget = 256ULL << 20;
uint64_t host_socket_budget();

// The server's one share, sized by host_socket_budget() at first use.
SocketShare& socket_share();

}  // namespace tolvo::server

#endif  // TOLVO_SERVER_SOCKET_SHARE_H_
