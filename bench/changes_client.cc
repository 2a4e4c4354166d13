// The seeder and the client of changes_http_bench.sh, on loopback only.
//
//   changes_client seed DATA TOKEN COMMITS
//     Makes DATA a data directory (no server may hold it) with user "bench"
//     signing in with TOKEN and folder "bench" managed by it, and writes
//     COMMITS commits of 10 operations each into the folder through the
//     store itself (no manifest or chunk is checked, so nothing needs
//     uploading first). Each commit makes a directory of its own with four
//     files in it and updates the five files made last before it (the
//     first makes a directory and nine files): creates and updates with
//     bodies, as a busy device's commits are.
//
//   changes_client follow PORT TOKEN FOLLOWERS SECONDS
//     FOLLOWERS threads, one keep-alive connection each, read the folder's
//     first page (GET /v1/ns/bench/changes?after=0&limit=10000, operations
//     included) over and over for SECONDS, all starting together after one
//     page each that is not timed. Every reply must be 200 and as long as
//     the first; the first is also checked to start at seq 1 and to carry
//     10 operations per commit. Prints the page's commits and bytes, the
//     pages read and the MB (10^6 bytes) of reply bodies per second.
//
// Each prints its figures as "name: value" lines and exits 1 on any fault.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "loopback_client.h"
#include "protocol/id.h"
#include "protocol/record.h"
#include "store/commit_testing.h"
#include "store/repo.h"
#include "store/store.h"

namespace {

using namespace tolvo;
using bench::die;
using protocol::Id;
using protocol::Op;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kFolder = "bench";
constexpr size_t kOpsPerCommit = 10;
constexpr uint32_t kPageLimit = 10000;

Id make_id(uint8_t tag, uint64_t n) {
  Id id;
  id.bytes[0] = tag;
  for (int i = 0; i < 8; ++i) id.bytes[8 + i] = static_cast<uint8_t>(n >> (8 * i));
  return id;
}

protocol::RevisionBody file_body(uint64_t n) {
  protocol::Hash manifest;
  for (size_t i = 0; i < manifest.bytes.size(); ++i) manifest.bytes[i] = static_cast<uint8_t>(n * 31 + i);
  protocol::RevisionBody body{protocol::Content::file(manifest, 4096 + n % 100000), {}};
  body.metadata.mode = 0100644;
  body.metadata.mtime = protocol::Timestamp{static_cast<int64_t>(1700000000 + n), 123456789};
  body.metadata.time_precision_ns = 1;
  return body;
}

protocol::RevisionBody dir_body(uint64_t n) {
  protocol::RevisionBody body{protocol::Content::dir(), {}};
  body.metadata.mode = 040755;
  body.metadata.mtime = protocol::Timestamp{static_cast<int64_t>(1700000000 + n), 0};
  return body;
}

int seed(const std::string& data, const std::string& token, uint64_t commits) {
  auto repo = store::Repo::open_or_create(data);
  if (!repo) die(repo.error().fmt());
  for (auto status : {(*repo)->add_user("bench"), (*repo)->add_token("bench", token, "bench"),
                      (*repo)->add_folder(kFolder, {"bench"})}) {
    if (!status) die(status.error().fmt());
  }
  struct File {
    Id object;
    Id revision;
  };
  std::deque<File> recent;  // the files made last, newest at the back
  uint64_t ids = 0;         // every object and revision gets the next one
  const auto t0 = Clock::now();
  for (uint64_t seq = 1; seq <= commits; ++seq) {
    store::CommitRequest request{make_id(0xC0, seq), make_id(0xDE, 1), "laptop", {}};
    const Id dir = make_id(0xA0, ++ids);
    request.ops.push_back(Op{protocol::OpCreate{
        dir, make_id(0xB0, ++ids), dir_body(seq),
        protocol::Link{Id::zero(), *protocol::Name::make(fmt::format("dir-{:05}", seq))}, std::nullopt}});
    const size_t updates = std::min(recent.size(), kOpsPerCommit / 2);
    const size_t creates = kOpsPerCommit - 1 - updates;
    for (size_t i = 0; i < updates; ++i) {
      File& f = recent[recent.size() - 1 - i];
      const Id revision = make_id(0xB1, ++ids);
      request.ops.push_back(Op{protocol::OpUpdate{f.object, f.revision, revision, file_body(ids), std::nullopt}});
      f.revision = revision;
    }
    for (size_t i = 0; i < creates; ++i) {
      const File f{make_id(0xA1, ++ids), make_id(0xB0, ++ids)};
      request.ops.push_back(Op{protocol::OpCreate{
          f.object, f.revision, file_body(ids),
          protocol::Link{dir, *protocol::Name::make(fmt::format("file-{:05}-{}.txt", seq, i))}, std::nullopt}});
      recent.push_back(f);
    }
    while (recent.size() > kOpsPerCommit) recent.pop_front();
    auto outcome = store::testing::commit_one(**(*repo)->store(), kFolder, request,
                                              static_cast<int64_t>(1700000000 + seq), "bench");
    if (!outcome) die(outcome.error().fmt());
    const auto* committed = std::get_if<store::Committed>(&*outcome);
    if (committed == nullptr || committed->seq != seq) die(fmt::format("commit {} was not made", seq));
  }
  fmt::print("commits: {}\nops_per_commit: {}\nseed_seconds: {:.2f}\n", commits, kOpsPerCommit,
             std::chrono::duration<double>(Clock::now() - t0).count());
  return 0;
}

size_t count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

int follow(uint16_t port, const std::string& token, uint32_t followers, double seconds) {
  const std::string head = fmt::format(
      "GET /v1/ns/{}/changes?after=0&limit={} HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer {}\r\n\r\n",
      kFolder, kPageLimit, token);

  // The untimed first page: what every later reply must match.
  size_t page_bytes = 0;
  size_t page_commits = 0;
  {
    bench::Connection c(port);
    std::string body;
    c.send(head, {});
    if (int status = c.read_reply(body); status != 200) die(fmt::format("the page was answered {}", status));
    page_commits = count(body, R"({"seq":)");
    const size_t ops = count(body, R"({"op":)");
    if (page_commits == 0 || !body.starts_with(R"({"changes":[{"seq":1,)"))
      die("the page does not start at the folder's first commit");
    if (ops != page_commits * kOpsPerCommit)
      die(fmt::format("the page holds {} operations for {} commits", ops, page_commits));
    page_bytes = body.size();
  }

  std::atomic<uint32_t> ready{0};
  std::atomic<bool> go{false};
  std::vector<uint64_t> pages(followers, 0);
  std::vector<std::vector<double>> latencies(followers);
  Clock::time_point t0, until;
  std::vector<std::thread> threads;
  for (uint32_t f = 0; f < followers; ++f) {
    threads.emplace_back([&, f] {
      bench::Connection c(port);
      std::string body;
      c.send(head, {});
      if (c.read_reply(body) != 200 || body.size() != page_bytes) die("a follower's first page differs");
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      for (;;) {
        const auto sent = Clock::now();
        if (sent >= until) break;
        c.send(head, {});
        if (int status = c.read_reply(body); status != 200 || body.size() != page_bytes)
          die(fmt::format("a page was answered {} with {} bytes, not {}", status, body.size(), page_bytes));
        ++pages[f];
        latencies[f].push_back(std::chrono::duration<double>(Clock::now() - sent).count());
      }
    });
  }
  while (ready.load() < followers) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  t0 = Clock::now();
  until = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  go.store(true);
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();

  uint64_t total = 0;
  std::vector<double> all;
  for (uint32_t f = 0; f < followers; ++f) {
    total += pages[f];
    all.insert(all.end(), latencies[f].begin(), latencies[f].end());
  }
  if (all.empty()) die("no page was read");
  std::sort(all.begin(), all.end());
  fmt::print("followers: {}\npage_commits: {}\npage_bytes: {}\npages: {}\nseconds: {:.2f}\n", followers,
             page_commits, page_bytes, total, elapsed);
  fmt::print("pages_per_second: {:.2f}\nmb_per_second: {:.1f}\n", total / elapsed,
             static_cast<double>(total) * static_cast<double>(page_bytes) / 1e6 / elapsed);
  fmt::print("page_ms_p50: {:.1f}\npage_ms_max: {:.1f}\n", all[all.size() / 2] * 1e3, all.back() * 1e3);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 4 && a[0] == "seed") return seed(a[1], a[2], std::stoull(a[3]));
  if (a.size() == 5 && a[0] == "follow")
    return follow(static_cast<uint16_t>(std::stoul(a[1])), a[2], static_cast<uint32_t>(std::stoul(a[3])),
                  std::stod(a[4]));
  die("usage: seed DATA TOKEN COMMITS | follow PORT TOKEN FOLLOWERS SECONDS");
}
