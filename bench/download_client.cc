// The downloader of bench/crowd_downloads.sh: one keep-alive connection that
// downloads one file back to back for SECONDS, then prints what it received.
// HASHES lists the file's chunks in order, one "HASH LENGTH" a line.
//
//   download_client pack PORT TOKEN FOLDER HASHES SECONDS
//       POST /v1/ns/FOLDER/chunks/download of the file's chunks, all in one
//       request or, with CHUNKS_PER_REQUEST set, that many a request in turn
//       (wrapping round)
//   download_client get PORT TOKEN PATH HASHES SECONDS
//       GET PATH, the whole file each time
//
// The output: "MODE: B bytes in S s, R replies whole: X MB/s", B the reply
// bodies' bytes up to the deadline (the reply under way then counts as far
// as it came). Every reply must be 200 with the length the list gives, and
// every pack record's header must name the chunk asked for. SECONDS 0 runs
// one whole download and checks the BLAKE3 hash of every chunk's bytes too
// (too slow to do while timing: the client would become the bottleneck).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "loopback_client.h"
#include "protocol/blake3.h"
#include "protocol/chunk_pack.h"

namespace {

using tolvo::bench::connect_loopback;
using tolvo::bench::die;
using tolvo::bench::env_size;
using tolvo::protocol::Hash;
using Clock = std::chrono::steady_clock;

struct ChunkRef {
  Hash hash;
  uint32_t length;
};

std::vector<ChunkRef> read_hashes(const std::string& path) {
  std::ifstream in(path);
  std::vector<ChunkRef> out;
  std::string hex;
  uint64_t length;
  while (in >> hex >> length) {
    auto h = Hash::from_hex(hex);
    if (!h || length == 0 || length > UINT32_MAX) die("bad line in " + path + ": " + hex);
    out.push_back({*h, static_cast<uint32_t>(length)});
  }
  if (out.empty()) die("no chunks in " + path);
  return out;
}

// What one reply's body must be: a run of pieces, each either bytes known
// beforehand (a pack record's header) or a chunk's bytes, known by hash.
struct Piece {
  std::string literal;
  ChunkRef chunk{};
  uint64_t size() const { return literal.empty() ? chunk.length : literal.size(); }
};

struct Request {
  std::string head;  // with the body, for a POST
  std::vector<Piece> pieces;
  uint64_t length = 0;
};

// Checks a body as it arrives against its pieces.
class BodyCheck {
 public:
  BodyCheck(const Request& r, bool hash) : r_(r), hash_(hash) {}

  void consume(const char* p, size_t n) {
    while (n > 0) {
      if (at_ == r_.pieces.size()) die("a reply body longer than its pieces");
      const Piece& piece = r_.pieces[at_];
      const size_t take = static_cast<size_t>(std::min<uint64_t>(n, piece.size() - offset_));
      if (!piece.literal.empty()) {
        if (std::memcmp(piece.literal.data() + offset_, p, take) != 0)
          die(fmt::format("pack record {} names another chunk or length", at_ / 2));
      } else if (hash_) {
        hasher_.update(std::string_view(p, take));
      }
      offset_ += take;
      p += take;
      n -= take;
      if (offset_ == piece.size()) {
        if (piece.literal.empty() && hash_ && hasher_.finalize() != piece.chunk.hash)
          die("chunk " + piece.chunk.hash.fmt() + " came back with other bytes");
        hasher_ = tolvo::protocol::Blake3Hasher();
        offset_ = 0;
        ++at_;
      }
    }
  }

 private:
  const Request& r_;
  bool hash_;
  size_t at_ = 0;
  uint64_t offset_ = 0;
  tolvo::protocol::Blake3Hasher hasher_;
};

class Socket {
 public:
  explicit Socket(uint16_t port) : fd_(connect_loopback(port)) {}
  ~Socket() { ::close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  void send_all(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) die("write");
      s.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Reads what has come into buf, waiting until deadline at most (none:
  // without end); 0 when the deadline passed first.
  size_t read(char* buf, size_t size, const Clock::time_point* deadline) {
    if (deadline) {
      for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        if (left <= 0) return 0;
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left));
        if (r > 0) break;
        if (r < 0 && errno != EINTR) die("poll");
      }
    }
    ssize_t n = ::recv(fd_, buf, size, 0);
    if (n <= 0) die("the connection closed inside a reply");
    return static_cast<size_t>(n);
  }

 private:
  int fd_;
};

std::vector<Request> pack_requests(const std::vector<ChunkRef>& chunks, const std::string& token,
                                   const std::string& folder) {
  size_t per = env_size("CHUNKS_PER_REQUEST", 0);
  if (per == 0) per = chunks.size();
  std::vector<Request> out;
  for (size_t from = 0; from < chunks.size(); from += per) {
    Request r;
    std::string body = "{\"hashes\":[";
    for (size_t i = from; i < std::min(chunks.size(), from + per); ++i) {
      if (i != from) body += ',';
      body += '"' + chunks[i].hash.fmt() + '"';
      std::string header(reinterpret_cast<const char*>(chunks[i].hash.bytes.data()), Hash::kSize);
      for (int shift = 24; shift >= 0; shift -= 8) header += static_cast<char>((chunks[i].length >> shift) & 0xff);
      r.pieces.push_back({header, {}});
      r.pieces.push_back({{}, chunks[i]});
      r.length += tolvo::protocol::ChunkPack::kHeaderSize + chunks[i].length;
    }
    body += "]}";
    r.head = fmt::format(
        "POST /v1/ns/{}/chunks/download HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
        "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
        folder, token, body.size(), body);
    out.push_back(std::move(r));
  }
  return out;
}

Request get_request(const std::vector<ChunkRef>& chunks, const std::string& token, const std::string& path) {
  Request r;
  for (const auto& c : chunks) {
    r.pieces.push_back({{}, c});
    r.length += c.length;
  }
  r.head = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n\r\n", path, token);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr,
                 "usage: download_client pack PORT TOKEN FOLDER HASHES SECONDS\n"
                 "       download_client get PORT TOKEN PATH HASHES SECONDS\n");
    return 2;
  }
  const std::string mode = argv[1];
  const auto port = static_cast<uint16_t>(std::atoi(argv[2]));
  const std::string token = argv[3];
  const std::vector<ChunkRef> chunks = read_hashes(argv[5]);
  const double seconds = std::strtod(argv[6], nullptr);
  std::vector<Request> requests;
  if (mode == "pack")
    requests = pack_requests(chunks, token, argv[4]);
  else if (mode == "get")
    requests.push_back(get_request(chunks, token, argv[4]));
  else
    die("no such mode: " + mode);
  const bool verify = seconds <= 0;

  Socket sock(port);
  std::vector<char> buf(1 << 20);
  std::string head;
  uint64_t bytes = 0, whole = 0;
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  const Clock::time_point* until = verify ? nullptr : &deadline;
  bool over = false;
  for (size_t i = 0; !over; ++i) {
    const Request& r = requests[i % requests.size()];
    sock.send_all(r.head);
    BodyCheck check(r, verify);
    // The head, then whatever of the body came with it.
    head.clear();
    size_t end;
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
      size_t n = sock.read(buf.data(), buf.size(), until);
      if (n == 0) {
        over = true;
        break;
      }
      head.append(buf.data(), n);
    }
    if (over) break;
    if (head.compare(0, 12, "HTTP/1.1 200") != 0) die("reply: " + head.substr(0, head.find("\r\n")));
    uint64_t length = UINT64_MAX;
    for (size_t pos = 0; (pos = head.find("\r\n", pos)) != std::string::npos && pos < end;) {
      pos += 2;
      if (::strncasecmp(head.data() + pos, "content-length:", 15) == 0)
        length = std::strtoull(head.data() + pos + 15, nullptr, 10);
    }
    if (length != r.length) die(fmt::format("a reply of {} bytes, not {}", length, r.length));
    uint64_t got = std::min<uint64_t>(head.size() - end - 4, length);
    if (head.size() - end - 4 > length) die("more bytes than the reply's length");
    check.consume(head.data() + end + 4, got);
    bytes += got;
    while (got < length) {
      size_t n = sock.read(buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), length - got)), until);
      if (n == 0) {
        over = true;
        break;
      }
      check.consume(buf.data(), n);
      got += n;
      bytes += n;
    }
    if (over) break;
    ++whole;
    if (verify) break;
  }
  const double took = verify ? std::chrono::duration<double>(Clock::now() - start).count() : seconds;
  std::printf("%s: %llu bytes in %.3f s, %llu replies whole: %.1f MB/s\n", mode.c_str(),
              static_cast<unsigned long long>(bytes), took, static_cast<unsigned long long>(whole),
              static_cast<double>(bytes) / took / 1e6);
  return 0;
}
