#include "server/router.h"

#include <future>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace tolvo::server {
namespace {

// What a route saw of the request.
Handler echo(std::string name) {
  return [name](Request& r) -> Task<Response> {
    std::string text = name;
    for (const auto& [k, v] : r.params) text += " " + k + "=" + v;
    text += " limit=" + std::to_string(r.body_limit);
    co_return plain_text(200, text);
  };
}

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    router_.route({Method::kGet}, "/v1/me", echo("me"));
    router_.route({Method::kPost}, "/v1/folders", echo("folders"));
    router_.route({Method::kGet}, "/v1/ns/{ns}/info", echo("info"), 128);
    router_.route({Method::kPut, Method::kDelete}, "/v1/ns/{ns}/access/{user}", echo("access"));
    router_.route({Method::kPost}, "/v1/ns/{ns}/commit", echo("commit"), 1 << 20);
  }

  Response handle(Method method, std::string target) {
    Request req;
    req.method = method;
    req.target = std::move(target);
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, router_.handle(req), boost::asio::use_future);
    io.run();
    return done.get();
  }

  Router router_;
};

TEST_F(RouterTest, MatchesPathThenMethod) {
  struct Case {
    Method method;
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {Method::kGet, "/v1/me", 200, "me limit=2097152"},
      {Method::kGet, "/v1/me?x=1", 200, "me limit=2097152"},
      // GET answers HEAD; the engine leaves the body out.
      {Method::kHead, "/v1/me", 200, "me limit=2097152"},
      {Method::kPost, "/v1/me", 405, ""},
      {Method::kOther, "/v1/me", 405, ""},
      // HEAD is not implied by anything but GET.
      {Method::kHead, "/v1/folders", 405, ""},
      {Method::kGet, "/v1/ns/a/info", 200, "info ns=a limit=128"},
      {Method::kDelete, "/v1/ns/a/access/bob", 200, "access ns=a user=bob limit=2097152"},
      {Method::kGet, "/v1/ns/a/access/bob", 405, ""},
      {Method::kPost, "/v1/ns/a/commit", 200, "commit ns=a limit=1048576"},
      // Literal segments are compared as sent.
      {Method::kGet, "/v1/me/", 404, "no such endpoint"},
      {Method::kGet, "//v1/me", 404, "no such endpoint"},
      {Method::kGet, "/v1/%6De", 404, "no such endpoint"},
      {Method::kGet, "/V1/me", 404, "no such endpoint"},
      {Method::kGet, "/v1/ns//info", 404, "no such endpoint"},
      {Method::kGet, "/v1/ns/a/b/info", 404, "no such endpoint"},
      {Method::kGet, "/", 404, "no such endpoint"},
      {Method::kGet, "", 404, "no such endpoint"},
  };
  for (const Case& c : cases) {
    Response r = handle(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    if (c.status == 405) {
      EXPECT_EQ(r.header("content-type"), nullptr) << c.target;
    } else {
      ASSERT_NE(r.header("content-type"), nullptr) << c.target;
      EXPECT_EQ(*r.header("content-type"), "text/plain; charset=utf-8");
    }
  }
}

TEST_F(RouterTest, MethodNotAllowedNamesThePathsMethods) {
  // One path over two routes, added out of order.
  router_.route({Method::kDelete}, "/v1/two", echo("two"));
  router_.route({Method::kPost, Method::kGet}, "/v1/two", echo("two"));
  struct Case {
    Method method;
    std::string target;
    std::string allow;
  } cases[] = {
      {Method::kPost, "/v1/me", "GET, HEAD"},
      {Method::kOther, "/v1/me?x", "GET, HEAD"},
      {Method::kGet, "/v1/folders", "POST"},
      {Method::kGet, "/v1/ns/a/access/bob", "PUT, DELETE"},
      {Method::kPut, "/v1/two", "GET, HEAD, POST, DELETE"},
  };
  for (const Case& c : cases) {
    Response r = handle(c.method, c.target);
    EXPECT_EQ(r.status, 405) << c.target;
    EXPECT_EQ(r.body, "") << c.target;
    ASSERT_NE(r.header("allow"), nullptr) << c.target;
    EXPECT_EQ(*r.header("allow"), c.allow) << c.target;
  }
  EXPECT_EQ(handle(Method::kGet, "/v1/me").header("allow"), nullptr);
  EXPECT_EQ(handle(Method::kGet, "/v1/nowhere").header("allow"), nullptr);
}

TEST_F(RouterTest, ParametersArePercentDecodedAfterMatching) {
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/v1/ns/my%20files/info", 200, "info ns=my files limit=128"},
      // An encoded '/' stays inside its segment.
      {"/v1/ns/a%2Fb/info", 200, "info ns=a/b limit=128"},
      {"/v1/ns/%C3%A9t%C3%A9/info", 200, "info ns=\xc3\xa9t\xc3\xa9 limit=128"},
      // A '%' without two hex digits stays as it is.
      {"/v1/ns/100%/info", 200, "info ns=100% limit=128"},
      {"/v1/ns/%zz%4/info", 200, "info ns=%zz%4 limit=128"},
      {"/v1/ns/a+b/info", 200, "info ns=a+b limit=128"},
      // Not UTF-8 once decoded.
      {"/v1/ns/%FF/info", 400, "Invalid URL: a path segment is not UTF-8 once percent-decoded"},
      {"/v1/ns/%C3/info", 400, "Invalid URL: a path segment is not UTF-8 once percent-decoded"},
  };
  for (const Case& c : cases) {
    Response r = handle(Method::kGet, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  // A path that is not UTF-8 under another method is still only a 405.
  EXPECT_EQ(handle(Method::kPost, "/v1/ns/%FF/info").status, 405);
}

TEST_F(RouterTest, FallbackTakesUnknownPaths) {
  router_.fallback([](Request& r) -> Task<Response> { co_return plain_text(401, std::string(r.path())); });
  Response r = handle(Method::kGet, "/elsewhere?q");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "/elsewhere");
  // A known path keeps its 405 over the fallback.
  EXPECT_EQ(handle(Method::kPut, "/v1/me").status, 405);
}

TEST(PercentDecodeTest, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},         {"abc", "abc"},   {"%41", "A"},     {"%4a%4A", "JJ"},
      {"%", "%"},       {"%4", "%4"},     {"%g1", "%g1"},   {"a%", "a%"},
      {"%2541", "%41"}, {"%00", std::string(1, '\0')},
  };
  for (const Case& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tolvo::server
