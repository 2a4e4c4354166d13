/*
 * Drives a running app over real connections and checks what the request pipeline answers: who is
 * signed in (bearer token, or the session verifier when no token is usable), the 404 that a
 * non-member gets before any body byte is read, the order in which inputs are refused before the
 * level check, the rewrite of a former folder name, and the `referrer-policy` and
 * `www-authenticate` headers. PipelineTest gives three users different standing on one folder, and
 * most tests run a table of cases through `send` or `call` and compare the status, body and
 * headers. LargeBodyTest serves every connection from a single I/O thread and uses the pool decode
 * hook to hold one large decode, which shows that the other requests on that thread are still
 * answered meanwhile.
 */
#include "server/pipeline.h"

#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/app_testing.h"
#include "server/journal_api.h"
#include "server/routes.h"
#include "store/users.h"
#include "util/eventually_testing.h"

namespace tolvo::server {
namespace {

using testing::RawResponse;
using testing::TestClient;

// A commit that passes content type, size, syntax and shape checks and carries no ops, so it
// reaches the level check and, if the level allows, the commit itself.
constexpr char kCommitBody[] =
    R"({"op_id":"0000000000000000000000000000000a","device":"0000000000000000000000000000000b",)"
    R"("device_name":"laptop","ops":[]})";

class PipelineTest : public testing::AppTest {
 protected:
  void SetUp() override {
    // The strings kept here are the credentials: the tests send them as `Authorization: Bearer`
    // values and pass them to `token_digest`.
    AppTest::SetUp();
    ann_ = add_user("ann");   // manages docs
    rob_ = add_user("rob");   // reads docs
    nick_ = add_user("nick");  // no member of docs
    ASSERT_TRUE(repo().add_folder("docs", {"ann"}));
    ASSERT_TRUE(repo().set_access("docs", "rob", protocol::Access::kRead));
  }
  std::string ann_, rob_, nick_;
};

// The scheme name must be "Bearer" with that exact case, while blanks after the scheme or after
// the token are allowed. A byte outside ASCII makes the header count as absent, and with no
// session verifier that is a 401.
TEST_F(PipelineTest, AuthenticationTable) {
  struct Case {
    std::vector<std::string> headers;
    int status;
  } cases[] = {
      {{}, 401},
      {{"Authorization: Bearer " + ann_}, 200},
      {{"Authorization: Bearer " + ann_ + "   "}, 200},
      {{"Authorization: Bearer \t" + ann_}, 200},
      {{"Authorization: bearer " + ann_}, 401},
      {{"Authorization: Bearer  "}, 401},
      {{"Authorization: Basic " + ann_}, 401},
      {{"Authorization: Bearer wrong"}, 401},
      {{"Authorization: Bearer " + ann_ + "\x80"}, 401},  // counts as absent
      // The first header counts.
      {{"Authorization: Bearer wrong", "Authorization: Bearer " + ann_}, 401},
      {{"Authorization: Bearer " + ann_, "Authorization: Basic x"}, 200},
  };
  for (const Case& c : cases) {
    auto r = send("GET", "/v1/ns/docs/info", c.headers);
    ASSERT_TRUE(r) << c.headers.size();
    EXPECT_EQ(r->status, c.status) << (c.headers.empty() ? "" : c.headers[0]);
    // The 401 names the Bearer scheme whichever layer refused the request, because
    // no_referrer_layer adds the header when the reply has none.
    if (c.status == 401) {
      EXPECT_EQ(r->body, "missing or wrong token");
      EXPECT_EQ(r->headers["content-type"], "text/plain; charset=utf-8");
      EXPECT_EQ(r->headers["www-authenticate"], "Bearer");
    } else {
      EXPECT_FALSE(r->has("www-authenticate"));
    }
  }
}

// Without a usable authorization header, the registered session verifier
// decides; its credential is looked up like a token.
TEST_F(PipelineTest, SessionVerifierDecidesWithoutABearerToken) {
  // The verifier hands back a digest, which is looked up like a token's. "tolvo=removed" gives the
  // digest of a token that was never issued, so it fails with the usual 401 text, while a reply
  // the verifier makes itself (the forged cookie) is passed on unchanged.
  state_->session_verifier = [this](const AppState&, const Request& request)
      -> std::expected<protocol::Hash, Response> {
    const std::string* cookie = request.header("cookie");
    if (cookie == nullptr) return std::unexpected(plain_text(401, "missing or wrong token"));
    if (*cookie == "tolvo=rob") return store::token_digest(rob_);
    if (*cookie == "tolvo=removed") return store::token_digest("no such token");
    return std::unexpected(plain_text(401, "signed out: sign in again"));
  };
  struct Case {
    std::vector<std::string> headers;
    int status;
    std::string body_prefix;
  } cases[] = {
      {{"Cookie: tolvo=rob"}, 200, "{"},
      {{"Cookie: tolvo=removed"}, 401, "missing or wrong token"},
      {{"Cookie: tolvo=forged"}, 401, "signed out: sign in again"},
      {{}, 401, "missing or wrong token"},
      // A bearer token decides alone, a wrong one too.
      {{"Authorization: Bearer " + nick_, "Cookie: tolvo=rob"}, 404, "no folder docs for user nick"},
      {{"Authorization: Bearer wrong", "Cookie: tolvo=rob"}, 401, "missing or wrong token"},
      {{"Authorization: Bearer " + ann_ + "\x80", "Cookie: tolvo=rob"}, 200, "{"},
  };
  for (const Case& c : cases) {
    auto r = send("GET", "/v1/ns/docs/info", c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << (c.headers.empty() ? "" : c.headers[0]);
    EXPECT_TRUE(r->body.starts_with(c.body_prefix)) << r->body;
  }
}

// A removed token is refused on the very next request, so nothing caches the signed-in state
// across requests.
TEST_F(PipelineTest, RemovedTokenFailsAtItsNextRequest) {
  auto before = call(ann_, "GET", "/v1/ns/docs/info");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->status, 200);
  auto tokens = repo().tokens();
  ASSERT_TRUE(tokens);
  for (const auto& t : *tokens) {
    if (t.user != "ann") continue;
    ASSERT_TRUE(repo().remove_token(t));
  }
  auto after = call(ann_, "GET", "/v1/ns/docs/info");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 401);
  EXPECT_EQ(after->body, "missing or wrong token");
  EXPECT_EQ(after->headers["www-authenticate"], "Bearer");
}

// A known path asked with the wrong method gets its 405 before the folder is checked: nick, and
// even a folder that does not exist, get the 405 with its `allow` list and not a 404. An unknown
// path without a token is a 401 because the fallback needs a sign-in. A trailing slash or an empty
// folder segment matches no route.
TEST_F(PipelineTest, UnknownPathsAndOtherMethods) {
  struct Case {
    std::string token, method, target;
    int status;
    std::string body;
    std::string allow;  // of a 405
  } cases[] = {
      {"", "GET", "/nowhere", 401, "missing or wrong token", ""},
      {ann_, "GET", "/nowhere", 404, "no such endpoint", ""},
      {ann_, "GET", "/v1/ns/docs/info/", 404, "no such endpoint", ""},
      {ann_, "GET", "/v1/ns//info", 404, "no such endpoint", ""},
      {"", "POST", "/v1/ns/docs/info", 401, "missing or wrong token", ""},
      {ann_, "POST", "/v1/ns/docs/info", 405, "", "GET, HEAD"},
      {nick_, "POST", "/v1/ns/docs/info", 405, "", "GET, HEAD"},
      {nick_, "DELETE", "/v1/ns/nothing/commit", 405, "", "POST"},
      {ann_, "GET", "/v1/ns/docs/commit", 405, "", "POST"},
      {ann_, "POST", "/v1/ns/docs/access/rob", 405, "", "PUT, DELETE"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> headers;
    if (!c.token.empty()) headers.push_back("Authorization: Bearer " + c.token);
    auto r = send(c.method, c.target, headers);
    ASSERT_TRUE(r) << c.method << " " << c.target;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r->body, c.body) << c.method << " " << c.target;
    EXPECT_EQ(r->headers["referrer-policy"], "no-referrer");
    // A 405 has an empty body and no content type.
    if (c.status == 405) {
      EXPECT_EQ(r->headers["allow"], c.allow) << c.method << " " << c.target;
      EXPECT_FALSE(r->has("content-type"));
    } else {
      EXPECT_FALSE(r->has("allow"));
    }
    // `www-authenticate` appears on exactly the 401 cases.
    EXPECT_EQ(r->has("www-authenticate"), c.status == 401);
  }
}

// HEAD runs the GET route and keeps its `content-length`, so the length must match the size of
// GET's body.
TEST_F(PipelineTest, HeadAnswersLikeGetWithoutBody) {
  auto get = call(ann_, "GET", "/v1/ns/docs/info");
  auto head = call(ann_, "HEAD", "/v1/ns/docs/info");
  ASSERT_TRUE(get && head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers["content-length"], std::to_string(get->body.size()));
  EXPECT_EQ(head->headers["content-type"], "application/json");
}

// A folder the caller cannot see is answered before any byte of its body
// is read, however broken or long the body.
TEST_F(PipelineTest, InvisibleFolderIsRefusedBeforeItsBody) {
  // A folder nick cannot see and a folder that does not exist give the same text, so a stranger
  // cannot tell one from the other.
  for (const std::string& folder : {std::string("docs"), std::string("nothing")}) {
    std::string want = fmt::format("no folder {} for user nick", folder);
    auto malformed = call(nick_, "POST", "/v1/ns/" + folder + "/commit", "{");
    ASSERT_TRUE(malformed);
    EXPECT_EQ(malformed->status, 404);
    EXPECT_EQ(malformed->body, want);
    auto wrong_type = send("POST", "/v1/ns/" + folder + "/commit",
                           {"Authorization: Bearer " + nick_, "Content-Type: text/plain"}, "x");
    ASSERT_TRUE(wrong_type);
    EXPECT_EQ(wrong_type->status, 404);

    // Declares far more than the limit and sends none of it: the reply
    // comes without waiting for the body, and the connection ends.
    TestClient client(port_);
    ASSERT_TRUE(client.send("POST /v1/ns/" + folder + "/commit HTTP/1.1\r\nHost: t\r\n"
                            "Authorization: Bearer " + nick_ + "\r\n"
                            "Content-Type: application/json\r\nContent-Length: 300000000\r\n\r\n{"));
    auto r = client.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, want);
    EXPECT_TRUE(client.at_end());
  }
  // The member gets the body's own refusal.
  TestClient client(port_);
  // Once admitted, the same request reaches the body read and is refused 413 from the declared
  // length alone. The reply still carries the referrer policy because the refusal comes from
  // inside no_referrer_layer.
  ASSERT_TRUE(client.send("POST /v1/ns/docs/commit HTTP/1.1\r\nHost: t\r\n"
                          "Authorization: Bearer " + ann_ + "\r\n"
                          "Content-Type: application/json\r\nContent-Length: 300000000\r\n\r\n{"));
  auto r = client.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(r->headers["referrer-policy"], "no-referrer");
}

// Query, content type, size, syntax and shape are refused before the level
// is compared; a read-only member's well-formed commit is the route's 403.
TEST_F(PipelineTest, InputsAreReadBeforeTheLevelIsChecked) {
  // The cases follow the order in which checks run: the content type (415), then the JSON syntax
  // (400, an empty body too), then the shape (422). Only a well-formed body reaches rob's 403. The
  // last case shows that the content type is matched without regard to case and may carry
  // parameters.
  struct Case {
    std::string content_type, body;
    int status;
    std::string text_prefix;
  } cases[] = {
      {"text/plain", kCommitBody, 415, "Expected request with `Content-Type: application/json`"},
      {"application/json", "", 400, "Failed to parse the request body as JSON: EOF while parsing a value"},
      {"application/json", "{", 400, "Failed to parse the request body as JSON"},
      {"application/json", "{}", 422, "Failed to deserialize the JSON body into the target type: missing field `op_id`"},
      {"Application/Json; charset=utf-8", kCommitBody, 403, "folder docs is read-only for user rob"},
  };
  for (const Case& c : cases) {
    auto r = send("POST", "/v1/ns/docs/commit",
                  {"Authorization: Bearer " + rob_, "Content-Type: " + c.content_type}, c.body);
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->status, c.status) << c.body;
    EXPECT_TRUE(r->body.starts_with(c.text_prefix)) << r->body;
    EXPECT_EQ(r->headers["referrer-policy"], "no-referrer");
  }
  // Neither the commit counter nor the folder's head moved, so no case reached the store's commit.
  EXPECT_EQ(state_->commits.borrow(), 0u);
  auto head = repo().head("docs");
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, 0u);

  // The same malformed query is a 404 for a stranger and a 400 for a member, because the endpoint
  // reads the query only after folder_access_layer has admitted the caller.
  auto q = call(nick_, "GET", "/v1/ns/docs/changes?after=x");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->status, 404) << "the folder is checked before the query";
  q = call(rob_, "GET", "/v1/ns/docs/changes?after=x");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->status, 400);
  EXPECT_EQ(q->body, "Failed to deserialize query string: after: invalid digit found in string");
}

TEST_F(PipelineTest, PathParameterThatIsNoUtf8) {
  // Even the owner gets a 400 when the folder segment does not decode to UTF-8, since the folder
  // cannot be looked up at all.
  auto r = call(ann_, "GET", "/v1/ns/%FF/info");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_TRUE(r->body.starts_with("Invalid URL: ")) << r->body;
  // A parameter after the folder is decoded once the folder is admitted:
  // under a folder the caller cannot see, the folder's 404 comes first.
  r = call(nick_, "DELETE", "/v1/ns/docs/access/%FF");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "no folder docs for user nick");
  r = call(ann_, "DELETE", "/v1/ns/docs/access/%FF");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_TRUE(r->body.starts_with("Invalid URL: ")) << r->body;
}

// The folder is renamed in the store and the former-name table is filled by hand. The commit
// through the old name lands in papers and moves its head to 1, so `after=1` lists nothing with
// `head` 1.
TEST_F(PipelineTest, FormerNames) {
  ASSERT_TRUE(repo().rename_folder("docs", "papers"));
  state_->former_names["docs"] = "papers";
  std::string body = std::string(kCommitBody);
  auto c = call(ann_, "POST", "/v1/ns/docs/commit", body);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status, 200) << c->body;

  // The query goes along unchanged.
  auto by_old = call(rob_, "GET", "/v1/ns/docs/changes?after=1&ops=false");
  auto by_new = call(rob_, "GET", "/v1/ns/papers/changes?after=1&ops=false");
  ASSERT_TRUE(by_old && by_new);
  EXPECT_EQ(by_old->status, 200);
  EXPECT_EQ(by_old->body, by_new->body);
  EXPECT_EQ(by_old->body, R"({"changes":[],"head":1})");
  // An empty query after "?" is kept as it is and lists the change at seq 1.
  auto all = call(rob_, "GET", "/v1/ns/docs/changes?");
  ASSERT_TRUE(all);
  EXPECT_NE(all->body.find(R"("seq":1)"), std::string::npos) << all->body;

  // However the former name is spelled, the folder answers by its current
  // name.
  for (std::string_view spelling : {"docs", "d%6Fcs", "papers"}) {
    auto info = call(rob_, "GET", "/v1/ns/" + std::string(spelling) + "/info");
    ASSERT_TRUE(info) << spelling;
    EXPECT_EQ(info->status, 200) << spelling;
    EXPECT_NE(info->body.find(R"("folder":"papers")"), std::string::npos) << info->body;
  }
  auto denied = call(nick_, "GET", "/v1/ns/docs/changes?after=1");
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status, 404);
  EXPECT_EQ(denied->body, "no folder docs for user nick");
  auto encoded = call(nick_, "GET", "/v1/ns/d%6Fcs/info");
  ASSERT_TRUE(encoded);
  // Without a rewrite no AskedAs is set, so the 404 names the decoded `{ns}` and not the spelling
  // that was sent.
  EXPECT_EQ(encoded->body, "no folder docs for user nick");

  // A read-only member's refusal names the current name.
  auto refused = call(rob_, "POST", "/v1/ns/docs/commit", body);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->body, "folder papers is read-only for user rob");
}

TEST_F(PipelineTest, InvalidRewrittenTargetHasNoReferrerPolicy) {
  // The space in the current name makes the rewritten target fail is_target_text.
  // former_name_layer answers the 400 outside no_referrer_layer, so the reply has no referrer
  // policy.
  state_->former_names["old"] = "bad name";
  auto r = call(ann_, "GET", "/v1/ns/old/info");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_TRUE(r->body.starts_with("Invalid URL: ")) << r->body;
  EXPECT_FALSE(r->has("referrer-policy"));
}

// Every route of the table, asked by a read-only member and by someone who
// is no member, with well-formed inputs.
TEST_F(PipelineTest, RouteTableWalk) {
  // For each route, rob must get either its own 403 text or success, depending on `need`, and nick
  // must get the folder's 404. The walk then checks that nothing committed.
  for (const ViewRoute& route : folder_routes()) {
    std::string method = route.method == Method::kGet    ? "GET"
                         : route.method == Method::kPost ? "POST"
                         : route.method == Method::kPut  ? "PUT"
                                                         : "DELETE";
    std::string suffix(route.suffix);
    // 6 is the length of "{user}", which is replaced by rob as the route's user.
    if (auto at = suffix.find("{user}"); at != std::string::npos) suffix.replace(at, 6, "rob");
    std::string target = "/v1/ns/docs" + suffix;
    std::optional<std::string> body;
    if (route.suffix == "/commit") body = kCommitBody;
    if (route.suffix == "/chunks/upload") body = "";
    if (route.suffix.starts_with("/chunks/m") || route.suffix.starts_with("/chunks/d")) body = R"({"hashes":[]})";
    // Every PUT gets its body here, replacing any body picked above; only the name route takes a
    // name.
    if (route.method == Method::kPut) body = route.suffix == "/name" ? R"({"name":"d"})" : R"({"access":"read"})";
    if (route.suffix == "/rename") body = R"({"folder":"docs"})";
    // GET and DELETE routes may go without a body, but any other route that lacks a sample body
    // stops the walk and names its target.
    ASSERT_TRUE(route.method == Method::kGet || route.method == Method::kDelete || body)
        << "no sample body for " << target;

    auto member = call(rob_, method, target, body);
    ASSERT_TRUE(member) << target;
    if (route.need > protocol::Access::kRead) {
      EXPECT_EQ(member->status, 403) << target;
      EXPECT_EQ(member->body, route.forbidden("docs", "rob")) << target;
    } else {
      EXPECT_TRUE(member->status == 200 || member->status == 204) << target << ": " << member->body;
    }
    auto stranger = call(nick_, method, target, body);
    ASSERT_TRUE(stranger) << target;
    EXPECT_EQ(stranger->status, 404) << target;
    EXPECT_EQ(stranger->body, "no folder docs for user nick") << target;
  }
  EXPECT_EQ(state_->commits.borrow(), 0u);
}

}  // namespace
}  // namespace tolvo::server

namespace tolvo::server {
namespace {

// One I/O thread, so that every connection is the others' neighbour.
class LargeBodyTest : public testing::AppTest {
 protected:
  void SetUp() override {
    start({}, 1);
    ann_ = add_user("ann");
    ASSERT_TRUE(repo().add_folder("docs", {"ann"}));
  }
  // The hook is shared by the whole process, so it is cleared before the next test can decode with
  // it.
  void TearDown() override {
    internal::set_pool_decode_hook(nullptr);
    AppTest::TearDown();
  }
  std::string ann_;
};

// A batch whose one note is text_bytes long.
std::string note_batch_of(size_t text_bytes) {
  // The ids are 10, 11 and 12 formatted as 32 hex digits, and the doubled braces are fmt's literal
  // braces. With 2 << 20 text bytes the body is above kPoolDecodedBody and is decoded on the pool;
  // with 10 bytes it is decoded inline.
  return fmt::format(R"({{"op_id":"{:032x}","device":"{:032x}","device_name":"laptop","ops":[)"
                     R"({{"op":"note","object":"{:032x}","text":"{}"}}]}})",
                     10, 11, 12, std::string(text_bytes, 't'));
}

TEST_F(LargeBodyTest, ALargeBodyIsDecodedWhileItsNeighboursAreServed) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> decodes{0};
  // Only the first decode on the pool is held: it signals `entered` and then waits to be released,
  // while each later decode only adds to the count and returns.
  internal::set_pool_decode_hook([&, released] {
    if (decodes++ > 0) return;
    entered.set_value();
    released.wait();
  });
  // Let go however the test ends, so that the pool's thread is not held.
  struct Release {
    std::promise<void>* release;
    void now() {
      if (release) release->set_value();
      release = nullptr;
    }
    ~Release() { now(); }
  } let_go{&release};

  std::string body = note_batch_of(2 << 20);
  TestClient big(port_);
  ASSERT_TRUE(big.send(fmt::format("POST /v1/ns/docs/commit HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer {}\r\n"
                                   "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n",
                                   ann_, body.size()) +
                       body));
  // Waits until the large body is being decoded on the pool, so that the requests that follow run
  // while that decode is held.
  ASSERT_EQ(entered.get_future().wait_for(tolvo::testing::kEventually), std::future_status::ready);
  // The decode is held: the neighbour on the same thread is answered.
  auto me = call(ann_, "GET", "/v1/me");
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status, 200);
  // A small body is decoded where it is read.
  auto small = call(ann_, "POST", "/v1/ns/docs/commit", note_batch_of(10));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 200);
  EXPECT_EQ(decodes.load(), 1);

  let_go.now();
  auto r = big.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The note names an object that does not exist, so the commit answers 200 with that rejection,
  // which shows the held decode finished and its record was used.
  EXPECT_NE(r->body.find(R"("reject":"no_such_object")"), std::string::npos) << r->body;

  // A large body that does not read is refused as before, from the pool.
  auto bad = call(ann_, "POST", "/v1/ns/docs/commit", note_batch_of(2 << 20) + "x");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_TRUE(bad->body.starts_with("Failed to parse the request body as JSON: ")) << bad->body.substr(0, 200);
  EXPECT_EQ(decodes.load(), 2);
}

}  // namespace
}  // namespace tolvo::server
