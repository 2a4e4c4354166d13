/*
 * Tests the session routes at three levels. The first is the functions sign_in_digest,
 * session_credential, sign_out and new_ticket, run against a WebSession built from a fixed key, a
 * fake clock and a fake random source. The second is the running application, where a sign-in sets
 * a cookie that later requests carry in place of a bearer token. The third is start-up, where the
 * session key file is made, loaded or refused. The HTTP tests put a FakeClock into the state
 * before it starts, so ticket and cookie expiry can be crossed to the exact second. Ticket and
 * cookie values are cut out of reply text at fixed offsets, so any change to the reply layout
 * fails here.
 */
#include "web/session_api.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_testing.h"
#include "app/start_hooks.h"
#include "protocol/blake3.h"
#include "protocol/hex.h"
#include "server/level_check.h"
#include "server/routes.h"
#include "server/serve.h"
#include "store/users.h"
#include "web/web_state.h"

namespace tolvo::web {
namespace {

using protocol::Hash;

// A fixed key with every byte set to 5. make_session_value uses the same key, so the values it
// signs in the tests are ones the fixture's session accepts.
SessionKey test_key() {
  SessionKey key;
  key.fill(5);
  return key;
}

class SessionApiTest : public ::testing::Test {
 protected:
  // The fixture clock starts at the same second that SessionCredentialTable builds its cookie
  // expiries from, so those expiries land exactly where the cases need them.
  FakeClock clock_{1700000000};
  FakeRandom random_;
  WebSession session_{test_key(), random_};
  const Hash digest_ = protocol::blake3(std::string_view("abc123"));

  // Issues a ticket for digest_ at the fixture clock's time and returns its text.
  std::string ticket() {
    auto t = session_.issue_ticket(clock_, digest_);
    // issue_ticket's result has two layers, and both must hold a value for a ticket to have been
    // issued. If either is missing, the test is marked failed and an empty string is returned.
    EXPECT_TRUE(t && *t);
    return t && *t ? **t : std::string();
  }
};

TEST_F(SessionApiTest, SignInDigestTable) {
  const std::string one_of_them = "sign in with a token or a ticket, one of them";
  const std::string wrong = "missing or wrong token";
  const std::string used = "that sign-in link has been used or has expired: open the page from Tolvo again";
  const std::string good_ticket = ticket();
  struct Case {
    std::string name;
    protocol::SignIn body;
    std::optional<std::string> refusal;  // none: digest_
  };
  // The cases run in order and share good_ticket. "both" must leave it unused, "ticket" then
  // redeems it, and "ticket again" finds it used, so reordering these three changes what they
  // prove. The no-break-space case passes only because Unicode white space, given here as UTF-8
  // bytes, is trimmed along with ASCII white space.
  const std::vector<Case> cases = {
      {"token", {.token = "abc123", .ticket = {}}, std::nullopt},
      {"token with white space", {.token = " \tabc123\r\n", .ticket = {}}, std::nullopt},
      {"token in no-break spaces", {.token = "\xc2\xa0" "abc123\xe2\x80\x83", .ticket = {}}, std::nullopt},
      {"neither", {.token = {}, .ticket = {}}, one_of_them},
      {"both", {.token = "abc123", .ticket = good_ticket}, one_of_them},
      {"empty token", {.token = "", .ticket = {}}, wrong},
      {"blank token", {.token = " \n ", .ticket = {}}, wrong},
      {"dash in token", {.token = "ab-c", .ticket = {}}, wrong},
      {"space inside token", {.token = "abc 123", .ticket = {}}, wrong},
      {"non-ASCII letter", {.token = "abc\xc3\xa9", .ticket = {}}, wrong},
      {"unknown ticket", {.token = {}, .ticket = "nope"}, used},
      {"ticket", {.token = {}, .ticket = good_ticket}, std::nullopt},
      {"ticket again", {.token = {}, .ticket = good_ticket}, used},
  };
  for (const Case& c : cases) {
    auto got = sign_in_digest(session_, clock_, c.body);
    if (!c.refusal) {
      // On failure the refusal's body is printed, which names the rule that refused the case.
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().body;
      EXPECT_EQ(*got, digest_) << c.name;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().status, 401) << c.name;
    EXPECT_EQ(got.error().body, *c.refusal) << c.name;
  }
}

// The digest is the one the command line stores for the same token.
TEST_F(SessionApiTest, SignInDigestMatchesStoredTokens) {
  // The leading spaces and trailing newline are trimmed before hashing, so the digest equals
  // store::token_digest of the bare token, which is what a stored token is looked up by.
  auto got = sign_in_digest(session_, clock_, {.token = "  Tok3n\n", .ticket = {}});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, store::token_digest("Tok3n"));
}

TEST_F(SessionApiTest, BothGivenLeavesTheTicket) {
  const std::string t = ticket();
  EXPECT_FALSE(sign_in_digest(session_, clock_, {.token = "abc123", .ticket = t}).has_value());
  // Giving both is refused before the ticket is touched, so redeeming the ticket afterwards still
  // returns the digest it was issued for.
  EXPECT_EQ(session_.redeem_ticket(clock_, t), digest_);
}

TEST_F(SessionApiTest, ExpiredTicket) {
  const std::string t = ticket();
  // Advancing by exactly kTicketLifetime already expires the ticket. A ticket therefore lives
  // strictly less than kTicketLifetime seconds.
  clock_.advance(kTicketLifetime);
  auto got = sign_in_digest(session_, clock_, {.token = {}, .ticket = t});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().body, "that sign-in link has been used or has expired: open the page from Tolvo again");
}

TEST_F(SessionApiTest, SessionCredentialTable) {
  // good expires 60 seconds after the clock's time. expired expires at exactly the clock's time,
  // and session_credential already refuses that value.
  const std::string good = make_session_value(test_key(), digest_, 1700000000 + 60);
  const std::string expired = make_session_value(test_key(), digest_, 1700000000);
  const std::string needs = "a request signed in by the session cookie needs the header x-tolvo-web: 1";
  using server::Method;
  struct Case {
    std::string name;
    Method method;
    std::vector<server::Header> headers;
    int status;  // 0: accepted
    std::string text;
  };
  // Header names match in any letter case and in any order. The forged and expired POSTs without
  // the header get 403, not 401, because the x-tolvo-web rule is checked before the cookie value
  // is verified.
  const std::vector<Case> cases = {
      {"GET", Method::kGet, {{"cookie", "tolvo=" + good}}, 0, ""},
      {"HEAD", Method::kHead, {{"cookie", "tolvo=" + good}}, 0, ""},
      {"POST with header", Method::kPost, {{"cookie", "tolvo=" + good}, {"X-Tolvo-Web", "1"}}, 0, ""},
      {"DELETE with header", Method::kDelete, {{"x-tolvo-web", "1"}, {"cookie", "tolvo=" + good}}, 0, ""},
      {"no cookie", Method::kGet, {{"cookie", "other=1"}}, 401, "missing or wrong token"},
      {"no cookie, POST", Method::kPost, {}, 401, "missing or wrong token"},
      {"POST without header", Method::kPost, {{"cookie", "tolvo=" + good}}, 403, needs},
      {"PUT header not 1", Method::kPut, {{"cookie", "tolvo=" + good}, {"x-tolvo-web", "true"}}, 403, needs},
      {"other method, first header counts",
       Method::kOther,
       {{"cookie", "tolvo=" + good}, {"x-tolvo-web", "0"}, {"x-tolvo-web", "1"}},
       403,
       needs},
      {"forged POST without header", Method::kPost, {{"cookie", "tolvo=forged"}}, 403, needs},
      {"expired POST without header", Method::kPost, {{"cookie", "tolvo=" + expired}}, 403, needs},
      {"expired POST with header",
       Method::kPost,
       {{"cookie", "tolvo=" + expired}, {"x-tolvo-web", "1"}},
       401,
       "signed out: sign in again"},
      {"expired GET", Method::kGet, {{"cookie", "tolvo=" + expired}}, 401, "signed out: sign in again"},
      {"forged GET", Method::kGet, {{"cookie", "tolvo=forged"}}, 401, "signed out: sign in again"},
  };
  for (const Case& c : cases) {
    server::Request request;
    request.method = c.method;
    request.headers = c.headers;
    auto got = session_credential(session_, clock_, request);
    if (c.status == 0) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().body;
      EXPECT_EQ(*got, digest_) << c.name;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().status, c.status) << c.name;
    EXPECT_EQ(got.error().body, c.text) << c.name;
  }
}

TEST(SessionApi, SignOut) {
  server::Response reply = sign_out();
  EXPECT_EQ(reply.status, 204);
  EXPECT_TRUE(reply.body.empty());
  ASSERT_NE(reply.header("set-cookie"), nullptr);
  // Max-Age=0 with an empty value asks the browser to drop the cookie. Path and the flags match
  // the ones sign-in sets, so the browser drops that same cookie.
  EXPECT_EQ(*reply.header("set-cookie"), "tolvo=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Strict");
}

TEST_F(SessionApiTest, NewTicket) {
  server::Request request;
  // ext.presented holds the credential that authentication found. new_ticket issues the ticket for
  // this digest, as the redeem at the end shows.
  request.ext.presented = server::Presented{digest_};
  server::Response reply = new_ticket(session_, clock_, request);
  ASSERT_EQ(reply.status, 200);
  // {"ticket":"<43>","expires_in":120}
  ASSERT_EQ(reply.body.size(), std::string(R"({"ticket":"","expires_in":120})").size() + 43) << reply.body;
  // 11 is the length of {"ticket":" so the next 43 characters are the ticket, the length the size
  // check above allows for.
  const std::string t = reply.body.substr(11, 43);
  EXPECT_EQ(reply.body, R"({"ticket":")" + t + R"(","expires_in":120})");
  EXPECT_EQ(session_.redeem_ticket(clock_, t), digest_);
}

TEST_F(SessionApiTest, NewTicketWhenFull) {
  // Each filler ticket is for a different digest, so the table fills up to kMaxTickets without
  // hitting any one token's share.
  for (size_t i = 0; i < kMaxTickets; ++i)
    ASSERT_TRUE(session_.issue_ticket(clock_, protocol::blake3("token " + std::to_string(i))));
  server::Request request;
  request.ext.presented = server::Presented{digest_};
  server::Response reply = new_ticket(session_, clock_, request);
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, "too many sign-in tickets are waiting: try again in two minutes");
}


// ---- Against the running application ----

constexpr int64_t kNow = 1700000000;
// A well-formed commit body with an empty op list, so the walk's /commit route gets a request it
// can parse.
constexpr char kCommitBody[] =
    R"({"op_id":"0000000000000000000000000000000a","device":"0000000000000000000000000000000b",)"
    R"("device_name":"laptop","ops":[]})";
constexpr char kNeedsWebHeader[] = "a request signed in by the session cookie needs the header x-tolvo-web: 1";

class SessionHttpTest : public server::testing::AppTest {
 protected:
  void SetUp() override {
    // The fake clock is put into the state inside the start callback, so every route the server
    // runs reads the test's time.
    start([this](server::AppState& state) { state.clock = &clock_; });
    // add_user returns the user's token text. The tests pass it to call() and hash it with
    // store::token_digest to match cookie values.
    ann_ = add_user("ann");
    rob_ = add_user("rob");
  }

  WebSession& session() { return *web_state(*state_).session; }

  std::optional<server::testing::RawResponse> post_sign_in(const std::string& body,
                                                           const std::string& type = "application/json") {
    return send("POST", "/v1/session", {"Content-Type: " + type}, body);
  }

  // The cookie value a sign-in with this body sets; empty when it fails.
  std::string sign_in_value(const std::string& body) {
    auto r = post_sign_in(body);
    if (!r || r->status != 204) {
      ADD_FAILURE() << "sign-in failed: " << (r ? r->body : "no reply");
      return "";
    }
    const std::string cookie = r->headers["set-cookie"];
    const size_t end = cookie.find(';');
    EXPECT_TRUE(cookie.starts_with("tolvo=")) << cookie;
    // 6 skips "tolvo=", and the value ends at the first ';', where the cookie's attributes begin.
    return cookie.substr(6, end - 6);
  }

  // A request signed in by the cookie value, with `x-tolvo-web: 1` when web.
  std::optional<server::testing::RawResponse> with_cookie(const std::string& value, const std::string& method,
                                                          const std::string& target, bool web,
                                                          std::optional<std::string> body = std::nullopt) {
    // Another cookie comes first, so every request here also checks that the session cookie is
    // found among several.
    std::vector<std::string> headers = {"Cookie: theme=dark; tolvo=" + value};
    if (web) headers.push_back("x-tolvo-web: 1");
    if (body) headers.push_back("Content-Type: application/json");
    return send(method, target, std::move(headers), std::move(body));
  }

  FakeClock clock_{kNow};
  std::string ann_, rob_;
};

TEST_F(SessionHttpTest, SignInWithAToken) {
  struct Case {
    std::string body;
    int status;
    std::string text;
  };
  // The first two bodies are tokens that nobody owns. An unknown ticket gets the used-or-expired
  // refusal, not the token refusal. None of these replies may set a cookie.
  const std::vector<Case> refused = {
      {R"({"token":"token-of-nobody"})", 401, "missing or wrong token"},
      {R"({"token":"token-of-ann-"})", 401, "missing or wrong token"},
      {R"({})", 401, "sign in with a token or a ticket, one of them"},
      {R"({"token":"x","ticket":"y"})", 401, "sign in with a token or a ticket, one of them"},
      {R"({"ticket":"y"})", 401, "that sign-in link has been used or has expired: open the page from Tolvo again"},
  };
  for (const Case& c : refused) {
    auto r = post_sign_in(c.body);
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->status, c.status) << c.body;
    EXPECT_EQ(r->body, c.text) << c.body;
    EXPECT_FALSE(r->has("set-cookie")) << c.body;
  }
  // The test tokens hold '-', which a browser sign-in refuses: give ann one
  // of letters and digits.
  ASSERT_TRUE(repo().add_token("ann", "annLetters42", "browser"));
  // The spaces and newline are trimmed, so this signs ann in with annLetters42.
  auto r = post_sign_in(R"({"token":"  annLetters42\n"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204) << r->body;
  EXPECT_TRUE(r->body.empty());
  // The cookie value starts with the hex digest of the token, a '.', the expiry second, and a '.'.
  // The test then skips the next 64 characters and checks the attributes that follow.
  const std::string value = protocol::hex_lower(store::token_digest("annLetters42").bytes) + "." +
                            std::to_string(kNow + kSessionSeconds) + ".";
  const std::string& cookie = r->headers["set-cookie"];
  ASSERT_TRUE(cookie.starts_with("tolvo=" + value)) << cookie;
  EXPECT_EQ(cookie.substr(6 + value.size() + 64),
            "; Path=/; Max-Age=2592000; HttpOnly; Secure; SameSite=Strict");
  // A sign-in reply carries no CORS allowance and asks for no referrer.
  EXPECT_FALSE(r->has("access-control-allow-origin"));
  EXPECT_EQ(r->headers["referrer-policy"], "no-referrer");
}

// A cross-site form can send these types only: the sign-in refuses them, so
// no other site can sign a browser into an account of its choosing.
TEST_F(SessionHttpTest, SignInTakesJsonOnly) {
  ASSERT_TRUE(repo().add_token("ann", "annLetters42", "browser"));
  // These are the content types a cross-site form can send. Each one is refused with 415 even
  // though the body is valid JSON for a real token.
  for (const std::string type :
       {"text/plain", "application/x-www-form-urlencoded", "multipart/form-data; boundary=x"}) {
    auto r = post_sign_in(R"({"token":"annLetters42"})", type);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 415) << type;
    EXPECT_FALSE(r->has("set-cookie")) << type;
  }
}

TEST_F(SessionHttpTest, TheCookieSignsRequestsIn) {
  ASSERT_TRUE(repo().add_token("ann", "annLetters42", "browser"));
  const std::string value = sign_in_value(R"({"token":"annLetters42"})");
  // A GET signed in by the cookie alone is accepted without x-tolvo-web.
  auto me = with_cookie(value, "GET", "/v1/me", false);
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status, 200) << me->body;
  EXPECT_EQ(me->body, R"({"user":"ann","folders":[]})");

  // The same cookie on a POST is refused until x-tolvo-web: 1 is added. With the header, the
  // folder is made.
  auto without = with_cookie(value, "POST", "/v1/folders", false, R"({"folder":"docs"})");
  ASSERT_TRUE(without);
  EXPECT_EQ(without->status, 403);
  EXPECT_EQ(without->body, kNeedsWebHeader);
  auto made = with_cookie(value, "POST", "/v1/folders", true, R"({"folder":"docs"})");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->status, 201) << made->body;

  // A bearer token decides over the cookie, and needs no x-tolvo-web.
  auto both = send("POST", "/v1/folders",
                   {"Authorization: Bearer " + rob_, "Cookie: tolvo=" + value, "Content-Type: application/json"},
                   R"({"folder":"robs"})");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->status, 201) << both->body;
  // An authorization header of another scheme is refused, cookie or not.
  auto basic = send("GET", "/v1/me", {"Authorization: bearer " + rob_, "Cookie: tolvo=" + value});
  // The scheme is matched by its exact case here. With a lowercase "bearer", the reply is 401 even
  // though a valid cookie is present, so the cookie is not used.
  ASSERT_TRUE(basic);
  EXPECT_EQ(basic->status, 401);
  EXPECT_EQ(basic->body, "missing or wrong token");
  // The folder made by the request with both credentials is in rob's account. This shows the
  // bearer token, not ann's cookie, chose the user.
  auto robs = call(rob_, "GET", "/v1/me");
  EXPECT_NE(robs->body.find(R"("folder":"robs")"), std::string::npos) << robs->body;
}

TEST_F(SessionHttpTest, ExpiredOrForgedCookies) {
  ASSERT_TRUE(repo().add_token("ann", "annLetters42", "browser"));
  const std::string value = sign_in_value(R"({"token":"annLetters42"})");
  std::string forged = value;
  // Changes only the last character, between '0' and '1', so the value differs from the signed one
  // in a single place.
  forged.back() = forged.back() == '0' ? '1' : '0';
  for (const std::string& v : {forged, std::string("nonsense")}) {
    auto r = with_cookie(v, "GET", "/v1/me", false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->body, "signed out: sign in again");
    // The header rule comes first.
    auto post = with_cookie(v, "POST", "/v1/folders", false, R"({"folder":"x"})");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 403);
  }
  // The cookie is still accepted one second before kNow + kSessionSeconds and refused at that
  // second itself.
  clock_.set_unix_seconds(kNow + kSessionSeconds - 1);
  EXPECT_EQ(with_cookie(value, "GET", "/v1/me", false)->status, 200);
  clock_.set_unix_seconds(kNow + kSessionSeconds);
  auto expired = with_cookie(value, "GET", "/v1/me", false);
  EXPECT_EQ(expired->status, 401);
  EXPECT_EQ(expired->body, "signed out: sign in again");
}

TEST_F(SessionHttpTest, RemovedTokenOrUserEndsTheSession) {
  ASSERT_TRUE(repo().add_token("ann", "annLetters42", "browser"));
  ASSERT_TRUE(repo().add_token("rob", "robLetters42", "browser"));
  const std::string anns = sign_in_value(R"({"token":"annLetters42"})");
  const std::string robs = sign_in_value(R"({"token":"robLetters42"})");
  // The cookies still verify after these removals, but the owner lookup finds nobody. The reply is
  // therefore "missing or wrong token", not "signed out".
  ASSERT_TRUE((*repo().store())->remove_token(store::token_digest("annLetters42")));
  ASSERT_TRUE(repo().remove_user("rob"));
  for (const std::string& v : {anns, robs}) {
    auto r = with_cookie(v, "GET", "/v1/me", false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->body, "missing or wrong token");
  }
}

TEST_F(SessionHttpTest, SignOut) {
  auto r = send("DELETE", "/v1/session");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(r->headers["set-cookie"], "tolvo=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Strict");
}

TEST_F(SessionHttpTest, TicketSignIn) {
  // Without any credential, the ticket route answers 401, since it is among the signed-in routes.
  auto none = send("POST", "/v1/session/ticket");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 401);

  auto issued = call(ann_, "POST", "/v1/session/ticket");
  ASSERT_TRUE(issued);
  ASSERT_EQ(issued->status, 200) << issued->body;
  EXPECT_EQ(issued->headers["content-type"], "application/json");
  const std::string ticket = issued->body.substr(11, 43);
  EXPECT_EQ(issued->body, R"({"ticket":")" + ticket + R"(","expires_in":120})");

  // The cookie is the issuing token's, a token the browser never saw.
  const std::string value = sign_in_value(R"({"ticket":")" + ticket + R"("})");
  // ann_ is ann's token text, so the cookie starts with that token's digest, which the browser
  // itself never sent.
  EXPECT_TRUE(value.starts_with(protocol::hex_lower(store::token_digest(ann_).bytes) + ".")) << value;
  auto again = post_sign_in(R"({"ticket":")" + ticket + R"("})");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 401);
  EXPECT_EQ(again->body, "that sign-in link has been used or has expired: open the page from Tolvo again");

  // A browser asks for one with its cookie, and must say it is the web client.
  auto bare = with_cookie(value, "POST", "/v1/session/ticket", false);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 403);
  EXPECT_EQ(bare->body, kNeedsWebHeader);
  auto from_cookie = with_cookie(value, "POST", "/v1/session/ticket", true);
  ASSERT_TRUE(from_cookie);
  ASSERT_EQ(from_cookie->status, 200) << from_cookie->body;

  // Expired by the server's clock.
  clock_.advance(kTicketLifetime);
  auto late = post_sign_in(R"({"ticket":")" + from_cookie->body.substr(11, 43) + R"("})");
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 401);
}

TEST_F(SessionHttpTest, TooManyTickets) {
  // Fills the table with tickets of other digests, so that ann's request finds no room.
  for (size_t i = 0; i < kMaxTickets; ++i)
    ASSERT_TRUE(session().issue_ticket(clock_, protocol::blake3("token " + std::to_string(i))));
  auto full = call(ann_, "POST", "/v1/session/ticket");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, 503);
  EXPECT_EQ(full->body, "too many sign-in tickets are waiting: try again in two minutes");
  // Once kTicketLifetime has passed, every filler ticket has expired, and a new ticket fits again.
  clock_.advance(kTicketLifetime);
  auto again = call(ann_, "POST", "/v1/session/ticket");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

// One token asking without end keeps only its newest tickets, and never
// fills the table for everyone else.
TEST_F(SessionHttpTest, OneTokenCannotCrowdOutOthers) {
  // 54 is 11 plus the 43 ticket characters. A shorter or failed reply gives an empty string, which
  // the later sign-ins then refuse.
  auto ask = [this](const std::string& token) {
    auto r = call(token, "POST", "/v1/session/ticket");
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no reply");
    return r && r->body.size() > 54 ? r->body.substr(11, 43) : std::string();
  };
  const std::string robs = ask(rob_);
  std::vector<std::string> anns;
  // ann asks kMaxTicketsPerToken + 1 times. Her first ticket is pushed out, as the 401 below
  // shows, while her second and newest still redeem.
  for (size_t i = 0; i <= kMaxTicketsPerToken; ++i) anns.push_back(ask(ann_));
  auto first = post_sign_in(R"({"ticket":")" + anns.front() + R"("})");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 401);
  EXPECT_EQ(first->body, "that sign-in link has been used or has expired: open the page from Tolvo again");
  EXPECT_FALSE(sign_in_value(R"({"ticket":")" + anns[1] + R"("})").empty());
  EXPECT_FALSE(sign_in_value(R"({"ticket":")" + anns.back() + R"("})").empty());

  // Even after ann asks kMaxTickets more times, rob still gets a new ticket, and his first ticket
  // still signs him in as rob.
  for (size_t i = 0; i < kMaxTickets; ++i) ask(ann_);
  const std::string later = ask(rob_);
  EXPECT_TRUE(sign_in_value(R"({"ticket":")" + robs + R"("})").starts_with(
      protocol::hex_lower(store::token_digest(rob_).bytes) + "."));
  EXPECT_FALSE(sign_in_value(R"({"ticket":")" + later + R"("})").empty());
}

// A server started with another key refuses every cookie of the old one.
TEST_F(SessionHttpTest, ReplacedKeySignsEveryoneOut) {
  ASSERT_TRUE(repo().add_token("ann", "annLetters42", "browser"));
  const std::string value = sign_in_value(R"({"token":"annLetters42"})");
  std::filesystem::remove(dir_ / "web" / "session.key");
  // With the file gone, load_session_key makes a new key from the system's random source and
  // writes it. The new key must differ from the one the cookie was signed with.
  auto key = load_session_key(dir_, Random::system());
  ASSERT_TRUE(key.has_value()) << key.error().fmt();
  EXPECT_NE(*key, session().key());
  // Later requests now verify cookies against the new key.
  web_state(*state_).session = std::make_shared<WebSession>(*key, Random::system());
  auto r = with_cookie(value, "GET", "/v1/me", false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body, "signed out: sign in again");
}

// Every route of a folder answers a cookie as it answers the token the
// cookie was made from; without x-tolvo-web, only GET and HEAD pass.
TEST_F(SessionHttpTest, RouteTableWalkWithTheCookie) {
  // rob has only read access to ann's folder "docs". The walk therefore compares refusals as well
  // as successes between token and cookie.
  ASSERT_TRUE(repo().add_folder("docs", {"ann"}));
  ASSERT_TRUE(repo().set_access("docs", "rob", protocol::Access::kRead));
  ASSERT_TRUE(repo().add_token("rob", "robLetters42", "browser"));
  const std::string cookie = sign_in_value(R"({"token":"robLetters42"})");
  struct Walked {
    std::string method;
    std::string target;
    std::optional<std::string> body;
  };
  std::vector<Walked> walk = {{"GET", "/v1/me", std::nullopt},
                              {"POST", "/v1/folders", R"({"folder":"robs"})"},
                              {"POST", "/v1/session/ticket", std::nullopt},
                              {"GET", "/v1/no/such/route", std::nullopt}};
  for (const server::ViewRoute& route : server::folder_routes()) {
    // Any method other than GET, POST or PUT is sent as DELETE.
    std::string method = route.method == server::Method::kGet    ? "GET"
                         : route.method == server::Method::kPost ? "POST"
                         : route.method == server::Method::kPut  ? "PUT"
                                                                 : "DELETE";
    std::string suffix(route.suffix);
    if (auto at = suffix.find("{user}"); at != std::string::npos) suffix.replace(at, 6, "rob");
    // Each route gets a body its handler can parse, chosen by suffix and method. Routes with no
    // match send no body.
    std::optional<std::string> body;
    if (route.suffix == "/commit") body = kCommitBody;
    if (route.suffix == "/chunks/upload") body = "";
    if (route.suffix.starts_with("/chunks/m") || route.suffix.starts_with("/chunks/d")) body = R"({"hashes":[]})";
    if (route.method == server::Method::kPut) body = route.suffix == "/name" ? R"({"name":"d"})" : R"({"access":"read"})";
    if (route.suffix == "/rename") body = R"({"folder":"docs"})";
    walk.push_back({method, "/v1/ns/docs" + suffix, body});
  }
  for (const Walked& w : walk) {
    const std::string what = w.method + " " + w.target;
    auto by_token = call("robLetters42", w.method, w.target, w.body);
    // A second folder of the same name would be refused.
    std::optional<std::string> cookie_body = w.body;
    if (w.target == "/v1/folders") cookie_body = R"({"folder":"robs2"})";
    auto by_cookie = with_cookie(cookie, w.method, w.target, true, cookie_body);
    ASSERT_TRUE(by_token && by_cookie) << what;
    EXPECT_EQ(by_cookie->status, by_token->status) << what;
    // Bodies are not compared for /v1/folders, where the two folder names differ, or for the
    // ticket route, which issues a new ticket on each call.
    if (w.target != "/v1/folders" && w.target != "/v1/session/ticket") {
      EXPECT_EQ(by_cookie->body, by_token->body) << what;
    }
    // The cookie is accepted on every route. Whatever refusal a route gives comes from the route
    // itself.
    EXPECT_NE(by_cookie->status, 401) << what << ": " << by_cookie->body;

    auto bare = with_cookie(cookie, w.method, w.target, false, w.body);
    ASSERT_TRUE(bare) << what;
    // Without x-tolvo-web, GET and HEAD still answer as the token does, compared by status only.
    // Every other method gets the header refusal.
    if (w.method == "GET") {
      EXPECT_EQ(bare->status, by_token->status) << what;
      auto head = with_cookie(cookie, "HEAD", w.target, false);
      ASSERT_TRUE(head) << what;
      EXPECT_EQ(head->status, by_token->status) << what;
    } else {
      EXPECT_EQ(bare->status, 403) << what;
      EXPECT_EQ(bare->body, kNeedsWebHeader) << what;
    }
  }
}

// ---- The key at start-up ----

class SessionStartTest : public ::testing::Test {
 protected:
  SessionStartTest() {
    // mkdtemp replaces the XXXXXX with a unique name and creates the directory, so each test
    // starts from an empty data directory.
    char tmpl[] = "/tmp/tolvo-session-XXXXXX";
    EXPECT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  ~SessionStartTest() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Result<std::shared_ptr<server::AppState>> build() {
    std::ostringstream warnings;
    // build_state runs the application's start hooks, load_session among them. Warnings go to a
    // stream that is never read, and the state's blocking pool is shut down before the state is
    // returned.
    auto state = server::build_state(dir_, app::start_hooks(), warnings);
    if (state) (*state)->blocking->shutdown();
    return state;
  }
  std::filesystem::path dir_;
};

TEST_F(SessionStartTest, MissingKeyIsMade) {
  auto state = build();
  ASSERT_TRUE(state.has_value()) << state.error().fmt();
  const std::string path = (dir_ / "web" / "session.key").string();
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The key file made at start-up can be read and written only by its owner.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The file holds exactly the lowercase hex of the key in use, with no trailing newline.
  EXPECT_EQ(text, protocol::hex_lower(web_state(**state).session->key()));
}

TEST_F(SessionStartTest, KeptKeyIsLoaded) {
  std::filesystem::create_directories(dir_ / "web");
  // 64 uppercase hex digits followed by a newline are accepted. Each "AA" pair reads as the byte
  // 0xaa.
  std::ofstream(dir_ / "web" / "session.key") << std::string(64, 'A') << "\n";
  auto state = build();
  ASSERT_TRUE(state.has_value()) << state.error().fmt();
  SessionKey want;
  want.fill(0xaa);
  EXPECT_EQ(web_state(**state).session->key(), want);
}

TEST_F(SessionStartTest, UnreadableKeyStopsStartUp) {
  std::filesystem::create_directories(dir_ / "web");
  const std::string path = (dir_ / "web" / "session.key").string();
  // The link points at its own name, so reading it fails with ELOOP. Start-up stops with that
  // error, and the message names the path.
  ASSERT_EQ(::symlink("session.key", path.c_str()), 0);
  auto state = build();
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error().fmt(), "read " + path + ": " + Error::os(ELOOP).fmt());
}

TEST_F(SessionStartTest, MalformedKeyStopsStartUp) {
  std::filesystem::create_directories(dir_ / "web");
  const std::string path = (dir_ / "web" / "session.key").string();
  // 62 hex digits is two short of the 64 required, so start-up stops. The message tells the
  // operator how to recover, and what recovering costs.
  std::ofstream(path) << std::string(62, 'a');
  auto state = build();
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error().fmt(), path + " is not a session key (64 hex digits): remove it, and a new one is "
                                        "made, which signs every browser out");
}

}  // namespace
}  // namespace tolvo::web
