#include "web/session_api.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/blake3.h"
#include "store/users.h"

namespace tolvo::web {
namespace {

using protocol::Hash;

SessionKey test_key() {
  SessionKey key;
  key.fill(5);
  return key;
}

class SessionApiTest : public ::testing::Test {
 protected:
  FakeClock clock_{1700000000};
  FakeRandom random_;
  WebSession session_{test_key(), clock_, random_};
  const Hash digest_ = protocol::blake3(std::string_view("abc123"));

  std::string ticket() {
    auto t = session_.issue_ticket(digest_);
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
    auto got = sign_in_digest(session_, c.body);
    if (!c.refusal) {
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
  auto got = sign_in_digest(session_, {.token = "  Tok3n\n", .ticket = {}});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, store::token_digest("Tok3n"));
}

TEST_F(SessionApiTest, BothGivenLeavesTheTicket) {
  const std::string t = ticket();
  EXPECT_FALSE(sign_in_digest(session_, {.token = "abc123", .ticket = t}).has_value());
  EXPECT_EQ(session_.redeem_ticket(t), digest_);
}

TEST_F(SessionApiTest, ExpiredTicket) {
  const std::string t = ticket();
  clock_.advance(kTicketLifetime);
  auto got = sign_in_digest(session_, {.token = {}, .ticket = t});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().body, "that sign-in link has been used or has expired: open the page from Tolvo again");
}

TEST_F(SessionApiTest, SessionCredentialTable) {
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
    auto got = session_credential(session_, request);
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
  EXPECT_EQ(*reply.header("set-cookie"), "tolvo=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Strict");
}

TEST_F(SessionApiTest, NewTicket) {
  server::Request request;
  request.ext.presented = server::Presented{digest_};
  server::Response reply = new_ticket(session_, request);
  ASSERT_EQ(reply.status, 200);
  // {"ticket":"<43>","expires_in":120}
  ASSERT_EQ(reply.body.size(), std::string(R"({"ticket":"","expires_in":120})").size() + 43) << reply.body;
  const std::string t = reply.body.substr(11, 43);
  EXPECT_EQ(reply.body, R"({"ticket":")" + t + R"(","expires_in":120})");
  EXPECT_EQ(session_.redeem_ticket(t), digest_);
}

TEST_F(SessionApiTest, NewTicketWhenFull) {
  for (size_t i = 0; i < kMaxTickets; ++i) ticket();
  server::Request request;
  request.ext.presented = server::Presented{digest_};
  server::Response reply = new_ticket(session_, request);
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, "too many sign-in tickets are waiting: try again in two minutes");
}

}  // namespace
}  // namespace tolvo::web
