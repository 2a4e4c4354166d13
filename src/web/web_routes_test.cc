#include "web/web_routes.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "web/web_testing.h"

namespace tolvo::web {
namespace {

using protocol::Access;
using protocol::Id;
using server::Request;
using server::Response;
using server::View;
using server::ViewVia;
using testing::run_handler;
using testing::view_request;

const ViewRoute& route_of(std::string_view suffix) {
  for (const ViewRoute& r : content_routes())
    if (r.suffix == suffix) return r;
  ADD_FAILURE() << "no route " << suffix;
  return content_routes().front();
}

class WebRoutesTest : public testing::WebTest {
 protected:
  View member() {
    return View{.folder = "docs", .user = "ann", .root = Id::zero(), .level = Access::kManage, .via = ViewVia::folder()};
  }
  View share() {
    return View{.folder = "docs", .user = "dan", .root = tree_.a, .level = Access::kRead,
                .via = ViewVia::shared(tree_.share_a_read)};
  }
  View link() {
    return View{.folder = "docs", .user = std::nullopt, .root = tree_.a, .level = Access::kRead, .via = ViewVia::link()};
  }

  Response get(std::string_view suffix, const std::string& object, std::optional<View> view) {
    Request request = view_request("/x", {{"object", object}}, std::move(view));
    return run_handler(view_route(state_, route_of(suffix)), request);
  }
};

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST_F(WebRoutesTest, ObjectSegmentNamesRootOrAnId) {
  struct Case {
    const char* what;
    std::string_view route;
    std::string object;
    bool share;
    int status;
    std::string starts;
  };
  const std::string a = tree_.a.fmt();
  const Case cases[] = {
      {"root of a member", "/item/{object}", "root", false, 200, R"({"item":{"object":"00000000)"},
      {"root of a share", "/item/{object}", "root", true, 200, R"({"item":{"object":")" + a},
      {"upper-case id", "/item/{object}", upper(a), true, 200, R"({"item":{"object":")" + a},
      {"ROOT", "/item/{object}", "ROOT", true, 404, "no such object here"},
      {"space before root", "/item/{object}", " root", false, 404, "no such object here"},
      {"31 digits", "/item/{object}", a.substr(1), true, 404, "no such object here"},
      {"33 digits", "/item/{object}", a + "0", true, 404, "no such object here"},
      {"zeros in a share", "/item/{object}", std::string(32, '0'), true, 404, "no such object here"},
      {"dir ROOT", "/dir/{object}", "ROOT", false, 404, "no such folder here"},
      {"dir root of a share", "/dir/{object}", "root", true, 200, R"({"dir":{"object":")" + a},
      {"history of non-hex", "/history/{object}", "xyz", false, 404, "no such object here"},
      {"history root", "/history/{object}", "root", true, 200, R"({"revisions":[)"},
  };
  for (const Case& c : cases) {
    Response r = get(c.route, c.object, c.share ? share() : member());
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_TRUE(r.body.starts_with(c.starts)) << c.what << ": " << r.body;
  }
}

TEST_F(WebRoutesTest, HistoryThroughALinkIsRefusedBeforeTheObjectIsRead) {
  for (const std::string& object : std::vector<std::string>{"root", "not an id", tree_.deep.fmt()}) {
    Response r = get("/history/{object}", object, link());
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "no history here") << object;
  }
}

TEST_F(WebRoutesTest, JsonRepliesSayTheyAreJson) {
  Response r = get("/item/{object}", "root", member());
  ASSERT_EQ(r.status, 200);
  ASSERT_NE(r.header("content-type"), nullptr);
  EXPECT_EQ(*r.header("content-type"), "application/json");
}

TEST_F(WebRoutesTest, RouteOutsideItsLayerIsAServerFault) {
  EXPECT_EQ(get("/item/{object}", "root", std::nullopt).status, 500);
}

// A route that needs write, whose endpoint refuses an input "bad".
server::Task<server::Prepared> picky(std::shared_ptr<server::AppState>, Request& request) {
  if (*request.param("object") == "bad") co_return std::unexpected(server::plain_text(400, "bad input"));
  co_return server::Action([] { return server::reply_now(server::plain_text(200, "done")); });
}
std::string read_only_text(std::string_view folder, std::string_view user) {
  return "read-only " + std::string(folder) + " for " + std::string(user);
}

TEST_F(WebRoutesTest, InputsAreJudgedBeforeTheLevel) {
  const ViewRoute writing{server::Method::kPost, "/w/{object}", Access::kWrite, read_only_text, picky};
  struct Case {
    std::string object;
    View view;
    int status;
    std::string body;
  };
  View reader = member();
  reader.level = Access::kRead;
  View writer = member();
  writer.level = Access::kWrite;
  const Case cases[] = {
      {"bad", reader, 400, "bad input"},
      {"bad", link(), 400, "bad input"},
      {"good", reader, 403, "read-only docs for ann"},
      {"good", share(), 403, "this was shared with you to read only"},
      {"good", link(), 403, "a public link only reads"},
      {"good", writer, 200, "done"},
      {"good", member(), 200, "done"},
  };
  for (const Case& c : cases) {
    const View& view = c.view;
    Request request = view_request("/x", {{"object", c.object}}, view);
    Response r = run_handler(view_route(state_, writing), request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

}  // namespace
}  // namespace tolvo::web
