#include "server/spooled_body.h"

#include <errno.h>

#include <future>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/body_room.h"
#include "server/spool_testing.h"
#include "server/test_client.h"
#include "util/eventually_testing.h"

namespace tolvo::server {
namespace {

using tolvo::testing::eventually;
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

// A sized body reserves its declared length from its start; a chunked one
// what has arrived, and more as it arrives, never the route's whole limit.
TEST_F(SpooledBodyTest, ABodyArrivingWaitsOnDiskNotInTheRoom) {
  start();
  const std::string body = body_of(3u << 20);
  for (bool chunk : {false, true}) {
    SCOPED_TRACE(chunk ? "chunked" : "sized");
    const std::string head = chunk ? "POST /mirror HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                                   : fmt::format("POST /mirror HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n",
                                                 body.size());
    const std::string_view first = std::string_view(body).substr(0, 2u << 20);
    const std::string_view rest = std::string_view(body).substr(first.size());
    TestClient client(port_);
    ASSERT_TRUE(client.send(head));
    ASSERT_TRUE(client.send(chunk ? chunked(first, 100000).substr(0, chunked(first, 100000).size() - 5) : first));
    ASSERT_TRUE(eventually([&] { return spool_->bytes() == first.size(); }));
    EXPECT_EQ(spool_->files(), 1u);
    if (chunk) {
      EXPECT_GE(spool_->reserved(), first.size());
      EXPECT_LE(spool_->reserved(), 2 * first.size()) << "what has come, and as much again at most";
    } else {
      EXPECT_EQ(spool_->reserved(), body.size()) << "its whole declared length, from its start";
    }
    EXPECT_EQ(body_room().held(), 0u) << "a body that arrives holds no body room";
    ASSERT_TRUE(client.send(chunk ? chunked(rest, 100000) : rest));
    auto r = client.read_response();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->body == body);
    expect_spool_empty();
  }
}

// The spool's bound never fails a request: a body it has no room for, at
// its start or as a chunked one grows, is read on in memory and stored,
// beside the body it took.
TEST_F(SpooledBodyTest, ABodyTheSpoolHasNoRoomForIsReadInMemory) {
  start();
  // A bound of 64 MiB and some, of which a sixteenth is for the parties
  // with no user: every request here is one address's.
  spool_->set_free_bytes([]() -> Result<uint64_t> { return uint64_t{128} << 20; });
  const std::string body = body_of(3u << 20);
  TestClient taken(port_);
  ASSERT_TRUE(taken.send(fmt::format("POST /mirror HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n", body.size())));
  ASSERT_TRUE(taken.send(std::string_view(body).substr(0, 1u << 20)));
  ASSERT_TRUE(eventually([&] { return spool_->bytes() == (1u << 20); }));
  struct Case {
    const char* name;
    size_t size;
    bool chunked;
  };
  // About 1 MiB is left: the sized body does not fit from its start, the
  // chunked one outgrows it midway.
  const Case cases[] = {{"sized", 2u << 20, false}, {"chunked", (3u << 20) + 7, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string other = body_of(c.size);
    TestClient client(port_);
    const std::string head = c.chunked ? "POST /mirror HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                                       : fmt::format("POST /mirror HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n",
                                                     c.size);
    ASSERT_TRUE(client.send(head + (c.chunked ? chunked(other, 100000) : other)));
    auto r = client.read_response();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->body == other) << r->body.size() << " bytes back of " << other.size();
    EXPECT_EQ(spool_->reserved(), body.size()) << "the body taken first holds its file alone";
  }
  ASSERT_TRUE(taken.send(std::string_view(body).substr(1u << 20)));
  auto r = taken.read_response();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->body == body);
  expect_spool_empty();
}

// A chunked body that outgrows the spool midway waits for its room in the
// body room holding only its file: its spooled bytes come into memory once
// their room is had.
TEST_F(SpooledBodyTest, ABodyThatOutgrowsTheSpoolWaitsForRoomOnDisk) {
  start();
  struct Limit {
    uint64_t before = body_room().limit();
    ~Limit() { body_room().set_limit(before); }
  } restore;
  body_room().set_limit(3u << 20);
  // A bound of 16 MiB and some, 1 MiB and some of it for the parties with
  // no user: every request here is one address's.
  spool_->set_free_bytes([]() -> Result<uint64_t> { return uint64_t{32} << 20; });
  // A body the spool has no room for, in memory, holding the whole room.
  const std::string first = body_of(3u << 20);
  TestClient holder(port_);
  ASSERT_TRUE(holder.send(fmt::format("POST /mirror HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n", first.size())));
  ASSERT_TRUE(holder.send(std::string_view(first).substr(0, (5u << 20) / 2)));
  ASSERT_TRUE(eventually([&] { return body_room().held() == first.size(); }));
  EXPECT_EQ(spool_->files(), 0u);

  const std::string second = body_of(2u << 20);
  TestClient grower(port_);
  // The server stops reading this body once it outgrows the spool, until the
  // holder's body is whole: the rest is sent from a thread of its own.
  std::future<bool> grown = grower.send_in_background(
      "POST /mirror HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(second, 100000));
  ASSERT_TRUE(eventually([&] { return body_room().waiting() == 1; }));
  EXPECT_EQ(spool_->files(), 1u) << "its bytes wait in their file";
  EXPECT_EQ(body_room().held(), first.size());

  ASSERT_TRUE(holder.send(std::string_view(first).substr((5u << 20) / 2)));
  for (auto [client, body] : {std::pair{&holder, &first}, {&grower, &second}}) {
    auto r = client->read_response();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->body == *body);
  }
  EXPECT_TRUE(grown.get());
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
