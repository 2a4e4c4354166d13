// ReadProgress: how much of its reply a reader has taken over time, so that
// a reader that stopped can be told from one that is only slow.
//
// The connection notes the bytes its reader has taken so far as its writes
// go (took); the reply room asks, from any thread, whether the reader took
// less than a rate over the last window (stopped). Notes closer than
// kMarkEvery to the one before are merged, so a reader holds a few dozen
// marks whatever its speed; merging only ever makes a reader look faster,
// never slower.
//
// A reader with a source (what its end acknowledged, socket_acks.h) is
// noted from that alone: read at every write the connection makes
// (handed), and when it is judged, at most every kMarkEvery. The writes'
// readings are not spared: they mark what a reader whose buffers the
// reply filled had taken soon after it was listed, and without them such
// a reader that then stopped would go uncut for a window more. What it
// took between two reads counts as taken at the later one, which again
// only ever makes it look faster. Without one, the connection notes what
// it handed the socket.
//
// Thread-safe.
#ifndef TOLVO_SERVER_READ_PROGRESS_H_
#define TOLVO_SERVER_READ_PROGRESS_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace tolvo::server {

class ReadProgress {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kMarkEvery = std::chrono::seconds(1);
  // Marks older than this are let go of: no window is longer.
  static constexpr Clock::duration kKept = std::chrono::seconds(120);

  // What the reader has taken in all, counted from any start (a count that
  // only grows); none when it cannot be told any more.
  using Source = std::function<std::optional<uint64_t>()>;

  // A reader that began to be judged at start, having taken taken bytes of
  // its reply by then (all of them count in its first window); with a
  // source, what it took from then on is read from that (see above).
  explicit ReadProgress(Clock::time_point start, Source source = {}, uint64_t taken = 0);
  ReadProgress(const ReadProgress&) = delete;
  ReadProgress& operator=(const ReadProgress&) = delete;

  // By now the reader has taken total bytes in all (never less than noted
  // before).
  void took(uint64_t total, Clock::time_point now);
  // The connection has handed the socket total bytes in all: noted as
  // taken without a source; with one, the source is read instead (its
  // reader made room for them).
  void handed(uint64_t total, Clock::time_point now);
  // The reader had nothing more to take for d, up to now, while the server
  // made its next bytes ready (a block waiting for room, or for a core):
  // that time is not held against it. Its start and marks move d later,
  // as if the wait had not been; like merging, this only ever makes the
  // reader look faster.
  void waited(Clock::duration d);
  // Whether, at now, the reader has been taking for at least window and
  // took less than rate bytes a second over the last window, its largest
  // lump within the window counted twice (see stopped's body). A window of
  // zero: always. Reads the source first, when it is due.
  bool stopped(Clock::time_point now, Clock::duration window, uint64_t rate) const;
  uint64_t total() const;
  // When stopped(t, window, rate) first holds if the reader takes nothing
  // more: never earlier than start + window. A window of zero: start.
  Clock::time_point stops_at(Clock::duration window, uint64_t rate) const;

 private:
  void took_locked(uint64_t total, Clock::time_point now) const;
  // Reads the source, unless it was read less than kMarkEvery before now
  // (force: whatever the time).
  void sample_locked(Clock::time_point now, bool force) const;

  mutable std::mutex mu_;
  const Source source_;
  // What the source read at the start: taken before this reply.
  uint64_t base_ = 0;
  // Judging reads the source, so what it noted changes under a const
  // look; the marks are what the reader did, not what was asked of it.
  mutable std::optional<Clock::time_point> sampled_at_;
  Clock::time_point start_;
  mutable uint64_t total_ = 0;
  // (time, total by then), oldest first.
  mutable std::deque<std::pair<Clock::time_point, uint64_t>> marks_;
};

}  // namespace tolvo::server

#endif  // TOLVO_SERVER_READ_PROGRESS_H_
