/*
 * Checks the embedded client from three sides: the page and asset responses with their headers in
 * order, agreement between the embedded files and the source directory TOLVO_CLIENT_DIR, and,
 * through a running server, that the page and its files answer with no token and with a wrong one.
 * It also scans the sources for outside references and for calls in the script that build markup
 * from strings.
 */
#include "web/client_files.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "web/web_testing.h"

namespace tolvo::web {
namespace {

// Reads the file in binary so that the bytes compare exactly with the embedded copy.
std::string source_file(const std::string& name) {
  std::ifstream in(std::string(TOLVO_CLIENT_DIR) + "/" + name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Keeps the headers in the order they were added, so tests can check order as well as values.
std::vector<std::pair<std::string, std::string>> headers(const server::Response& r) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h : r.headers) out.emplace_back(h.name, h.value);
  return out;
}

TEST(ClientFilesTest, ThePageWithItsHeadersInOrder) {
  server::Response r = index_page();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, source_file("index.html"));
  // The policy's length is pinned, so any edit to the policy must also update this test.
  EXPECT_EQ(kPagePolicy.size(), 206u);
  EXPECT_THAT(headers(r), ::testing::ElementsAre(
                              std::pair{"content-type", "text/html; charset=utf-8"},
                              std::pair{"content-security-policy", std::string(kPagePolicy)},
                              std::pair{"x-content-type-options", "nosniff"},
                              std::pair{"x-frame-options", "DENY"},
                              std::pair{"cache-control", "no-cache"}));
}

TEST(ClientFilesTest, AssetsByExactName) {
  struct Case {
    const char* file;
    int status;
    const char* type;
  };
  // Lookups are exact: another case, the page, a longer name containing a known extension, and the
  // empty name all get 404.
  const Case cases[] = {
      {"app.js", 200, "text/javascript; charset=utf-8"},
      {"app.css", 200, "text/css; charset=utf-8"},
      {"icon.svg", 200, "image/svg+xml"},
      {"App.js", 404, nullptr},
      {"index.html", 404, nullptr},
      {"app.js.map", 404, nullptr},
      {"", 404, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    server::Response r = web_asset(c.file);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body, source_file(c.file));
      EXPECT_THAT(headers(r), ::testing::ElementsAre(std::pair{"content-type", c.type},
                                                   std::pair{"x-content-type-options", "nosniff"},
                                                   std::pair{"cache-control", "no-cache"}));
    } else {
      EXPECT_EQ(r.body, "no such file");
    }
  }
  // A name with a NUL inside is not the name without it.
  EXPECT_EQ(web_asset(std::string_view("app.js\0", 7)).status, 404);
}

// Every file of src/web/client/ is carried, byte for byte, and every one but
// the page is served under its name: a file of a new kind needs its type.
TEST(ClientFilesTest, EveryClientFileIsCarriedAndServed) {
  std::vector<std::string> on_disk;
  // Directory entries come in no set order, so they are sorted to match the embedded list, which
  // is in name order.
  for (const auto& entry : std::filesystem::directory_iterator(TOLVO_CLIENT_DIR)) {
    on_disk.push_back(entry.path().filename().string());
  }
  std::sort(on_disk.begin(), on_disk.end());
  std::vector<std::string> carried;
  for (const embedded::File& file : embedded::files) carried.emplace_back(file.name);
  EXPECT_EQ(carried, on_disk);
  for (const embedded::File& file : embedded::files) {
    SCOPED_TRACE(file.name);
    EXPECT_EQ(file.bytes, source_file(std::string(file.name)));
    const server::Response r = web_asset(file.name);
    // The page is embedded but is served only as the page, never as an asset.
    if (file.name == "index.html") {
      EXPECT_EQ(r.status, 404);
      continue;
    }
    // A file of a new kind without an entry in the type table fails here.
    EXPECT_TRUE(asset_type(file.name).has_value());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, file.bytes);
  }
}

TEST(ClientFilesTest, TypesByExtension) {
  const std::pair<const char*, std::optional<std::string_view>> cases[] = {
      {"app.js", "text/javascript; charset=utf-8"},
      {"other.css", "text/css; charset=utf-8"},
      {"logo.svg", "image/svg+xml"},
      {"index.html", std::nullopt},
      {"app.js.map", std::nullopt},
      {"app.JS", std::nullopt},
      {"js", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(asset_type(name), type) << name;
}

// The page loads nothing from anywhere but this server, and the script
// never builds markup from strings.
TEST(ClientFilesTest, NoOutsideReferenceAndNoMarkupSinks) {
  for (const char* name : {"index.html", "app.js", "app.css", "icon.svg"}) {
    SCOPED_TRACE(name);
    std::string text = source_file(name);
    // The SVG namespace is an identifier and not a fetch, so it is removed before the search for
    // absolute URLs.
    std::string without_svg_namespace =
        std::regex_replace(text, std::regex("http://www\\.w3\\.org/2000/svg"), "");
    EXPECT_EQ(without_svg_namespace.find("http://"), std::string::npos);
    EXPECT_EQ(without_svg_namespace.find("https://"), std::string::npos);
    EXPECT_EQ(text.find("@import"), std::string::npos);
    // The lookahead lets only data: through, so any url( whose argument, quoted or not, starts
    // with anything else fails.
    EXPECT_FALSE(std::regex_search(text, std::regex("url\\(\\s*['\"]?(?!data:)")));
  }
  std::string script = source_file("app.js");
  // Each of these builds markup, code or inline style from a string.
  for (const char* sink : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write",
                           "eval(", "new Function", "setAttribute('style'",
                           "setAttribute(\"style\""}) {
    EXPECT_EQ(script.find(sink), std::string::npos) << sink;
  }
  std::string page = source_file("index.html");
  // Inline style in the page would be blocked by the policy's style-src 'self', so none may
  // appear.
  EXPECT_EQ(page.find("style="), std::string::npos);
  EXPECT_EQ(page.find("<style"), std::string::npos);
}

}  // namespace
}  // namespace tolvo::web

namespace tolvo::web {
namespace {

// send() comes from the fixture; these tests use it as a request to the server that returns
// status, headers and body.
class ClientFilesHttpTest : public testing::WebAppTest {};

// The page and its files answer without credentials, and also with a wrong
// one: they are outside authentication.
TEST_F(ClientFilesHttpTest, ServedOutsideSignInWithTheirHeaders) {
  struct Case {
    std::string target;
    int status;
    std::string_view body;
  };
  // The file name is percent-decoded before lookup, so app%2Ejs is app.js, and any link under /s/
  // gets the page.
  const Case cases[] = {
      {"/", 200, embedded::index_html},
      {"/s/anything-at-all", 200, embedded::index_html},
      {"/s/no%20such%20link", 200, embedded::index_html},
      {"/web/app.js", 200, embedded::app_js},
      {"/web/app%2Ejs", 200, embedded::app_js},
      {"/web/app.css", 200, embedded::app_css},
      {"/web/icon.svg", 200, embedded::icon_svg},
      {"/web/App.js", 404, "no such file"},
      {"/web/index.html", 404, "no such file"},
  };
  for (const Case& c : cases) {
    // Each target is tried with no credentials and with a wrong bearer token, and both must give
    // the same answer.
    for (const std::vector<std::string>& credentials :
         {std::vector<std::string>{}, std::vector<std::string>{"Authorization: Bearer nope"}}) {
      SCOPED_TRACE(c.target + (credentials.empty() ? "" : " with a wrong token"));
      auto get = send("GET", c.target, credentials);
      ASSERT_TRUE(get);
      EXPECT_EQ(get->status, c.status);
      EXPECT_EQ(get->body, c.body);
      // These header checks apply to 404s as well as to files.
      EXPECT_EQ(get->headers["referrer-policy"], "no-referrer");
      EXPECT_FALSE(get->has("etag"));
      EXPECT_FALSE(get->has("last-modified"));
      // A refused name stops here, because the remaining checks need a served file.
      if (c.status != 200) continue;
      // Only the page carries the security policy.
      EXPECT_EQ(get->has("content-security-policy"), c.target == "/" || c.target.starts_with("/s/"));
      // HEAD answers with the length and type of the GET but with no body.
      auto head = send("HEAD", c.target, credentials);
      ASSERT_TRUE(head);
      EXPECT_EQ(head->status, 200);
      EXPECT_EQ(head->body, "");
      EXPECT_EQ(head->headers["content-length"], std::to_string(c.body.size()));
      EXPECT_EQ(head->headers["content-type"], get->headers["content-type"]);
    }
  }
  // An empty file name does not reach the files: it falls to sign-in.
  auto empty = send("GET", "/web/");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 401);
}

}  // namespace
}  // namespace tolvo::web
