#include "web/deleted_api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "server/blocking_pool.h"
#include "web/deleted_index_testing.h"
#include "web/edit_testing.h"
#include "web/web_state.h"
#include "web/web_routes.h"
#include "web/web_testing.h"

namespace tolvo::web {
namespace {

using protocol::Access;
using protocol::Id;
using server::Response;
namespace t = testing;

// A whole body handed over at once.
class StringBody final : public server::BodySource {
 public:
  explicit StringBody(std::string text) : text_(std::move(text)) {}
  std::optional<uint64_t> declared_length() const override { return text_.size(); }
  server::Task<std::expected<size_t, server::BodyRejection>> read_some(std::span<char> into,
                                                                       uint64_t limit) override {
    if (text_.size() > limit) co_return std::unexpected(server::BodyRejection{server::BodyRejection::Kind::kTooLarge, ""});
    size_t n = std::min(into.size(), text_.size() - at_);
    std::memcpy(into.data(), text_.data() + at_, n);
    at_ += n;
    co_return n;
  }

 private:
  std::string text_;
  size_t at_ = 0;
};

const ViewRoute& route_of(std::string_view suffix) {
  for (const ViewRoute& r : members_only_routes())
    if (r.suffix == suffix) return r;
  ADD_FAILURE() << "no route " << suffix;
  return members_only_routes().front();
}

class DeletedApiTest : public t::WebRepoTest {
 protected:
  void SetUp() override {
    t::WebRepoTest::SetUp();
    state_->blocking = std::make_shared<server::BlockingPool>();
    set_web_state(*state_, std::make_shared<WebState>());
  }
  void TearDown() override {
    state_->blocking->shutdown();
    t::WebRepoTest::TearDown();
  }

  Response get(const std::string& query, server::View view) {
    server::Request request = t::view_request("/v1/ns/docs/deleted" + query, {}, std::move(view));
    return t::run_handler(view_route(state_, route_of("/deleted")), request);
  }

  Response post(const std::string& body, server::View view, std::string content_type = "application/json") {
    server::Request request = t::view_request("/v1/ns/docs/undelete", {}, std::move(view));
    request.method = server::Method::kPost;
    request.method_text = "POST";
    request.headers.push_back({"content-type", content_type});
    StringBody source(body);
    request.set_body_source(&source);
    return t::run_handler(view_route(state_, route_of("/undelete")), request);
  }
};

TEST_F(DeletedApiTest, ListAndBringBack) {
  Made f = file(Id::zero(), "f");
  seed({t::unlink(f.object, t::at(Id::zero(), "f"))});

  // A reader may list; the deletion's time is the seeded 100, so only a
  // window reaching back to 1970 shows it.
  Response recent = get("", member("rob", Access::kRead));
  EXPECT_EQ(recent.status, 200);
  EXPECT_EQ(recent.body, R"({"items":[],"complete":true})");
  Response all = get("?days=36500000", member("rob", Access::kRead));
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(all.body, R"({"items":[{"object":")" + f.object.fmt() +
                          R"(","kind":"file","display":"f","path":"","seq":2,"time":100,"user":"ann",)"
                          R"("device_name":"laptop","size":1,"files":0}],"complete":true})");

  Response back = post(R"({"objects":[")" + f.object.fmt() + R"("]})", member("rob", Access::kWrite));
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(back.body, R"({"seq":3,"items":[{"object":")" + f.object.fmt() +
                           R"(","display":"f","path":"f","renamed":false}]})");
  EXPECT_EQ(get("?days=36500000", member("rob", Access::kRead)).body, R"({"items":[],"complete":true})");
}

TEST_F(DeletedApiTest, RefusalsInTheirOrder) {
  struct Case {
    const char* what;
    std::string query_or_body;
    Access level;
    bool post;
    int status;
    std::string body;
  };
  const std::string read_only = "folder docs is read-only for user rob";
  const Case cases[] = {
      {"days not a number", "?days=abc", Access::kRead, false, 400, ""},
      {"days twice", "?days=1&days=2", Access::kRead, false, 400, ""},
      {"days too large", "?days=4294967296", Access::kRead, false, 400, ""},
      {"broken body before the level", "{", Access::kRead, true, 400, ""},
      {"no objects key", "{}", Access::kRead, true, 422, ""},
      {"reader with an empty list", R"({"objects":[]})", Access::kRead, true, 403, read_only},
      {"writer with an empty list", R"({"objects":[]})", Access::kWrite, true, 400, "name something to bring back"},
      {"live object", R"({"objects":["00000000000000000000000000000000"]})", Access::kWrite, true, 409,
       "00000000000000000000000000000000 is not deleted now: reload"},
  };
  for (const Case& c : cases) {
    server::View view = member("rob", c.level);
    Response r = c.post ? post(c.query_or_body, view) : get(c.query_or_body, view);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.what;
    }
  }
  EXPECT_EQ(post(R"({"objects":[]})", member("rob", Access::kWrite), "text/plain").status, 415);
}

}  // namespace
}  // namespace tolvo::web
