#include "server/http_server.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <future>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "server/back_lane.h"
#include "server/body_pool.h"
#include "server/body_room.h"
#include "server/body_stream.h"
#include "server/reply_room.h"
#include "server/reply_room_testing.h"
#include "server/socket_share.h"
#include "server/watch.h"
#include "server/frame.h"
#include "server/heap_testing.h"
#include "server/test_client.h"
#include "util/eventually_testing.h"

namespace tolvo::server {
namespace {

using testing::RawResponse;
using testing::TestClient;
using tolvo::testing::eventually;

// Pieces handed out one by one, as a blocking job feeding a download would.
class PieceStream final : public BodyStream {
 public:
  explicit PieceStream(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  Task<Result<std::optional<std::string>>> next() override {
    if (i_ == pieces_.size()) co_return std::optional<std::string>();
    co_return std::optional<std::string>(pieces_[i_++]);
  }

 private:
  std::vector<std::string> pieces_;
  size_t i_ = 0;
};

Task<Response> echo_size(Request& req) {
  auto body = co_await req.read_body();
  if (!body) co_return plain_text(body.error().status(), body.error().text());
  co_return plain_text(200, std::to_string(body->size()));
}

Task<Response> mirror(Request& req) {
  auto body = co_await req.read_body();
  if (!body) co_return plain_text(body.error().status(), body.error().text());
  co_return plain_text(200, std::move(*body));
}

// Answers the body's size and gives its memory to the engine's pool, as the
// chunk upload does.
Task<Response> echo_size_and_pool(Request& req) {
  auto body = co_await req.read_body();
  if (!body) co_return plain_text(body.error().status(), body.error().text());
  std::string size = std::to_string(body->size());
  large_bodies().give(std::move(*body));
  co_return plain_text(200, std::move(size));
}

// Byte i of a long body that no piece of it repeats at a shifted place.
char body_byte(uint64_t i) { return static_cast<char>((i * 131 + i / 251) & 0xff); }

// What a streaming reader learned of its body.
struct StreamedIn {
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> largest_piece{0};
  std::atomic<bool> in_order{true};
};

// Reads the body piece by piece into a small buffer, checking every byte's
// place, as an upload written to its file as it arrives would.
Task<Response> read_streamed(StreamedIn* seen, Request& req) {
  std::string room(64 * 1024, '\0');
  for (;;) {
    auto n = co_await req.read_body_some(std::span<char>(room));
    if (!n) co_return plain_text(n.error().status(), n.error().text());
    if (*n == 0) break;
    uint64_t at = seen->bytes.load();
    for (size_t i = 0; i < *n; ++i)
      if (room[i] != body_byte(at + i)) seen->in_order = false;
    seen->bytes += *n;
    if (*n > seen->largest_piece) seen->largest_piece = *n;
  }
  co_return plain_text(200, std::to_string(seen->bytes.load()));
}

// The peak resident memory of this process so far, in bytes.
uint64_t peak_rss() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  uint64_t kib = 0;
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::sscanf(line, "VmHWM: %lu kB", &kib) == 1) break;
  std::fclose(f);
  return kib * 1024;
}

// Waits two minutes, as a long poll with nothing new does, counting the
// waits begun and ended.
Task<Response> poll(std::atomic<int>* in, std::atomic<int>* out) {
  struct Count {
    std::atomic<int>* out;
    ~Count() { ++*out; }
  } count{out};
  ++*in;
  auto waker = std::make_shared<Waker>(co_await boost::asio::this_coro::executor);
  co_await waker->wait(std::chrono::seconds(120));
  co_return plain_text(200, "nothing new");
}

// Replies of every shape a handler can give the engine, by name.
Response shaped_reply(const std::string& shape) {
  if (shape == "plain") return plain_text(200, "hi");
  if (shape == "empty") return empty_reply(201).with_header("content-type", "application/json");
  if (shape == "twice") {
    // A name given twice, apart: the two go out together.
    Response r = plain_text(200, "x");
    r.headers.push_back({"x-b", "2"});
    r.headers.push_back({"Content-Type", "3"});
    return r;
  }
  if (shape == "padded") return empty_reply(299).with_header("x-pad", " \tpadded \t");
  if (shape == "framing") {
    // Framing a handler should not set: the engine's own wins.
    Response r = plain_text(409, "no");
    r.headers.push_back({"Content-Length", "99"});
    r.headers.push_back({"connection", "keep-alive, x-other"});
    return r;
  }
  return plain_text(404, "no such shape");
}

// A reply larger than what loopback's socket buffers take (up to 32 MiB
// received and 4 MiB sent here).
constexpr size_t kBig = 80 << 20;

// How long a client of /big waits for its reply's head: building its 80 MiB
// can take a busy machine longer than a read's usual guard, so as long as
// the one guard.
constexpr int kBigHeadWait = std::chrono::duration_cast<std::chrono::seconds>(tolvo::testing::kEventually).count();

// A streamed download's blocks, larger than a stalled reader's socket ever
// takes at once (its buffers start far below this and grow only as it
// reads): a write of one waits with the block held.
constexpr size_t kHeldBlock = 8 << 20;
constexpr size_t kHeldBlocks = 3;

// Blocks of kHeldBlock bytes, block i all of letter 'a' + i.
class LetterBlocks final : public BlockSource {
 public:
  Status next(std::string& block, size_t /*most*/) override {
    if (made_ == kHeldBlocks) return {};
    block.assign(kHeldBlock, static_cast<char>('a' + made_++));
    return {};
  }

 private:
  size_t made_ = 0;
};

// 64 blocks of 64 KiB, block i all of letter 'a' + i % 26: a body that
// fills a socket many times over.
class ManyBlocks final : public BlockSource {
 public:
  static constexpr size_t kBlock = 64 << 10;
  static constexpr size_t kBlocks = 64;
  Status next(std::string& block, size_t /*most*/) override {
    if (made_ == kBlocks) return {};
    block.assign(kBlock, static_cast<char>('a' + made_++ % 26));
    return {};
  }
  static std::string whole() {
    std::string out;
    for (size_t i = 0; i < kBlocks; ++i) out.append(kBlock, static_cast<char>('a' + i % 26));
    return out;
  }

 private:
  size_t made_ = 0;
};

// A download's blocks (kStreamBlock each, or what the stream asks for):
// more than a reader that stops lets the server's socket take.
class DownloadBlocks final : public BlockSource {
 public:
  static constexpr size_t kBlocks = 64;
  Status next(std::string& block, size_t most) override {
    const size_t n = std::min<uint64_t>(most, left_);
    block.assign(n, static_cast<char>('a' + made_++ % 26));
    left_ -= n;
    return {};
  }

 private:
  size_t made_ = 0;
  uint64_t left_ = uint64_t{kStreamBlock} * kBlocks;
};

class HttpServerTest : public ::testing::Test {
 protected:
  // That many io_contexts, each run by a thread of its own, as serve runs
  // them.
  void start(HttpOptions options = {}, size_t contexts = 2) {
    pool_ = std::make_shared<BlockingPool>();
    auto pool = pool_;
    router_.route({Method::kGet}, "/hello", [](Request&) -> Task<Response> {
      co_return plain_text(200, "hello");
    });
    router_.route({Method::kPost}, "/echo", echo_size);
    router_.route({Method::kPost}, "/small", echo_size, 10);
    router_.route({Method::kPost}, "/mirror", mirror);
    router_.route({Method::kPost}, "/pooled", echo_size_and_pool);
    router_.route({Method::kPost}, "/streamed", [this](Request& r) { return read_streamed(&streamed_, r); },
                  uint64_t{128} << 20);
    router_.route({Method::kPost}, "/streamed-small", [this](Request& r) { return read_streamed(&streamed_, r); },
                  1000);
    router_.route({Method::kGet}, "/count", [this](Request&) -> Task<Response> {
      co_return plain_text(200, std::to_string(++count_));
    });
    router_.route({Method::kGet}, "/fail", [pool](Request&) -> Task<Response> {
      auto job = []() -> Result<int> { return fail(Error::os(EACCES).context("open /data/ns/x")); };
      Result<int> r = co_await run_on_pool(*pool, std::move(job));
      co_return internal_error(r.error());
    });
    router_.route({Method::kGet}, "/full", [pool](Request&) -> Task<Response> {
      auto job = []() -> Result<int> { return fail(Error::os(ENOSPC).context("write /data/ns/x").context("store chunks")); };
      Result<int> r = co_await run_on_pool(*pool, std::move(job));
      co_return internal_error(r.error());
    });
    router_.route({Method::kGet}, "/throw", [pool](Request&) -> Task<Response> {
      auto job = []() -> Result<int> { throw std::runtime_error("boom"); };
      Result<int> r = co_await run_on_pool(*pool, std::move(job));
      co_return internal_error(r.error());
    });
    router_.route({Method::kGet}, "/slow", [this, pool](Request&) -> Task<Response> {
      auto started = &slow_started_;
      auto gate = slow_gate_.get_future().share();
      auto job = [started, gate]() -> Result<std::string> {
        started->set_value();
        gate.wait();
        return std::string("done");
      };
      Result<std::string> r = co_await run_on_pool(*pool, std::move(job));
      co_return plain_text(200, *r);
    });
    router_.route({Method::kGet}, "/poll", [this](Request&) { return poll(&polls_in_, &polls_out_); });
    // Waits on the pool until its client is gone or the test lets it go,
    // and tells which came first.
    router_.route({Method::kGet}, "/watch", [this, pool](Request& r) -> Task<Response> {
      auto gone = r.gone_token();
      auto job = [this, gone]() -> Result<bool> {
        ++watch_started_;
        for (int i = 0; i < 30000 && !watch_release_.load(); ++i) {
          if (gone && gone->load()) {
            ++watch_saw_gone_;
            return true;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
      };
      Result<bool> saw = co_await run_on_pool(*pool, std::move(job));
      co_return plain_text(200, saw && *saw ? "gone" : "here");
    });
    // The reply that the test of the same name asks for by its query.
    router_.route({Method::kGet}, "/shaped", [](Request& r) -> Task<Response> {
      co_return shaped_reply(std::string(r.query().value_or("")));
    });
    router_.route({Method::kGet}, "/big", [](Request&) -> Task<Response> {
      co_return plain_text(200, std::string(kBig, 'b'));
    });
    router_.route({Method::kGet}, "/stream", [](Request&) -> Task<Response> {
      Response r;
      r.stream = std::make_shared<PieceStream>(std::vector<std::string>{"ab", "cd", "ef"});
      co_return r;
    });
    router_.route({Method::kGet}, "/stream-sized", [](Request&) -> Task<Response> {
      Response r;
      r.stream = std::make_shared<PieceStream>(std::vector<std::string>{"abc", "def"});
      r.content_length = 6;
      co_return r;
    });

    router_.route({Method::kGet}, "/blocks", [pool](Request&) -> Task<Response> {
      auto stream = std::make_shared<ResumableStream>(pool, std::make_unique<LetterBlocks>(), kStreamBlocks,
                                                      kHeldBlock, &reply_room());
      if (auto st = co_await stream->prime(); !st) co_return internal_error(st.error());
      Response r;
      r.stream = std::move(stream);
      r.content_length = kHeldBlock * kHeldBlocks;
      co_return r;
    });

    // Sized or chunked (?chunked), made a block at a time on the pool.
    router_.route({Method::kGet}, "/many-blocks", [pool](Request& r) -> Task<Response> {
      auto stream = std::make_shared<ResumableStream>(pool, std::make_unique<ManyBlocks>(), kStreamBlocks,
                                                      ManyBlocks::kBlock, &reply_room());
      if (auto st = co_await stream->prime(); !st) co_return internal_error(st.error());
      Response res;
      res.stream = std::move(stream);
      if (r.query() != "chunked") res.content_length = ManyBlocks::kBlock * ManyBlocks::kBlocks;
      co_return res;
    });

    // A download's own blocks, as many as a large file has.
    router_.route({Method::kGet}, "/download-blocks", [pool](Request&) -> Task<Response> {
      auto stream = std::make_shared<ResumableStream>(pool, std::make_unique<DownloadBlocks>(), kStreamBlocks,
                                                      kStreamBlock, &reply_room());
      if (auto st = co_await stream->prime(); !st) co_return internal_error(st.error());
      Response res;
      res.stream = std::move(stream);
      res.content_length = uint64_t{kStreamBlock} * DownloadBlocks::kBlocks;
      co_return res;
    });

    SocketAddress any = SocketAddress::parse("127.0.0.1:0").value();
    std::vector<boost::asio::io_context*> ios;
    for (size_t i = 0; i < contexts; ++i) {
      own_.push_back(std::make_unique<boost::asio::io_context>(1));
      ios.push_back(own_.back().get());
      busy_.push_back(boost::asio::make_work_guard(*own_.back()));
    }
    auto app = [this](Request& r) { return router_.handle(r); };
    auto server = HttpServer::bind(ios, any, app, options);
    ASSERT_TRUE(server.has_value()) << server.error().fmt();
    server_ = std::move(*server);
    port_ = server_->local_address().value().port;
    server_->start();
    for (auto* io : ios) threads_.emplace_back([io] { io->run(); });
  }

  void TearDown() override {
    if (server_) {
      server_->shutdown();
      server_->wait_drained();
    }
    busy_.clear();
    for (auto& io : own_) io->stop();
    for (auto& t : threads_) t.join();
    if (pool_) pool_->shutdown();
  }

  std::vector<std::unique_ptr<boost::asio::io_context>> own_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> busy_;
  Router router_;
  std::shared_ptr<BlockingPool> pool_;
  std::unique_ptr<HttpServer> server_;
  std::vector<std::thread> threads_;
  uint16_t port_ = 0;
  std::atomic<int> count_{0};
  StreamedIn streamed_;
  std::atomic<int> polls_in_{0};
  std::atomic<int> polls_out_{0};
  std::atomic<int> watch_started_{0};
  std::atomic<int> watch_saw_gone_{0};
  std::atomic<bool> watch_release_{false};
  std::promise<void> slow_started_;
  std::promise<void> slow_gate_;
};

std::string post(std::string_view path, size_t length, std::string_view extra = "") {
  return std::string("POST ") + std::string(path) + " HTTP/1.1\r\nHost: t\r\nContent-Length: " +
         std::to_string(length) + "\r\n" + std::string(extra) + "\r\n";
}

TEST_F(HttpServerTest, BodyLimitsDefaultAndPerRoute) {
  start();
  constexpr size_t kTwoMiB = 2 * 1024 * 1024;
  {
    TestClient c(port_);
    ASSERT_TRUE(c.send(post("/echo", kTwoMiB) + std::string(kTwoMiB, 'x')));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, std::to_string(kTwoMiB));
  }
  {
    // Refused on the declared length, before any body byte is read.
    TestClient c(port_);
    ASSERT_TRUE(c.send(post("/echo", kTwoMiB + 1)));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->body, "Failed to buffer the request body: length limit exceeded");
    EXPECT_EQ(r->headers["content-type"], "text/plain; charset=utf-8");
    EXPECT_EQ(r->headers["connection"], "close");
  }
  {
    // A chunked body is counted as it arrives.
    TestClient c(port_);
    ASSERT_TRUE(c.send(
        "POST /small HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
        "6\r\nabcdef\r\n5\r\nghijk\r\n0\r\n\r\n"));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->body, "Failed to buffer the request body: length limit exceeded");
  }
  {
    TestClient c(port_);
    ASSERT_TRUE(c.send(
        "POST /small HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_TRUE(r->body.starts_with("Failed to buffer the request body: ")) << r->body;
  }
}

TEST_F(HttpServerTest, ChunkLinesAndTrailersAreBounded) {
  HttpOptions options;
  options.io_timeout = std::chrono::seconds(2);
  start(options);
  // A chunk line or a trailer that never ends is not buffered without
  // end: the request is refused once it outgrows what a request head may
  // hold, while the client is still sending.
  const std::string endless(4 << 20, 'a');
  const std::string openings[] = {
      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1;x=" + endless,
      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nx: " + endless,
  };
  for (const std::string& opening : openings) {
    TestClient c(port_);
    // From a thread of its own: past the refusal the server only reads the
    // rest away while it lingers, for a few seconds at most.
    auto sent = c.send_in_background(opening);
    auto r = c.read_response();
    ASSERT_TRUE(r) << opening.substr(0, 80);
    EXPECT_EQ(r->status, 400);
    EXPECT_TRUE(r->body.starts_with("Failed to buffer the request body: ")) << r->body;
  }
}

TEST_F(HttpServerTest, LingerEndsWhileTheClientKeepsSending) {
  HttpOptions options;
  options.linger_time = std::chrono::milliseconds(300);
  start(options);
  // A large body refused unread: the reply goes out, then the connection
  // reads away what still comes, but not for as long as it keeps coming.
  TestClient c(port_);
  ASSERT_TRUE(c.send(post("/small", 1 << 20) + "x"));
  auto refused = c.read_response();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
  // A byte every 100 ms, until a send finds the connection closed.
  EXPECT_TRUE(eventually([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return !c.send("x");
  }));
}

// Bytes unlike any neighbour's, so that a piece put in the wrong place shows.
std::string pattern(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return out;
}

// body as chunks of at most piece bytes, without the last, empty one.
std::string chunked(std::string_view body, size_t piece) {
  std::string out;
  for (size_t at = 0; at < body.size(); at += piece) {
    std::string_view p = body.substr(at, piece);
    out += fmt::format("{:x}\r\n", p.size());
    out += p;
    out += "\r\n";
  }
  return out;
}

// However the bytes arrive, the application gets exactly the body, and what
// follows it on the connection is the next request.
TEST_F(HttpServerTest, BodiesArriveWholeAndEndWhereTheyShould) {
  start();
  const std::string next = "GET /count HTTP/1.1\r\nHost: t\r\n\r\n";
  {
    // Part of the body with the head, the rest in many small writes.
    const std::string body = pattern(1000);
    TestClient c(port_);
    ASSERT_TRUE(c.send(post("/mirror", body.size()) + body.substr(0, 3)));
    for (size_t at = 3; at < body.size(); at += 61) {
      ASSERT_TRUE(c.send(body.substr(at, 61)));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->body == body);
  }
  {
    // A body at the route's limit is taken; one byte more is not.
    TestClient c(port_);
    ASSERT_TRUE(c.send(post("/small", 10) + "0123456789" + next));
    auto at_limit = c.read_response();
    ASSERT_TRUE(at_limit);
    EXPECT_EQ(at_limit->status, 200);
    EXPECT_EQ(at_limit->body, "10");
    auto counted = c.read_response();
    ASSERT_TRUE(counted);
    EXPECT_EQ(counted->body, "1");
    TestClient over(port_);
    ASSERT_TRUE(over.send(post("/small", 11) + "0123456789a"));
    auto refused = over.read_response();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 413);
  }
  {
    // A large body at the default limit, then pipelined requests in the same
    // writes: a body read past its end would swallow them.
    const std::string body = pattern(2 * 1024 * 1024);
    const std::string small = pattern(5);
    TestClient c(port_);
    ASSERT_TRUE(c.send(post("/mirror", body.size()) + body + next + post("/mirror", small.size()) + small));
    auto big = c.read_response();
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 200);
    EXPECT_TRUE(big->body == body);
    auto counted = c.read_response();
    ASSERT_TRUE(counted);
    EXPECT_EQ(counted->body, "2");
    auto echoed = c.read_response();
    ASSERT_TRUE(echoed);
    EXPECT_TRUE(echoed->body == small);
  }
  {
    // A large chunked body, in pieces of several sizes, then a request.
    const std::string body = pattern(1024 * 1024 + 17);
    std::string_view v(body);
    TestClient c(port_);
    ASSERT_TRUE(c.send("POST /mirror HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" +
                       chunked(v.substr(0, 1000), 7) + chunked(v.substr(1000), 300 * 1024) + "0\r\n\r\n" + next));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->body == body);
    auto counted = c.read_response();
    ASSERT_TRUE(counted);
    EXPECT_EQ(counted->body, "3");
  }
  // A body cut short by the client is refused the same way, with a length or
  // chunked.
  for (const std::string& cut :
       {post("/mirror", 100) + pattern(50),
        "POST /mirror HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n64\r\n" + pattern(50)}) {
    TestClient c(port_);
    ASSERT_TRUE(c.send(cut));
    c.shutdown_send();
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "Failed to buffer the request body: partial message");
    EXPECT_EQ(r->headers["connection"], "close");
  }
}

// A 64 MiB body read piece by piece reaches the handler as it arrives, in
// pieces of the handler's size, without the engine holding it anywhere.
TEST_F(HttpServerTest, StreamedRequestBodyIsReadAsItArrives) {
  start();
  constexpr uint64_t kLength = uint64_t{64} << 20;
  constexpr size_t kWrite = 1 << 20;
  const uint64_t peak_before = peak_rss();
  TestClient c(port_);
  ASSERT_TRUE(c.send(post("/streamed", kLength)));
  std::string piece(kWrite, '\0');
  for (uint64_t at = 0; at < kLength; at += kWrite) {
    for (size_t i = 0; i < kWrite; ++i) piece[i] = body_byte(at + i);
    ASSERT_TRUE(c.send(piece));
    if (at == 0) {
      // The first megabyte is in the handler's hands before the rest is sent.
      eventually([&] { return streamed_.bytes.load() >= kWrite; });
      ASSERT_EQ(streamed_.bytes.load(), kWrite);
    }
  }
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, std::to_string(kLength));
  EXPECT_TRUE(streamed_.in_order.load());
  EXPECT_LE(streamed_.largest_piece.load(), 64u * 1024);
  // A body held whole anywhere would have raised the peak by 64 MiB.
  EXPECT_LT(peak_rss() - peak_before, kLength / 2);
}

TEST_F(HttpServerTest, StreamedRequestBodyLimitsAndFraming) {
  start();
  const std::string next = "GET /count HTTP/1.1\r\nHost: t\r\n\r\n";
  std::string body(1000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = body_byte(i);
  struct Case {
    std::string request;
    int status;
    std::string reply;
  } cases[] = {
      // At the limit, with a length and chunked; then the next request.
      {post("/streamed-small", 1000) + body, 200, "1000"},
      {"POST /streamed-small HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(body, 7) +
           "0\r\n\r\n",
       200, "1000"},
      // Over it: refused on the length before anything is read, or chunked
      // once the bytes pass it.
      {post("/streamed-small", 1001) + body + "x", 413, "Failed to buffer the request body: length limit exceeded"},
      {"POST /streamed-small HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(body, 7) +
           "1\r\nx\r\n0\r\n\r\n",
       413, "Failed to buffer the request body: length limit exceeded"},
  };
  for (const Case& k : cases) {
    streamed_.bytes = 0;
    TestClient c(port_);
    ASSERT_TRUE(c.send(k.request + next));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status) << k.request.substr(0, 60);
    EXPECT_EQ(r->body, k.reply);
    if (k.status == 200) {
      EXPECT_TRUE(streamed_.in_order.load());
    }
    // A small body refused on its length is skipped; a chunked one refused
    // half read ends the connection.
    if (r->headers["connection"] != "close") {
      auto counted = c.read_response();
      ASSERT_TRUE(counted);
      EXPECT_EQ(counted->status, 200);
    } else {
      EXPECT_TRUE(k.request.find("chunked") != std::string::npos && k.status == 413);
    }
  }
}

// Clients that send a long poll and leave at once, or before the server
// even accepted them, free their connections at once: with few
// descriptors, the server stays reachable while hundreds come and go.
TEST_F(HttpServerTest, AbandonedWaitsEndWithTheirClients) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit low = before;
  low.rlim_cur = 128;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  start();
  constexpr int kAbandoned = 300;
  for (int i = 0; i < kAbandoned; ++i) {
    TestClient c(port_);
    ASSERT_TRUE(c.connected()) << i;
    ASSERT_TRUE(c.send("GET /poll HTTP/1.1\r\nHost: t\r\n\r\n"));
    if (i % 50 == 49) {
      TestClient probe(port_);
      ASSERT_TRUE(probe.send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n"));
      auto r = probe.read_response();
      ASSERT_TRUE(r) << i;
      EXPECT_EQ(r->body, "hello");
    }
  }
  EXPECT_TRUE(eventually([&] { return polls_out_.load() == kAbandoned; }))
      << polls_in_.load() << " began, " << polls_out_.load() << " ended";
  EXPECT_TRUE(eventually([&] { return server_->connections() == 0; })) << server_->connections();
  // A client that stays gets its reply; one that only pipelines more is
  // still there.
  TestClient stays(port_);
  ASSERT_TRUE(stays.send("GET /poll HTTP/1.1\r\nHost: t\r\n\r\nGET /hello HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return polls_in_.load() == kAbandoned + 1; }));
  EXPECT_EQ(polls_out_.load(), kAbandoned);
  EXPECT_EQ(server_->connections(), 1u);
  ::setrlimit(RLIMIT_NOFILE, &before);
}

// A handler's job sees its client go through the request's token; a client
// that pipelines a next request is still there.
TEST_F(HttpServerTest, HandlersSeeTheirClientGo) {
  start();
  {
    TestClient leaves(port_);
    ASSERT_TRUE(leaves.send("GET /watch HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_TRUE(eventually([&] { return watch_started_.load() == 1; }));
  }
  EXPECT_TRUE(eventually([&] { return watch_saw_gone_.load() == 1; }));
  TestClient stays(port_);
  ASSERT_TRUE(stays.send("GET /watch HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return watch_started_.load() == 2; }));
  // Sent while the job runs, so that its bytes wait in the watched socket
  // rather than in what the engine read with the first request.
  ASSERT_TRUE(stays.send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n"));
  // A watch that took them for the client gone would close the connection
  // and end the job: nothing shows a watch that let them be, so the job
  // runs on a while for a wrong one to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  watch_release_ = true;
  auto first = stays.read_response();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "here");
  auto second = stays.read_response();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "hello");
  EXPECT_EQ(watch_saw_gone_.load(), 1);
}

// A refused body sent a byte now and then is cut at one overall deadline;
// shutdown closes connections that only skip or linger.
TEST_F(HttpServerTest, DribbledBodiesAreCutAndDoNotHoldShutdown) {
  HttpOptions options;
  options.skip_time = std::chrono::milliseconds(500);
  start(options);
  {
    TestClient c(port_);
    ASSERT_TRUE(c.send(post("/nowhere", 60000)));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    // A byte every 100 ms, until a send finds the connection closed (a
    // read would wait for the server and so leave no byte coming); within
    // the guard, far fewer bytes than the body declared, so only the
    // deadline ends the skip.
    EXPECT_TRUE(eventually([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return !c.send("x");
    }));
  }
  TearDown();
  server_.reset();
  threads_.clear();
  own_.clear();
  router_ = Router();

  options.skip_time = std::chrono::minutes(10);
  options.linger_time = std::chrono::minutes(10);
  start(options);
  TestClient skipping(port_);
  ASSERT_TRUE(skipping.send(post("/nowhere", 60000) + "x"));
  ASSERT_TRUE(skipping.read_response());
  TestClient lingering(port_);
  ASSERT_TRUE(lingering.send(post("/small", 1 << 20) + "x"));
  ASSERT_TRUE(lingering.read_response());
  ASSERT_TRUE(skipping.send("x"));
  ASSERT_TRUE(lingering.send("x"));
  auto drained = std::async(std::launch::async, [this] {
    server_->shutdown();
    server_->wait_drained();
  });
  // A guard against a hang, not a measure: drained long before the
  // ten-minute deadlines.
  ASSERT_EQ(drained.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(skipping.read_to_end(), "");
  EXPECT_EQ(lingering.read_to_end(), "");
}

// A Transfer-Encoding the engine cannot frame would have its body parsed
// as another request: each form gets 400 and one reply only.
TEST_F(HttpServerTest, UnframeableBodiesAreRefused) {
  start();
  const std::string smuggled = "GET /count HTTP/1.1\r\nHost: t\r\n\r\n";
  const std::string codings[] = {
      "Transfer-Encoding: chunked, gzip\r\n",
      "Transfer-Encoding: identity\r\n",
      "Transfer-Encoding: xchunked\r\n",
      "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n",
      "Transfer-Encoding: chunked, chunked\r\n",
  };
  for (const std::string& coding : codings) {
    TestClient c(port_);
    ASSERT_TRUE(c.send("POST /mirror HTTP/1.1\r\nHost: t\r\n" + coding + "\r\n" + smuggled));
    auto r = c.read_response();
    ASSERT_TRUE(r) << coding;
    EXPECT_EQ(r->status, 400) << coding;
    EXPECT_EQ(r->headers["connection"], "close");
    EXPECT_EQ(c.read_to_end(), "") << coding;
  }
  {
    TestClient c(port_);
    ASSERT_TRUE(c.send("POST /mirror HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + smuggled));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(c.read_to_end(), "");
  }
  EXPECT_EQ(count_.load(), 0);
}

TEST_F(HttpServerTest, MalformedHeadsGetAnAnswer) {
  HttpOptions options;
  options.header_limit = 8192;
  start(options);
  struct Case {
    std::string request;
    int status;
    std::string body;  // empty: not checked
  } cases[] = {
      {"GET /hello HTTP/1.1\r\nHost: t\r\nX-Long: " + std::string(9000, 'a') + "\r\n\r\n", 431, ""},
      {"GET /hello HTTP/1.1\r\nHost: t\r\nno colon here\r\n\r\n", 400, ""},
      {"G@T /hello HTTP/1.1\r\nHost: t\r\n\r\n", 400, ""},
      {"GET /hello HTTP/1.1\r\nHost: t\r\nContent-Length: 1x\r\n\r\n", 400, ""},
      {"GET /hello HTTP/1.1\r\n\r\n", 400, "a request needs a Host header"},
      {"GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, ""},
      // Malformed request lines that name HTTP/1.x are answered too.
      {"GET /hello HTTP/1.1\nHost: t\n\n", 400, ""},
      {"GET /hello HTTP/1.1\r\nHost: t\n\n", 400, ""},
      {"GET /hel lo HTTP/1.1\r\nHost: t\r\n\r\n", 400, ""},
      {"GET /hello http/1.1\r\nHost: t\r\n\r\n", 400, ""},
      {"GET /hello HTTP/1.1 \r\nHost: t\r\n\r\n", 400, ""},
      {"GET /hello HTTP/1\r\nHost: t\r\n\r\n", 400, ""},
      // Served: HTTP/1.0 needs no Host, and an absolute-form target is its
      // path.
      {"GET /hello HTTP/1.0\r\n\r\n", 200, "hello"},
      {"GET http://example.com/hello HTTP/1.1\r\nHost: example.com\r\n\r\n", 200, "hello"},
      {"GET HTTP://example.com HTTP/1.1\r\nHost: example.com\r\n\r\n", 404, "no such endpoint"},
  };
  for (const Case& k : cases) {
    TestClient c(port_);
    ASSERT_TRUE(c.send(k.request));
    auto r = c.read_response();
    ASSERT_TRUE(r) << k.request.substr(0, 60);
    EXPECT_EQ(r->status, k.status) << k.request.substr(0, 60);
    if (!k.body.empty()) {
      EXPECT_EQ(r->body, k.body);
    }
    if (k.status >= 400 && k.status != 404) {
      EXPECT_EQ(r->headers["connection"], "close");
      EXPECT_EQ(r->headers["content-type"], "text/plain; charset=utf-8");
      EXPECT_TRUE(c.at_end());
    }
  }
}

// A reader that stops taking its reply is cut once a write makes no
// progress for the write timeout.
TEST_F(HttpServerTest, StalledReaderIsCut) {
  HttpOptions options;
  options.write_timeout = std::chrono::milliseconds(500);
  start(options);
  TestClient stalled(port_, kBigHeadWait);
  ASSERT_TRUE(stalled.send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n"));
  std::string got = stalled.read_exact(100);
  ASSERT_TRUE(got.starts_with("HTTP/1.1 200 OK"));
  ASSERT_TRUE(eventually([&] { return server_->connections() == 0; }));
  got += stalled.read_to_end();
  EXPECT_GT(got.size(), 0u);
  EXPECT_LT(got.size(), kBig);
}

// The bytes the server's end of a connection on port has queued and the
// client has not acknowledged (on loopback: not sent yet, since what
// reaches the client's buffer is acknowledged at once), as the kernel lists
// it, the most of any such connection (one that served its reply in full
// holds none); -1 when there is no such connection. Read from the kernel's
// table, not through the server's socket, which is the server's to close.
long unsent_on_server_side(uint16_t port) {
  std::FILE* table = std::fopen("/proc/net/tcp", "r");
  if (table == nullptr) return -1;
  long found = -1;
  char line[512];
  while (std::fgets(line, sizeof line, table) != nullptr) {
    unsigned local_port = 0, remote_port = 0, state = 0;
    unsigned long tx = 0, rx = 0;
    if (std::sscanf(line, " %*d: %*8x:%x %*8x:%x %x %lx:%lx", &local_port, &remote_port, &state, &tx, &rx) != 5)
      continue;
    // 1: established; the listening socket has no remote port.
    if (local_port == port && state == 1 && remote_port != 0) found = std::max(found, static_cast<long>(tx));
  }
  std::fclose(table);
  return found;
}

// Waits until the server's end of a connection on port holds bytes that
// its reader has not taken and queues no more: its writes wait for the
// socket. What it holds then; -1 when that never comes. A writer's bytes
// follow one another at once while the socket takes them, so a count that
// stays put for 20 ms has stopped; a machine that holds the writer back
// longer only has the test look at fewer bytes, never at too many.
long settled_unsent(uint16_t port) {
  long seen = -1;
  auto since = std::chrono::steady_clock::now();
  const bool settled = eventually([&] {
    const long now = unsent_on_server_side(port);
    const auto at = std::chrono::steady_clock::now();
    if (now != seen) {
      seen = now;
      since = at;
      return false;
    }
    return now > 0 && at - since >= std::chrono::milliseconds(20);
  });
  return settled ? seen : -1;
}

// A reader that stops reading a large reply: the server's socket queues
// little of it beyond what is in flight (a download that is not read holds
// no megabytes of the kernel's memory, and 512 arriving at once do not make
// the server copy gigabytes into sockets), while a reader that reads gets
// it all.
TEST_F(HttpServerTest, AStalledReadersSocketQueuesLittle) {
  start();
  TestClient stalled(port_, kBigHeadWait);
  ASSERT_TRUE(stalled.send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n"));
  // Read a few MiB first, as a reader does before it stalls: the kernel
  // grows a connection's send buffer as its bytes are taken.
  const std::string first = stalled.read_exact(4 << 20);
  const size_t head = first.find("\r\n\r\n") + 4;
  ASSERT_TRUE(first.starts_with("HTTP/1.1 200 OK"));
  const long unsent = settled_unsent(port_);
  ASSERT_GE(unsent, 0);
  // 256 KiB, a write that began below it, and what is in flight: about
  // 460 KB here, against 3.5-3.8 MB when the kernel is left to itself.
  EXPECT_LE(unsent, 1 << 20) << unsent;
  const std::string rest = stalled.read_exact(head + kBig - first.size());
  EXPECT_EQ(rest.size(), head + kBig - first.size());
  EXPECT_EQ(rest.find_first_not_of('b'), std::string::npos);
}

// A body that nearly stops (a byte now and then after a quick start) is
// ended as one that stops is: its connection closes once its rate over the
// window falls below the floor, and it holds no body room after.
TEST_F(HttpServerTest, ABodyTrickledBelowTheMinimumRateIsClosed) {
  HttpOptions options;
  options.body_min_rate = 64 * 1024;
  options.body_rate_window = std::chrono::milliseconds(500);
  start(options);
  TestClient c(port_);
  constexpr size_t kDeclared = 2 << 20;
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(kDeclared) +
                     "\r\n\r\n" + std::string(1536 * 1024, 'x')));
  ASSERT_TRUE(eventually([&] { return body_room().held() > 0; }));
  // A byte every 50 ms, far below the floor, until a send finds the
  // connection closed.
  EXPECT_TRUE(eventually([&] {
    if (!c.send("x")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return false;
  }));
  EXPECT_TRUE(eventually([&] { return body_room().held() == 0; }));
  // No reply: the connection was closed under the body.
  EXPECT_EQ(c.read_to_end().find("HTTP/1.1 200"), std::string::npos);
}

// Downloads whose readers stopped each hold the one block their write waits
// on, and no more; once they fill the room, a new reader has the one
// stalled longest cut and is served whole, where it would otherwise wait
// for the write timeout.
TEST_F(HttpServerTest, StalledDownloadsGiveWayToANewReader) {
  constexpr size_t kStalled = 3;
  HttpOptions options;
  // All of it but the part kept for parties that hold little, which the
  // stalled readers' party does not.
  options.reply_memory = testing::with_kept_part(kStalled * kHeldBlock);
  testing::StallWindow window(std::chrono::seconds(0));
  start(options);
  std::vector<std::unique_ptr<TestClient>> stalled;
  for (size_t i = 0; i < kStalled; ++i) {
    stalled.push_back(std::make_unique<TestClient>(port_));
    ASSERT_TRUE(stalled.back()->send("GET /blocks HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_TRUE(stalled.back()->read_exact(12) == "HTTP/1.1 200");
    // One at a time, so that the first is the one stalled longest.
    ASSERT_TRUE(eventually([&] { return reply_room().stalled_now() == i + 1; }));
  }
  EXPECT_EQ(reply_room().held(), kStalled * kHeldBlock);
  EXPECT_EQ(reply_room().stalls_cut(), 0u);

  TestClient fresh(port_);
  ASSERT_TRUE(fresh.send("GET /blocks HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto r = fresh.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  std::string whole;
  for (size_t i = 0; i < kHeldBlocks; ++i) whole.append(kHeldBlock, static_cast<char>('a' + i));
  EXPECT_TRUE(r->body == whole);
  EXPECT_GE(reply_room().stalls_cut(), 1u);
  // The first reader's body was cut short, never complete-looking.
  const std::string head_and_some = stalled.front()->read_to_end();
  EXPECT_LT(head_and_some.size(), kHeldBlock * kHeldBlocks);
}

// A streamed body whose reader pauses fills its socket, so that its blocks
// go partly from the pool and partly (what the socket did not take) from
// the connection, which also waits for the socket between them: sized or
// chunked, the reader gets the body whole and in order, and the next reply
// on the connection after it.
TEST_F(HttpServerTest, AStreamedBodyReadAfterAPauseComesWhole) {
  start();
  for (const char* query : {"", "?chunked"}) {
    TestClient c(port_);
    ASSERT_TRUE(c.send(std::string("GET /many-blocks") + query + " HTTP/1.1\r\nHost: t\r\n\r\n" +
                       "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n"));
    // The socket full before the reader reads on.
    ASSERT_GT(settled_unsent(port_), 0) << query;
    auto r = c.read_response();
    ASSERT_TRUE(r) << query;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->headers.count("transfer-encoding"), *query ? 1u : 0u) << query;
    EXPECT_TRUE(r->body == ManyBlocks::whole()) << query << ": " << r->body.size() << " bytes";
    auto after = c.read_response();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, "hello");
  }
}

// While a crowd writes, a streamed reply's later blocks take their thread's
// lane: readers that read at once and one that pauses each get their body
// whole and in order, sized or chunked, with the next reply after it; one
// that goes midway leaves no connection behind.
TEST_F(HttpServerTest, WhileACrowdWritesStreamedRepliesComeWholeThroughTheLane) {
  start();
  std::vector<SocketShare::Writer> crowd;
  while (socket_share().writers() < BackLane::kCrowd) crowd.push_back(socket_share().writing());
  auto handed = [&] {
    uint64_t n = 0;
    for (auto& io : own_) n += lane_of(*io).handed();
    return n;
  };
  const uint64_t before = handed();
  std::vector<std::thread> readers;
  std::atomic<int> whole{0};
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&, i] {
      TestClient c(port_);
      const std::string query = i % 2 ? "?chunked" : "";
      if (!c.send("GET /many-blocks" + query + " HTTP/1.1\r\nHost: t\r\n\r\n" +
                  "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n"))
        return;
      auto r = c.read_response();
      auto after = c.read_response();
      if (r && r->body == ManyBlocks::whole() && after && after->body == "hello") ++whole;
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(whole.load(), 4);
  {
    TestClient c(port_);
    ASSERT_TRUE(c.send("GET /many-blocks HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_GT(settled_unsent(port_), 0);
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->body == ManyBlocks::whole()) << r->body.size() << " bytes";
  }
  // At least once for each reply (its stream's jobs send what the socket
  // takes without asking the connection).
  EXPECT_GE(handed() - before, 5u);
  {
    TestClient c(port_);
    ASSERT_TRUE(c.send("GET /many-blocks HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_TRUE(c.read_response(/*head=*/true));
    EXPECT_EQ(c.read_exact(3 * ManyBlocks::kBlock).size(), 3 * ManyBlocks::kBlock);
  }
  EXPECT_TRUE(tolvo::testing::eventually([&] { return server_->connections() == 0; }))
      << server_->connections() << " connections";
}

// A reader that takes its reply at 32 KiB/s, four times the stop rate, is
// never cut while another large reply waits for the room it holds. Its
// kernel took the reply's first few hundred KiB at once and takes no more
// for longer than a window, but the reader acknowledges what it reads all
// along, and is judged by that.
TEST_F(HttpServerTest, AReaderAboveTheStopRateIsNotCutWhileItsKernelHoldsItsBytes) {
  HttpOptions options;
  options.reply_memory = (kBig + kBig / 2) * ReplyRoom::kAnonymousShare;
  constexpr auto kWindow = std::chrono::seconds(5);
  testing::StallWindow window(kWindow);
  start(options);
  const uint64_t cuts = reply_room().stalls_cut();
  TestClient reader(port_, kBigHeadWait, 32 << 10, 8 << 10);
  ASSERT_TRUE(reader.send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(reader.read_exact(12) == "HTTP/1.1 200");

  // Paced on purpose, from its reply's start: 32 KiB/s, catching up after
  // any pause of its own as a real reader would, until told to stop.
  std::atomic<bool> done = false;
  std::atomic<bool> ended = false;
  std::atomic<size_t> taken = 0;
  std::thread reads([&] {
    constexpr size_t kRate = 32 << 10;
    const auto began = std::chrono::steady_clock::now();
    while (!done) {
      const auto spent = std::chrono::steady_clock::now() - began;
      const auto due = static_cast<size_t>(std::chrono::duration<double>(spent).count() * kRate);
      while (due > taken) {
        const size_t got = reader.read_some(due - taken).size();
        if (got == 0) {
          ended = true;
          return;
        }
        taken += got;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  ASSERT_TRUE(eventually([] { return reply_room().held() == kBig && reply_room().stalled_now() == 1; }));
  // A user's reply that needs more than the room has free, unless the
  // reader is cut: it waits, and the room judges the reader meanwhile.
  boost::asio::io_context io;
  auto other = boost::asio::co_spawn(io, reply_room().acquire(options.reply_memory - kBig / 2, "uother"),
                                     boost::asio::use_future);
  std::thread runs([&] { io.run(); });
  ASSERT_TRUE(eventually([] { return reply_room().waiting() == 1; }));
  // Three windows of the reader reading beside the waiter.
  const size_t before = taken;
  EXPECT_TRUE(eventually([&] { return ended || taken >= before + 3 * 5 * (32 << 10); }));
  done = true;
  reads.join();
  EXPECT_FALSE(ended) << "cut after " << taken << " bytes";
  EXPECT_EQ(reply_room().stalls_cut(), cuts);
  EXPECT_EQ(reply_room().waiting(), 1u);
  // The reader goes, and the user's reply has its room.
  reader.close();
  runs.join();
  EXPECT_NE(other.get(), nullptr);
}

// With room for one large reply, a second one waits until the first has
// ended (here: its reader, stalled until then, goes away), then goes out
// whole.
TEST_F(HttpServerTest, LargeRepliesWaitForRoom) {
  HttpOptions options;
  // The clients have no user: room for one large reply in their part.
  options.reply_memory = (kBig + kBig / 2) * ReplyRoom::kAnonymousShare;
  start(options);
  auto first = std::make_unique<TestClient>(port_);
  ASSERT_TRUE(first->send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(eventually([] { return reply_room().held() == kBig; }));
  TestClient second(port_);
  ASSERT_TRUE(second.send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(eventually([] { return reply_room().waiting() == 1; }));
  // Small replies take no room and pass.
  TestClient small(port_);
  ASSERT_TRUE(small.send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto hello = small.read_response();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->body, "hello");
  EXPECT_EQ(reply_room().waiting(), 1u);
  EXPECT_EQ(reply_room().held(), kBig);
  first.reset();
  auto r = second.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.size(), kBig);
  EXPECT_TRUE(eventually([] { return reply_room().held() == 0; }));
}

// Body memory comes back from the pool with an earlier request's bytes in
// it: a body must consist of its own request's bytes only, also after a body
// cut short.
TEST_F(HttpServerTest, PooledBodyMemoryNeverShowsAnotherRequestsBytes) {
  start();
  const size_t big = 2 * 1024 * 1024;  // the default limit
  {
    TestClient c(port_);
    ASSERT_TRUE(c.send(post("/pooled", big) + std::string(big, 'a')));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, std::to_string(big));
  }
  {
    // Declared large, a third sent, then the connection ends.
    TestClient c(port_);
    ASSERT_TRUE(c.send(post("/pooled", big) + std::string(big / 3, 'b')));
  }
  // The cut body is done with (its connection ended) before the next ones
  // come for memory.
  ASSERT_TRUE(eventually([&] { return server_->connections() == 0; })) << server_->connections();
  for (size_t length : {big - 1000, big / 2 + 7}) {
    const std::string body = pattern(length);
    TestClient c(port_);
    ASSERT_TRUE(c.send(post("/mirror", length) + body));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->body == body) << length;
  }
}

// Every byte of a reply's head, for each shape of reply and way of asking:
// the order of the headers, the spelling of their names, the reason
// phrase, the framing and the Connection header the engine adds.
TEST_F(HttpServerTest, ReplyHeadsByteForByte) {
  start();
  const std::string text = "content-type: text/plain; charset=utf-8\r\n";
  struct Case {
    std::string request;
    std::string reply;
    bool closes;
  };
  const std::vector<Case> cases = {
      {"GET /shaped?plain HTTP/1.1\r\nHost: t\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + text + "Content-Length: 2\r\n\r\nhi", false},
      {"GET /shaped?empty HTTP/1.1\r\nHost: t\r\n\r\n",
       "HTTP/1.1 201 Created\r\ncontent-type: application/json\r\nContent-Length: 0\r\n\r\n", false},
      {"GET /shaped?twice HTTP/1.1\r\nHost: t\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + text + "Content-Type: 3\r\nx-b: 2\r\nContent-Length: 1\r\n\r\nx", false},
      {"GET /shaped?padded HTTP/1.1\r\nHost: t\r\n\r\n",
       "HTTP/1.1 299 <unknown-status>\r\nx-pad: padded\r\nContent-Length: 0\r\n\r\n", false},
      {"GET /shaped?framing HTTP/1.1\r\nHost: t\r\n\r\n",
       "HTTP/1.1 409 Conflict\r\n" + text + "Content-Length: 2\r\nConnection: x-other\r\n\r\nno", false},
      {"GET /shaped?nothing HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\n" + text + "Content-Length: 13\r\nConnection: close\r\n\r\nno such shape",
       true},
      {"GET /shaped?plain HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\n" + text + "Content-Length: 2\r\nConnection: keep-alive\r\n\r\nhi", false},
      {"GET /shaped?plain HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n" + text + "Content-Length: 2\r\n\r\nhi", true},
      {"HEAD /shaped?plain HTTP/1.1\r\nHost: t\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + text + "Content-Length: 2\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    TestClient client(port_);
    ASSERT_TRUE(client.send(c.request)) << c.request;
    EXPECT_EQ(client.read_exact(c.reply.size()), c.reply) << c.request;
    // Nothing follows the reply; a closing reply is followed by the end.
    if (c.closes) {
      EXPECT_TRUE(client.at_end()) << c.request;
    }
  }
  // The same replies one after another on one connection.
  TestClient client(port_);
  std::string all;
  for (const Case& c : cases) {
    if (c.closes || c.request.find("HTTP/1.0") != std::string::npos) continue;
    ASSERT_TRUE(client.send(c.request));
    all += c.reply;
  }
  EXPECT_EQ(client.read_exact(all.size()), all);
}

TEST_F(HttpServerTest, HeadIsGetWithoutBody) {
  start();
  TestClient c(port_);
  ASSERT_TRUE(c.send("HEAD /hello HTTP/1.1\r\nHost: t\r\n\r\nGET /hello HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto head = c.read_response(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers["content-length"], "5");
  EXPECT_EQ(head->headers["content-type"], "text/plain; charset=utf-8");
  // No body bytes came: the next thing on the wire is the GET's reply.
  auto get = c.read_response();
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, "hello");
}

TEST_F(HttpServerTest, StreamedBodies) {
  start();
  TestClient c(port_);
  ASSERT_TRUE(c.send("GET /stream HTTP/1.1\r\nHost: t\r\n\r\n"
                     "GET /stream-sized HTTP/1.1\r\nHost: t\r\n\r\n"
                     "HEAD /stream-sized HTTP/1.1\r\nHost: t\r\n\r\n"
                     "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto chunked = c.read_response();
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->headers["transfer-encoding"], "chunked");
  EXPECT_EQ(chunked->body, "abcdef");
  auto sized = c.read_response();
  ASSERT_TRUE(sized);
  EXPECT_EQ(sized->headers["content-length"], "6");
  EXPECT_EQ(sized->body, "abcdef");
  auto head = c.read_response(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->headers["content-length"], "6");
  auto after = c.read_response();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "hello");
}

TEST_F(HttpServerTest, ExpectContinue) {
  start();
  {
    TestClient c(port_);
    ASSERT_TRUE(c.send(post("/echo", 3, "Expect: 100-continue\r\n")));
    EXPECT_EQ(c.read_exact(25), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(c.send("abc"));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "3");
  }
  {
    // Refused before the body is wanted: no 100, and the connection ends,
    // since the client may or may not send the body now.
    TestClient c(port_);
    ASSERT_TRUE(c.send(post("/nowhere", 3, "Expect: 100-continue\r\n")));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, "no such endpoint");
    EXPECT_TRUE(c.at_end());
  }
  {
    TestClient c(port_);
    ASSERT_TRUE(c.send(post("/small", 11, "Expect: 100-continue\r\n")));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
  }
}

TEST_F(HttpServerTest, UnreadBodyIsNeverTakenForTheNextRequest) {
  start();
  const std::string smuggled = "GET /count HTTP/1.1\r\nHost: t\r\n\r\n";
  {
    // A small body refused unread is skipped; the request after it is served.
    TestClient c(port_);
    ASSERT_TRUE(c.send(post("/nowhere", smuggled.size()) + smuggled + "GET /count HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto refused = c.read_response();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 404);
    auto counted = c.read_response();
    ASSERT_TRUE(counted);
    EXPECT_EQ(counted->body, "1");  // the smuggled request never ran
  }
  {
    // A large body refused unread ends the connection after the reply.
    TestClient c(port_);
    ASSERT_TRUE(c.send(post("/small", 1 << 20) + smuggled + smuggled));
    auto refused = c.read_response();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 413);
    EXPECT_EQ(refused->headers["connection"], "close");
    EXPECT_TRUE(c.at_end());
  }
  {
    // A 405 to a request with a body also comes with an empty body.
    TestClient c(port_);
    ASSERT_TRUE(c.send(post("/hello", smuggled.size()) + smuggled + "GET /count HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto refused = c.read_response();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 405);
    EXPECT_EQ(refused->body, "");
    auto counted = c.read_response();
    ASSERT_TRUE(counted);
    EXPECT_EQ(counted->body, "2");
  }
  EXPECT_EQ(count_.load(), 2);
}

TEST_F(HttpServerTest, HalfSentHeadIsClosed) {
  HttpOptions options;
  options.head_timeout = std::chrono::milliseconds(200);
  start(options);
  TestClient c(port_);
  ASSERT_TRUE(c.send("GET /hello HTTP/1.1\r\nHost: t\r\n"));
  EXPECT_EQ(c.read_to_end(), "");
}

TEST_F(HttpServerTest, OtherProtocolVersionsAreClosedWithoutReply) {
  start();
  for (std::string_view opening : {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", "GET /hello HTTP/2.0\r\n\r\n",
                                   "GET /hello HTTP/3\r\n\r\n", "GET /hello HTTP/0.9\r\n\r\n"}) {
    TestClient c(port_);
    ASSERT_TRUE(c.send(opening));
    EXPECT_EQ(c.read_to_end(), "") << opening;
  }
}

TEST_F(HttpServerTest, FailureReplies) {
  start();
  struct Case {
    std::string path;
    int status;
    std::string body;
    std::string log;
  } cases[] = {
      {"/fail", 500, "open /data/ns/x: Permission denied (os error 13)",
       "error: open /data/ns/x: Permission denied (os error 13)\n"},
      {"/full", 507, "the server's disk is full", ""},
      {"/throw", 500, "a blocking job failed: boom", "error: a blocking job failed: boom\n"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    TestClient client(port_);
    ASSERT_TRUE(client.send("GET " + c.path + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto r = client.read_response();
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_EQ(r->body, c.body) << c.path;
    EXPECT_EQ(r->headers["content-type"], "text/plain; charset=utf-8");
    EXPECT_EQ(log, c.log) << c.path;
  }
}

TEST_F(HttpServerTest, GracefulShutdownFinishesRequestsInFlight) {
  start();
  TestClient idle(port_);
  ASSERT_TRUE(idle.send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(idle.read_response());

  TestClient busy(port_);
  ASSERT_TRUE(busy.send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n"));
  slow_started_.get_future().wait();

  std::thread stopper([this] {
    server_->shutdown();
    server_->wait_drained();
  });
  EXPECT_TRUE(idle.at_end());  // the idle connection closes at once
  slow_gate_.set_value();
  auto r = busy.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "done");
  EXPECT_EQ(r->headers["connection"], "close");
  EXPECT_TRUE(busy.at_end());
  stopper.join();
  EXPECT_EQ(server_->connections(), 0u);
  TestClient late(port_);
  EXPECT_FALSE(late.connected());
}

// Connections handed in turn to io_contexts of their own thread each: a
// blocking job's outcome comes back to the connection's own context, keep-alive
// holds, and the drain still waits for a request in flight.
TEST_F(HttpServerTest, ConnectionsOnContextsOfTheirOwn) {
  start({}, 3);
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < 7; ++i) clients.push_back(std::make_unique<TestClient>(port_));
  for (int round = 0; round < 2; ++round) {
    for (auto& c : clients) {
      ASSERT_TRUE(c->send("GET /full HTTP/1.1\r\nHost: t\r\n\r\n"));
      auto r = c->read_response();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 507);
      ASSERT_TRUE(c->send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n"));
      r = c->read_response();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, "hello");
    }
  }
  EXPECT_EQ(server_->connections(), clients.size());

  TestClient busy(port_);
  ASSERT_TRUE(busy.send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n"));
  slow_started_.get_future().wait();
  std::thread stopper([this] {
    server_->shutdown();
    server_->wait_drained();
  });
  for (auto& c : clients) EXPECT_TRUE(c->at_end());
  slow_gate_.set_value();
  auto r = busy.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done");
  EXPECT_EQ(r->headers["connection"], "close");
  EXPECT_TRUE(busy.at_end());
  stopper.join();
  EXPECT_EQ(server_->connections(), 0u);
}

// Connections queued while the thread that accepts them was busy are taken
// in a few of its turns, not one a turn: under load each turn waits behind
// every other connection's work, and a crowd arriving would overflow the
// listen queue. The turns are counted by a handler that queues itself
// again each time it runs.
TEST_F(HttpServerTest, QueuedConnectionsAreAcceptedInFewTurns) {
  start({}, 1);
  constexpr size_t kQueued = 300;
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  boost::asio::post(*own_.front(), [opened] { opened.wait(); });
  std::vector<std::unique_ptr<TestClient>> clients;
  for (size_t i = 0; i < kQueued; ++i) clients.push_back(std::make_unique<TestClient>(port_));

  std::atomic<int> turns{0};
  std::atomic<bool> all_in{false};
  std::function<void()> tick = [&] {
    ++turns;
    if (server_->connections() >= kQueued || turns.load() >= 10000) {
      all_in = true;
      return;
    }
    boost::asio::post(*own_.front(), tick);
  };
  boost::asio::post(*own_.front(), tick);
  gate.set_value();
  ASSERT_TRUE(eventually([&] { return all_in.load(); }));
  EXPECT_EQ(server_->connections(), kQueued);
  EXPECT_LT(turns.load(), 20) << "one connection accepted a turn";
  for (auto& c : clients) {
    ASSERT_TRUE(c->send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto r = c->read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "hello");
  }
}

// A crowd of connections leaves the process descriptors for what the
// requests open: past the limit less a reserve, connections wait in the
// listen queue. The crowd comes from a child process, whose descriptors are
// its own.
TEST_F(HttpServerTest, ACrowdOfConnectionsLeavesDescriptorsForRequests) {
  router_.route({Method::kGet}, "/open", [](Request&) -> Task<Response> {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) co_return plain_text(500, std::strerror(errno));
    ::close(fd);
    co_return plain_text(200, "opened");
  });
  start();
  TestClient asker(port_);
  ASSERT_TRUE(eventually([&] { return server_->connections() == 1; }));
  const size_t open_now = std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {});
  if (open_now > 48) GTEST_SKIP() << open_now << " descriptors open before the crowd";
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_GE(before.rlim_max, open_now + 1024);
  rlimit low = before;
  low.rlim_cur = open_now + 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const size_t reserve = std::max<size_t>(low.rlim_cur / 8, 64);
  const size_t most = low.rlim_cur - reserve;

  int ready[2], hold[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(hold[1]);
    ::setrlimit(RLIMIT_NOFILE, &before);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port_);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    char n = 0;
    for (int i = 0; i < 400; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) ++n;
    }
    (void)!::write(ready[1], &n, 1);
    (void)!::read(hold[0], &n, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  char connected = 0;
  ASSERT_EQ(::read(ready[0], &connected, 1), 1);
  EXPECT_TRUE(eventually([&] { return server_->connections() >= most; })) << server_->connections();
  EXPECT_EQ(server_->connections(), most);
  ASSERT_TRUE(asker.send("GET /open HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto r = asker.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;

  ::close(hold[1]);
  ::close(ready[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::setrlimit(RLIMIT_NOFILE, &before);
  EXPECT_TRUE(eventually([&] { return server_->connections() == 1; })) << server_->connections();
}

// Readers that stop: each connection ends up waiting on its reader,
// holding a block in the reply room (its write waits) or none at all (the
// block went whole into the socket, which then had no room for the next).
// None keeps a block outside the room meanwhile: thousands of such readers
// would each hold one beyond the room's bound.
TEST_F(HttpServerTest, ReadersThatStopHoldNoBlockOutsideTheRoom) {
  HttpOptions options;
  // Only the test ends them.
  options.write_timeout = std::chrono::hours(1);
  start(options);
  constexpr size_t kReaders = 32;
  const uint64_t before = testing::heap_in_use();
  std::vector<std::unique_ptr<TestClient>> readers;
  for (size_t i = 0; i < kReaders; ++i) {
    readers.push_back(std::make_unique<TestClient>(port_, 10, 4096));
    ASSERT_TRUE(readers.back()->send("GET /download-blocks HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_TRUE(readers.back()->read_exact(12) == "HTTP/1.1 200");
  }
  uint64_t outside = 0;
  EXPECT_TRUE(tolvo::testing::eventually([&] {
    const uint64_t grown = testing::heap_in_use() - std::min(testing::heap_in_use(), before);
    outside = grown - std::min(grown, reply_room().held());
    return outside < 3 * kStreamBlock;
  })) << outside << " bytes held outside the room by " << kReaders << " stopped readers";
}

// The most that one of the server's connections on port (they live in this
// process) holds unsent in its socket now.
uint64_t most_unsent_on(uint16_t port) {
  uint64_t most = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET ||
        ntohs(local.sin_port) != port)
      continue;
    int listening = 0;
    socklen_t size = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening != 0) continue;
    int unsent = 0;
    if (::ioctl(fd, SIOCOUTQNSD, &unsent) == 0) most = std::max<uint64_t>(most, static_cast<uint64_t>(unsent));
  }
  return most;
}

// Beside thousands of connections writing replies, a reader that stopped
// holds at most twice the least mark unsent in the kernel, whether it
// stopped in a stream's blocks or in a body built whole: the rest waits in
// the server, within its bound, rather than in the memory that every
// socket on the host shares.
TEST_F(HttpServerTest, AStoppedReadersSocketHoldsNoMoreThanItsShare) {
  HttpOptions options;
  // Only the test ends them.
  options.write_timeout = std::chrono::hours(1);
  start(options);
  std::vector<SocketShare::Writer> crowd;
  while (socket_share().low_water() > SocketShare::kLeast) crowd.push_back(socket_share().writing());
  for (const char* path : {"/download-blocks", "/big"}) {
    SCOPED_TRACE(path);
    TestClient reader(port_, kBigHeadWait, 4096);
    ASSERT_TRUE(reader.send(fmt::format("GET {} HTTP/1.1\r\nHost: t\r\n\r\n", path)));
    ASSERT_EQ(reader.read_exact(12), "HTTP/1.1 200");
    // The server writes on until its socket no longer shows as writable
    // (at half its mark unsent), then waits.
    uint64_t unsent = 0;
    EXPECT_TRUE(tolvo::testing::eventually([&] {
      unsent = most_unsent_on(port_);
      return unsent >= SocketShare::kLeast / 2;
    })) << unsent;
    EXPECT_LE(unsent, 2 * SocketShare::kLeast);
    reader.close();
    EXPECT_TRUE(tolvo::testing::eventually([&] { return server_->connections() == 0; }));
  }
}

// A client that closes while its download's next block waits for room
// gives up its place in the room's queue and its connection at once, not
// when room comes: its address's next download, a party with a waiter
// ahead of it otherwise, is served as soon as room comes back.
TEST_F(HttpServerTest, AClientGoneWhileItsNextBlockWaitsForRoomLeavesAtOnce) {
  start();
  // Room for one block beside a little that another party holds, which
  // keeps a block from taking all of it.
  testing::ReplyRoomLimit room(kStreamBlock + 1000);
  auto little = reply_room().try_acquire_block(1000, "other");
  ASSERT_NE(little, nullptr);
  TestClient reader(port_);
  ASSERT_TRUE(reader.send("GET /download-blocks HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(reader.read_response(/*head=*/true));
  // A third party waits for the room that the reader's first block holds,
  // and is served before the reader's next block: that one then waits for
  // good, as the room holds nothing it could borrow.
  boost::asio::io_context io;
  auto third = boost::asio::co_spawn(io, reply_room().acquire_block(kStreamBlock, "third"), boost::asio::use_future);
  std::thread runs([&] { io.run(); });
  ASSERT_TRUE(tolvo::testing::eventually([] { return reply_room().waiting() == 1; }));
  EXPECT_EQ(reader.read_exact(kStreamBlock).size(), kStreamBlock);
  runs.join();
  auto held = third.get();
  ASSERT_NE(held, nullptr);
  ASSERT_TRUE(tolvo::testing::eventually([] { return reply_room().waiting() == 1; }));

  reader.close();
  EXPECT_TRUE(tolvo::testing::eventually([&] { return reply_room().waiting() == 0 && server_->connections() == 0; }))
      << reply_room().waiting() << " waiting, " << server_->connections() << " connections";
  held.reset();
  TestClient again(port_);
  ASSERT_TRUE(again.send("GET /download-blocks HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto head = again.read_response(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
}

// Past the drain's grace, the connections that hold it up with no work of
// the server's at hand close: a reader that stopped taking a large reply
// and a body that trickles in. A handler at work is never cut: its reply
// still goes out, so that a write it acknowledges is one it made.
TEST_F(HttpServerTest, TheDrainsGraceEndsStalledRepliesAndTricklingBodiesButNoHandlerAtWork) {
  HttpOptions options;
  options.drain_grace = std::chrono::milliseconds(200);
  start(options);
  TestClient reader(port_, kBigHeadWait);
  ASSERT_TRUE(reader.send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n"));
  std::string got = reader.read_exact(100);
  ASSERT_TRUE(got.starts_with("HTTP/1.1 200 OK"));
  TestClient trickle(port_);
  ASSERT_TRUE(trickle.send(post("/streamed", 1 << 20) + std::string(1000, body_byte(0))));
  ASSERT_TRUE(tolvo::testing::eventually([&] { return streamed_.bytes.load() > 0; }));
  TestClient busy(port_);
  ASSERT_TRUE(busy.send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n"));
  slow_started_.get_future().wait();

  std::thread stopper([this] {
    server_->shutdown();
    server_->wait_drained();
  });
  EXPECT_TRUE(tolvo::testing::eventually([&] { return server_->connections() == 1; })) << server_->connections();
  got += reader.read_to_end();
  EXPECT_LT(got.size(), kBig);
  slow_gate_.set_value();
  auto r = busy.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "done");
  stopper.join();
  EXPECT_EQ(server_->connections(), 0u);
}

}  // namespace
}  // namespace tolvo::server
