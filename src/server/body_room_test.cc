#include "server/body_room.h"

#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "server/http.h"
#include "server/spool.h"
#include "server/spooled_body.h"
#include "server/watch.h"

namespace tolvo::server {
namespace {

namespace asio = boost::asio;

constexpr uint64_t kMiB = uint64_t{1} << 20;

Task<void> grow(BodyRoom* room, std::shared_ptr<BodyRoom::Hold> hold, uint64_t bytes, std::vector<int>* order,
                int name) {
  co_await room->grow(hold, bytes);
  order->push_back(name);
}

void settle(asio::io_context& io) {
  io.restart();
  while (io.poll() > 0) {
  }
}

// Bodies take room as they grow, in turn past the bound; a hold gives its
// room back as it goes or shrinks.
TEST(BodyRoomTest, BodiesGrowInTurnAndGiveBack) {
  asio::io_context io;
  BodyRoom room(10 * kMiB);
  std::vector<int> order;
  auto first = room.start(), second = room.start(), third = room.start();
  asio::co_spawn(io, grow(&room, second, 512 * 1024, &order, 0), asio::detached);
  asio::co_spawn(io, grow(&room, second, 4 * kMiB, &order, 1), asio::detached);
  asio::co_spawn(io, grow(&room, third, 4 * kMiB, &order, 2), asio::detached);
  settle(io);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(room.held(), 8 * kMiB);
  // The third would pass the bound; the second's smaller step fits beside
  // it and goes first, and the room given back then is kept for the third.
  asio::co_spawn(io, grow(&room, third, 8 * kMiB, &order, 3), asio::detached);
  asio::co_spawn(io, grow(&room, second, 5 * kMiB, &order, 4), asio::detached);
  settle(io);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 4}));
  EXPECT_EQ(room.waiting(), 1u);
  EXPECT_EQ(room.held(), 9 * kMiB);
  second->shrink(2 * kMiB);
  settle(io);
  EXPECT_EQ(order.back(), 3);
  EXPECT_EQ(room.held(), 10 * kMiB);
  EXPECT_EQ(room.waiting(), 0u);
  third.reset();
  settle(io);
  EXPECT_EQ(room.held(), 2 * kMiB);
  second.reset();
  first.reset();
  EXPECT_EQ(room.held(), 0u);
}

// Bodies that each hold a part of the bound and wait for more do not wait
// for each other for good: the one that began first goes on past the bound
// while the others stay within it; once read whole, the next oldest does.
TEST(BodyRoomTest, TheOldestBodyAlwaysGoesOn) {
  asio::io_context io;
  BodyRoom room(8 * kMiB);
  std::vector<int> order;
  auto a = room.start(), b = room.start();
  asio::co_spawn(io, grow(&room, b, 4 * kMiB, &order, 1), asio::detached);
  asio::co_spawn(io, grow(&room, a, 4 * kMiB, &order, 2), asio::detached);
  settle(io);
  asio::co_spawn(io, grow(&room, b, 8 * kMiB, &order, 3), asio::detached);
  asio::co_spawn(io, grow(&room, a, 10 * kMiB, &order, 4), asio::detached);
  settle(io);
  // a began first: it passes the bound, and b's earlier ask, at once.
  EXPECT_EQ(order, (std::vector<int>{1, 2, 4}));
  EXPECT_EQ(room.held(), 14 * kMiB);
  // Read whole, a no longer goes first; b would still put the others past
  // the bound.
  a->done_reading();
  settle(io);
  EXPECT_EQ(room.waiting(), 1u);
  a->shrink(3 * kMiB);
  settle(io);
  EXPECT_EQ(order.back(), 3);
  EXPECT_EQ(room.held(), 11 * kMiB);
  a.reset();
  b.reset();
  EXPECT_EQ(room.held(), 0u);
}

// A body that never waits grows only when the room fits now and nobody
// waits before it, keeping what it holds when refused; it never takes the
// oldest body's turn past the bound, though it began first.
TEST(BodyRoomTest, ABodyThatNeverWaitsGrowsOnlyWhenThereIsRoom) {
  asio::io_context io;
  BodyRoom room(8 * kMiB);
  std::vector<int> order;
  auto part = room.start_never_waiting();
  auto body = room.start();
  EXPECT_TRUE(room.try_grow(*part, 512 * 1024));  // below kFree: nothing taken
  EXPECT_EQ(room.held(), 0u);
  EXPECT_TRUE(room.try_grow(*part, 6 * kMiB));
  EXPECT_FALSE(room.try_grow(*part, 9 * kMiB));  // past the bound
  EXPECT_EQ(part->bytes(), 6 * kMiB);
  EXPECT_TRUE(room.try_grow(*part, 2 * kMiB));  // already covered
  EXPECT_EQ(room.held(), 6 * kMiB);
  // The later body is the oldest one that waits: it passes the bound.
  asio::co_spawn(io, grow(&room, body, 4 * kMiB, &order, 1), asio::detached);
  settle(io);
  EXPECT_EQ(order, (std::vector<int>{1}));
  EXPECT_EQ(room.held(), 10 * kMiB);
  part->shrink(2 * kMiB);
  EXPECT_EQ(room.held(), 6 * kMiB);
  // Room that fits is not taken past a body waiting for it, which waits
  // behind the oldest.
  auto other = room.start();
  asio::co_spawn(io, grow(&room, other, 3 * kMiB, &order, 2), asio::detached);
  settle(io);
  EXPECT_EQ(room.waiting(), 1u);
  EXPECT_FALSE(room.try_grow(*part, 3 * kMiB));
  EXPECT_EQ(part->bytes(), 2 * kMiB);
  body.reset();
  settle(io);
  EXPECT_EQ(order.back(), 2);
  EXPECT_TRUE(room.try_grow(*part, 5 * kMiB));
  EXPECT_EQ(room.held(), 8 * kMiB);
  part.reset();
  other.reset();
  EXPECT_EQ(room.held(), 0u);
}

// Bodies of parties with no user (read before any credential is checked)
// hold together at most their share of the room, the oldest of them going
// on past it; a signed-in party's body meanwhile finds the rest. Parties'
// waiting steps are served in turn.
TEST(BodyRoomTest, BodiesWithNoUserHoldASmallShare) {
  asio::io_context io;
  BodyRoom room(32 * kMiB);
  std::vector<int> order;
  auto first = room.start("a1"), second = room.start("a2"), user = room.start("ualice");
  asio::co_spawn(io, grow(&room, first, 2 * kMiB, &order, 1), asio::detached);
  asio::co_spawn(io, grow(&room, second, 2 * kMiB, &order, 2), asio::detached);
  asio::co_spawn(io, grow(&room, user, 16 * kMiB, &order, 3), asio::detached);
  settle(io);
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  EXPECT_EQ(room.held(), 18 * kMiB);
  EXPECT_EQ(room.waiting(), 1u);
  // The oldest may go on past the share; the other still waits.
  asio::co_spawn(io, grow(&room, first, 4 * kMiB, &order, 4), asio::detached);
  settle(io);
  EXPECT_EQ(order.back(), 4);
  EXPECT_EQ(room.waiting(), 1u);
  first.reset();
  settle(io);
  EXPECT_EQ(order.back(), 2);
  EXPECT_EQ(room.held(), 18 * kMiB);
  second.reset();
  user.reset();
  EXPECT_EQ(room.held(), 0u);
}

// Sign-ins trickled in from thousands of addresses are thousands of
// parties, each with a body waiting for room. A body let go and its room
// taken by a waiting one costs the same turns as with a few parties: they
// are counted, not timed. A signed-in party's body beside them is read at
// once, and those with no user hold no more than their share.
TEST(BodyRoomTest, ManyPartiesCostNoMoreAStepThanFew) {
  constexpr uint64_t kStep = 64 * 1024;
  constexpr int kGiven = 150;
  std::vector<double> per_step;
  for (int parties : {16, 2000}) {
    SCOPED_TRACE(parties);
    asio::io_context io;
    // Their share holds 32 bodies: far fewer than wait.
    BodyRoom room(32 * kStep * BodyRoom::kAnonymousShare);
    const int bodies = std::max(parties, 400);
    std::vector<std::shared_ptr<BodyRoom::Hold>> holds;
    std::vector<int> order;
    for (int i = 0; i < bodies; ++i) {
      holds.push_back(room.start("a" + std::to_string(i % parties)));
      asio::co_spawn(io, grow(&room, holds.back(), kStep, &order, i), asio::detached);
    }
    settle(io);
    ASSERT_GT(order.size(), 0u);
    ASSERT_EQ(room.check(), "");
    const uint64_t share = room.limit() / BodyRoom::kAnonymousShare;
    // The oldest body may go one step past the share.
    EXPECT_LE(room.held(), share + kStep);
    const uint64_t filled = room.held();
    const uint64_t before = room.turns();
    int given = 0;
    for (size_t i = 0; given < kGiven; i = (i + 1) % holds.size()) {
      if (!holds[i] || holds[i]->bytes() == 0) continue;
      holds[i].reset();
      settle(io);
      ASSERT_EQ(room.check(), "") << "after " << given << " given back";
      ++given;
    }
    per_step.push_back(double(room.turns() - before) / kGiven);
    EXPECT_EQ(room.held(), filled);
    EXPECT_EQ(order.size(), room.held() / kStep + kGiven);

    auto user = room.start("ualice");
    asio::co_spawn(io, grow(&room, user, kStep, &order, -1), asio::detached);
    settle(io);
    EXPECT_EQ(order.back(), -1);
    user.reset();
    while (room.waiting() > 0) {
      for (auto& hold : holds)
        if (hold && hold->bytes() > 0) hold.reset();
      settle(io);
    }
    holds.clear();
    EXPECT_EQ(room.held(), 0u);
  }
  ASSERT_EQ(per_step.size(), 2u);
  EXPECT_LE(per_step[1], 2 * per_step[0] + 2) << per_step[0] << " against " << per_step[1];
}

// A body whose bytes the test hands over: a read waits until some come.
class FedBody final : public BodySource {
 public:
  explicit FedBody(std::optional<uint64_t> declared) : declared_(declared) {}

  std::optional<uint64_t> declared_length() const override { return declared_; }
  Task<std::expected<size_t, BodyRejection>> read_some(std::span<char> into, uint64_t) override {
    began_ = true;
    if (!waker_) waker_ = std::make_shared<Waker>(co_await asio::this_coro::executor);
    while (at_ == fed_.size() && !ended_) co_await waker_->wait(std::nullopt);
    const size_t n = std::min(into.size(), fed_.size() - at_);
    std::memcpy(into.data(), fed_.data() + at_, n);
    at_ += n;
    co_return n;
  }

  // More bytes of the body; end: they are its last.
  void feed(std::string_view bytes, bool end = false) {
    fed_.append(bytes);
    ended_ = end;
    if (waker_) waker_->wake();
  }
  // Whether the body's reader asked for bytes yet: it has a buffer for them.
  bool began() const { return began_; }

 private:
  const std::optional<uint64_t> declared_;
  std::string fed_;
  size_t at_ = 0;
  bool ended_ = false;
  bool began_ = false;
  std::shared_ptr<Waker> waker_;
};

// The server's body room set to a bound for one scope.
class BodyRoomLimit {
 public:
  explicit BodyRoomLimit(uint64_t limit) : before_(body_room().limit()) { body_room().set_limit(limit); }
  ~BodyRoomLimit() { body_room().set_limit(before_); }
  BodyRoomLimit(const BodyRoomLimit&) = delete;
  BodyRoomLimit& operator=(const BodyRoomLimit&) = delete;

 private:
  uint64_t before_;
};

// A request whose body is fed by the test, read whole into result.
struct FedRequest {
  Request request;
  std::unique_ptr<FedBody> body;
  std::optional<std::expected<std::string, BodyRejection>> result;
};

Task<void> read_whole(FedRequest* r) { r->result = co_await r->request.read_body(); }

// Small bodies take their room before their buffers, as they are read
// whole: bodies of clients with no user that trickle in hold together no
// more than their share, the rest waiting without a buffer (or, chunked,
// on disk), while a signed-in party's small body beside them is read at
// once; one read whole and let go lets a waiting one in.
TEST(BodyRoomTest, SmallBodiesTakeRoomBeforeTheirBuffers) {
  constexpr uint64_t kSmall = kHeldInMemory;
  // Each body takes kSmall of room: a declared one its length, a chunked
  // one its first buffer, which its bytes end within. A chunked body that
  // finds no room now is not known to be small: the spool takes it from its
  // first byte, where a declared one waits.
  struct Case {
    const char* what;
    std::optional<uint64_t> declared;
    uint64_t length;
    int waiting;  // of the bodies past the room's four
  } cases[] = {
      {"declared", kSmall, kSmall, 4},
      {"chunked", std::nullopt, kSmall - 1, 0},
  };
  char tmpl[] = "/tmp/tolvo_body_room_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  auto spool = Spool::open(std::string(tmpl) + "/spool");
  ASSERT_TRUE(spool.has_value()) << spool.error().fmt();
  for (const Case& c : cases) {
    // Room for four small bodies of clients with no user.
    BodyRoomLimit limit(BodyRoom::kAnonymousShare * 4 * kSmall);
    asio::io_context io;
    constexpr int kBodies = 8;
    std::vector<std::unique_ptr<FedRequest>> trickling;
    for (int i = 0; i < kBodies; ++i) {
      auto r = std::make_unique<FedRequest>();
      r->request.peer = SocketAddress::parse(i % 2 == 0 ? "127.0.0.2:1000" : "127.0.0.3:1000").value();
      r->request.spool = spool->get();
      r->body = std::make_unique<FedBody>(c.declared);
      r->body->feed("{");
      r->request.set_body_source(r->body.get());
      asio::co_spawn(io, read_whole(r.get()), asio::detached);
      trickling.push_back(std::move(r));
    }
    settle(io);
    const auto began = [&] {
      return std::count_if(trickling.begin(), trickling.end(), [](const auto& r) { return r->body->began(); });
    };
    const int spooled = 4 - c.waiting;
    EXPECT_EQ(began(), 4 + spooled) << c.what;
    EXPECT_EQ(body_room().held(), 4 * kSmall) << c.what;
    EXPECT_EQ(body_room().waiting(), static_cast<size_t>(c.waiting)) << c.what;
    EXPECT_EQ((*spool)->files(), static_cast<size_t>(spooled)) << c.what;

    FedRequest signed_in;
    signed_in.request.ext.caller = Caller{"alice"};
    signed_in.request.spool = spool->get();
    const std::string commit(4000, 'c');
    signed_in.body = std::make_unique<FedBody>(c.declared ? std::optional<uint64_t>(commit.size()) : std::nullopt);
    signed_in.body->feed(commit, true);
    signed_in.request.set_body_source(signed_in.body.get());
    asio::co_spawn(io, read_whole(&signed_in), asio::detached);
    settle(io);
    ASSERT_TRUE(signed_in.result.has_value()) << c.what;
    EXPECT_EQ(signed_in.result->value_or("none"), commit) << c.what;

    // The first body comes whole and is let go: a waiting one takes its room.
    const std::string rest(c.length - 1, 'x');
    trickling[0]->body->feed(rest, true);
    settle(io);
    ASSERT_TRUE(trickling[0]->result.has_value()) << c.what;
    EXPECT_EQ(trickling[0]->result->value_or("none"), "{" + rest) << c.what;
    if (c.waiting > 0) {
      EXPECT_EQ(began(), 5) << c.what;
      EXPECT_EQ(body_room().held(), 4 * kSmall) << c.what;
      EXPECT_EQ(body_room().waiting(), static_cast<size_t>(c.waiting - 1)) << c.what;
    }

    for (auto& r : trickling) r->body->feed(rest, true);
    settle(io);
    for (auto& r : trickling) EXPECT_TRUE(r->result && r->result->has_value()) << c.what;
    EXPECT_EQ(body_room().held(), 0u) << c.what;
    EXPECT_EQ(body_room().waiting(), 0u) << c.what;
  }
  spool->reset();
  std::error_code ignored;
  std::filesystem::remove_all(tmpl, ignored);
}

}  // namespace
}  // namespace tolvo::server
