// A blocking HTTP/1.1 client over a raw socket, for tests that must control
// every byte on the wire. Header-only, so that it stays out of the library.
#ifndef TOLVO_SERVER_TEST_CLIENT_H_
#define TOLVO_SERVER_TEST_CLIENT_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tolvo::server::testing {

struct RawResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  bool has(const std::string& name) const { return headers.count(name) != 0; }
};

class TestClient {
 public:
  // A read or write that waits longer than timeout_s fails, so that a hang
  // fails the test instead of stalling it. receive_buffer, when set, is the
  // socket's receive buffer from before it connects: a phone's small window.
  // segment, when set, is the most the server may send in one segment: a
  // real network's, not loopback's 64 KiB, which a small window could only
  // offer whole.
  explicit TestClient(uint16_t port, int timeout_s = 10, int receive_buffer = 0, int segment = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (segment > 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    timeval tv{timeout_s, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~TestClient() { ::close(fd_); }
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  bool connected() const { return connected_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Sends bytes from a thread of their own, for bytes the server will not
  // read until the test has done something else: a send on the test's
  // thread would need the kernel to buffer them all, which a host under TCP
  // memory pressure (or a phone's window) does not. The future tells
  // whether all were sent; the bytes are the thread's own. Reading
  // responses meanwhile is safe: a send and a read use the socket apart.
  std::future<bool> send_in_background(std::string bytes) {
    return std::async(std::launch::async, [this, bytes = std::move(bytes)] { return send(bytes); });
  }

  // Closes the connection, as a client that goes away does.
  void close() {
    ::close(fd_);
    fd_ = -1;
  }

  // Ends the sending side: the server reads the end of the stream.
  void shutdown_send() { ::shutdown(fd_, SHUT_WR); }

  // Exactly n bytes, or fewer when the connection ends first.
  std::string read_exact(size_t n) {
    while (buf_.size() < n && fill()) {
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, out.size());
    return out;
  }

  // Up to n bytes, what was read ahead first, else what the socket has
  // (waiting for some); empty once the connection ended. Never reads more
  // than n from the socket: a paced reader's window then opens only as it
  // takes its bytes.
  std::string read_some(size_t n) {
    if (buf_.empty()) {
      std::string out(n, '\0');
      ssize_t got = ::recv(fd_, out.data(), n, 0);
      out.resize(got > 0 ? static_cast<size_t>(got) : 0);
      return out;
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, out.size());
    return out;
  }

  // Everything until the server closes (or the read times out).
  std::string read_to_end() {
    while (fill()) {
    }
    std::string out = std::move(buf_);
    buf_.clear();
    return out;
  }

  // True when the server closed the connection with nothing more to read.
  bool at_end() { return buf_.empty() && !fill(); }

  // One response; for a HEAD request pass head = true (no body follows).
  std::optional<RawResponse> read_response(bool head = false) {
    std::optional<std::string> line = read_line();
    if (!line || line->size() < 12) return std::nullopt;
    RawResponse r;
    r.status = std::atoi(line->substr(9, 3).c_str());
    for (;;) {
      line = read_line();
      if (!line) return std::nullopt;
      if (line->empty()) break;
      size_t colon = line->find(':');
      std::string name = line->substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line->substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers[name] = value;
    }
    if (head || r.status == 204 || r.status == 304 || r.status < 200) return r;
    if (r.has("content-length")) {
      size_t n = std::strtoull(r.headers["content-length"].c_str(), nullptr, 10);
      r.body = read_exact(n);
      if (r.body.size() != n) return std::nullopt;
    } else if (r.has("transfer-encoding")) {
      for (;;) {
        line = read_line();
        if (!line) return std::nullopt;
        size_t n = std::strtoull(line->c_str(), nullptr, 16);
        if (n == 0) {
          read_line();
          break;
        }
        std::string piece = read_exact(n);
        if (piece.size() != n) return std::nullopt;
        r.body += piece;
        read_line();
      }
    } else {
      r.body = read_to_end();
    }
    return r;
  }

 private:
  bool fill() {
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  std::optional<std::string> read_line() {
    for (;;) {
      size_t eol = buf_.find("\r\n");
      if (eol != std::string::npos) {
        std::string line = buf_.substr(0, eol);
        buf_.erase(0, eol + 2);
        return line;
      }
      if (!fill()) return std::nullopt;
    }
  }

  int fd_;
  bool connected_ = false;
  std::string buf_;
};

}  // namespace tolvo::server::testing

#endif  // TOLVO_SERVER_TEST_CLIENT_H_
