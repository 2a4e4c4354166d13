// A streamed reply's body on its way into the connection's socket: framed
// (as chunks of the chunked coding, or as they are under a Content-Length),
// counted, and written either by the connection's thread or, while the
// connection waits for its stream, straight from the thread of the pool
// that made the bytes.
//
// Writing from the pool spares a download two thread hand-offs a block (the
// block to the connection's thread, the request for the next one back),
// which cost more than making the block: a stream that writes for itself
// makes its next block as soon as the socket has taken the last, with no
// second block held. Only sends that take what the socket takes now are
// made here; whatever must wait is the connection's, with its write
// timeout and its listing as stalled.
//
// The connection lets go of the descriptor (release) before it closes the
// socket, and the sends hold the same lock: a send never reaches a
// descriptor number the process has reused for another connection.
#ifndef TOLVO_SERVER_BODY_SOCKET_H_
#define TOLVO_SERVER_BODY_SOCKET_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "server/socket_pace.h"

namespace tolvo::server {

class BodySocket {
 public:
  // fd stays the connection's; chunked frames every piece as a chunk;
  // length, when known, is the most the body may carry.
  BodySocket(int fd, bool chunked, std::optional<uint64_t> length);
  BodySocket(const BodySocket&) = delete;
  BodySocket& operator=(const BodySocket&) = delete;

  // Frames piece in place as the body's next bytes and counts them; false,
  // leaving it as it was, when they would run past the length.
  bool frame(std::string& piece);

  enum class Sent {
    // All of it went: piece is as it was, its memory free for the next.
    kAll,
    // piece now holds the framed bytes still to go, for the connection.
    kPart,
    // The socket failed or was let go of, or the bytes would run past the
    // length: nothing more may be written.
    kFailed,
  };
  // Frames piece as frame() does and sends what the socket takes now,
  // without waiting, and at most the limit below.
  Sent send_now(std::string& piece);

  // The most one send_now hands the socket, which is also the socket's
  // not-sent low-water mark: the connection's share of the kernel's memory
  // (socket_share.h, socket_pace.h), set on the socket when it changes.
  // None until set.
  void limit(size_t most);
  // From now on each send_now first sets the limit that pace gives, so that
  // a reader found fast while the pool sends gets its mark, and its blocks,
  // without waiting for the connection's thread.
  void follow(std::shared_ptr<SocketPace> pace);
  // The limit as last set (SIZE_MAX: none).
  size_t mark() const { return most_.load(std::memory_order_relaxed); }
  // The limit pace gives now, set as send_now sets it: what a stream's next
  // block is sized by when it is made, as the common share moves while it
  // waits for room or a core. None while no pace is followed, or once let
  // go of.
  std::optional<size_t> paced_mark();

  // Whether the socket takes bytes now (with a not-sent low-water mark set,
  // whether what it has not sent is below it). False once let go of.
  bool writable();

  // The connection no longer lends the descriptor: no send is made after
  // this returns.
  void release();

  // The body's bytes framed so far (not counting the chunked coding's).
  uint64_t body_bytes() const;

 private:
  // The framing around n bytes of a chunk: its size line.
  static std::string chunk_head(size_t n);
  // Requires mu_.
  void set_limit(size_t most);

  mutable std::mutex mu_;
  int fd_;
  const bool chunked_;
  const std::optional<uint64_t> length_;
  uint64_t framed_ = 0;
  // Written under mu_.
  std::atomic<size_t> most_{SIZE_MAX};
  std::shared_ptr<SocketPace> pace_;
};

}  // namespace tolvo::server

#endif  // TOLVO_SERVER_BODY_SOCKET_H_
