// The lane of an I/O context's work that may wait: the next blocks of the
// replies that are already streaming.
//
// An io_context runs its handlers in the order they were queued. When
// thousands of slow readers want their next blocks together (their room
// comes back at once, or their sockets drain together), each connection's
// continuation is queued at once, and every handler queued after them (a
// new connection's first request, a commit's reply, the accept loop's next
// turn) waits for all of them: a few hundred milliseconds on each thread,
// at every wave of a crowd.
//
// A coroutine that awaits turn() instead joins this context's lane. The
// lane hands its waiters to the context a batch at a time (`batch`, in
// the order they came) and queues its next batch only behind them: behind
// everything that was queued meanwhile too. A handler queued on the
// context thus waits for at most one batch of the lane, however many wait
// in it, and the lane's waiters still move, in order, as fast as the
// thread can run them.
//
// Each waiter runs in a turn of its own (a post), never inline in the
// lane's: the reads of one turn share one database snapshot
// (run_reading).
//
// One lane per io_context, found with lane_of. Waiters left when the
// context shuts down are destroyed with it, as its own queued handlers are.
#ifndef TOLVO_SERVER_BACK_LANE_H_
#define TOLVO_SERVER_BACK_LANE_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>

namespace tolvo::server {

class BackLane final : public boost::asio::io_context::service {
 public:
  static boost::asio::io_context::id id;

  // Waiters handed to the context at a time.
  static constexpr size_t kBatch = 16;
  // Connections writing replies, server-wide, from which a reply's next
  // blocks take the lane: below it their continuations cannot keep a queue
  // waiting long, and the lane's two turns a block would cost a lone fast
  // download a tenth to a quarter of its speed.
  static constexpr size_t kCrowd = 256;

  explicit BackLane(boost::asio::io_context& io);

  // Completes (with no arguments) in a turn of its own once the waiters
  // queued before it have had theirs, a batch at a time.
  template <class Token>
  auto turn(Token&& token) {
    return boost::asio::async_initiate<Token, void()>(
        [this](auto handler) { push(boost::asio::any_completion_handler<void()>(std::move(handler))); }, token);
  }

  // How many wait now.
  size_t waiting() const;

  // For tests: the batch size, and how many waiters were handed to the
  // context so far.
  void set_batch(size_t batch);
  uint64_t handed() const;

 private:
  void shutdown() override;
  void push(boost::asio::any_completion_handler<void()> handler);
  // Hands the context the next batch, and queues itself behind it while
  // waiters are left.
  void release();

  mutable std::mutex mu_;
  std::deque<boost::asio::any_completion_handler<void()>> waiters_;
  // Whether a release is queued on the context: while any waiter is left,
  // one is.
  bool releasing_ = false;
  size_t batch_ = kBatch;
  uint64_t handed_ = 0;
};

// The lane of io.
BackLane& lane_of(boost::asio::io_context& io);

}  // namespace tolvo::server

#endif  // TOLVO_SERVER_BACK_LANE_H_
