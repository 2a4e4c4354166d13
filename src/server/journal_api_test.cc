#include "server/journal_api.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/app_testing.h"
#include "server/heap_testing.h"
#include "server/readers.h"
#include "server/reply_room.h"
#include "server/reply_room_testing.h"
#include "util/eventually_testing.h"

namespace tolvo::server {
namespace {

using testing::heap_in_use;
using testing::RawResponse;
using testing::TestClient;

std::string id(int n) { return fmt::format("{:032x}", n); }

// A batch with op_id n that makes a directory named name under the root.
std::string mkdir_batch(int n, std::string_view name_b64) {
  return fmt::format(
      R"({{"op_id":"{}","device":"{}","device_name":"laptop","ops":[{{"op":"create","object":"{}",)"
      R"("revision":"{}","body":{{"content":{{"type":"dir"}},"metadata":{{"mode":1,"mtime":{{"sec":0,"nsec":0}}}}}},)"
      R"("link":{{"parent":"{}","name":"{}"}}}}]}})",
      id(1000 + n), id(7), id(2000 + n), id(3000 + n), id(0), name_b64);
}

// A batch whose one operation refers to no object.
std::string note_batch(int n) {
  return fmt::format(
      R"({{"op_id":"{}","device":"{}","device_name":"laptop","ops":[{{"op":"note","object":"{}","text":"hi"}}]}})",
      id(1000 + n), id(7), id(4242));
}

// A batch that makes a file whose manifest no chunk store holds.
std::string file_batch(int n, const std::string& manifest) {
  return fmt::format(
      R"({{"op_id":"{}","device":"{}","device_name":"laptop","ops":[{{"op":"create","object":"{}",)"
      R"("revision":"{}","body":{{"content":{{"type":"file","manifest":"{}","size":1}},)"
      R"("metadata":{{"mode":1,"mtime":{{"sec":0,"nsec":0}}}}}},"link":{{"parent":"{}","name":"Zg=="}}}}]}})",
      id(1000 + n), id(7), id(2000 + n), id(3000 + n), manifest, id(0));
}

class JournalTest : public testing::AppTest {
 protected:
  // Without the web's background tasks: a long poll is seen to wait by the
  // listeners of the commit counter, which are then the polls alone.
  void SetUp() override {
    start({}, 4, /*background=*/false);
    ann_ = add_user("ann");
    rob_ = add_user("rob");
    ASSERT_TRUE(repo().add_folder("docs", {"ann"}));
    ASSERT_TRUE(repo().add_folder("other", {"ann"}));
    ASSERT_TRUE(repo().set_access("docs", "rob", protocol::Access::kWrite));
  }

  RawResponse commit(const std::string& token, const std::string& folder, const std::string& body) {
    auto r = call(token, "POST", "/v1/ns/" + folder + "/commit", body);
    EXPECT_TRUE(r);
    return r.value_or(RawResponse{});
  }

  // Sends a changes request and returns the client that waits for its
  // reply.
  std::unique_ptr<TestClient> start_poll(const std::string& token, const std::string& target) {
    auto client = std::make_unique<TestClient>(port_);
    EXPECT_TRUE(client->send("GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " + token +
                             "\r\nConnection: close\r\n\r\n"));
    return client;
  }

  // Waits until n long polls listen to the commit counter: each subscribes
  // before it first reads its head, so from then on a commit or a stop
  // reaches it, whenever it comes.
  void await_polls(size_t n) {
    ASSERT_TRUE(tolvo::testing::eventually([&] { return state_->commits.wakers_live() >= n; }))
        << state_->commits.wakers_live() << " of " << n << " polls listen";
  }

  // A directory (seq 1) and a note on it of bytes 'n's (seq 2); the text.
  std::string commit_large_note(size_t bytes) {
    EXPECT_EQ(commit(ann_, "docs", mkdir_batch(1, "YQ==")).status, 200);
    std::string text(bytes, 'n');
    auto note = commit(ann_, "docs",
                       fmt::format(R"({{"op_id":"{}","device":"{}","device_name":"laptop","ops":[)"
                                   R"({{"op":"note","object":"{}","text":"{}"}}]}})",
                                   id(1002), id(7), id(2001), text));
    EXPECT_EQ(note.body, R"({"result":"committed","seq":2})");
    return text;
  }

  std::string ann_, rob_;
};


TEST_F(JournalTest, Info) {
  auto r = call(rob_, "GET", "/v1/ns/docs/info");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers["content-type"], "application/json");
  EXPECT_FALSE(r->has("cache-control"));
  EXPECT_EQ(r->body,
            R"({"protocol":1,"server_version":"0.1.19","head":0,"max_batch_bytes":67108864,)"
            R"("access":"write","note_groups":true,"folder":"docs"})");
}

TEST_F(JournalTest, CommitOutcomesAndTheCounter) {
  auto first = commit(rob_, "docs", mkdir_batch(1, "YQ=="));
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, R"({"result":"committed","seq":1})");
  EXPECT_EQ(state_->commits.borrow(), 1u);

  // The same batch again: its first seq, nothing appended, counter moves.
  auto again = commit(rob_, "docs", mkdir_batch(1, "YQ=="));
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, R"({"result":"committed","seq":1})");
  EXPECT_EQ(state_->commits.borrow(), 2u);
  EXPECT_EQ(*repo().head("docs"), 1u);

  // A refused operation: 200, nothing stored, counter moves.
  auto refused = commit(rob_, "docs", note_batch(2));
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(refused.body, fmt::format(R"({{"result":"rejected","reject":{{"kind":"op","op_index":0,)"
                                      R"("reason":{{"reject":"no_such_object","object":"{}"}}}}}})",
                                      id(4242)));
  EXPECT_EQ(state_->commits.borrow(), 3u);
  EXPECT_EQ(*repo().head("docs"), 1u);

  // A manifest the folder does not hold: rejected the same way.
  std::string manifest(64, 'e');
  auto missing = commit(rob_, "docs", file_batch(3, manifest));
  EXPECT_EQ(missing.status, 200);
  EXPECT_EQ(missing.body,
            R"({"result":"rejected","reject":{"kind":"missing_chunk","hash":")" + manifest + R"("}})");
  EXPECT_EQ(state_->commits.borrow(), 4u);
  EXPECT_EQ(*repo().head("docs"), 1u);

  // The journal's user is the caller, whatever the device says.
  auto page = call(ann_, "GET", "/v1/ns/docs/changes");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find(R"("user":"rob")"), std::string::npos) << page->body;
  EXPECT_NE(page->body.find(R"("device_name":"laptop")"), std::string::npos) << page->body;
}

TEST_F(JournalTest, ChangesPages) {
  for (int i = 1; i <= 3; ++i) {
    std::string name = i == 1 ? "YQ==" : i == 2 ? "Yg==" : "Yw==";
    ASSERT_EQ(commit(ann_, "docs", mkdir_batch(i, name)).status, 200);
  }
  struct Case {
    std::string query;
    std::vector<uint64_t> seqs;
  } cases[] = {
      {"", {1, 2, 3}},
      {"?after=1", {2, 3}},
      {"?after=1&limit=1", {2}},
      {"?limit=0", {}},
      {"?limit=50000", {1, 2, 3}},
      {"?after=3&wait=0", {}},
      {"?after=99&wait=30", {}},  // a head behind after: no waiting
      {"?after=0&wait=30", {1, 2, 3}},
  };
  for (const Case& c : cases) {
    auto r = call(rob_, "GET", "/v1/ns/docs/changes" + c.query);
    ASSERT_TRUE(r) << c.query;
    EXPECT_EQ(r->status, 200) << c.query;
    EXPECT_EQ(r->headers["cache-control"], "no-store");
    EXPECT_EQ(r->headers["content-type"], "application/json");
    std::string seqs;
    for (uint64_t s : c.seqs) seqs += fmt::format(R"("seq":{},)", s);
    std::string got;
    for (size_t at = 0; (at = r->body.find(R"("seq":)", at)) != std::string::npos; ++at)
      got += r->body.substr(at, r->body.find(',', at) - at + 1);
    EXPECT_EQ(got, seqs) << c.query << ": " << r->body;
    EXPECT_TRUE(r->body.ends_with(R"("head":3})")) << r->body;
  }

  auto headers = call(rob_, "GET", "/v1/ns/docs/changes?ops=false");
  ASSERT_TRUE(headers);
  EXPECT_EQ(headers->body.find(R"("op":"create")"), std::string::npos) << headers->body;
  size_t empty_ops = 0;
  for (size_t at = 0; (at = headers->body.find(R"("ops":[])", at)) != std::string::npos; ++at) ++empty_ops;
  EXPECT_EQ(empty_ops, 3u);
  auto with_ops = call(rob_, "GET", "/v1/ns/docs/changes?ops=true");
  ASSERT_TRUE(with_ops);
  EXPECT_NE(with_ops->body.find(R"("op":"create")"), std::string::npos);

  auto bad = call(rob_, "GET", "/v1/ns/docs/changes?ops=TRUE");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_FALSE(bad->has("cache-control"));
}

TEST(ChangesClamps, LimitAndWait) {
  EXPECT_EQ(changes_limit(std::nullopt), 1000u);
  EXPECT_EQ(changes_limit(0), 0u);
  EXPECT_EQ(changes_limit(10000), 10000u);
  EXPECT_EQ(changes_limit(50000), 10000u);
  EXPECT_EQ(changes_wait(0), std::chrono::seconds(0));
  EXPECT_EQ(changes_wait(30), std::chrono::seconds(30));
  EXPECT_EQ(changes_wait(1000), std::chrono::seconds(120));
  EXPECT_EQ(changes_wait(UINT64_MAX), std::chrono::seconds(120));
}

TEST_F(JournalTest, Conflicts) {
  auto r = call(rob_, "GET", "/v1/ns/docs/conflicts");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "[]");
  EXPECT_EQ(r->headers["content-type"], "application/json");
}

// The client's read times out after 10 seconds, so a poll that missed its
// wake fails the test rather than passing late.
TEST_F(JournalTest, LongPollWokenByACommit) {
  auto client = start_poll(rob_, "/v1/ns/docs/changes?after=0&wait=60");
  await_polls(1);
  ASSERT_EQ(commit(ann_, "docs", mkdir_batch(1, "YQ==")).status, 200);
  auto r = client->read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find(R"("seq":1)"), std::string::npos) << r->body;
  EXPECT_TRUE(r->body.ends_with(R"("head":1})")) << r->body;
}

// A commit to another folder wakes the poll, which reads its own head
// again and keeps waiting to the deadline fixed at its start.
TEST_F(JournalTest, LongPollOutlastsAnotherFoldersCommit) {
  auto started = std::chrono::steady_clock::now();
  auto client = start_poll(ann_, "/v1/ns/docs/changes?after=0&wait=2");
  await_polls(1);
  ASSERT_EQ(commit(ann_, "other", mkdir_batch(1, "YQ==")).status, 200);
  auto r = client->read_response();
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"changes":[],"head":0})");
  EXPECT_GE(waited, std::chrono::seconds(2));
}

TEST_F(JournalTest, LongPollEndsAtShutdown) {
  auto client = start_poll(rob_, "/v1/ns/docs/changes?after=0&wait=120");
  await_polls(1);
  std::thread stopper([this] { stop(); });
  auto r = client->read_response();
  stopper.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"changes":[],"head":0})");
  EXPECT_EQ(r->headers["cache-control"], "no-store");
}

// A poll woken after its caller lost access answers what the request
// would get now, not the commits made since: by the command line's revoke
// (which wakes no poll: a later commit does) and by the API's.
TEST_F(JournalTest, LongPollWokenAfterARevokeIsRefused) {
  for (bool by_api : {false, true}) {
    auto client = start_poll(rob_, by_api ? "/v1/ns/docs/changes?after=1&wait=60" : "/v1/ns/docs/changes?after=0&wait=60");
    await_polls(1);
    if (by_api) {
      auto revoked = call(ann_, "DELETE", "/v1/ns/docs/access/rob");
      ASSERT_TRUE(revoked);
      ASSERT_EQ(revoked->status, 204) << revoked->body;
    } else {
      ASSERT_TRUE(repo().set_access("docs", "rob", std::nullopt));
    }
    ASSERT_EQ(commit(ann_, "docs", mkdir_batch(by_api ? 2 : 1, by_api ? "Yg==" : "YQ==")).status, 200);
    auto r = client->read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, "no folder docs for user rob");
    ASSERT_TRUE(repo().set_access("docs", "rob", protocol::Access::kWrite));
  }
  // Still a member: the poll answers with the commit as before.
  auto client = start_poll(rob_, "/v1/ns/docs/changes?after=2&wait=60");
  await_polls(1);
  ASSERT_EQ(commit(ann_, "docs", mkdir_batch(3, "Yw==")).status, 200);
  auto r = client->read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->body.ends_with(R"("head":3})")) << r->body;
}

// Polls whose clients leave at once free their connections at once: a
// server with few descriptors stays reachable while 300 come and go.
TEST_F(JournalTest, AbandonedPollsFreeTheirConnections) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit low = before;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  for (int i = 0; i < 300; ++i) {
    TestClient c(port_);
    ASSERT_TRUE(c.connected()) << i;
    ASSERT_TRUE(c.send("GET /v1/ns/docs/changes?after=0&wait=120 HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " +
                       rob_ + "\r\n\r\n"));
  }
  auto r = call(ann_, "GET", "/v1/ns/docs/info");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(tolvo::testing::eventually([&] { return http_->connections() == 0; })) << http_->connections();
  ::setrlimit(RLIMIT_NOFILE, &before);
}

// A client that takes its reply slowly: its receive buffer is small, so
// the server's writes stall once loopback's buffers are full. Its reads
// wait as long as the tests' guard: a reader whose reply waits for room
// sees its first byte only once every reply before it went out whole, each
// through a window this small, which on a loaded machine takes longer the
// more readers come before it.
class StalledReader {
 public:
  StalledReader(uint16_t port, const std::string& request) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    timeval tv{.tv_sec = tolvo::testing::kEventually.count(), .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
                 ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  }
  ~StalledReader() { ::close(fd_); }
  StalledReader(const StalledReader&) = delete;
  StalledReader& operator=(const StalledReader&) = delete;

  bool connected() const { return connected_; }
  // Whether the reply has begun to come, waiting for it within the tests'
  // guard.
  bool started() {
    pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
    return ::poll(&ready, 1, static_cast<int>(tolvo::testing::kEventually.count() * 1000)) == 1;
  }
  // Everything until the server closes.
  std::string read_all() {
    std::string out;
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Every reader's whole reply, read side by side: the one that holds the
// room may be any of them.
std::vector<std::string> read_side_by_side(const std::vector<std::unique_ptr<StalledReader>>& readers) {
  std::vector<std::future<std::string>> replies;
  for (const auto& reader : readers)
    replies.push_back(std::async(std::launch::async, [r = reader.get()] { return r->read_all(); }));
  std::vector<std::string> out;
  for (auto& got : replies) out.push_back(got.get());
  return out;
}

// Waits for every reply to give its room back.
void await_room_back() {
  EXPECT_TRUE(tolvo::testing::eventually([] { return reply_room().held() == 0; })) << reply_room().held();
}

// Waits until n replies wait for room; false when more do, or fewer after
// the guard. Only the test may let one through: a holder whose reader
// stopped is never cut meanwhile, however long the others take to come
// on a busy machine, and no spool takes its reply and its room.
bool await_waiting(size_t n) {
  return tolvo::testing::eventually([n] { return reply_room().waiting() >= n; }) && reply_room().waiting() == n;
}

// Stalled readers of a large changes page: one holds the page within the
// bound, the others wait for room without a page of their own (the room is
// taken before the page is built), small replies pass, and each waiting one
// is served once room comes back.
TEST_F(JournalTest, LargePagesWaitForRoomBeforeTheyAreBuilt) {
  const std::string text = commit_large_note(6 << 20);
  testing::ReplyRoomLimit room_limit(reply_room().limit());
  testing::StallWindow never_stopped(std::chrono::hours(1));

  std::vector<std::unique_ptr<StalledReader>> readers;
  auto stall = [&](std::string_view target) {
    readers.push_back(std::make_unique<StalledReader>(
        port_, "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " + rob_ +
                   "\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(readers.back()->connected());
  };
  // The pool's readers keep the pages they read in their caches: read the
  // page side by side first (with room for all), so that the heap counted
  // below is the replies'.
  {
    // As many side by side as the pool keeps readers idle (the waiting
    // readers' bounds read the rows on readers too), each read whole with a
    // reader's longer patience: pages built side by side take a while under
    // a sanitizer.
    std::vector<std::unique_ptr<StalledReader>> warming;
    std::vector<std::future<std::string>> warm;
    for (size_t i = 0; i < Readers::kIdleLimit; ++i) {
      warming.push_back(std::make_unique<StalledReader>(
          port_, "GET /v1/ns/docs/changes?after=1 HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " + rob_ +
                     "\r\nConnection: close\r\n\r\n"));
      warm.push_back(std::async(std::launch::async, [r = warming.back().get()] { return r->read_all(); }));
    }
    for (auto& w : warm) EXPECT_TRUE(w.get().starts_with("HTTP/1.1 200 OK\r\n"));
  }
  reply_room().set_limit(10 << 20);
  // A spool with room would take the holder's reply and give its room back.
  state_->spool->set_free_bytes([]() -> Result<uint64_t> { return 0; });
  // One reader holds the page and its room.
  // Its room is taken before the page is built (all of it: building the
  // page needs more), and fitted to the body once it is built, before its
  // reply begins.
  stall("/v1/ns/docs/changes?after=1");
  ASSERT_TRUE(readers.back()->started());
  EXPECT_GE(reply_room().held(), text.size());
  EXPECT_LT(reply_room().held(), reply_room().limit());
  const uint64_t heap_before = heap_in_use();
  for (std::string_view target : {"/v1/ns/docs/changes?after=1&wait=0", "/v1/ns/docs/changes?after=1&wait=60",
                                  "/v1/ns/docs/changes?after=1&ops=true", "/v1/ns/docs/changes?after=1"})
    stall(target);
  ASSERT_TRUE(await_waiting(readers.size() - 1)) << reply_room().waiting();
  EXPECT_LE(reply_room().held(), reply_room().limit());
  // The waiting ones hold no page of their own.
  const uint64_t grown = heap_in_use() - std::min(heap_in_use(), heap_before);
  EXPECT_LT(grown, 2 * text.size()) << grown;

  auto me = call(ann_, "GET", "/v1/me");
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status, 200);
  // Another folder's page: a page of this folder takes room for its large
  // row, whose neighbours SQLite reads whole (ReadsNearALargeRowTakeRoomForIt).
  auto small = call(ann_, "GET", "/v1/ns/other/changes?limit=1");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 200);

  for (const std::string& reply : read_side_by_side(readers)) {
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply.size();
    EXPECT_NE(reply.find("cache-control: no-store\r\n"), std::string::npos);
    EXPECT_TRUE(reply.ends_with(R"("}],"user":"ann"}],"head":2})"));
    EXPECT_NE(reply.find(text), std::string::npos);
  }
  readers.clear();
  await_room_back();
  EXPECT_EQ(reply_room().held(), 0u);
}

// SQLite reads a journal row whole when it passes it looking for others: a
// page of a folder that holds a large commit takes room for that commit
// before it is read, however small the page. While a stalled reader holds
// the room, small pages of that folder wait for it, holding nothing; a
// waiting poll reads only the head and holds no room; other folders and
// other routes pass. All are answered once the room comes back.
TEST_F(JournalTest, ReadsNearALargeRowTakeRoomForIt) {
  // Larger than loopback's buffers take, so that the holder's reply stays
  // unwritten.
  const std::string text = commit_large_note(6 << 20);
  ASSERT_EQ(commit(ann_, "docs", mkdir_batch(3, "Yg==")).body, R"({"result":"committed","seq":3})");
  testing::ReplyRoomLimit room_limit(10 << 20);
  testing::StallWindow never_stopped(std::chrono::hours(1));
  // A spool with room would take the holder's reply and give its room back
  // at once: here it has none, so the holder keeps its room as it waits.
  state_->spool->set_free_bytes([]() -> Result<uint64_t> { return 0; });

  auto request = [&](std::string_view target) {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " + rob_ +
           "\r\nConnection: close\r\n\r\n";
  };
  auto holder = std::make_unique<StalledReader>(port_, request("/v1/ns/docs/changes?after=1"));
  ASSERT_TRUE(holder->connected());
  // Its page was built and its room fitted to it once its reply comes.
  ASSERT_TRUE(holder->started());
  ASSERT_GE(reply_room().held(), text.size());
  ASSERT_LT(reply_room().held(), reply_room().limit());

  constexpr size_t kSmall = 4;
  std::vector<std::unique_ptr<StalledReader>> small;
  for (size_t i = 0; i < kSmall; ++i) {
    small.push_back(std::make_unique<StalledReader>(port_, request("/v1/ns/docs/changes?after=2")));
    ASSERT_TRUE(small.back()->connected());
  }
  auto poll = start_poll(rob_, "/v1/ns/docs/changes?after=3&wait=60");
  EXPECT_TRUE(await_waiting(kSmall)) << reply_room().waiting();
  // The poll reads the head, then waits holding no room.
  await_polls(1);
  EXPECT_EQ(reply_room().waiting(), kSmall);

  auto other = call(ann_, "GET", "/v1/ns/other/changes");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->body, R"({"changes":[],"head":0})");
  auto me = call(ann_, "GET", "/v1/me");
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status, 200);

  std::string held = holder->read_all();
  EXPECT_TRUE(held.ends_with(R"("head":3})"));
  EXPECT_NE(held.find(text), std::string::npos);
  for (auto& reader : small) {
    std::string reply = reader->read_all();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_NE(reply.find(fmt::format(R"("seq":3,"op_id":"{}")", id(1003))), std::string::npos) << reply;
    EXPECT_TRUE(reply.ends_with(R"("head":3})")) << reply;
  }
  // The poll answers the next commit with its page, read within the room.
  ASSERT_EQ(commit(ann_, "docs", mkdir_batch(4, "Yw==")).body, R"({"result":"committed","seq":4})");
  auto polled = poll->read_response();
  ASSERT_TRUE(polled);
  EXPECT_EQ(polled->status, 200);
  EXPECT_NE(polled->body.find(fmt::format(R"("seq":4,"op_id":"{}")", id(1004))), std::string::npos) << polled->body;
  await_room_back();
  EXPECT_EQ(reply_room().held(), 0u);
}

// Sixteen readers of one page at once, with room for two such pages: what
// is decoded at once stays within the room, however many jobs the pool runs
// side by side, and the others wait for room holding nothing. Each decoded
// page is held where it was decoded (the hook) until every reader has
// either decoded its own or waits for room; a page read before its room is
// held shows as more decoded than the room.
TEST_F(JournalTest, SimultaneousReadersDecodeWithinTheRoom) {
  const std::string text = commit_large_note(1200 * 1000);
  const uint64_t limit = 3 << 20;
  testing::ReplyRoomLimit room_limit(limit);

  std::mutex mu;
  std::condition_variable cv;
  size_t decoded = 0;
  bool open = false;
  struct Restore {
    std::function<void()> open_gate;
    ~Restore() {
      open_gate();
      decoded_replies().reset();
    }
  } restore{[&] {
              std::lock_guard lock(mu);
              open = true;
              cv.notify_all();
            }};
  decoded_replies().reset([&] {
    std::unique_lock lock(mu);
    ++decoded;
    cv.wait(lock, [&] { return open; });
  });

  constexpr size_t kReaders = 16;
  std::vector<std::unique_ptr<StalledReader>> readers;
  for (size_t i = 0; i < kReaders; ++i) {
    readers.push_back(std::make_unique<StalledReader>(
        port_, "GET /v1/ns/docs/changes?after=1 HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " + rob_ +
                   "\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(readers.back()->connected());
  }
  auto at_gate = [&] {
    std::lock_guard lock(mu);
    return decoded;
  };
  tolvo::testing::eventually(
      [&] { return at_gate() + reply_room().waiting() == kReaders || decoded_replies().peak() > limit; });
  EXPECT_LE(decoded_replies().peak(), limit);
  EXPECT_GE(at_gate(), 1u);
  EXPECT_EQ(at_gate() + reply_room().waiting(), kReaders);
  EXPECT_LE(reply_room().held(), limit);
  restore.open_gate();

  for (const std::string& reply : read_side_by_side(readers)) {
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply.size();
    EXPECT_TRUE(reply.ends_with(R"("}],"user":"ann"}],"head":2})"));
    EXPECT_NE(reply.find(text), std::string::npos);
  }
  EXPECT_LE(decoded_replies().peak(), limit);
  readers.clear();
  await_room_back();
  EXPECT_EQ(reply_room().held(), 0u);
}

}  // namespace
}  // namespace tolvo::server

namespace tolvo::server {
namespace {

// Many waiting polls: one commit answers every one of them with the new
// change, and a shutdown answers every one at once.
class ManyPollsTest : public JournalTest {
 protected:
  static constexpr int kPolls = 1000;
  std::vector<std::unique_ptr<TestClient>> start_polls() {
    std::vector<std::unique_ptr<TestClient>> polls;
    for (int i = 0; i < kPolls; ++i) {
      polls.push_back(start_poll(rob_, "/v1/ns/docs/changes?after=0&wait=120"));
      EXPECT_TRUE(polls.back()->connected());
    }
    // Every one listening: one still in the listen queue at a shutdown is
    // dropped unanswered, which is not what is tested here.
    await_polls(kPolls);
    return polls;
  }
};

TEST_F(ManyPollsTest, OneCommitAnswersThemAll) {
  auto polls = start_polls();
  ASSERT_EQ(commit(ann_, "docs", mkdir_batch(1, "YQ==")).status, 200);
  int answered = 0;
  for (auto& p : polls) {
    auto r = p->read_response();
    if (r && r->status == 200 && r->body.find(R"("seq":1)") != std::string::npos) ++answered;
  }
  EXPECT_EQ(answered, kPolls);
}

// Polls of two folders woken together by one folder's commit: only that
// folder's polls answer; the others, which may share their look at the
// folder, go back to waiting and answer the next commit of their own.
TEST_F(ManyPollsTest, AnotherFoldersCommitLeavesPollsWaiting) {
  constexpr int kEach = 200;
  std::vector<std::unique_ptr<TestClient>> docs, other;
  for (int i = 0; i < kEach; ++i) {
    docs.push_back(start_poll(ann_, i % 2 ? "/v1/ns/docs/changes?after=0&wait=120"
                                          : "/v1/ns/docs/changes?after=0&wait=120&ops=false"));
    other.push_back(start_poll(ann_, "/v1/ns/other/changes?after=0&wait=120"));
  }
  await_polls(2 * kEach);
  ASSERT_EQ(commit(ann_, "other", mkdir_batch(1, "YQ==")).status, 200);
  for (auto& p : other) {
    auto r = p->read_response();
    ASSERT_TRUE(r);
    EXPECT_NE(r->body.find(R"("seq":1)"), std::string::npos) << r->body;
  }
  // Time for a docs poll that wrongly took the wake as news to answer.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(commit(ann_, "docs", mkdir_batch(2, "Yg==")).status, 200);
  for (int i = 0; i < kEach; ++i) {
    auto r = docs[i]->read_response();
    ASSERT_TRUE(r);
    EXPECT_NE(r->body.find(R"("seq":1)"), std::string::npos) << r->body;
    EXPECT_TRUE(r->body.ends_with(R"("head":1})")) << r->body;
    // Each answers with the page it asked for, not a neighbour's.
    EXPECT_EQ(r->body.find(R"("ops":[])") != std::string::npos, i % 2 == 0) << r->body;
  }
}

TEST_F(ManyPollsTest, ShutdownAnswersThemAll) {
  auto polls = start_polls();
  std::thread stopper([this] { stop(); });
  int answered = 0;
  for (auto& p : polls) {
    auto r = p->read_response();
    if (r && r->status == 200 && r->body == R"({"changes":[],"head":0})") ++answered;
  }
  stopper.join();
  EXPECT_EQ(answered, kPolls);
}

}  // namespace
}  // namespace tolvo::server
