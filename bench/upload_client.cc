// The client of bench/upload_bench.sh: puts one file into a folder of a
// server on loopback, either the way the browser does or the way a device
// does, and prints the rate. The file is SIZE_MIB (1024) MiB of SplitMix64
// bytes, the same on every run.
//
//   upload_client web PORT TOKEN FOLDER   POST .../uploads, PUT parts of
//                                         PART_MIB (16) MiB in order, POST
//                                         .../commit, then GET the status
//                                         until it is done: timed from the
//                                         first PUT to "done"
//   upload_client sync PORT TOKEN FOLDER  the same chunks cut here (untimed),
//                                         then POST .../chunks/missing,
//                                         .../chunks/upload in packs of at
//                                         least 64 MiB, and .../commit:
//                                         timed from the first request to
//                                         the commit's answer
//
// One connection each, requests one after another, as each client sends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "protocol/base64.h"
#include "protocol/blake3.h"
#include "protocol/chunk_pack.h"
#include "protocol/fastcdc.h"
#include "protocol/manifest.h"

namespace {

using tolvo::protocol::Hash;

// Prints to stderr and exits with status 1, so any failed step ends the run before a rate is
// printed.
[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "upload_client: %s\n", msg.c_str());
  std::exit(1);
}

// Reads a decimal size from the environment; an unset variable gives the fallback, and text that
// is not a number gives 0.
size_t env_size(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  return v ? std::strtoull(v, nullptr, 10) : fallback;
}

std::string file_bytes() {
  // The size is counted in MiB, so the default 1024 << 20 gives 1,073,741,824 bytes, zero until
  // the loop fills them.
  std::string out(env_size("SIZE_MIB", 1024) << 20, '\0');
  // The state starts at zero on every run, so the bytes, and with them the chunks and their
  // hashes, are identical from run to run.
  uint64_t state = 0;
  for (size_t i = 0; i < out.size(); i += 8) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // Copies at most the bytes left, so a length that is not a multiple of 8 still ends inside the
    // buffer.
    std::memcpy(out.data() + i, &z, std::min<size_t>(8, out.size() - i));
  }
  return out;
}

class Connection {
 public:
  explicit Connection(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) die("socket");
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Only loopback is dialled; the port comes from the command line.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die(fmt::format("connect to port {}", port));
  }
  ~Connection() { ::close(fd_); }

  // One request; the reply's body in body_out; the status.
  int request(std::string_view method, std::string_view target, std::string_view token, std::string_view type,
              std::string_view body, std::string& body_out) {
    std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: b\r\nAuthorization: Bearer {}\r\n", method, target, token);
    if (!type.empty()) head += fmt::format("Content-Type: {}\r\n", type);
    // Every method but GET carries a Content-Length, so a POST with no body sends 0 and the server
    // knows nothing follows the head.
    if (method != "GET") head += fmt::format("Content-Length: {}\r\n", body.size());
    head += "\r\n";
    // Head and body go out through one writev, without copying the body into the head.
    iovec iov[2] = {{head.data(), head.size()}, {const_cast<char*>(body.data()), body.size()}};
    size_t left = head.size() + body.size();
    int at = 0;
    while (left > 0) {
      // writev may send fewer bytes than asked; the loop resumes from the first iovec not yet
      // fully sent.
      ssize_t n = ::writev(fd_, iov + at, 2 - at);
      if (n <= 0) die("write");
      left -= static_cast<size_t>(n);
      while (at < 2 && static_cast<size_t>(n) >= iov[at].iov_len) n -= static_cast<ssize_t>(iov[at++].iov_len);
      // Example: with a 200-byte head and a 16 MiB body, writev returning 100,000 makes the inner
      // loop pass the head with n = 99,800, and the body's start moves 99,800 bytes on.
      if (at < 2) {
        iov[at].iov_base = static_cast<char*>(iov[at].iov_base) + n;
        iov[at].iov_len -= static_cast<size_t>(n);
      }
    }
    // The reply is read before the next request is sent, since requests go one after another on
    // this connection.
    return read_reply(body_out);
  }

 private:
  // Bytes read past this reply stay in in_ for the next call.
  int read_reply(std::string& body) {
    size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) fill();
    std::string_view head(in_.data(), end);
    // The status code sits at offset 9 of the status line, so "HTTP/1.1 200 OK" gives 200.
    int status = std::atoi(std::string(head.substr(9, 3)).c_str());
    // With no Content-Length header the body is taken as empty.
    size_t length = 0;
    size_t pos = 0;
    // The search starts at the status line, whose end is the first CRLF found, so only the header
    // lines after it are compared.
    while ((pos = head.find("\r\n", pos)) != std::string_view::npos) {
      pos += 2;
      // A line needs more than 15 characters from its start to hold the name and a value; the name
      // is compared without regard to case.
      if (head.size() - pos > 15 && ::strncasecmp(head.data() + pos, "content-length:", 15) == 0)
        length = std::strtoull(head.data() + pos + 15, nullptr, 10);
    }
    while (in_.size() < end + 4 + length) fill();
    body.assign(in_, end + 4, length);
    in_.erase(0, end + 4 + length);
    return status;
  }

  void fill() {
    // Reads up to 64 KiB at a time into in_.
    char buf[65536];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    // End of stream or a read error before the reply is complete ends the program.
    if (n <= 0) die("the connection closed before a reply");
    in_.append(buf, static_cast<size_t>(n));
  }

  int fd_;
  std::string in_;
};

// The message holds both the status that came back and the reply body.
void expect(int status, int want, const std::string& what, const std::string& reply) {
  if (status != want) die(fmt::format("{}: {} {}", what, status, reply));
}

const std::string kRoot = "00000000000000000000000000000000";

// The start request is made before t0, so only the parts, the commit and the polling are timed.
double web(uint16_t port, const std::string& token, const std::string& folder, const std::string& bytes) {
  Connection c(port);
  std::string reply;
  const std::string base = "/v1/ns/" + folder + "/uploads";
  const std::string start = fmt::format(R"({{"parent":"{}","name":"{}","size":{}}})", kRoot,
                                        tolvo::protocol::base64_encode("web.bin"), bytes.size());
  expect(c.request("POST", base, token, "application/json", start, reply), 201, "start", reply);
  // The upload id is taken as the 32 characters after the first 7 of the start reply, so the reply
  // must put exactly 7 characters before it.
  const std::string id = reply.substr(7, 32);
  // 1024 MiB in 16 MiB parts gives 64 PUTs at offsets 0, 16,777,216 and so on; substr trims the
  // last piece to what is left.
  const size_t part = env_size("PART_MIB", 16) << 20;
  const auto t0 = std::chrono::steady_clock::now();
  for (size_t off = 0; off < bytes.size(); off += part) {
    std::string_view piece = std::string_view(bytes).substr(off, part);
    expect(c.request("PUT", fmt::format("{}/{}?offset={}", base, id, off), token, "application/octet-stream", piece,
                     reply),
           200, "part", reply);
  }
  const auto sent = std::chrono::steady_clock::now();
  // The commit answers 202 while the server goes on storing, so the end is found by polling the
  // status.
  expect(c.request("POST", base + "/" + id + "/commit", token, "", "", reply), 202, "commit", reply);
  for (;;) {
    expect(c.request("GET", base + "/" + id, token, "", "", reply), 200, "status", reply);
    if (reply.find(R"("state":"done")") != std::string::npos) break;
    if (reply.find(R"("state":"failed")") != std::string::npos) die("the upload failed: " + reply);
    // Polls every 5 ms, which bounds how late "done" is seen.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto done = std::chrono::steady_clock::now();
  // PHASES set to any value splits the time into sending and storing, on stderr.
  if (std::getenv("PHASES")) {
    std::fprintf(stderr, "web: %.3f s sending parts, %.3f s storing\n", std::chrono::duration<double>(sent - t0).count(),
                 std::chrono::duration<double>(done - sent).count());
  }
  return std::chrono::duration<double>(done - t0).count();
}

std::string random_hex(uint64_t seed) {
  // Two 16-digit hex halves make a 32-character id; the same seed gives the same id on every run.
  return fmt::format("{:016x}{:016x}", seed * 0x9E3779B97F4A7C15ull, ~seed);
}

double sync(uint16_t port, const std::string& token, const std::string& folder, const std::string& bytes) {
  // What a device has done before it talks to the server.
  std::vector<std::string> packs(1);
  std::string hashes = R"({"hashes":[)";
  tolvo::protocol::Segment segment;
  std::span<const uint8_t> rest(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  while (!rest.empty()) {
    // cut gives the length of the next chunk at the front of rest; rest then moves past that
    // chunk.
    const size_t len = tolvo::protocol::FastCdc::cut(rest);
    const std::string_view chunk(reinterpret_cast<const char*>(rest.data()), len);
    const Hash h = tolvo::protocol::blake3(chunk);
    // A new pack starts only when the current one has reached 64 MiB before a chunk is added, so
    // every pack but the last holds at least 64 MiB.
    if (packs.back().size() >= (size_t{64} << 20)) packs.emplace_back();
    tolvo::protocol::ChunkPack::push(packs.back(), h, chunk);
    segment.chunks.push_back({h, static_cast<uint32_t>(len)});
    // A comma precedes each hash but the first.
    hashes += (segment.chunks.size() > 1 ? ",\"" : "\"") + h.fmt() + "\"";
    rest = rest.subspan(len);
  }
  tolvo::protocol::Manifest manifest;
  manifest.size = bytes.size();
  manifest.segments.push_back(std::move(segment));
  const std::string manifest_text = manifest.to_json();
  const Hash manifest_hash = tolvo::protocol::blake3(manifest_text);
  // The manifest is stored as a chunk of its own in the last pack, and its hash closes the list.
  tolvo::protocol::ChunkPack::push(packs.back(), manifest_hash, manifest_text);
  hashes += ",\"" + manifest_hash.fmt() + "\"]}";
  const std::string commit = fmt::format(
      R"({{"op_id":"{}","device":"{}","device_name":"bench","ops":[{{"op":"create","object":"{}","revision":"{}",)"
      R"("body":{{"content":{{"type":"file","manifest":"{}","size":{}}},"metadata":{{"mode":420,"mtime":{{"sec":0,"nsec":0}}}}}},)"
      R"("link":{{"parent":"{}","name":"{}"}}}}]}})",
      random_hex(1), random_hex(2), random_hex(3), random_hex(4), manifest_hash.fmt(), bytes.size(), kRoot,
      tolvo::protocol::base64_encode("sync.bin"));

  // The connection opens before t0, so connecting is not timed.
  Connection c(port);
  std::string reply;
  const std::string base = "/v1/ns/" + folder;
  const auto t0 = std::chrono::steady_clock::now();
  expect(c.request("POST", base + "/chunks/missing", token, "application/json", hashes, reply), 200, "missing",
         reply);
  for (const std::string& pack : packs) {
    expect(c.request("POST", base + "/chunks/upload", token, "application/octet-stream", pack, reply), 204, "upload",
           reply);
  }
  expect(c.request("POST", base + "/commit", token, "application/json", commit, reply), 200, "commit", reply);
  // A 200 alone is not enough; the reply must also contain "committed".
  if (reply.find("committed") == std::string::npos) die("commit: " + reply);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) die("usage: upload_client web|sync PORT TOKEN FOLDER");
  const std::string mode = argv[1];
  const auto port = static_cast<uint16_t>(std::atoi(argv[2]));
  // Built before either mode runs, so generating the bytes is never timed.
  const std::string bytes = file_bytes();
  double seconds = 0;
  if (mode == "web") {
    seconds = web(port, argv[3], argv[4], bytes);
  } else if (mode == "sync") {
    seconds = sync(port, argv[3], argv[4], bytes);
  } else {
    die("no mode " + mode);
  }
  // The size prints in MiB and the rate in decimal megabytes: 1024 MiB in 2.0 s prints 536.9 MB/s.
  std::printf("%s upload of %zu MiB: %.1f MB/s\n", mode.c_str(), bytes.size() >> 20, bytes.size() / seconds / 1e6);
  return 0;
}
