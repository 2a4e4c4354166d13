// The upload routes through their table's frame, in process: inputs, the
// level check, bodies streamed into the part file, and a whole upload from
// start to stored.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/app_testing.h"
#include "protocol/base64.h"
#include "protocol/chunk_pack.h"
#include "protocol/manifest.h"
#include "protocol/request.h"
#include "server/body_room.h"
#include "server/http.h"
#include "store/fs.h"
#include "util/eventually_testing.h"
#include "web/uploads.h"
#include "web/uploads_api.h"
#include "web/web_routes.h"
#include "web/web_state.h"
#include "web/web_testing.h"

namespace tolvo::web {
namespace {

using protocol::Access;
using protocol::Id;
using server::Request;
using server::Response;
using server::View;
using testing::PartBody;
using testing::run_handler;
using testing::seeded_link;
using testing::seeded_member;
using testing::seeded_share;

const ViewRoute& route(server::Method method, std::string_view suffix) {
  for (const ViewRoute& r : content_routes())
    if (r.method == method && r.suffix == suffix) return r;
  ADD_FAILURE() << "no route " << suffix;
  return content_routes().front();
}

class UploadRoutesTest : public testing::WebTest {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    web_state(*state_).uploads = UploadRegistry::open(dir_, &clock_, &random_).value();
  }

  View member(std::string user = "bob", Access level = Access::kWrite) {
    return seeded_member(user, level);
  }

  Response call(server::Method method, std::string_view suffix, const View& view, std::string target,
                std::optional<std::string> upload = std::nullopt, server::BodySource* body = nullptr,
                bool json = false) {
    Request request;
    request.method = method;
    request.target = std::move(target);
    if (upload) request.params.emplace_back("upload", *upload);
    if (json) request.headers.push_back({"Content-Type", "application/json"});
    request.body_limit = protocol::kWebViewBodyLimit;
    request.ext.view = view;
    if (body) request.set_body_source(body);
    return run_handler(view_route(state_, route(method, suffix)), request);
  }

  // Starts an upload of size bytes named n in the root through view; its id.
  std::string start(const View& view, const std::string& n, uint64_t size) {
    PartBody body(fmt::format(R"({{"parent":"{}","name":"{}","size":{}}})", Id::zero().fmt(),
                              protocol::base64_encode(n), size),
                  true);
    Response r = call(server::Method::kPost, "/uploads", view, "/uploads", std::nullopt, &body, true);
    EXPECT_EQ(r.status, 201) << r.body;
    return r.body.size() >= 39 ? r.body.substr(7, 32) : std::string();
  }

  Response put(const View& view, const std::string& id, std::string query, PartBody& body) {
    return call(server::Method::kPut, "/uploads/{upload}", view, "/uploads/" + id + query, id, &body);
  }

  Response status(const View& view, const std::string& id) {
    return call(server::Method::kGet, "/uploads/{upload}", view, "/uploads/" + id, id);
  }

  std::string part_file(const std::string& id) {
    return store::read_file(web_state(*state_).uploads->dir() + "/" + id).value_or("<none>");
  }

  FakeClock clock_;
  FakeRandom random_;
};

TEST_F(UploadRoutesTest, SeventeenMiBInTwoPartsIsStoredByteForByte) {
  std::string bytes(17 << 20, '\0');
  uint64_t x = 1;
  for (char& c : bytes) x = x * 6364136223846793005ull + 1442695040888963407ull, c = static_cast<char>(x >> 56);
  const View bob = member();
  const std::string id = start(bob, "big.bin", bytes.size());
  // Reads of odd sizes, so that buffers fill across them.
  PartBody first(bytes.substr(0, 16 << 20), true, 100001);
  Response r = put(bob, id, "?offset=0", first);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"received":16777216})");
  PartBody second(bytes.substr(16 << 20), false, 7777);
  r = put(bob, id, "?offset=16777216", second);
  EXPECT_EQ(r.body, R"({"received":17825792})");
  EXPECT_TRUE(part_file(id) == bytes);

  r = call(server::Method::kPost, "/uploads/{upload}/commit", bob, "/uploads/" + id + "/commit", id);
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, R"({"state":"storing"})");
  tolvo::testing::eventually([&] { return status(bob, id).body.find("storing") == std::string::npos; });
  r = status(bob, id);
  ASSERT_NE(r.body.find(R"("state":"done","stored":17825792,"done":{)"), std::string::npos) << r.body;

  // The file reads back from its manifest's chunks.
  auto entries = with_store([](store::Store& s) { return s.list_dir("docs", Id::zero()); });
  ASSERT_TRUE(entries.has_value());
  auto it = std::find_if(entries->begin(), entries->end(), [](auto& e) { return e.name.bytes() == "big.bin"; });
  ASSERT_NE(it, entries->end());
  auto chunks = repo().chunk_store("docs").value();
  auto manifest = protocol::Manifest::from_json(**chunks->read(it->body.content.file_if()->manifest));
  ASSERT_TRUE(manifest.has_value());
  std::string back;
  for (const auto& ref : manifest->segments.at(0).chunks) back += **chunks->read(ref.hash);
  EXPECT_TRUE(back == bytes);
  EXPECT_FALSE(std::filesystem::exists(web_state(*state_).uploads->dir() + "/" + id));
}

TEST_F(UploadRoutesTest, PartThatBreaksOffOrRunsPastTheSizeLeavesTheUploadAsItWas) {
  const View bob = member();
  const std::string id = start(bob, "f", 10 << 20);
  PartBody head("0123", true);
  ASSERT_EQ(put(bob, id, "?offset=0", head).status, 200);

  // Broken after more than one buffer's worth of bytes was written.
  PartBody broken(std::string(9 << 20, 'x'), true, 1 << 20, size_t{6} << 20);
  Response r = put(bob, id, "?offset=4", broken);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Failed to buffer the request body: connection reset");
  EXPECT_EQ(part_file(id), "0123");

  // A chunked body that says nothing of its length runs past the size.
  PartBody chunked(std::string((10 << 20) - 3, 'y'), false);
  r = put(bob, id, "?offset=4", chunked);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "more bytes than the upload said it has");
  EXPECT_EQ(part_file(id), "0123");

  PartBody over(std::string(protocol::kWebViewBodyLimit + 1, 'z'), true);
  r = put(bob, id, "?offset=4", over);
  EXPECT_EQ(r.status, 413);

  // The same part again goes through.
  PartBody again(std::string(9 << 20, 'x'), true, 1 << 20);
  r = put(bob, id, "?offset=4", again);
  EXPECT_EQ(r.body, R"({"received":9437188})");
  EXPECT_EQ(part_file(id), "0123" + std::string(9 << 20, 'x'));
}

// A part's body handed out in reads of 100001 bytes, noting at each read
// what it had sent, what the buffers of parts held and what the body room
// did.
class WatchedBody final : public server::BodySource {
 public:
  struct Seen {
    uint64_t sent, buffers, room;
  };

  explicit WatchedBody(std::string bytes) : body_(std::move(bytes), true, 100001) {}

  std::optional<uint64_t> declared_length() const override { return body_.declared_length(); }
  server::Task<std::expected<size_t, server::BodyRejection>> read_some(std::span<char> into, uint64_t limit) override {
    seen.push_back({sent_, part_buffer_bytes(), server::body_room().held()});
    auto n = co_await body_.read_some(into, limit);
    if (n) sent_ += *n;
    co_return n;
  }

  std::vector<Seen> seen;

 private:
  PartBody body_;
  uint64_t sent_ = 0;
};

// A part's buffers grow with what has come, never with what it declared,
// each step past what takes no room taking it in the body room first; with
// no room to be had, the part goes on with the buffers that take none.
// Either way its bytes are stored as sent, and everything is given back.
TEST_F(UploadRoutesTest, PartBuffersGrowAsTheBytesComeWithinTheBodyRoom) {
  constexpr uint64_t kKiB = 1024, kMiB = kKiB << 10;
  struct Case {
    const char* what;
    uint64_t limit;
    uint64_t most;  // the buffers' largest size
  } cases[] = {
      {"room", 512 * kMiB, 8 * kMiB},
      {"no room", 0, 768 * kKiB},
  };
  const uint64_t limit = server::body_room().limit();
  std::string bytes(17 << 20, '\0');
  uint64_t x = 3;
  for (char& c : bytes) x = x * 6364136223846793005ull + 1442695040888963407ull, c = static_cast<char>(x >> 56);
  const View bob = member();
  for (const Case& c : cases) {
    server::body_room().set_limit(c.limit);
    const std::string id = start(bob, c.what, bytes.size());
    WatchedBody body(bytes);
    Response r = call(server::Method::kPut, "/uploads/{upload}", bob, "/uploads/" + id + "?offset=0", id, &body);
    EXPECT_EQ(r.body, R"({"received":17825792})") << c.what;
    EXPECT_TRUE(part_file(id) == bytes) << c.what;
    uint64_t most = 0;
    for (const WatchedBody::Seen& seen : body.seen) most = std::max(most, seen.buffers);
    for (const WatchedBody::Seen& seen : body.seen) {
      // At most a first step each before bytes come, then twice what came;
      // all of it counted in the room once it takes any.
      const bool ok = seen.buffers <= 2 * std::max(256 * kKiB, seen.sent) &&
                      seen.room == (seen.buffers < kMiB ? 0 : seen.buffers);
      EXPECT_TRUE(ok) << c.what << ": buffers of " << seen.buffers << " and room of " << seen.room << " with "
                      << seen.sent << " sent";
      if (!ok) break;
    }
    EXPECT_EQ(most, c.most) << c.what;
    // The last job on the pool hands its outcome on before it lets go of
    // its hold on the part's buffers.
    tolvo::testing::eventually([] { return part_buffer_bytes() == 0 && server::body_room().held() == 0; });
    EXPECT_EQ(part_buffer_bytes(), 0u) << c.what;
    EXPECT_EQ(server::body_room().held(), 0u) << c.what;
  }
  server::body_room().set_limit(limit);
}

TEST_F(UploadRoutesTest, PartQueryAndOffset) {
  const View bob = member();
  const std::string id = start(bob, "f", 4);
  struct Case {
    std::string query;
    int status;
    std::string body;
  } cases[] = {
      {"", 400, "Failed to deserialize query string: missing field `offset`"},
      {"?offset=x", 400, "Failed to deserialize query string: offset: invalid digit found in string"},
      {"?offset=2", 409, R"({"received":0})"},
      {"?offset=0", 200, R"({"received":2})"},
      {"?offset=0", 409, R"({"received":2})"},
  };
  for (const Case& c : cases) {
    PartBody body("ab", true);
    Response r = put(bob, id, c.query, body);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.body, c.body) << c.query;
  }
  PartBody body("ab", true);
  EXPECT_EQ(put(member("ann", Access::kManage), id, "?offset=2", body).body, "no such upload here");
}

TEST_F(UploadRoutesTest, ViewThatCannotWriteMayOnlyLookAndCancel) {
  const View bob = member();
  const std::string id = start(bob, "f", 2);
  PartBody part("a", true);
  ASSERT_EQ(put(bob, id, "?offset=0", part).status, 200);
  // Demoted to read after the start, through the same view otherwise.
  const View demoted = member("bob", Access::kRead);
  PartBody more("b", true);
  Response r = put(demoted, id, "?offset=1", more);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "folder docs is read-only for user bob");
  r = call(server::Method::kPost, "/uploads/{upload}/commit", demoted, "/uploads/" + id + "/commit", id);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(status(demoted, id).status, 200);
  r = call(server::Method::kDelete, "/uploads/{upload}", demoted, "/uploads/" + id, id);
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(status(bob, id).body, "no such upload here");

  const View read_share = seeded_share(tree_, Access::kRead);
  const View link = seeded_link(tree_);
  struct Case {
    View view;
    std::string text;
  } cases[] = {
      {read_share, "this was shared with you to read only"},
      {link, "a public link only reads"},
  };
  for (const Case& c : cases) {
    PartBody body(R"({"parent":"00000000000000000000000000000000","name":"Zg==","size":1})", true);
    r = call(server::Method::kPost, "/uploads", c.view, "/uploads", std::nullopt, &body, true);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, c.text);
  }
}

// Against a running server, as serve builds it.
class UploadHttpTest : public server::testing::AppTest {
 protected:
  void SetUp() override {
    start([this](server::AppState& state) {
      if (auto limits = this->limits()) {
        web_state(state).uploads = UploadRegistry::open(dir_, state.clock, &Random::system(), *limits).value();
      }
    });
    ann_ = add_user("ann");
    bob_ = add_user("bob");
    ASSERT_TRUE(repo().add_folder("docs", {"ann"}));
    ASSERT_TRUE(repo().set_access("docs", "bob", Access::kWrite));
  }

  std::optional<server::testing::RawResponse> put(const std::string& token, const std::string& id, uint64_t offset,
                                                  const std::string& bytes) {
    return send("PUT", fmt::format("/v1/ns/docs/uploads/{}?offset={}", id, offset),
                {"Authorization: Bearer " + token, "Content-Type: application/octet-stream"}, bytes);
  }

  std::string start_upload(const std::string& token, const std::string& n, uint64_t size) {
    auto r = call(token, "POST", "/v1/ns/docs/uploads",
                  fmt::format(R"({{"parent":"{}","name":"{}","size":{}}})", Id::zero().fmt(),
                              protocol::base64_encode(n), size));
    EXPECT_TRUE(r && r->status == 201) << (r ? r->body : "no reply");
    return r && r->body.size() >= 39 ? r->body.substr(7, 32) : std::string();
  }

  // Commits and waits for the store job; the last status.
  std::string commit_and_wait(const std::string& token, const std::string& id) {
    auto r = call(token, "POST", "/v1/ns/docs/uploads/" + id + "/commit");
    EXPECT_TRUE(r && r->status == 202) << (r ? r->body : "no reply");
    tolvo::testing::eventually([&] {
      r = call(token, "GET", "/v1/ns/docs/uploads/" + id);
      return !r || r->body.find("storing") == std::string::npos;
    });
    return r ? r->body : std::string();
  }

  // The file's bytes as a device gets them: its manifest, then its chunks,
  // through POST chunks/download.
  std::string download(const std::string& n) {
    auto entries = [&] {
      auto store = repo().store();
      return (*store)->list_dir("docs", Id::zero());
    }();
    EXPECT_TRUE(entries.has_value());
    auto it = std::find_if(entries->begin(), entries->end(), [&](auto& e) { return e.name.bytes() == n; });
    if (it == entries->end()) return "<no such file>";
    auto fetch = [&](const std::vector<protocol::Hash>& hashes) {
      std::string body = R"({"hashes":[)";
      for (size_t i = 0; i < hashes.size(); ++i) body += (i ? ",\"" : "\"") + hashes[i].fmt() + "\"";
      body += "]}";
      auto r = call(ann_, "POST", "/v1/ns/docs/chunks/download", body);
      EXPECT_TRUE(r && r->status == 200);
      std::string bytes;
      const std::string reply = r ? r->body : std::string();
      auto pack = protocol::ChunkPack::parse(reply);
      EXPECT_TRUE(pack.has_value());
      if (pack) {
        for (const auto& c : *pack) bytes += c.bytes();
      }
      return bytes;
    };
    auto manifest = protocol::Manifest::from_json(fetch({it->body.content.file_if()->manifest}));
    EXPECT_TRUE(manifest.has_value());
    if (!manifest || manifest->segments.empty()) return std::string();
    std::vector<protocol::Hash> hashes;
    for (const auto& ref : manifest->segments[0].chunks) hashes.push_back(ref.hash);
    return fetch(hashes);
  }

  // The registry's limits, when a test wants others than serve's.
  virtual std::optional<UploadLimits> limits() { return std::nullopt; }

  // A part's request head on a connection of its own, with the first bytes
  // of its body.
  std::unique_ptr<server::testing::TestClient> begin_put(const std::string& id, uint64_t offset,
                                                         const std::string& length_header,
                                                         const std::string& first) {
    auto client = std::make_unique<server::testing::TestClient>(port_);
    EXPECT_TRUE(client->connected());
    EXPECT_TRUE(client->send(fmt::format("PUT /v1/ns/docs/uploads/{}?offset={} HTTP/1.1\r\nHost: t\r\n"
                                         "Authorization: Bearer {}\r\n{}\r\n\r\n{}",
                                         id, offset, bob_, length_header, first)));
    return client;
  }

  std::string ann_, bob_;
};

std::string pattern(size_t n, uint64_t seed) {
  std::string out(n, '\0');
  for (char& c : out) seed = seed * 6364136223846793005ull + 1442695040888963407ull, c = static_cast<char>(seed >> 56);
  return out;
}

TEST_F(UploadHttpTest, FilesOfEverySizeDownloadByteForByteThroughTheSyncApi) {
  struct Case {
    const char* name;
    size_t size;
    size_t part;
  } cases[] = {
      {"empty", 0, 1},
      {"small", 100 << 10, 64 << 10},
      {"past one chunk", 600 << 10, 600 << 10},
      {"seventeen MiB", 17 << 20, 16 << 20},
  };
  for (const Case& c : cases) {
    const std::string bytes = pattern(c.size, c.size + 1);
    const std::string id = start_upload(bob_, c.name, c.size);
    for (size_t off = 0; off < c.size; off += c.part) {
      auto r = put(bob_, id, off, bytes.substr(off, c.part));
      ASSERT_TRUE(r && r->status == 200) << c.name << ": " << (r ? r->body : "no reply");
    }
    const std::string status = commit_and_wait(bob_, id);
    EXPECT_NE(status.find(R"("state":"done")"), std::string::npos) << c.name << ": " << status;
    EXPECT_TRUE(download(c.name) == bytes) << c.name;
    // And as a browser gets it, through the content route.
    const size_t at = status.find(R"("object":")");
    ASSERT_NE(at, std::string::npos) << status;
    auto content = call(bob_, "GET", "/v1/ns/docs/content/" + status.substr(at + 10, 32));
    ASSERT_TRUE(content);
    EXPECT_EQ(content->status, 200) << c.name;
    EXPECT_TRUE(content->body == bytes) << c.name;
  }
}

TEST_F(UploadHttpTest, RefusalsOverTheWire) {
  const std::string id = start_upload(bob_, "f", 4);
  auto r = put(bob_, id, 1, "ab");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 409);
  EXPECT_EQ(r->body, R"({"received":0})");
  EXPECT_EQ(r->headers["content-type"], "application/json");
  r = put(bob_, id, 0, "abcde");
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "more bytes than the upload said it has");
  r = put(bob_, id, 0, "ab");
  EXPECT_EQ(r->body, R"({"received":2})");
  r = call(ann_, "GET", "/v1/ns/docs/uploads/" + id);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "no such upload here");

  // Demoted to read beside the running server: the next part is refused.
  ASSERT_TRUE(repo().set_access("docs", "bob", Access::kRead));
  r = put(bob_, id, 2, "cd");
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->body, "folder docs is read-only for user bob");
  r = call(bob_, "GET", "/v1/ns/docs/uploads/" + id);
  EXPECT_NE(r->body.find(R"("received":2)"), std::string::npos);
  r = call(bob_, "DELETE", "/v1/ns/docs/uploads/" + id);
  EXPECT_EQ(r->status, 204);
}

// Parts that arrive while another part of their upload is arriving are
// refused before anything is read or given room for them: a client cannot
// make the server hold buffers by sending many parts that each stop short.
TEST_F(UploadHttpTest, PartsRacingOnOneUploadAreRefusedBeforeTheyCostABuffer) {
  const std::string id = start_upload(bob_, "f", 10);
  auto holder = begin_put(id, 0, "Content-Length: 10", "a");
  tolvo::testing::eventually([] { return part_buffer_bytes() != 0; });
  const uint64_t held = part_buffer_bytes();
  ASSERT_GT(held, 0u);
  EXPECT_LE(held, 11u);  // room for its own ten bytes, not four MiB

  std::vector<std::unique_ptr<server::testing::TestClient>> racers;
  for (int i = 0; i < 64; ++i) {
    racers.push_back(begin_put(id, 0, fmt::format("Content-Length: {}", 64 << 20), "x"));
    auto r = racers.back()->read_response();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 409);
    EXPECT_EQ(r->body, R"({"received":0})");
    EXPECT_EQ(part_buffer_bytes(), held) << i;
  }
  racers.clear();

  ASSERT_TRUE(holder->send("bcdefghij"));
  auto r = holder->read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"received":10})");
  holder.reset();
  tolvo::testing::eventually([] { return part_buffer_bytes() == 0; });
  EXPECT_EQ(part_buffer_bytes(), 0u);
}

// Parts of many uploads that each declare a large body and send one byte
// hold a first buffer each and none of the body room: another user's
// upload beside them is taken, stored and read back whole, and everything
// is given back once their clients go.
TEST_F(UploadHttpTest, PartsDeclaredButUnsentHoldAFirstBufferEach) {
  constexpr int kParts = 32;
  constexpr uint64_t kFirst = 256 << 10;
  std::vector<std::unique_ptr<server::testing::TestClient>> stalled;
  for (int i = 0; i < kParts; ++i) {
    const std::string id = start_upload(bob_, fmt::format("stalled{}", i), 64 << 20);
    stalled.push_back(begin_put(id, 0, fmt::format("Content-Length: {}", 64 << 20), "x"));
  }
  tolvo::testing::eventually([] { return part_buffer_bytes() >= kParts * kFirst; });
  EXPECT_EQ(part_buffer_bytes(), kParts * kFirst);
  EXPECT_EQ(server::body_room().held(), 0u);

  const std::string bytes = pattern(3 << 20, 11);
  const std::string id = start_upload(ann_, "beside.bin", bytes.size());
  auto r = put(ann_, id, 0, bytes);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"received":3145728})");
  const std::string status = commit_and_wait(ann_, id);
  EXPECT_NE(status.find(R"("state":"done")"), std::string::npos) << status;
  EXPECT_TRUE(download("beside.bin") == bytes);
  EXPECT_EQ(server::body_room().waiting(), 0u);

  stalled.clear();
  tolvo::testing::eventually([] { return part_buffer_bytes() == 0 && server::body_room().held() == 0; });
  EXPECT_EQ(part_buffer_bytes(), 0u);
  EXPECT_EQ(server::body_room().held(), 0u);
}

// A part whose client goes midway gives back its buffers and the room they
// took in the body room; the upload is as it was, and takes the part again.
TEST_F(UploadHttpTest, APartWhoseClientGoesGivesItsRoomBack) {
  const std::string bytes = pattern(4 << 20, 13);
  const std::string id = start_upload(bob_, "gone.bin", bytes.size());
  auto client = begin_put(id, 0, fmt::format("Content-Length: {}", bytes.size()), bytes.substr(0, 3 << 20));
  EXPECT_TRUE(tolvo::testing::eventually([] {
    return server::body_room().held() >= (1u << 20) && server::body_room().held() == part_buffer_bytes();
  })) << server::body_room().held() << " held for buffers of " << part_buffer_bytes();
  client.reset();
  tolvo::testing::eventually([] { return part_buffer_bytes() == 0 && server::body_room().held() == 0; });
  EXPECT_EQ(part_buffer_bytes(), 0u);
  EXPECT_EQ(server::body_room().held(), 0u);

  auto r = call(bob_, "GET", "/v1/ns/docs/uploads/" + id);
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find(R"("received":0)"), std::string::npos) << r->body;
  r = put(bob_, id, 0, bytes);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"received":4194304})");
  EXPECT_TRUE(store::read_file(web_state(*state_).uploads->dir() + "/" + id).value_or("") == bytes);
}

// A start only reads, on a reader of its own: it is answered while the
// writer is held (as a long commit holds it), and finds its one name among
// thousands without listing them.
TEST_F(UploadHttpTest, StartIsAnsweredWhileTheWriterIsHeld) {
  testing::WebSeed seed(repo());
  std::vector<protocol::Op> ops;
  for (uint32_t i = 0; i < 2000; ++i) {
    ops.push_back(protocol::Op{protocol::OpCreate{testing::counted_id(0x71, i), testing::counted_id(0x72, i),
                                                  testing::WebSeed::dir_body(),
                                                  protocol::Link{Id::zero(), testing::name_of(fmt::format("d{}", i))},
                                                  std::nullopt}});
  }
  seed.commit("docs", std::move(ops));
  auto start_body = [](const std::string& n) {
    return fmt::format(R"({{"parent":"{}","name":"{}","size":3}})", Id::zero().fmt(), protocol::base64_encode(n));
  };

  auto writer = repo().store();
  auto r = call(bob_, "POST", "/v1/ns/docs/uploads", start_body("new"));
  ASSERT_TRUE(r) << "no reply while the writer was held";
  EXPECT_EQ(r->status, 201) << r->body;
  r = call(bob_, "POST", "/v1/ns/docs/uploads", start_body("d1234"));
  ASSERT_TRUE(r) << "no reply while the writer was held";
  EXPECT_EQ(r->status, 409);
  EXPECT_EQ(r->body, "that name is taken");
}

class UploadTurnsHttpTest : public UploadHttpTest {
 protected:
  std::optional<UploadLimits> limits() override { return UploadLimits{.store_jobs = 2}; }
};

// With two store jobs at a time, a third commit waits its turn, showing
// nothing stored, and stores once a turn is free.
TEST_F(UploadTurnsHttpTest, AThirdStoreJobWaitsItsTurnThenStores) {
  // The folder's chunk store is opened before the writer is held.
  ASSERT_TRUE(repo().chunk_store("docs"));
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(start_upload(bob_, fmt::format("f{}", i), 10));
    auto r = put(bob_, ids.back(), 0, "0123456789");
    ASSERT_TRUE(r && r->status == 200);
  }
  auto status = [&](const std::string& id) {
    auto r = call(bob_, "GET", "/v1/ns/docs/uploads/" + id);
    return r ? r->body : std::string();
  };
  StoreTurns& turns = web_state(*state_).uploads->store_turns();
  {
    // Each running job stops at its check before the commit, keeping its turn.
    auto writer = repo().store();
    for (const std::string& id : ids) {
      auto r = call(bob_, "POST", "/v1/ns/docs/uploads/" + id + "/commit");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, R"({"state":"storing"})");
    }
    for (int i = 0; i < 2; ++i) {
      tolvo::testing::eventually([&] { return status(ids[i]).find(R"("stored":10)") != std::string::npos; });
      EXPECT_NE(status(ids[i]).find(R"("state":"storing","stored":10)"), std::string::npos) << status(ids[i]);
    }
    EXPECT_NE(status(ids[2]).find(R"("state":"storing","stored":0)"), std::string::npos) << status(ids[2]);
    EXPECT_EQ(turns.running(), 2u);
    EXPECT_EQ(turns.waiting(), 1u);
  }
  for (const std::string& id : ids) {
    const std::string last = commit_and_wait(bob_, id);
    EXPECT_NE(last.find(R"("state":"done","stored":10)"), std::string::npos) << last;
  }
  EXPECT_EQ(turns.waiting(), 0u);
}

// One store job at a time, a clock the test moves, and no user but ann.
class UploadAccessHttpTest : public UploadHttpTest {
 protected:
  static constexpr int64_t kNow = 1'800'000'000;

  void SetUp() override {
    start([this](server::AppState& state) {
      state.clock = &clock_;
      web_state(state).uploads =
          UploadRegistry::open(dir_, state.clock, &Random::system(), UploadLimits{.store_jobs = 1}).value();
    });
    ann_ = add_user("ann");
    ASSERT_TRUE(repo().add_folder("docs", {"ann"}));
  }

  FakeClock clock_{kNow};
};

// Holds the one store turn until let go.
class TurnGate {
 public:
  void hold() {
    std::unique_lock lock(mu_);
    open_cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    open_cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable open_cv_;
  bool open_ = false;
};

// The ways a user's write access through a view can go while the user's
// upload waits for its store turn: the upload fails with the text a request
// through the view now gets, nothing is committed, and its part file is
// gone. (A public link never writes, so no upload comes through one.)
TEST_F(UploadAccessHttpTest, AccessGoneWhileTheUploadWaitsForItsTurnCommitsNothing) {
  testing::WebSeed seed(repo());
  struct Who {
    std::string user, manager;
    Id dir;            // the shared folder, for an upload through a share
    Id share;
  };
  struct Case {
    const char* what;
    bool through_share;
    std::optional<int64_t> expires;
    std::function<void(const Who&)> take_away;
    std::string error;  // empty: stored
  } cases[] = {
      {"nothing taken away", false, std::nullopt, [](const Who&) {}, ""},
      {"the grant revoked", false, std::nullopt,
       [&](const Who& w) { ASSERT_TRUE(repo().set_access("docs", w.user, std::nullopt)); }, "no folder docs for user u1"},
      {"the grant lowered to read", false, std::nullopt,
       [&](const Who& w) { ASSERT_TRUE(repo().set_access("docs", w.user, Access::kRead)); },
       "folder docs is read-only for user u2"},
      {"the user removed", false, std::nullopt, [&](const Who& w) { ASSERT_TRUE(repo().remove_user(w.user)); },
       "no folder docs for user u3"},
      {"nothing taken from the share", true, std::nullopt, [](const Who&) {}, ""},
      {"the share deleted", true, std::nullopt, [&](const Who& w) { seed.remove_share("docs", w.share); },
       "no such share here"},
      {"the share expired", true, kNow + 60, [&](const Who&) { clock_.set_unix_seconds(kNow + 60); },
       "no such share here"},
      {"its creator no longer a manager", true, std::nullopt,
       [&](const Who& w) { ASSERT_TRUE(repo().set_access("docs", w.manager, Access::kWrite)); },
       "no such share here"},
      {"the shared folder deleted", true, std::nullopt,
       [&](const Who& w) {
         auto r = call(ann_, "POST", "/v1/ns/docs/delete",
                       fmt::format(R"({{"object":"{}","link":{{"parent":"{}","name":"{}"}}}})", w.dir.fmt(),
                                   Id::zero().fmt(), protocol::base64_encode("d" + w.user)));
         ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no reply");
       },
       "no such share here"},
      {"its recipient removed", true, std::nullopt, [&](const Who& w) { ASSERT_TRUE(repo().remove_user(w.user)); },
       "no such share here"},
  };
  StoreTurns& turns = web_state(*state_).uploads->store_turns();
  int n = 0;
  for (const Case& c : cases) {
    clock_.set_unix_seconds(kNow);
    Who who{fmt::format("u{}", n), fmt::format("m{}", n), Id::zero(), Id::zero()};
    ++n;
    const std::string token = add_user(who.user);
    const std::string file = fmt::format("file{}", n);
    std::string prefix = "/v1/ns/docs";
    if (c.through_share) {
      add_user(who.manager);
      ASSERT_TRUE(repo().set_access("docs", who.manager, Access::kManage));
      auto made = call(ann_, "POST", "/v1/ns/docs/mkdir",
                       fmt::format(R"({{"parent":"{}","name":"{}"}})", Id::zero().fmt(),
                                   protocol::base64_encode("d" + who.user)));
      ASSERT_TRUE(made && made->status == 200) << c.what;
      who.dir = *Id::from_hex(made->body.substr(11, 32));
      who.share = seed.share("docs", who.dir, who.user, Access::kWrite, who.manager, c.expires);
      prefix = "/v1/shared/" + who.share.fmt();
    } else {
      ASSERT_TRUE(repo().set_access("docs", who.user, Access::kWrite));
    }
    auto started = call(token, "POST", prefix + "/uploads",
                        fmt::format(R"({{"parent":"{}","name":"{}","size":3}})", who.dir.fmt(),
                                    protocol::base64_encode(file)));
    ASSERT_TRUE(started && started->status == 201) << c.what << ": " << (started ? started->body : "no reply");
    const std::string id = started->body.substr(7, 32);
    auto part = send("PUT", prefix + "/uploads/" + id + "?offset=0", {"Authorization: Bearer " + token}, "abc");
    ASSERT_TRUE(part && part->status == 200) << c.what;

    // The one turn is held: the commit's store job waits behind it, and a
    // marker behind that job tells when it has run. The last case's marker
    // gives its turn back only after it has told so.
    ASSERT_TRUE(tolvo::testing::eventually([&] { return turns.running() == 0; })) << c.what;
    TurnGate gate;
    turns.submit(*state_->blocking, [&gate] { gate.hold(); });
    auto committed = call(token, "POST", prefix + "/uploads/" + id + "/commit");
    ASSERT_TRUE(committed && committed->status == 202) << c.what;
    auto ran = std::make_shared<std::promise<void>>();
    turns.submit(*state_->blocking, [ran] { ran->set_value(); });
    EXPECT_EQ(turns.waiting(), 2u) << c.what;
    c.take_away(who);
    const uint64_t head = *repo().head("docs");
    gate.open();
    ran->get_future().wait();

    const View owner{.folder = "docs", .user = who.user, .root = who.dir, .level = Access::kWrite,
                     .via = server::ViewVia::folder()};
    auto upload = web_state(*state_).uploads->get(id, owner);
    ASSERT_TRUE(upload) << c.what;
    const Upload now = *upload->lock();
    EXPECT_FALSE(std::filesystem::exists(now.part_path)) << c.what;
    auto entry = [&] {
      auto store = repo().store();
      return (*store)->dir_entry("docs", who.dir, testing::name(file));
    }();
    ASSERT_TRUE(entry) << c.what;
    if (c.error.empty()) {
      EXPECT_EQ(now.state, UploadState::kDone) << c.what << ": " << now.error.value_or("");
      EXPECT_EQ(*repo().head("docs"), head + 1) << c.what;
      EXPECT_TRUE(*entry) << c.what;
    } else {
      EXPECT_EQ(now.state, UploadState::kFailed) << c.what;
      EXPECT_EQ(now.error, c.error) << c.what;
      EXPECT_EQ(*repo().head("docs"), head) << c.what;
      EXPECT_FALSE(*entry) << c.what;
    }
  }
}

class UploadStallHttpTest : public UploadHttpTest {
 protected:
  std::optional<UploadLimits> limits() override {
    return UploadLimits{.part_stall = std::chrono::milliseconds(300)};
  }
};

// A part whose bytes stop coming lets go of its upload and its connection,
// whether its body has a length or comes in chunks; the part file is cut
// back, and the same part sent again is taken.
TEST_F(UploadStallHttpTest, StalledPartLetsGoOfItsUpload) {
  struct Case {
    const char* name;
    const char* length_header;
    const char* first;
  } cases[] = {
      {"sized", "Content-Length: 4", "ab"},
      {"chunked", "Transfer-Encoding: chunked", "2\r\nab\r\n"},
  };
  for (const Case& c : cases) {
    const std::string id = start_upload(bob_, c.name, 4);
    auto stalled = begin_put(id, 0, c.length_header, c.first);
    // The server gives up and closes; a refusal may come first.
    (void)stalled->read_to_end();
    EXPECT_TRUE(stalled->at_end()) << c.name;
    auto r = put(bob_, id, 0, "wxyz");
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, 200) << c.name << ": " << r->body;
    EXPECT_EQ(r->body, R"({"received":4})") << c.name;
    EXPECT_EQ(store::read_file(web_state(*state_).uploads->dir() + "/" + id).value_or(""), "wxyz") << c.name;
  }
}

}  // namespace
}  // namespace tolvo::web
