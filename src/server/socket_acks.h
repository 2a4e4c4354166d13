// SocketAcks: how many bytes a connection's peer has acknowledged, read
// from the kernel at any time and from any thread.
//
// What a reader has taken is what its end acknowledged, not what the
// server handed its own kernel: with a few hundred KiB queued unsent, a
// reader taking 9 KB/s goes half a minute between two writes that the
// socket takes, while its acknowledgements come with every segment it
// reads.
//
// The connection lets go of the descriptor (release) before it closes the
// socket, and reads hold the same lock: a read never reaches a descriptor
// number the process has reused for another connection.
//
// Thread-safe.
#ifndef TOLVO_SERVER_SOCKET_ACKS_H_
#define TOLVO_SERVER_SOCKET_ACKS_H_

#include <cstdint>
#include <mutex>
#include <optional>

namespace tolvo::server {

class SocketAcks {
 public:
  // fd stays the connection's.
  explicit SocketAcks(int fd) : fd_(fd) {}
  SocketAcks(const SocketAcks&) = delete;
  SocketAcks& operator=(const SocketAcks&) = delete;

  // The bytes the peer has acknowledged over the connection's life; none
  // once let go of, or when the kernel does not count them (a kernel
  // older than 4.1, a socket that is not TCP).
  std::optional<uint64_t> acknowledged() const;
  // The bytes given to the socket that the peer has not acknowledged yet,
  // sent or not; none once let go of.
  std::optional<uint64_t> unacknowledged() const;

  // The connection no longer lends the descriptor: no read is made after
  // this returns.
  void release();

 private:
  mutable std::mutex mu_;
  int fd_;
};

}  // namespace tolvo::server

#endif  // TOLVO_SERVER_SOCKET_ACKS_H_
