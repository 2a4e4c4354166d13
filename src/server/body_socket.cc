/*
 * Frames a streamed reply's body and writes it to the connection's socket without blocking, from
 * whichever thread calls, under one mutex. A body is framed either as chunks of the chunked coding
 * or as the bytes themselves under a length, and framed_ counts only the body's own bytes. frame()
 * rewrites a piece in place for someone else to send. send_now() frames through three views, with
 * no copy, and sends at most the current limit. Any unsent framed rest stays in the piece.
 * set_limit() also mirrors the limit onto the socket. release() clears the descriptor, so every
 * later call fails or reports not writable.
 */
#include "server/body_socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tolvo::server {

namespace {

// Ends both a chunk's size line and its data.
constexpr std::string_view kChunkEnd = "\r\n";

// piece between head and tail, in its own memory when it has room, else
// built anew at its size: growing a block in place would double its memory
// for a few bytes.
void wrap(std::string& piece, std::string_view head, std::string_view tail) {
  const size_t total = head.size() + piece.size() + tail.size();
  // For example, "hello" with capacity 15 framed as "5\r\n" + "\r\n" needs 10 bytes, so it is
  // shifted in place.
  if (piece.capacity() >= total) {
    piece.insert(0, head);
  } else {
    std::string framed;
    framed.reserve(total);
    framed.append(head).append(piece);
    piece = std::move(framed);
  }
  piece.append(tail);
}

}  // namespace

BodySocket::BodySocket(int fd, bool chunked, std::optional<uint64_t> length)
    : fd_(fd), chunked_(chunked), length_(length) {}

std::string BodySocket::chunk_head(size_t n) { return fmt::format("{:x}{}", n, kChunkEnd); }

bool BodySocket::frame(std::string& piece) {
  std::lock_guard lock(mu_);
  // The remaining allowance; every addition to framed_ is checked here first, so the subtraction
  // cannot wrap.
  if (length_ && piece.size() > *length_ - framed_) return false;
  framed_ += piece.size();
  // An empty piece stays unframed, because a zero-size chunk would end the chunked body.
  if (!chunked_ || piece.empty()) return true;
  wrap(piece, chunk_head(piece.size()), kChunkEnd);
  return true;
}

BodySocket::Sent BodySocket::send_now(std::string& piece) {
  std::lock_guard lock(mu_);
  if (fd_ < 0 || (length_ && piece.size() > *length_ - framed_)) return Sent::kFailed;
  // The pace is asked before each send, so the limit below is current.
  if (pace_) set_limit(pace_->mark(SocketPace::Clock::now()));
  const std::string head = chunked_ ? chunk_head(piece.size()) : std::string();
  const std::string_view tail = chunked_ ? kChunkEnd : std::string_view();
  std::array<std::string_view, 3> parts{head, piece, tail};
  const size_t total = head.size() + piece.size() + tail.size();
  // most_ starts at SIZE_MAX, so with no limit set this is simply total.
  const size_t most = std::min(total, most_.load(std::memory_order_relaxed));
  size_t sent = 0;
  while (sent < most) {
    std::array<iovec, 3> iov{};
    int count = 0;
    // Each pass rebuilds the iovecs from `sent` bytes in. For example, with head "3e8\r\n" (5),
    // 1000 bytes, a 2-byte tail, limit 1005 and 3 already sent, it hands over 2 of the head and
    // all 1000 bytes.
    size_t skip = sent;
    size_t room = most - sent;
    for (std::string_view part : parts) {
      if (skip >= part.size()) {
        skip -= part.size();
        continue;
      }
      if (room == 0) break;
      const size_t len = std::min(part.size() - skip, room);
      iov[count++] = iovec{const_cast<char*>(part.data() + skip), len};
      room -= len;
      skip = 0;
    }
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = static_cast<size_t>(count);
    // MSG_NOSIGNAL turns a gone peer into an error rather than SIGPIPE.
    const ssize_t n = ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The socket is full: the rest goes back as kPart.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // A zero return or any other error fails without counting the piece.
    return Sent::kFailed;
  }
  // The whole piece counts even when only part went, because the rest is owed from the piece.
  framed_ += piece.size();
  if (sent == total) return Sent::kAll;
  // What is left, framed, in the piece's own memory.
  if (sent >= head.size() + piece.size()) {
    const size_t into_tail = sent - head.size() - piece.size();
    piece.assign(tail.substr(into_tail));
  } else if (sent >= head.size()) {
    piece.erase(0, sent - head.size());
    piece.append(tail);
  } else {
    wrap(piece, std::string_view(head).substr(sent), tail);
  }
  return Sent::kPart;
}

bool BodySocket::writable() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return false;
  pollfd p{.fd = fd_, .events = POLLOUT, .revents = 0};
  // A zero timeout only checks; it never waits.
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
}

void BodySocket::limit(size_t most) {
  std::lock_guard lock(mu_);
  set_limit(most);
}

void BodySocket::set_limit(size_t most) {
  // The limit is at least 1, so each send can progress.
  most = std::max<size_t>(most, 1);
  // Skips the system call when nothing changed.
  if (most == most_.load(std::memory_order_relaxed)) return;
  most_.store(most, std::memory_order_relaxed);
  if (fd_ < 0) return;
  // Not a TCP socket (a test's pipe): nothing to set.
  const int mark = static_cast<int>(std::min<size_t>(most, INT_MAX));
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &mark, sizeof mark);
}

std::optional<size_t> BodySocket::paced_mark() {
  std::lock_guard lock(mu_);
  if (!pace_ || fd_ < 0) return std::nullopt;
  set_limit(pace_->mark(SocketPace::Clock::now()));
  return most_.load(std::memory_order_relaxed);
}

void BodySocket::follow(std::shared_ptr<SocketPace> pace) {
  std::lock_guard lock(mu_);
  pace_ = std::move(pace);
}

void BodySocket::release() {
  std::lock_guard lock(mu_);
  // Holding mu_ lets any send in progress finish first; later sends see -1.
  fd_ = -1;
  pace_.reset();
}

uint64_t BodySocket::body_bytes() const {
  std::lock_guard lock(mu_);
  return framed_;
}

}  // namespace tolvo::server
