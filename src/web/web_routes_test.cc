/*
 * Tests the web's route tables in two ways: directly, by running one table row through
 * server::view_route with a hand-made View, and through the whole application over HTTP with
 * seeded members, shares and public links. The direct tests cover how the {object} segment is read
 * and that a route's inputs are judged before the View's level. The HTTP tests check the replies
 * under each prefix, the refusal texts and their order, share and link liveness, body limits per
 * group, and the no-referrer header on every reply. The HTTP fixture's seed and clock are changed
 * inside tests, so the order of steps within a test matters.
 */
#include "web/web_routes.h"

#include <algorithm>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/base64.h"
#include "server/level_check.h"
#include "server/test_client.h"
#include "web/web_testing.h"

namespace tolvo::web {
namespace {

using protocol::Access;
using protocol::Id;
using server::Request;
using server::Response;
using server::View;
using testing::run_handler;
using testing::seeded_link;
using testing::seeded_member;
using testing::seeded_share;
using testing::view_request;

// Searches content_routes by suffix. On a miss it records a failure and returns the first route,
// so the caller gets a reply to check instead of a crash.
const server::ViewRoute& route_of(std::string_view suffix) {
  for (const server::ViewRoute& r : content_routes())
    if (r.suffix == suffix) return r;
  ADD_FAILURE() << "no route " << suffix;
  return content_routes().front();
}

// member is ann managing the folder, share is a read share of the seeded tree, and link is a
// public link to it.
class WebRoutesTest : public testing::WebTest {
 protected:
  View member() { return seeded_member("ann", Access::kManage); }
  View share() { return seeded_share(tree_, Access::kRead); }
  View link() { return seeded_link(tree_); }

  // The request path is a placeholder. Only the object parameter and the View matter, because the
  // frame runs without the router and without any layer. A nullopt view stands for a route reached
  // outside its layer.
  Response get(std::string_view suffix, const std::string& object, std::optional<View> view) {
    Request request = view_request("/x", {{"object", object}}, std::move(view));
    return run_handler(server::view_route(state_, route_of(suffix)), request);
  }
};

std::string upper(std::string text) {
  // The cast to unsigned char keeps bytes above 0x7f from reaching toupper as negative values,
  // which that function does not accept.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// root names the View's root: the zero id for a member and tree_.a for the share. Upper-case hex
// is accepted, but ROOT, a leading space, and lengths of 31 or 33 digits all give the route's own
// not-found text.
TEST_F(WebRoutesTest, ObjectSegmentNamesRootOrAnId) {
  struct Case {
    const char* what;
    std::string_view route;
    std::string object;
    bool share;
    int status;
    std::string starts;
  };
  // The seeded share's root is tree_.a, so the share's root item begins with a's id.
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
  // Only the status and the start of the body are checked, so these cases do not depend on the
  // rest of the item's JSON.
  for (const Case& c : cases) {
    Response r = get(c.route, c.object, c.share ? share() : member());
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_TRUE(r.body.starts_with(c.starts)) << c.what << ": " << r.body;
  }
}

// The same text comes back for root, for a string that is no id, and for an object that exists. A
// link's refusal of history therefore happens before the segment is parsed or the object is looked
// up.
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

// A view route run without a View is treated as the server's fault (500), not the client's.
TEST_F(WebRoutesTest, RouteOutsideItsLayerIsAServerFault) {
  EXPECT_EQ(get("/item/{object}", "root", std::nullopt).status, 500);
}

// A route that needs write, whose endpoint refuses an input "bad".
server::Task<server::Prepared> picky(std::shared_ptr<server::AppState>, Request& request) {
  // The endpoint's preparation refuses "bad" with 400. Otherwise it returns an Action, so the
  // frame can compare levels between reading the inputs and acting.
  if (*request.param("object") == "bad") co_return std::unexpected(server::plain_text(400, "bad input"));
  co_return server::Action([] { return server::reply_now(server::plain_text(200, "done")); });
}
// The route's own forbidden text, built from the View's folder and user. In the cases below only
// the member reader gets it, while a share and a link get their own fixed texts.
std::string read_only_text(std::string_view folder, std::string_view user) {
  return "read-only " + std::string(folder) + " for " + std::string(user);
}

TEST_F(WebRoutesTest, InputsAreJudgedBeforeTheLevel) {
  const server::ViewRoute writing{server::Method::kPost, "/w/{object}", Access::kWrite, read_only_text, std::nullopt, picky};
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
  // "bad" gets 400 even from a reader and from a link, which shows that inputs come first. With
  // good input, read-level Views get 403, and both write and manage (above write) run the action.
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
    Response r = run_handler(server::view_route(state_, writing), request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

}  // namespace
}  // namespace tolvo::web

// ---- Through the whole application ----

namespace tolvo::web {
namespace {

using server::testing::RawResponse;

class WebRoutesHttpTest : public testing::WebAppTest {
 protected:
  std::string share_prefix(const Id& share) { return "/v1/shared/" + share.fmt(); }
  // Resolves placeholders such as {o3} and {r3} against the seeded docs tree's head, so expected
  // bodies need no hard-coded ids.
  std::string gold(std::string_view text) {
    return testing::golden(text, seed().head("docs", Id::zero()));
  }
};

// The item is the same under each prefix. The path differs: the member's path starts at the folder
// root, shown as docs, while the share's and the link's start at a. access follows the View: cat
// reads, share_a_write writes, and the link reads.
TEST_F(WebRoutesHttpTest, SameItemUnderEveryPrefix) {
  const std::string item =
      R"({"object":"{o3}","revision":"{r3}","kind":"file","name":"ZGVlcC50eHQ=","display":"deep.txt",)"
      R"("size":7,"mtime":{"sec":1600000003,"nsec":0},"mode":420})";
  const std::string below_a =
      R"({"object":"{o1}","display":"a"},{"object":"{o2}","display":"b"},{"object":"{o3}","display":"deep.txt"}])";
  const std::string deep = "/item/" + tree_.deep.fmt();
  struct Case {
    std::string target;
    std::string token;
    std::string body;
  };
  const Case cases[] = {
      {"/v1/ns/docs" + deep, tree_.cat,
       R"({"item":)" + item + R"(,"path":[{"object":"00000000000000000000000000000000","display":"docs"},)" + below_a +
           R"(,"access":"read"})"},
      {share_prefix(tree_.share_a_write) + deep, tree_.dan, R"({"item":)" + item + R"(,"path":[)" + below_a + R"(,"access":"write"})"},
      {"/v1/links/link-to-a" + deep, "", R"({"item":)" + item + R"(,"path":[)" + below_a + R"(,"access":"read"})"},
  };
  // Each case also checks the JSON content type and the no-referrer header on a full reply.
  for (const Case& c : cases) {
    RawResponse r = get(c.target, c.token);
    EXPECT_EQ(r.status, 200) << c.target << ": " << r.body;
    EXPECT_EQ(r.body, gold(c.body)) << c.target;
    EXPECT_EQ(r.headers["content-type"], "application/json");
    EXPECT_EQ(r.headers["referrer-policy"], "no-referrer");
  }
}

TEST_F(WebRoutesHttpTest, RootMeansTheViewsRoot) {
  struct Case {
    std::string target;
    std::string token;
    std::string starts;
  };
  // The last case asks for the link prefix with no suffix and gets the link's root item from the
  // link route.
  const Case cases[] = {
      {"/v1/ns/docs/dir/root", tree_.ann, R"({"dir":{"object":"00000000000000000000000000000000")"},
      {share_prefix(tree_.share_a_read) + "/dir/root", tree_.dan, gold(R"({"dir":{"object":"{o1}")")},
      {"/v1/links/link-to-notes/item/root", "", gold(R"({"item":{"object":"{o8}")")},
      {"/v1/links/link-to-a", "", gold(R"({"item":{"object":"{o1}")")},
  };
  for (const Case& c : cases) {
    RawResponse r = get(c.target, c.token);
    EXPECT_EQ(r.status, 200) << c.target << ": " << r.body;
    EXPECT_TRUE(r.body.starts_with(c.starts)) << c.target << ": " << r.body;
  }
  // The link route's reply is the root item plus the link's expiry.
  EXPECT_EQ(get("/v1/links/link-to-notes", "").body,
            gold(R"({"item":{"object":"{o8}","revision":"{r9}","kind":"file","name":"bm90ZXMudHh0",)"
                 R"("display":"notes.txt","size":9,"mtime":{"sec":1600000009,"nsec":0},"mode":420},)"
                 R"("expires":1900000000})"));
}

TEST_F(WebRoutesHttpTest, RefusalTexts) {
  const std::string share = share_prefix(tree_.share_a_read);
  struct Case {
    std::string target;
    std::string token;
    int status;
    std::string body;
  };
  // The share id cut to 42 characters, a user who is not the recipient, and a link id under the
  // share prefix all get the same text. Link names are matched by case, and a non-member gets a
  // text naming the folder and the user.
  const Case cases[] = {
      {"/v1/ns/docs/item/ROOT", tree_.ann, 404, "no such object here"},
      {share + "/item/" + tree_.big_b.fmt(), tree_.dan, 404, "no such object here"},
      {share + "/item/" + std::string(32, '0'), tree_.dan, 404, "no such object here"},
      {"/v1/ns/docs/dir/" + tree_.deep.fmt(), tree_.ann, 400, "that is not a folder"},
      {"/v1/links/link-to-notes/dir/root", "", 400, "that is not a folder"},
      {share + "/dir/" + tree_.big_b.fmt(), tree_.dan, 404, "no such folder here"},
      {"/v1/ns/docs/dir/" + tree_.deep.fmt().substr(1), tree_.ann, 404, "no such folder here"},
      {"/v1/links/link-to-a/history/root", "", 404, "no history here"},
      {"/v1/links/link-to-a/history/not-an-id", "", 404, "no history here"},
      {share + "/history/" + tree_.big_b.fmt(), tree_.dan, 404, "no such object here"},
      {share_prefix(tree_.share_a_read).substr(0, 42) + "/item/root", tree_.dan, 404, "no such share here"},
      {share + "/item/root", tree_.cat, 404, "no such share here"},
      {share_prefix(tree_.link_a) + "/item/root", tree_.ann, 404, "no such share here"},
      {"/v1/links/LINK-TO-A/item/root", "", 404, "this link does not exist, or has expired"},
      {"/v1/links/LINK-TO-A", "", 404, "this link does not exist, or has expired"},
      {"/v1/ns/docs/item/root", tree_.dan, 404, "no folder docs for user dan"},
      // The layer's refusal comes before an unreadable {object}.
      {share + "/item/%FF", tree_.cat, 404, "no such share here"},
      {"/v1/links/nope/item/%FF", "", 404, "this link does not exist, or has expired"},
  };
  // Every refusal here is UTF-8 plain text and still carries no-referrer.
  for (const Case& c : cases) {
    RawResponse r = get(c.target, c.token);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8") << c.target;
    EXPECT_EQ(r.headers["referrer-policy"], "no-referrer") << c.target;
  }
}

TEST_F(WebRoutesHttpTest, UnreadableObjectSegmentAfterTheLayer) {
  // Once the share layer accepts, an undecodable %FF segment fails with the server's URL error
  // (400), not one of the route's texts.
  RawResponse r = get(share_prefix(tree_.share_a_read) + "/item/%FF", tree_.dan);
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.body.starts_with("Invalid URL")) << r.body;
}

TEST_F(WebRoutesHttpTest, UpperCaseIdsOpenLikeLowerCase) {
  // The whole share prefix is upper-cased and its first 11 characters are put back as /v1/shared/,
  // so only the share id and the object id are in upper case.
  RawResponse r = get(upper(share_prefix(tree_.share_a_read)).replace(0, 11, "/v1/shared/") + "/item/" +
                          upper(tree_.deep.fmt()),
                      tree_.dan);
  EXPECT_EQ(r.status, 200) << r.body;
}

// Each way a share or link stops holding, and what the recipient and the
// link's holder see then.
TEST_F(WebRoutesHttpTest, LivenessThroughTheRoutes) {
  // The cases' shares and links expire at T; the clock stands where the
  // case says.
  constexpr int64_t T = kNow + 100;
  // What a case does to its own shared directory (at {root, name}), its
  // share and its link.
  struct Shared {
    // A new directory per case, so one case's change cannot reach the next case's share or link.
    Id dir;
    std::string name;
    Id share;
    Id link;
  };
  using Change = std::function<void(testing::WebSeed&, const Shared&)>;
  struct Case {
    const char* what;
    Change change;
    int64_t now;
    bool share_opens;
    bool link_opens;
  };
  // Expiry is exclusive: at T and after, both are closed. Removing the share or the link closes
  // only that one. Demoting the creator to write or read, dropping the creator from the folder, or
  // deleting the object closes both, while a move inside the folder leaves both open.
  const Case cases[] = {
      {"live", [](auto&, auto&) {}, kNow, true, true},
      {"a second before expiry", [](auto&, auto&) {}, T - 1, true, true},
      {"at expiry", [](auto&, auto&) {}, T, false, false},
      {"after expiry", [](auto&, auto&) {}, T + 1, false, false},
      {"share removed", [](auto& s, auto& x) { s.remove_share("docs", x.share); }, kNow, false, true},
      {"link removed", [](auto& s, auto& x) { s.remove_share("docs", x.link); }, kNow, true, false},
      {"creator made a writer", [](auto& s, auto&) { s.grant("docs", "bob", Access::kWrite); }, kNow, false, false},
      {"creator made a reader", [](auto& s, auto&) { s.grant("docs", "bob", Access::kRead); }, kNow, false, false},
      {"creator no member", [](auto& s, auto&) { s.grant("docs", "bob", std::nullopt); }, kNow, false, false},
      {"object deleted", [](auto& s, auto& x) { s.unlink("docs", x.dir, Id::zero(), x.name); }, kNow, false, false},
      {"object moved elsewhere in the folder",
       [](auto& s, auto& x) {
         s.commit("docs", {protocol::Op{protocol::OpMove{x.dir, {Id::zero(), testing::name_of(x.name)},
                                                         {testing::counted_id(0x0b, 2), testing::name_of(x.name)}}}});
       },
       kNow, true, true},
      // Last: bob is gone for good, his shares and links with him.
      {"creator removed as a user", [this](auto&, auto&) { ASSERT_TRUE(repo().remove_user("bob")); }, kNow, false,
       false},
  };
  // Numbers the case directories, so each case's name and link text are new.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // bob manages while the case is set up, and makes the share and link.
    seed().grant("docs", "bob", Access::kManage);
    Shared x;
    x.name = "case-" + std::to_string(++n);
    x.dir = seed().mkdir("docs", Id::zero(), x.name);
    // The share and link are made at kNow, before T, and only then is the clock moved to the
    // case's time.
    clock_.set_unix_seconds(kNow);
    x.share = seed().share("docs", x.dir, "dan", Access::kRead, "bob", T);
    std::string text = "link-of-" + x.name;
    x.link = seed().link_share("docs", x.dir, text, "bob", T);
    clock_.set_unix_seconds(c.now);
    c.change(seed(), x);
    // The share is tried through item/root and the link through dir/root, and each closed one must
    // give its layer's own text.
    RawResponse s = get(share_prefix(x.share) + "/item/root", tree_.dan);
    EXPECT_EQ(s.status, c.share_opens ? 200 : 404) << s.body;
    if (!c.share_opens) {
      EXPECT_EQ(s.body, "no such share here");
    }
    RawResponse l = get("/v1/links/" + text + "/dir/root");
    EXPECT_EQ(l.status, c.link_opens ? 200 : 404) << l.body;
    if (!c.link_opens) {
      EXPECT_EQ(l.body, "this link does not exist, or has expired");
    }
  }
}

TEST_F(WebRoutesHttpTest, EveryReplyTellsBrowsersToSendNoReferrer) {
  const std::string share = share_prefix(tree_.share_a_read);
  struct Case {
    std::string method;
    std::string target;
    std::string token;
    int status;
  };
  // The 401 and 405 replies from the fallback and a wrong method, HEAD, the page, the assets and a
  // missing asset each carry the header too.
  const Case cases[] = {
      {"GET", "/v1/links/link-to-a/nothing", "", 401},  // no route: the fallback wants a sign-in
      {"GET", "/v1/links/link-to-a/nothing", tree_.ann, 404},
      {"GET", share + "/item/root", "", 401},
      {"POST", share + "/item/root", tree_.dan, 405},
      {"POST", "/v1/links/link-to-a/item/root", "", 405},
      {"DELETE", "/v1/ns/docs/dir/root", tree_.ann, 405},
      {"GET", "/v1/links/nope/item/root", "", 404},
      {"GET", "/v1/links/link-to-a/item/root", "", 200},
      {"HEAD", "/v1/links/link-to-a/item/root", "", 200},
      {"HEAD", share + "/dir/root", tree_.dan, 200},
      {"GET", "/", "", 200},
      {"GET", "/s/link-to-a", "", 200},
      {"GET", "/web/app.js", "", 200},
      {"GET", "/web/index.html", "", 404},
  };
  for (const Case& c : cases) {
    std::vector<std::string> headers;
    if (!c.token.empty()) headers.push_back("Authorization: Bearer " + c.token);
    auto r = send(c.method, c.target, headers);
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r->headers["referrer-policy"], "no-referrer") << c.method << " " << c.target;
  }
}

TEST_F(WebRoutesHttpTest, BodyLimitsOfTheMembersRoutesAndTheViewRoutes) {
  // 3 MiB of JSON: over the members' own limit, under the view routes'.
  const std::string big = R"({"object":"root","pad":")" + std::string(3 << 20, 'x') + R"("})";
  // The refusal comes before any of the body is read, which the server then
  // reads away only for a few seconds: the body goes from a thread of its
  // own, so that the reply is read whether or not the server took it all.
  server::testing::TestClient client(port_);
  // A raw client is used because the 413 can come before the body is sent, and the ordinary client
  // would send everything first.
  ASSERT_TRUE(client.send("POST /v1/ns/docs/shares HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
                          "Authorization: Bearer " + tree_.ann + "\r\nContent-Type: application/json\r\n"
                          "Content-Length: " + std::to_string(big.size()) + "\r\n\r\n"));
  // Sending from its own thread lets read_response run at once. The wait below keeps the sending
  // thread from outliving this test.
  std::future<bool> sent = client.send_in_background(big);
  auto shares = client.read_response();
  sent.wait();
  ASSERT_TRUE(shares);
  EXPECT_EQ(shares->status, 413);
  EXPECT_EQ(shares->headers["referrer-policy"], "no-referrer");
  // The edit reads it whole and judges what it says.
  auto mkdir = call(tree_.ann, "POST", "/v1/ns/docs/mkdir", big);
  ASSERT_TRUE(mkdir);
  EXPECT_EQ(mkdir->status, 422) << mkdir->body;
  EXPECT_TRUE(mkdir->body.starts_with("Failed to deserialize the JSON body")) << mkdir->body;
}

TEST_F(WebRoutesHttpTest, StreamedRepliesSendNoReferrerToo) {
  // A folder with nothing inside: the seeded files name no stored chunks.
  Id dir = seed().mkdir("docs", Id::zero(), "nothing-inside");
  // A zip reply is streamed rather than built whole, and it must carry no-referrer like the
  // others.
  auto member = call(tree_.ann, "GET", "/v1/ns/docs/zip/" + dir.fmt());
  ASSERT_TRUE(member);
  EXPECT_EQ(member->status, 200) << member->body;
  EXPECT_EQ(member->headers["referrer-policy"], "no-referrer");
}

TEST_F(WebRoutesHttpTest, MemberViewCarriesTheCurrentNameHoweverItWasSpelled) {
  ASSERT_TRUE(repo().rename_folder("docs", "papers"));
  // Neither the former name nor a percent-encoded spelling of it changes
  // the name the view shows.
  for (const char* ns : {"docs", "d%6Fcs", "papers"}) {
    RawResponse r = get(std::string("/v1/ns/") + ns + "/item/root", tree_.ann);
    EXPECT_EQ(r.status, 200) << ns << ": " << r.body;
    EXPECT_NE(r.body.find(R"("display":"papers")"), std::string::npos) << ns << ": " << r.body;
  }
}

// Every mounted view route that needs more than reading, asked with inputs
// it takes, by the reader of a share and by a public link's holder: each
// gets its 403 and nothing changes. A route added to the table must add its
// sample request here.
TEST_F(WebRoutesHttpTest, ReadersAreRefusedEveryChange) {
  struct Sample {
    std::string_view suffix;  // as in the table
    std::string path;         // with its parameters filled in
    std::string body;
  };
  // Quotes an id's hex form as a JSON string.
  auto id = [](const Id& x) { return "\"" + x.fmt() + "\""; };
  // A {parent, name} pair with the name in base64, as the edit bodies expect.
  auto link = [&](const Id& parent, std::string_view name) {
    return R"({"parent":)" + id(parent) + R"(,"name":")" + protocol::base64_encode(name) + R"("})";
  };
  const std::vector<Sample> samples = {
      {"/mkdir", "/mkdir", R"({"parent":)" + id(tree_.a) + R"(,"name":"bmV3"})"},
      {"/move", "/move",
       R"({"object":)" + id(tree_.deep) + R"(,"from":)" + link(tree_.b, "deep.txt") + R"(,"to":)" +
           link(tree_.a, "deep.txt") + "}"},
      {"/delete", "/delete", R"({"object":)" + id(tree_.empty) + R"(,"link":)" + link(tree_.a, "empty") + "}"},
      {"/restore", "/restore", R"({"object":)" + id(tree_.notes) + R"(,"revision":)" + id(tree_.notes_first) + "}"},
      {"/uploads", "/uploads", R"({"parent":)" + id(tree_.a) + R"(,"name":"bmV3","size":1})"},
      {"/uploads/{upload}", "/uploads/0123456789abcdef0123456789abcdef?offset=0", "x"},
      {"/uploads/{upload}/commit", "/uploads/0123456789abcdef0123456789abcdef/commit", ""},
  };
  // Recorded so the end of the test can show no refused request committed anything.
  const uint64_t head = repo().head("docs").value_or(0);
  View share_reader = seeded_share(tree_, Access::kRead);
  View link_holder = seeded_link(tree_);
  // Read-only routes are skipped, and a changing route without a sample fails, so each new row in
  // the table must add a sample.
  for (const server::ViewRoute& route : content_routes()) {
    if (route.need == Access::kRead) continue;
    auto sample = std::find_if(samples.begin(), samples.end(), [&](const Sample& s) { return s.suffix == route.suffix; });
    ASSERT_NE(sample, samples.end()) << "no sample request for " << route.suffix;
    const char* method = route.method == server::Method::kPost ? "POST"
                         : route.method == server::Method::kPut ? "PUT"
                         : route.method == server::Method::kDelete ? "DELETE"
                                                                    : "GET";
    std::vector<std::string> json = {"Content-Type: application/json"};
    auto as_share = call(tree_.dan, method, share_prefix(tree_.share_a_read) + sample->path, sample->body);
    ASSERT_TRUE(as_share);
    EXPECT_EQ(as_share->status, 403) << route.suffix;
    // The expected text comes from level_refusal_text with the route's own forbidden function, so
    // the test follows the table's rows.
    EXPECT_EQ(as_share->body, server::level_refusal_text(share_reader, route.need, route.forbidden));
    auto as_link = send(method, "/v1/links/link-to-a" + sample->path, json, sample->body);
    ASSERT_TRUE(as_link);
    EXPECT_EQ(as_link->status, 403) << route.suffix;
    EXPECT_EQ(as_link->body, server::level_refusal_text(link_holder, route.need, route.forbidden));
  }
  // The members' own routes are not there at all below a share or a link.
  for (const server::ViewRoute& route : members_only_routes()) {
    // A parameter and everything after it become x. Every route is tried with GET, since absence
    // is the point.
    std::string path(route.suffix);
    if (path.find('{') != std::string::npos) path = path.substr(0, path.find('{')) + "x";
    auto as_share = call(tree_.dan, "GET", share_prefix(tree_.share_a_read) + path);
    ASSERT_TRUE(as_share);
    EXPECT_EQ(as_share->status, 404) << route.suffix;
    EXPECT_EQ(as_share->body, "no such endpoint") << route.suffix;
  }
  // No refused request moved the folder's head.
  EXPECT_EQ(repo().head("docs").value_or(0), head);
}

TEST_F(WebRoutesHttpTest, DemotedManagerMadeManagerAgainOpensAgain) {
  const std::string target = share_prefix(tree_.share_a_read) + "/item/root";
  // bob keeps the folder managed while ann, who the test shows the share and link depend on, is
  // demoted to write.
  seed().grant("docs", "ann", Access::kWrite);
  seed().grant("docs", "bob", Access::kManage);  // the folder keeps a manager
  EXPECT_EQ(get(target, tree_.dan).status, 404);
  EXPECT_EQ(get("/v1/links/link-to-a", "").status, 404);
  // Making ann manager again reopens both, so they are judged by their creator's level on each
  // request and not withdrawn for good.
  seed().grant("docs", "ann", Access::kManage);
  EXPECT_EQ(get(target, tree_.dan).status, 200);
  EXPECT_EQ(get("/v1/links/link-to-a", "").status, 200);
}

TEST_F(WebRoutesHttpTest, RemovedRecipientIsSignedOutAndTheLinkStaysOpen) {
  ASSERT_TRUE(repo().remove_user("dan"));
  // The removed user's token is refused at sign-in (401) before the share layer runs, and the link
  // does not depend on the recipient.
  RawResponse r = get(share_prefix(tree_.share_a_read) + "/item/root", tree_.dan);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "missing or wrong token");
  EXPECT_EQ(get("/v1/links/link-to-a/item/root").status, 200);
}

}  // namespace
}  // namespace tolvo::web
