#include "server/reply_spool.h"

#include <errno.h>

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/reply_room.h"
#include "server/reply_room_testing.h"
#include "server/spool_testing.h"
#include "server/test_client.h"

namespace tolvo::server {
namespace {

using testing::eventually;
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
  // reading nothing meanwhile.
  void ask_and_wait_spooled(TestClient& client) {
    ASSERT_TRUE(client.send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_TRUE(eventually([&] { return spool_->files() == 1 && spool_->bytes() == spool_->reserved(); }));
    EXPECT_GT(spool_->bytes(), 0u);
    EXPECT_LT(spool_->bytes(), kReply);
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

}  // namespace
}  // namespace tolvo::server
