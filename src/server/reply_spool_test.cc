#include "server/reply_spool.h"

#include <errno.h>

#include <chrono>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/reply_room.h"
#include "server/reply_room_testing.h"
#include "server/spool_testing.h"
#include "server/test_client.h"
#include "util/eventually_testing.h"

namespace tolvo::server {
namespace {

using tolvo::testing::eventually;
using testing::TestClient;

constexpr size_t kReply = size_t{24} << 20;

// Byte i of a reply that no piece of it repeats at a shifted place.
std::string reply_of(size_t size) {
  std::string body(size, '\0');
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return body;
}

class ReplySpoolTest : public testing::SpoolServerTest {
 protected:
  void SetUp() override {
    SpoolServerTest::SetUp();
    // A large reply that takes its room before it is built, as a read job's
    // reply does.
    router_.route({Method::kGet}, "/big", [](Request&) -> Task<Response> {
      auto room = co_await reply_room().acquire(kReply);
      Response r = plain_text(200, reply_of(kReply));
      r.room = std::move(room);
      co_return r;
    });
  }

  // Asks for /big and waits until its rest is in the spool, the client
  // reading nothing meanwhile; files is then how many files the spool has
  // open.
  void ask_and_wait_spooled(TestClient& client, size_t files = 1) {
    ASSERT_TRUE(client.send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_TRUE(eventually([&] { return spool_->files() == files && spool_->bytes() == spool_->reserved(); }));
    EXPECT_GT(spool_->bytes(), 0u);
    EXPECT_LT(spool_->bytes(), files * kReply);
    EXPECT_TRUE(eventually([] { return reply_room().held() == 0; }))
        << "a spooled reply gives its room back before its reader takes it";
  }

  testing::ReplyRoomLimit room_{uint64_t{512} << 20};
};

TEST_F(ReplySpoolTest, ASpooledReplyComesBackAsBuilt) {
  start();
  const std::string want = reply_of(kReply);
  TestClient client(port_);
  ask_and_wait_spooled(client);
  auto r = client.read_response();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers["content-length"], std::to_string(kReply));
  EXPECT_EQ(r->headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_TRUE(r->body == want);
  // Kept alive: a HEAD of the same names the same length, and the next
  // request after it is answered.
  ASSERT_TRUE(client.send("HEAD /big HTTP/1.1\r\nHost: t\r\n\r\nGET /none HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto head = client.read_response(true);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->headers["content-length"], std::to_string(kReply));
  auto next = client.read_response();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->status, 404);
  expect_spool_empty();
}

TEST_F(ReplySpoolTest, ASpoolThatCannotTakeItSendsFromMemory) {
  start();
  const std::string want = reply_of(kReply);
  for (bool full : {true, false}) {
    SCOPED_TRACE(full ? "full" : "failing");
    if (full)
      spool_->set_free_bytes([]() -> Result<uint64_t> { return uint64_t{1} << 20; });
    else
      Spool::write_fault() = EIO;
    TestClient client(port_);
    ASSERT_TRUE(client.send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto r = client.read_response();
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->body == want);
    Spool::write_fault() = 0;
    expect_spool_empty();
  }
}

TEST_F(ReplySpoolTest, ASendThatFailsEndsTheReplyShort) {
  start();
  TestClient client(port_);
  ask_and_wait_spooled(client);
  Spool::send_fault() = EIO;
  // The connection ends before the reply's length: the client sees a short
  // body, never a whole-looking one.
  std::string got = client.read_to_end();
  EXPECT_LT(got.size(), kReply);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(eventually([&] { return server_->connections() == 0; }));
  expect_spool_empty();
}

// A spooled reply stays listed with its reader's progress: when the spool
// is short, the reply of a reader that stopped is cut (its connection
// closed), and one whose reader took bytes within the stall window is
// not. The body that found the spool short is stored all the same.
TEST_F(ReplySpoolTest, AShortSpoolCutsTheRepliesOfStoppedReaders) {
  router_.route({Method::kPost}, "/mirror", [](Request& req) -> Task<Response> {
    auto body = co_await req.read_body();
    if (!body) co_return body.error().refusal();
    co_return plain_text(200, std::move(*body));
  });
  start();
  constexpr auto kWindow = std::chrono::seconds(3);
  spool_->set_stall_window(kWindow);
  TestClient reading(port_);
  TestClient stopped(port_);
  ask_and_wait_spooled(reading, 1);
  ask_and_wait_spooled(stopped, 2);
  // Both have been listed for the whole window: neither has read since.
  ASSERT_TRUE(eventually([&] { return spool_->readers_stopped() == 2; }));
  // More than the socket buffers held when its reply went to the spool: the
  // server sends from the file meanwhile.
  std::string raw = reading.read_exact(8u << 20);
  ASSERT_EQ(raw.size(), 8u << 20);
  // The readers are judged as they stand now, however long a busy machine
  // then takes to bring the body to the spool: past the window, the reader
  // that reads would count as stopped too.
  const Spool::Clock::time_point judged_at = Spool::Clock::now();
  spool_->set_clock([judged_at] { return judged_at; });

  // No room past what the files hold: the stopped reader's file would not
  // cover what the body lacks, and the reading one is kept all the same.
  spool_->set_free_bytes([]() -> Result<uint64_t> { return 0; });
  const std::string body = reply_of(1u << 20);
  TestClient post(port_);
  ASSERT_TRUE(post.send(fmt::format("POST /mirror HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n", body.size()) +
                        body));
  auto stored = post.read_response();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->status, 200);
  EXPECT_TRUE(stored->body == body);
  EXPECT_EQ(spool_->readers_cut(), 1u);

  const std::string cut = stopped.read_to_end();
  EXPECT_TRUE(cut.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_LT(cut.size(), kReply) << "closed before its reply's end";
  const size_t head_end = raw.find("\r\n\r\n") + 4;
  raw += reading.read_exact(head_end + kReply - raw.size());
  EXPECT_TRUE(raw.substr(head_end) == reply_of(kReply));
  expect_spool_empty();
}

}  // namespace
}  // namespace tolvo::server
