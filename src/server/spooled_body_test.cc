#include "server/spooled_body.h"

#include <errno.h>

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/body_room.h"
#include "server/spool_testing.h"
#include "server/test_client.h"

namespace tolvo::server {
namespace {

using testing::eventually;
using testing::TestClient;

// Byte i of a body that no piece of it repeats at a shifted place.
char body_byte(uint64_t i) { return static_cast<char>((i * 131 + i / 251) & 0xff); }

std::string body_of(size_t size) {
  std::string body(size, '\0');
  for (size_t i = 0; i < size; ++i) body[i] = body_byte(i);
  return body;
}

std::string chunked(std::string_view body, size_t piece) {
  std::string out;
  for (size_t at = 0; at < body.size(); at += piece) {
    std::string_view p = body.substr(at, piece);
    out += fmt::format("{:x}\r\n", p.size());
    out.append(p).append("\r\n");
  }
  return out + "0\r\n\r\n";
}

class SpooledBodyTest : public testing::SpoolServerTest {
 protected:
  void SetUp() override {
    SpoolServerTest::SetUp();
    // The body comes back as the reply; it is held as a route that keeps
    // it would hold it.
    router_.route({Method::kPost}, "/mirror", [](Request& req) -> Task<Response> {
      auto body = co_await req.read_body_held();
      if (!body) co_return body.error().refusal();
      co_return plain_text(200, std::move(body->bytes));
    }, uint64_t{16} << 20);
  }
};

TEST_F(SpooledBodyTest, BodiesComeBackAsTheyWereSent) {
  start();
  struct Case {
    const char* name;
    size_t size;
    bool chunked;
  };
  const Case cases[] = {
      {"small, in memory", 1000, false},   {"at the memory bound", kHeldInMemory, false},
      {"just past it", kHeldInMemory + 1, false}, {"large", 5u << 20, false},
      {"chunked, small", 1000, true},      {"chunked, large", (3u << 20) + 7, true},
      {"empty", 0, false},
  };
  TestClient client(port_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = body_of(c.size);
    const std::string head = c.chunked ? "POST /mirror HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                                       : fmt::format("POST /mirror HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n",
                                                     c.size);
    ASSERT_TRUE(client.send(head + (c.chunked ? chunked(body, 100000) : body)));
    auto r = client.read_response();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->body == body) << r->body.size() << " bytes back of " << body.size();
  }
  // The connection was kept for each next request.
  ASSERT_TRUE(client.send("GET /none HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto last = client.read_response();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->status, 404);
  expect_spool_empty();
}

TEST_F(SpooledBodyTest, ABodyArrivingWaitsOnDiskNotInTheRoom) {
  start();
  const std::string body = body_of(3u << 20);
  TestClient client(port_);
  ASSERT_TRUE(client.send(fmt::format("POST /mirror HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n", body.size())));
  ASSERT_TRUE(client.send(std::string_view(body).substr(0, 2u << 20)));
  ASSERT_TRUE(eventually([&] { return spool_->bytes() == (2u << 20); }));
  EXPECT_EQ(spool_->files(), 1u);
  EXPECT_EQ(spool_->reserved(), body.size()) << "its whole declared length, from its start";
  EXPECT_EQ(body_room().held(), 0u) << "a body that arrives holds no body room";
  ASSERT_TRUE(client.send(std::string_view(body).substr(2u << 20)));
  auto r = client.read_response();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->body == body);
  expect_spool_empty();
}

TEST_F(SpooledBodyTest, AFullSpoolRefusesNewBodiesAndFinishesTakenOnes) {
  start();
  // Room for 12 MiB in all, a quarter of it (3 MiB and some) a party: every
  // request here is one address's.
  spool_->set_free_bytes([]() -> Result<uint64_t> { return uint64_t{24} << 20; });
  const std::string body = body_of(3u << 20);
  TestClient taken(port_);
  ASSERT_TRUE(taken.send(fmt::format("POST /mirror HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n", body.size())));
  ASSERT_TRUE(taken.send(std::string_view(body).substr(0, 1u << 20)));
  ASSERT_TRUE(eventually([&] { return spool_->bytes() == (1u << 20); }));
  for (bool chunk : {false, true}) {
    SCOPED_TRACE(chunk ? "chunked" : "sized");
    TestClient refused(port_);
    if (chunk) {
      // A chunked body reserves what the route's limit allows, once it is
      // past the bytes kept in memory.
      ASSERT_TRUE(refused.send("POST /mirror HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" +
                               chunked(body_of(kHeldInMemory + 10), 1000)));
    } else {
      ASSERT_TRUE(refused.send(fmt::format("POST /mirror HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n", 2u << 20)));
    }
    auto r = refused.read_response();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 507);
    EXPECT_EQ(r->body, "the server's disk is full");
    EXPECT_EQ(r->headers["content-type"], "text/plain; charset=utf-8");
  }
  ASSERT_TRUE(taken.send(std::string_view(body).substr(1u << 20)));
  auto r = taken.read_response();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->body == body);
  expect_spool_empty();
}

TEST_F(SpooledBodyTest, ADiskThatFailsTheSpoolLeavesBodiesInMemory) {
  start();
  const std::string body = body_of((2u << 20) + 3);
  TestClient client(port_);
  // Once from the first write, once midway.
  for (bool midway : {false, true}) {
    SCOPED_TRACE(midway ? "midway" : "from the first write");
    ASSERT_TRUE(client.send(fmt::format("POST /mirror HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n", body.size())));
    if (midway) {
      ASSERT_TRUE(client.send(std::string_view(body).substr(0, 1u << 20)));
      ASSERT_TRUE(eventually([&] { return spool_->bytes() == (1u << 20); }));
    }
    Spool::write_fault() = ENOSPC;
    ASSERT_TRUE(client.send(std::string_view(body).substr(midway ? 1u << 20 : 0)));
    auto r = client.read_response();
    Spool::write_fault() = 0;
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->body == body);
  }
  expect_spool_empty();
}

}  // namespace
}  // namespace tolvo::server
