// The client journal_bench.sh drives, on loopback only, and the bare
// SQLite rate it is held against. Four steps:
//
//   journal_client seed DATA TOKEN
//     Makes DATA a data directory (no server may hold it) with user "bench"
//     signing in with TOKEN, folder "bench" managed by it, and one tiny
//     file's chunk and manifest in the folder's chunk store, as an upload
//     would leave them. Prints the manifest's hash.
//
//   journal_client commits PORT TOKEN MANIFEST CLIENTS SECONDS MAX
//     CLIENTS threads, one keep-alive connection each, commit one create of
//     a file naming MANIFEST at a time until SECONDS have gone by or MAX
//     commits were answered in all. Every answer must be 200 "committed".
//
//   journal_client polls PORT TOKEN MANIFEST COUNT SERVER_PID
//     Holds COUNT long polls on the folder's head (one connection each),
//     notes the server's resident memory while they wait, commits once on
//     another connection and times the polls' answers from the commit's.
//
//   journal_client bare PATH SECONDS
//     Opens (creating it) the SQLite database PATH as the server opens its
//     own (WAL, synchronous FULL: store::Connection::open) and, for SECONDS,
//     writes one row per BEGIN IMMEDIATE ... COMMIT: the rate of one-row
//     durable transactions on that disk, which no commit can beat with one
//     transaction and one fsync each.
//
// Each prints its figures as "name: value" lines and exits 1 on any fault.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "protocol/blake3.h"
#include "protocol/manifest.h"
#include "store/db.h"
#include "store/repo.h"
#include "store/transaction.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kFolder = "bench";
constexpr std::string_view kFileBytes = "hello, journal\n";

[[noreturn]] void die(const std::string& message) {
  fmt::print(stderr, "journal_client: {}\n", message);
  std::exit(1);
}

double seconds_since(Clock::time_point t0, Clock::time_point t1) {
  return std::chrono::duration<double>(t1 - t0).count();
}

int connect_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) die(fmt::format("socket: errno {}", errno));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    die(fmt::format("connect: errno {}", errno));
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) die(fmt::format("send: errno {}", errno));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

struct Response {
  int status = 0;
  std::string body;
};

// Takes one whole response off the front of buf when it holds one. Replies
// of this server carry a content-length.
std::optional<Response> take_response(std::string& buf) {
  size_t end = buf.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  std::string_view head(buf.data(), end);
  size_t length = 0;
  for (size_t at = head.find("\r\n"); at != std::string_view::npos;) {
    size_t next = head.find("\r\n", at + 2);
    std::string line(head.substr(at + 2, next == std::string_view::npos ? next : next - at - 2));
    std::transform(line.begin(), line.end(), line.begin(), [](unsigned char c) {
      return static_cast<char>(std::tolower(c));
    });
    if (line.starts_with("content-length:")) length = std::stoul(line.substr(15));
    if (line.starts_with("transfer-encoding:")) die("a chunked reply");
    at = next;
  }
  if (buf.size() < end + 4 + length) return std::nullopt;
  Response r;
  r.status = std::atoi(buf.c_str() + 9);
  r.body = buf.substr(end + 4, length);
  buf.erase(0, end + 4 + length);
  return r;
}

Response round_trip(int fd, std::string& buf, std::string_view request) {
  send_all(fd, request);
  for (;;) {
    if (auto r = take_response(buf)) return *r;
    char chunk[16384];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) die("the server closed a connection");
    buf.append(chunk, static_cast<size_t>(n));
  }
}

std::string get(std::string_view path, std::string_view token) {
  return fmt::format("GET {} HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer {}\r\n\r\n", path,
                     token);
}

// One create of a file named by (client, n) under the folder's root.
std::string commit_request(std::string_view token, std::string_view manifest, uint32_t client,
                           uint64_t n) {
  std::string op_id = fmt::format("{:08x}{:024x}", client + 1, n + 1);
  std::string object = fmt::format("{:08x}{:024x}", client + 1, n + 1);
  std::string revision = fmt::format("{:08x}{:024x}", client + 0x10001, n + 1);
  // Names travel as base64; "c<client>-<n>" is plain ASCII, so any valid
  // encoding does: pad the text to a multiple of three bytes.
  std::string name = fmt::format("c{:05}-{:012}", client, n);  // 19 bytes
  name += "xx";                                               // 21 bytes
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string encoded;
  for (size_t i = 0; i < name.size(); i += 3) {
    uint32_t v = (uint32_t(uint8_t(name[i])) << 16) | (uint32_t(uint8_t(name[i + 1])) << 8) |
                 uint32_t(uint8_t(name[i + 2]));
    for (int s = 18; s >= 0; s -= 6) encoded += kAlphabet[(v >> s) & 63];
  }
  std::string body = fmt::format(
      R"({{"op_id":"{}","device":"{:032x}","device_name":"bench","ops":[{{"op":"create",)"
      R"("object":"{}","revision":"{}","body":{{"content":{{"type":"file","manifest":"{}",)"
      R"("size":{}}},"metadata":{{"mode":420,"mtime":{{"sec":0,"nsec":0}}}}}},)"
      R"("link":{{"parent":"{:032x}","name":"{}"}}}}]}})",
      op_id, client + 1, object, revision, manifest, kFileBytes.size(), 0, encoded);
  return fmt::format(
      "POST /v1/ns/{}/commit HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer {}\r\n"
      "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      kFolder, token, body.size(), body);
}

void require_committed(const Response& r) {
  if (r.status != 200 || !r.body.starts_with(R"({"result":"committed")"))
    die(fmt::format("a commit was answered {} {}", r.status, r.body));
}

int seed(const std::string& data, const std::string& token) {
  auto repo = tolvo::store::Repo::open_or_create(data);
  if (!repo) die(repo.error().fmt());
  for (auto status : {(*repo)->add_user("bench"), (*repo)->add_token("bench", token, "bench"),
                      (*repo)->add_folder(kFolder, {"bench"})}) {
    if (!status) die(status.error().fmt());
  }
  const tolvo::protocol::Hash chunk = tolvo::protocol::blake3(kFileBytes);
  tolvo::protocol::Manifest manifest;
  manifest.size = kFileBytes.size();
  manifest.segments.push_back(
      {0, {tolvo::protocol::ChunkRef{chunk, static_cast<uint32_t>(kFileBytes.size())}}});
  const std::string json = manifest.to_json();
  const tolvo::protocol::Hash name = tolvo::protocol::blake3(json);
  auto chunks = (*repo)->chunk_store(kFolder);
  if (!chunks) die(chunks.error().fmt());
  const tolvo::store::Chunk batch[] = {{chunk, kFileBytes}, {name, json}};
  if (auto stored = (*chunks)->store(batch); !stored) die(stored.error().fmt());
  fmt::print("{}\n", name.fmt());
  return 0;
}

int commits(uint16_t port, const std::string& token, const std::string& manifest,
            uint32_t clients, double seconds, uint64_t max) {
  std::atomic<uint64_t> done{0};
  std::vector<std::vector<double>> latencies(clients);
  const auto t0 = Clock::now();
  const auto until = t0 + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (uint32_t c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      int fd = connect_loopback(port);
      std::string buf;
      for (uint64_t n = 0; Clock::now() < until; ++n) {
        if (done.fetch_add(1) >= max) break;
        auto sent = Clock::now();
        require_committed(round_trip(fd, buf, commit_request(token, manifest, c, n)));
        latencies[c].push_back(seconds_since(sent, Clock::now()));
      }
      ::close(fd);
    });
  }
  for (auto& t : threads) t.join();
  const double elapsed = seconds_since(t0, Clock::now());
  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  if (all.empty()) die("no commit was answered");
  auto at = [&](double q) { return all[std::min(all.size() - 1, size_t(q * all.size()))] * 1e3; };
  fmt::print("clients: {}\ncommits: {}\nseconds: {:.2f}\ncommits_per_second: {:.0f}\n", clients,
             all.size(), elapsed, all.size() / elapsed);
  fmt::print("latency_ms_p50: {:.2f}\nlatency_ms_p99: {:.2f}\n", at(0.5), at(0.99));
  return 0;
}

uint64_t rss_kib(int pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
  }
  die("no VmRSS for the server");
}

uint64_t head_of(uint16_t port, const std::string& token) {
  int fd = connect_loopback(port);
  std::string buf;
  Response r = round_trip(fd, buf, get(fmt::format("/v1/ns/{}/info", kFolder), token));
  ::close(fd);
  size_t at = r.body.find(R"("head":)");
  if (r.status != 200 || at == std::string::npos) die("info: " + r.body);
  return std::stoull(r.body.substr(at + 7));
}

int polls(uint16_t port, const std::string& token, const std::string& manifest, uint32_t count,
          int server_pid) {
  const uint64_t head = head_of(port, token);
  const uint64_t rss_before = rss_kib(server_pid);

  const std::string request =
      get(fmt::format("/v1/ns/{}/changes?after={}&wait=60&ops=false", kFolder, head), token);
  int ep = ::epoll_create1(0);
  struct Poll {
    int fd;
    std::string buf;
    bool answered = false;
  };
  std::vector<Poll> waiting(count);
  for (uint32_t i = 0; i < count; ++i) {
    waiting[i].fd = connect_loopback(port);
    send_all(waiting[i].fd, request);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = i;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, waiting[i].fd, &ev) != 0) die("epoll_ctl");
  }

  uint32_t answered = 0;
  std::vector<double> times;  // seconds after the commit's reply
  Clock::time_point reply_at{};
  auto pump = [&](int timeout_ms) {
    epoll_event events[256];
    int n = ::epoll_wait(ep, events, 256, timeout_ms);
    for (int k = 0; k < n; ++k) {
      Poll& p = waiting[events[k].data.u32];
      char chunk[16384];
      ssize_t got = ::recv(p.fd, chunk, sizeof chunk, 0);
      if (got <= 0) die("a poll's connection closed before its reply");
      p.buf.append(chunk, static_cast<size_t>(got));
      if (auto r = take_response(p.buf)) {
        if (reply_at == Clock::time_point{}) die(fmt::format("a poll answered early: {} {}", r->status, r->body));
        if (r->status != 200 || r->body.find(fmt::format(R"("seq":{})", head + 1)) == std::string::npos)
          die(fmt::format("a poll was answered {} {}", r->status, r->body));
        p.answered = true;
        ++answered;
        times.push_back(seconds_since(reply_at, Clock::now()));
      }
    }
  };
  // Every request is in the server's hands; give it time to read them all
  // and find them waiting. An early answer is a fault.
  for (auto settle = Clock::now() + std::chrono::seconds(3); Clock::now() < settle;) pump(100);
  const uint64_t rss_waiting = rss_kib(server_pid);

  int fd = connect_loopback(port);
  std::string buf;
  const auto sent = Clock::now();
  Response r = round_trip(fd, buf, commit_request(token, manifest, 0xffff, 0));
  reply_at = Clock::now();
  require_committed(r);
  ::close(fd);
  const auto give_up = reply_at + std::chrono::seconds(30);
  while (answered < count && Clock::now() < give_up) pump(100);
  if (answered < count) die(fmt::format("{} of {} polls unanswered after 30 s", count - answered, count));
  std::sort(times.begin(), times.end());
  fmt::print("polls: {}\ncommit_reply_ms: {:.2f}\n", count, seconds_since(sent, reply_at) * 1e3);
  fmt::print("wake_ms_first: {:.2f}\nwake_ms_p50: {:.2f}\nwake_ms_last: {:.2f}\n", times.front() * 1e3,
             times[times.size() / 2] * 1e3, times.back() * 1e3);
  fmt::print("rss_kib_before: {}\nrss_kib_waiting: {}\n", rss_before, rss_waiting);
  for (Poll& p : waiting) ::close(p.fd);
  ::close(ep);
  return 0;
}

int bare(const std::string& path, double seconds) {
  auto conn = tolvo::store::Connection::open(path);
  if (!conn) die(conn.error().fmt());
  if (auto st = conn->exec("CREATE TABLE IF NOT EXISTS t (k INTEGER PRIMARY KEY, v BLOB NOT NULL)"); !st)
    die(st.error().fmt());
  // The row commit_bench's bare loop writes.
  const std::string value(16, 'v');
  uint64_t n = 0;
  const auto t0 = Clock::now();
  const auto until = t0 + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(seconds));
  while (Clock::now() < until) {
    auto tx = tolvo::store::Transaction::begin(*conn, tolvo::store::Behavior::kImmediate);
    if (!tx) die(tx.error().fmt());
    {
      auto stmt = conn->cached("INSERT INTO t (v) VALUES (?1)");
      if (!stmt) die(stmt.error().fmt());
      if (auto st = stmt->bind_blob(1, value); !st) die(st.error().fmt());
      if (auto st = stmt->run(); !st) die(st.error().fmt());
    }
    if (auto st = tx->commit(); !st) die(st.error().fmt());
    ++n;
  }
  const double elapsed = seconds_since(t0, Clock::now());
  fmt::print("transactions: {}\nseconds: {:.2f}\ntransactions_per_second: {:.0f}\n", n, elapsed,
             n / elapsed);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 3 && a[0] == "seed") return seed(a[1], a[2]);
  if (a.size() == 7 && a[0] == "commits")
    return commits(static_cast<uint16_t>(std::stoul(a[1])), a[2], a[3],
                   static_cast<uint32_t>(std::stoul(a[4])), std::stod(a[5]), std::stoull(a[6]));
  if (a.size() == 6 && a[0] == "polls")
    return polls(static_cast<uint16_t>(std::stoul(a[1])), a[2], a[3],
                 static_cast<uint32_t>(std::stoul(a[4])), std::stoi(a[5]));
  if (a.size() == 3 && a[0] == "bare") return bare(a[1], std::stod(a[2]));
  die("usage: seed DATA TOKEN | commits PORT TOKEN MANIFEST CLIENTS SECONDS MAX | "
      "polls PORT TOKEN MANIFEST COUNT SERVER_PID | bare PATH SECONDS");
}
