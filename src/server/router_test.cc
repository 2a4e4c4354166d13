/*
 * Tests the router and route groups through their handle tasks, each run to completion on an
 * io_context with co_spawn and a future. The echo handler writes what reached it: its name, then
 * params in the order they were added, then body_limit. One expected string therefore pins
 * matching, decoding and limits together. Tables cover path-then-method matching, 405 allow lists,
 * percent-decoding with its UTF-8 check, the fallback, tail parameters, and one group mounted
 * under two prefixes behind recording layers and no_referrer_layer.
 */
#include "server/router.h"

#include <future>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "server/pipeline.h"

namespace tolvo::server {
namespace {

// What a route saw of the request.
Handler echo(std::string name) {
  // For a mounted route, params show the prefix's parameters first and the suffix's after, as
  // decode_suffix appends them.
  return [name](Request& r) -> Task<Response> {
    std::string text = name;
    for (const auto& [k, v] : r.params) text += " " + k + "=" + v;
    text += " limit=" + std::to_string(r.body_limit);
    co_return plain_text(200, text);
  };
}

class RouterTest : public ::testing::Test {
 protected:
  // Five routes on disjoint paths. info and commit set their own body limits; the rest echo the
  // 2097152 that a route without one gets.
  RouterTest() {
    router_.route({Method::kGet}, "/v1/me", echo("me"));
    router_.route({Method::kPost}, "/v1/folders", echo("folders"));
    router_.route({Method::kGet}, "/v1/ns/{ns}/info", echo("info"), 128);
    router_.route({Method::kPut, Method::kDelete}, "/v1/ns/{ns}/access/{user}", echo("access"));
    router_.route({Method::kPost}, "/v1/ns/{ns}/commit", echo("commit"), 1 << 20);
  }

  // A fresh io_context per call. run returns once the spawned task is done, and get returns its
  // Response or rethrows what it threw.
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
  // Each row is one request; a 405 row expects an empty body, since the 405 carries none.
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
    // A 405 has no content-type, while the plain_text answers of handlers and fallback name
    // text/plain.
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
  // Only a 405 names allow: neither a served request nor one sent to the fallback has it.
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
  // Every row is a GET, which among these paths only info answers.
  for (const Case& c : cases) {
    Response r = handle(Method::kGet, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  // A path that is not UTF-8 under another method is still only a 405.
  EXPECT_EQ(handle(Method::kPost, "/v1/ns/%FF/info").status, 405);
}

TEST_F(RouterTest, FallbackTakesUnknownPaths) {
  // The fallback sees path() without the query: "/elsewhere?q" echoes "/elsewhere", under the 401
  // this fallback chose.
  router_.fallback([](Request& r) -> Task<Response> { co_return plain_text(401, std::string(r.path())); });
  Response r = handle(Method::kGet, "/elsewhere?q");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "/elsewhere");
  // A known path keeps its 405 over the fallback.
  EXPECT_EQ(handle(Method::kPut, "/v1/me").status, 405);
}

// A layer that admits only the one value of its prefix's parameter, and
// records which parameters it saw.
Layer only(std::string param, std::string admitted, std::string refusal, std::string* seen) {
  // Captures by copy, so every mount holds its own values and only the pointer seen is shared with
  // the test.
  return [=](Handler next) -> Handler {
    return [=](Request& r) -> Task<Response> {
      *seen = "";
      // Records params when the layer runs. Only the prefix's parameter is there, already decoded,
      // since the suffix's are decoded below the layer.
      for (const auto& [k, v] : r.params) *seen += k + "=" + v + " ";
      // A missing parameter is refused the same as a wrong value.
      const std::string* value = r.param(param);
      // The inner lambda is no coroutine, so a refusal goes out through reply_now.
      if (value == nullptr || *value != admitted) return reply_now(plain_text(404, refusal));
      return next(r);
    };
  };
}

// One group of routes under two prefixes behind two layers.
TEST(RouteGroupTest, MountedUnderTwoPrefixes) {
  // Group limit 64 for every route but upload, which sets 10.
  RouteGroup group(64);
  group.route({Method::kGet}, "/item/{object}", echo("item"));
  group.route({Method::kPost}, "/upload", echo("upload"), 10);
  // An empty suffix makes a route of the prefix itself, "/v1/ns/{ns}" and "/v1/links/{link}".
  group.route({Method::kGet}, "", echo("root"));
  group.route({Method::kGet}, "/files/{*path}", echo("files"));
  group.route({Method::kGet}, "/page", [](Request&) -> Task<Response> {
    co_return plain_text(200, "page").with_header("Referrer-Policy", "origin");
  });
  std::string seen_ns, seen_link;
  Router router;
  // A plain route beside the mount's paths; no layer runs for it, so its row expects seen_ns
  // empty.
  router.route({Method::kGet}, "/v1/ns/{ns}/other", echo("other"));
  router.mount("/v1/ns/{ns}", group, only("ns", "docs", "no folder here", &seen_ns));
  router.mount("/v1/links/{link}", group, only("link", "good", "no link here", &seen_link));
  // no_referrer_layer wraps the whole router, so every answer, 404 and 405 included, must carry
  // its policy.
  Handler app = no_referrer_layer([&router](Request& r) { return router.handle(r); });

  auto handle = [&](Method method, std::string target) {
    Request req;
    req.method = method;
    req.target = std::move(target);
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, app(req), boost::asio::use_future);
    io.run();
    return done.get();
  };
  // ns_layer_saw is what the ns mount's layer recorded, empty when that layer did not run.
  struct Case {
    Method method;
    std::string target;
    int status;
    std::string body;
    std::string ns_layer_saw;
  } cases[] = {
      // The group's limit, or the route's own; the same under both prefixes.
      {Method::kGet, "/v1/ns/docs/item/ab", 200, "item ns=docs object=ab limit=64", "ns=docs "},
      {Method::kGet, "/v1/links/good/item/ab", 200, "item link=good object=ab limit=64", ""},
      {Method::kPost, "/v1/ns/docs/upload", 200, "upload ns=docs limit=10", "ns=docs "},
      {Method::kPost, "/v1/links/good/upload", 200, "upload link=good limit=10", ""},
      {Method::kGet, "/v1/ns/docs", 200, "root ns=docs limit=64", "ns=docs "},
      {Method::kGet, "/v1/ns/docs/other", 200, "other ns=docs limit=2097152", ""},
      // Each prefix behind its own layer.
      {Method::kGet, "/v1/ns/good/item/ab", 404, "no folder here", "ns=good "},
      {Method::kGet, "/v1/links/docs/item/ab", 404, "no link here", ""},
      // The prefix's parameter is decoded before the layer, the suffix's
      // only after it: a bad one under a refused prefix gets the refusal.
      {Method::kGet, "/v1/ns/d%6Fcs/item/a%20b", 200, "item ns=docs object=a b limit=64", "ns=docs "},
      {Method::kGet, "/v1/ns/nothing/item/%FF", 404, "no folder here", "ns=nothing "},
      {Method::kGet, "/v1/links/bad/item/%FF", 404, "no link here", ""},
      {Method::kGet, "/v1/ns/docs/item/%FF", 400, "Invalid URL: a path segment is not UTF-8 once percent-decoded",
       "ns=docs "},
      {Method::kGet, "/v1/ns/%FF/item/ab", 400, "Invalid URL: a path segment is not UTF-8 once percent-decoded", ""},
      // A tail takes the rest of the path, '/' and all, decoded; never
      // nothing.
      {Method::kGet, "/v1/ns/docs/files/a/b%20c/", 200, "files ns=docs path=a/b c/ limit=64", "ns=docs "},
      {Method::kGet, "/v1/ns/docs/files/x", 200, "files ns=docs path=x limit=64", "ns=docs "},
      {Method::kGet, "/v1/ns/docs/files/", 404, "no such endpoint", ""},
      {Method::kGet, "/v1/ns/docs/files", 404, "no such endpoint", ""},
      {Method::kGet, "/v1/ns/nothing/files/%FF", 404, "no folder here", "ns=nothing "},
      // Matching comes before the layer: a wrong method never reaches it.
      {Method::kPost, "/v1/ns/nothing/item/ab", 405, "", ""},
  };
  for (const Case& c : cases) {
    // Reset per row, so a row whose request never reaches the ns layer reads empty.
    seen_ns = "";
    Response r = handle(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(seen_ns, c.ns_layer_saw) << c.target;
    ASSERT_NE(r.header("referrer-policy"), nullptr) << c.target;
    EXPECT_EQ(*r.header("referrer-policy"), "no-referrer") << c.target;
  }

  // A policy the handler set is replaced, not joined by a second one.
  Response page = handle(Method::kGet, "/v1/links/good/page");
  EXPECT_EQ(page.body, "page");
  int policies = 0;
  // Counted case-insensitively: the handler wrote "Referrer-Policy", and exactly one such header,
  // naming no-referrer, must be left.
  for (const Header& h : page.headers) {
    if (!iequals(h.name, "referrer-policy")) continue;
    ++policies;
    EXPECT_EQ(h.value, "no-referrer");
  }
  EXPECT_EQ(policies, 1);
}

TEST(RouteGroupTest, TailOnAPlainRoute) {
  Router router;
  router.route({Method::kGet}, "/", echo("page"));
  router.route({Method::kGet}, "/web/{*file}", echo("asset"));
  // One io_context for every call, so restart is needed: run returns once it has no work, and a
  // later run does nothing until restart.
  boost::asio::io_context io;
  auto handle = [&](std::string target) {
    Request req;
    req.method = Method::kGet;
    req.target = std::move(target);
    auto done = boost::asio::co_spawn(io, router.handle(req), boost::asio::use_future);
    io.restart();
    io.run();
    return done.get();
  };
  EXPECT_EQ(handle("/").body, "page limit=2097152");
  EXPECT_EQ(handle("/web/app.js").body, "asset file=app.js limit=2097152");
  // The empty segment between the slashes stays in the tail, which rest_of spans as sent.
  EXPECT_EQ(handle("/web/a//b").body, "asset file=a//b limit=2097152");
  // "/web/" leaves an empty rest, which a tail never matches, so it gets the fallback's 404.
  EXPECT_EQ(handle("/web/").status, 404);
  // A plain route decodes all its parameters in handle, so a lone %C3 lead byte gets 400 there.
  EXPECT_EQ(handle("/web/%C3").status, 400);
}

// Rows of input and output: a '%' missing one or both hex digits is copied, and "%00" gives one
// NUL byte.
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
