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
//   journal_client pages DATA MANIFEST PREFILL GROUPS [random]
//     On a data directory made by seed (no server may hold it), writes
//     PREFILL commits in groups of 16 so that the tables have some depth,
//     then, for groups of 1, 8 and 16 commits (one per device, as the
//     commits step's clients send them), GROUPS groups each through the
//     store's group commit, each after a checkpoint that empties the WAL,
//     so that the WAL then holds that group's frames alone. Prints the
//     frames (dirtied pages) a group writes and which table or index owns
//     each, by the dbstat table of the pages, how many distinct pages the
//     first 1,000 and 4,000 frames hold (what a checkpoint after them
//     copies into the database file); then the time a group takes
//     without its sync (synchronous OFF). With "random", ids are random as
//     real devices make them, not counted per device.
//
//   journal_client bare PATH SECONDS [PAGES]
//     Opens (creating it) the SQLite database PATH as the server opens its
//     own (WAL, synchronous FULL: store::Connection::open) and, for SECONDS,
//     writes one row per BEGIN IMMEDIATE ... COMMIT: the rate of one-row
//     durable transactions on that disk, which no commit can beat with one
//     transaction and one fsync each. With PAGES, each transaction instead
//     rewrites PAGES rows of a table that holds one row a page, PAGES
//     dirtied pages a sync as a commit's or a group's: the rate the disk
//     allows for that much data per sync.
//
// Each prints its figures as "name: value" lines and exits 1 on any fault.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "protocol/blake3.h"
#include "protocol/manifest.h"
#include "store/db.h"
#include "store/repo.h"
#include "store/repo_sync.h"
#include "store/sqlite_store.h"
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

// The body of one create of a file named by (client, n) under the folder's
// root; ids and names are those of a device numbered client, in order.
std::string commit_body(std::string_view manifest, uint32_t client, uint64_t n) {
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
  return fmt::format(
      R"({{"op_id":"{}","device":"{:032x}","device_name":"bench","ops":[{{"op":"create",)"
      R"("object":"{}","revision":"{}","body":{{"content":{{"type":"file","manifest":"{}",)"
      R"("size":{}}},"metadata":{{"mode":420,"mtime":{{"sec":0,"nsec":0}}}}}},)"
      R"("link":{{"parent":"{:032x}","name":"{}"}}}}]}})",
      op_id, client + 1, object, revision, manifest, kFileBytes.size(), 0, encoded);
}

// The same create as an HTTP request.
std::string commit_request(std::string_view token, std::string_view manifest, uint32_t client,
                           uint64_t n) {
  const std::string body = commit_body(manifest, client, n);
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


// The page numbers of the frames in a WAL file, in order (the file's
// format: a 32-byte header, then frames of a 24-byte header, whose first
// four bytes are the page number, big-endian, and one page).
std::vector<uint32_t> wal_pages(const std::string& path, uint32_t page_size) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<uint32_t> pages;
  for (size_t at = 32; at + 24 + page_size <= bytes.size(); at += 24 + page_size) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    pages.push_back(uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]);
  }
  return pages;
}

// Which b-tree owns each page, and whether the page is a leaf.
std::map<uint32_t, std::string> page_owners(tolvo::store::Connection& conn) {
  std::map<uint32_t, std::string> owners;
  auto stmt = conn.prepare("SELECT pageno, name, pagetype FROM dbstat");
  if (!stmt) die(stmt.error().fmt());
  for (;;) {
    auto row = stmt->step();
    if (!row) die(row.error().fmt());
    if (!*row) break;
    auto* raw = stmt->raw();
    const auto pageno = static_cast<uint32_t>(sqlite3_column_int64(raw, 0));
    std::string name = reinterpret_cast<const char*>(sqlite3_column_text(raw, 1));
    std::string type = reinterpret_cast<const char*>(sqlite3_column_text(raw, 2));
    owners[pageno] = pageno == 1 ? "page 1 (header)" : name + " " + type;
  }
  return owners;
}

int pages(const std::string& data, const std::string& manifest, uint64_t prefill, uint64_t groups,
          bool random_ids) {
  auto repo = tolvo::store::Repo::open_or_create(data);
  if (!repo) die(repo.error().fmt());
  auto store = (*repo)->store();
  auto* sqlite = dynamic_cast<tolvo::store::SqliteStore*>(store->get());
  if (sqlite == nullptr) die("the store is not SQLite's");
  auto& conn = sqlite->connection();
  sqlite3* db = conn.raw();
  // Only the checkpoints below empty the WAL.
  sqlite3_wal_autocheckpoint(db, 0);
  const std::string wal = data + "/meta.sqlite-wal";
  auto page_size = conn.prepare("PRAGMA page_size");
  if (!page_size || !page_size->first_row()) die("page_size");
  const auto page_bytes = static_cast<uint32_t>(page_size->int64(0).value_or(4096));

  std::mt19937_64 rng(7);
  std::vector<uint64_t> next(16, 0);
  auto batch = [&](uint32_t client) {
    std::string body = commit_body(manifest, client, next[client]++);
    if (random_ids) {
      // Every 32-hex-digit value but the device's and the parent's.
      for (const char* key : {R"("op_id":")", R"("object":")", R"("revision":")"}) {
        size_t at = body.find(key) + std::string_view(key).size();
        body.replace(at, 32, fmt::format("{:016x}{:016x}", rng(), rng()));
      }
    }
    auto parsed = tolvo::protocol::CommitRequest::from_json_body(body);
    if (!parsed) die("a batch does not parse");
    return tolvo::store::to_store_request(std::move(*parsed));
  };
  auto make_group = [&](size_t size) {
    std::vector<tolvo::store::CommitRequest> batches;
    for (uint32_t c = 0; c < size; ++c) batches.push_back(batch(c));
    return batches;
  };
  auto write_batches = [&](const std::vector<tolvo::store::CommitRequest>& batches) {
    std::vector<tolvo::store::GroupedCommit> group;
    for (const auto& b : batches) group.push_back({kFolder, &b, 0, std::nullopt, nullptr});
    auto outcomes = (*store)->commit_group(group);
    if (!outcomes) die(outcomes.error().fmt());
    for (const auto& o : *outcomes) {
      if (!o || !std::holds_alternative<tolvo::store::Committed>(*o)) die("a commit did not go in");
    }
  };
  auto write_group = [&](size_t size) { write_batches(make_group(size)); };
  auto checkpoint = [&] {
    if (sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) !=
        SQLITE_OK)
      die(sqlite3_errmsg(db));
  };

  for (uint64_t i = 0; i < prefill / 16; ++i) write_group(16);
  fmt::print("prefill_commits: {}\n", prefill / 16 * 16);
  for (size_t size : {size_t{1}, size_t{8}, size_t{16}}) {
    std::map<std::string, uint64_t> owned;
    // Every frame in order, for how many distinct pages a checkpoint after
    // so many frames copies into the database file.
    std::vector<uint32_t> stream;
    uint64_t frames = 0;
    uint64_t cache_writes = 0;
    for (uint64_t g = 0; g < groups; ++g) {
      checkpoint();
      int cur = 0;
      int high = 0;
      sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_WRITE, &cur, &high, 1);
      write_group(size);
      sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_WRITE, &cur, &high, 1);
      cache_writes += static_cast<uint64_t>(cur);
      const auto written = wal_pages(wal, page_bytes);
      const auto owners = page_owners(conn);
      frames += written.size();
      stream.insert(stream.end(), written.begin(), written.end());
      for (uint32_t page : written) {
        auto it = owners.find(page);
        ++owned[it == owners.end() ? "free page" : it->second];
      }
    }
    const double n = static_cast<double>(groups);
    fmt::print("frames_per_group_{}: {:.1f}\n", size, frames / n);
    fmt::print("frames_per_commit_{}: {:.2f}\n", size, frames / n / static_cast<double>(size));
    fmt::print("cache_writes_per_group_{}: {:.1f}\n", size, cache_writes / n);
    for (size_t window : {size_t{1000}, size_t{4000}}) {
      if (stream.size() < window) continue;
      std::vector<uint32_t> seen(stream.begin(), stream.begin() + static_cast<ptrdiff_t>(window));
      std::sort(seen.begin(), seen.end());
      const auto distinct = std::unique(seen.begin(), seen.end()) - seen.begin();
      fmt::print("distinct_pages_in_{}_frames_{}: {}\n", window, size, distinct);
    }
    std::vector<std::pair<uint64_t, std::string>> by_count;
    for (const auto& [name, count] : owned) by_count.emplace_back(count, name);
    std::sort(by_count.rbegin(), by_count.rend());
    for (const auto& [count, name] : by_count) {
      fmt::print("  group_{} {}: {:.2f}\n", size, name, static_cast<double>(count) / n);
    }
  }
  // The work of a group without its sync: the applier and the WAL writes.
  if (auto st = conn.exec("PRAGMA synchronous=OFF"); !st) die(st.error().fmt());
  sqlite3_wal_autocheckpoint(db, 1000);
  for (size_t size : {size_t{1}, size_t{8}, size_t{16}}) {
    constexpr int kTimed = 300;
    double total = 0;
    for (int g = 0; g < kTimed; ++g) {
      const auto batches = make_group(size);
      const auto t0 = Clock::now();
      write_batches(batches);
      total += seconds_since(t0, Clock::now());
    }
    fmt::print("unsynced_us_per_group_{}: {:.1f}\n", size, total / kTimed * 1e6);
  }
  checkpoint();
  return 0;
}

int bare(const std::string& path, double seconds, uint32_t pages) {
  auto conn = tolvo::store::Connection::open(path);
  if (!conn) die(conn.error().fmt());
  if (auto st = conn->exec("CREATE TABLE IF NOT EXISTS t (k INTEGER PRIMARY KEY, v BLOB NOT NULL)"); !st)
    die(st.error().fmt());
  // The row commit_bench's bare loop writes.
  const std::string value(16, 'v');
  // With pages: rows that fill a page each, rewritten in place, so that a
  // transaction dirties exactly one leaf a row.
  constexpr int64_t kPageRows = 4096;
  const std::string page_row(3000, 'p');
  if (pages > 0) {
    if (auto st = conn->exec("CREATE TABLE IF NOT EXISTS p (k INTEGER PRIMARY KEY, v BLOB NOT NULL)"); !st)
      die(st.error().fmt());
    auto tx = tolvo::store::Transaction::begin(*conn, tolvo::store::Behavior::kImmediate);
    if (!tx) die(tx.error().fmt());
    for (int64_t k = 0; k < kPageRows; ++k) {
      auto stmt = conn->cached("INSERT OR REPLACE INTO p (k, v) VALUES (?1, ?2)");
      if (!stmt) die(stmt.error().fmt());
      if (auto st = stmt->bind_int(1, k); !st) die(st.error().fmt());
      if (auto st = stmt->bind_blob(2, page_row); !st) die(st.error().fmt());
      if (auto st = stmt->run(); !st) die(st.error().fmt());
    }
    if (auto st = tx->commit(); !st) die(st.error().fmt());
  }
  std::mt19937_64 rng(11);
  std::string changed = page_row;
  int cur = 0;
  int high = 0;
  sqlite3_db_status(conn->raw(), SQLITE_DBSTATUS_CACHE_WRITE, &cur, &high, 1);
  uint64_t written = 0;
  uint64_t n = 0;
  const auto t0 = Clock::now();
  const auto until = t0 + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(seconds));
  while (Clock::now() < until) {
    auto tx = tolvo::store::Transaction::begin(*conn, tolvo::store::Behavior::kImmediate);
    if (!tx) die(tx.error().fmt());
    if (pages == 0) {
      auto stmt = conn->cached("INSERT INTO t (v) VALUES (?1)");
      if (!stmt) die(stmt.error().fmt());
      if (auto st = stmt->bind_blob(1, value); !st) die(st.error().fmt());
      if (auto st = stmt->run(); !st) die(st.error().fmt());
    } else {
      // pages distinct rows: a stride that is odd walks all of them.
      const int64_t first = static_cast<int64_t>(rng() % kPageRows);
      const int64_t stride = static_cast<int64_t>(rng() % (kPageRows / 2)) * 2 + 1;
      for (uint32_t i = 0; i < pages; ++i) {
        changed[i % changed.size()] = static_cast<char>(n);
        auto stmt = conn->cached("UPDATE p SET v = ?2 WHERE k = ?1");
        if (!stmt) die(stmt.error().fmt());
        if (auto st = stmt->bind_int(1, (first + stride * i) % kPageRows); !st) die(st.error().fmt());
        if (auto st = stmt->bind_blob(2, changed); !st) die(st.error().fmt());
        if (auto st = stmt->run(); !st) die(st.error().fmt());
      }
    }
    if (auto st = tx->commit(); !st) die(st.error().fmt());
    sqlite3_db_status(conn->raw(), SQLITE_DBSTATUS_CACHE_WRITE, &cur, &high, 1);
    written += static_cast<uint64_t>(cur);
    ++n;
  }
  const double elapsed = seconds_since(t0, Clock::now());
  fmt::print("transactions: {}\nseconds: {:.2f}\ntransactions_per_second: {:.0f}\n", n, elapsed,
             n / elapsed);
  fmt::print("pages_per_transaction: {:.1f}\n", static_cast<double>(written) / static_cast<double>(n));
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
  if ((a.size() == 5 || a.size() == 6) && a[0] == "pages" && (a.size() == 5 || a[5] == "random"))
    return pages(a[1], a[2], std::stoull(a[3]), std::stoull(a[4]), a.size() == 6);
  if ((a.size() == 3 || a.size() == 4) && a[0] == "bare")
    return bare(a[1], std::stod(a[2]), a.size() == 4 ? static_cast<uint32_t>(std::stoul(a[3])) : 0);
  die("usage: seed DATA TOKEN | commits PORT TOKEN MANIFEST CLIENTS SECONDS MAX | "
      "polls PORT TOKEN MANIFEST COUNT SERVER_PID | pages DATA MANIFEST PREFILL GROUPS [random] | "
      "bare PATH SECONDS [PAGES]");
}
