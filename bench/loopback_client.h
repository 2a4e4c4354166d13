// What the plain benchmark clients (upload_client, transfer_client) share: a
// blocking HTTP/1.1 connection to a server on loopback that sends a request
// as one write of head and body and reads a reply framed by Content-Length
// (the only framing the servers they time answer these requests with); the
// SplitMix64 bytes they make their data from, the same on every run; and
// how they stop on a fault. Any fault ends the process: a benchmark that
// went wrong has nothing to report.
#ifndef TOLVO_BENCH_LOOPBACK_CLIENT_H_
#define TOLVO_BENCH_LOOPBACK_CLIENT_H_

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tolvo::bench {

// Prints "PROGRAM: msg" on stderr and exits with 1.
[[noreturn]] inline void die(const std::string& msg) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, msg.c_str());
  std::exit(1);
}

// The environment variable name as a count, or fallback when it is unset.
inline size_t env_size(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  return v ? std::strtoull(v, nullptr, 10) : fallback;
}

// Fills out with SplitMix64 from state: eight bytes per step, the last step
// cut to what is left.
inline void fill_splitmix64(std::span<char> out, uint64_t state) {
  for (size_t off = 0; off < out.size(); off += 8) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    std::memcpy(out.data() + off, &z, std::min<size_t>(8, out.size() - off));
  }
}

// A socket connected to port on loopback, without Nagle's delay.
inline int connect_loopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die(fmt::format("connect to port {}", port));
  return fd;
}

class Connection {
 public:
  explicit Connection(uint16_t port) : fd_(connect_loopback(port)) {}
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Writes head then body, which together are one whole request.
  void send(std::string_view head, std::string_view body) {
    iovec iov[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(body.data()), body.size()}};
    size_t left = head.size() + body.size();
    int at = 0;
    while (left > 0) {
      ssize_t n = ::writev(fd_, iov + at, 2 - at);
      if (n <= 0) die("write");
      left -= static_cast<size_t>(n);
      while (at < 2 && static_cast<size_t>(n) >= iov[at].iov_len) n -= static_cast<ssize_t>(iov[at++].iov_len);
      if (at < 2) {
        iov[at].iov_base = static_cast<char*>(iov[at].iov_base) + n;
        iov[at].iov_len -= static_cast<size_t>(n);
      }
    }
  }

  // The next reply's body in body; its status. A large body is read
  // straight into body, not through the read buffer.
  int read_reply(std::string& body) {
    size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) fill();
    std::string_view head(in_.data(), end);
    int status = std::atoi(std::string(head.substr(9, 3)).c_str());
    size_t length = 0;
    size_t pos = 0;
    while ((pos = head.find("\r\n", pos)) != std::string_view::npos) {
      pos += 2;
      if (head.size() - pos > 15 && ::strncasecmp(head.data() + pos, "content-length:", 15) == 0)
        length = std::strtoull(head.data() + pos + 15, nullptr, 10);
    }
    size_t have = in_.size() - (end + 4);
    body.resize(length);
    size_t got = std::min(have, length);
    std::memcpy(body.data(), in_.data() + end + 4, got);
    in_.erase(0, end + 4 + got);
    while (got < length) {
      ssize_t n = ::read(fd_, body.data() + got, length - got);
      if (n <= 0) die("the connection closed inside a reply");
      got += static_cast<size_t>(n);
    }
    return status;
  }

 private:
  void fill() {
    char buf[65536];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) die("the connection closed before a reply");
    in_.append(buf, static_cast<size_t>(n));
  }

  int fd_;
  std::string in_;
};

}  // namespace tolvo::bench

#endif  // TOLVO_BENCH_LOOPBACK_CLIENT_H_
