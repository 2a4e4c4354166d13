/*
 * Tests the helpers of content_headers.h through their plain outputs. Range parsing is checked as
 * a table of header values and file sizes against a short text form of the RangeRequest. The other
 * helpers are compared directly, including the exact order and values of a content reply's
 * headers.
 */
#include "web/content_headers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvo::web {
namespace {

using server::Header;

// Folds a RangeRequest into one comparable string: "ignored", "416" when unsatisfiable, or
// "start..end" with end exclusive.
std::string show(const RangeRequest& r) {
  switch (r.kind) {
    case RangeRequest::Kind::kIgnored:
      return "ignored";
    case RangeRequest::Kind::kUnsatisfiable:
      return "416";
    case RangeRequest::Kind::kSatisfiable:
      return std::to_string(r.start) + ".." + std::to_string(r.end);
  }
  // Reached only for a kind value outside the enum.
  return "?";
}

// Rows cover the three range forms, the cut at the end, 416 at or past the end and for a zero
// suffix, every form on an empty file, white space and '+', 64-bit limits, and control or
// non-ASCII bytes.
TEST(ParseRange, Table) {
  struct Case {
    std::string value;
    uint64_t size;
    std::string want;
  } cases[] = {
      {"bytes=0-0", 10, "0..1"},
      {"bytes=-3", 10, "7..10"},
      {"bytes=-30", 10, "0..10"},
      {"bytes=3-99", 10, "3..10"},
      {"bytes=3-", 10, "3..10"},
      {"bytes=9-9", 10, "9..10"},
      {"bytes=0-9", 10, "0..10"},
      {"bytes=5-2", 10, "ignored"},
      {"bytes=0-1,4-5", 10, "ignored"},
      {"Bytes=0-1", 10, "ignored"},
      {"bytes=x-1", 10, "ignored"},
      {"bytes=-", 10, "ignored"},
      {"bytes=", 10, "ignored"},
      {"bytes", 10, "ignored"},
      {"bytes=1", 10, "ignored"},
      {"bytes=10-", 10, "416"},
      {"bytes=10-20", 10, "416"},
      {"bytes=-0", 10, "416"},
      {"bytes=-+0", 10, "416"},
      {"bytes=0-0", 0, "ignored"},
      {"bytes=-5", 0, "ignored"},
      {"bytes=5-", 0, "ignored"},
      {"  bytes=1-2  ", 10, "1..3"},
      {"\tbytes= 1 - 2 ", 10, "1..3"},
      {"bytes=+5-+6", 10, "5..7"},
      {"bytes=+-6", 10, "ignored"},
      {"bytes=++5-6", 10, "ignored"},
      {"bytes=+-", 10, "ignored"},
      {"bytes=-+", 10, "ignored"},
      {"bytes=--3", 10, "ignored"},
      {"bytes=1--3", 10, "ignored"},
      {"bytes=1-2-3", 10, "ignored"},
      {"bytes=0x1-2", 10, "ignored"},
      {"bytes=1 2-3", 10, "ignored"},
      {"bytes=0-18446744073709551615", 10, "0..10"},
      {"bytes=0-18446744073709551616", 10, "ignored"},
      {"bytes=18446744073709551615-", 10, "416"},
      {"bytes=-18446744073709551615", 10, "0..10"},
      {"bytes=0-1\x01", 10, "ignored"},
      {"bytes=0-1\x7f", 10, "ignored"},
      {"bytes=0-1\xc3\xa9", 10, "ignored"},
      {"bytes=0-1\r\n", 10, "ignored"},
      {"bytes = 0-1", 10, "ignored"},
      {"items=0-1", 10, "ignored"},
  };
  for (const auto& c : cases) {
    // Sent under the name "Range", so every row also checks that the lookup ignores case.
    const std::vector<Header> headers = {{"Range", c.value}};
    EXPECT_EQ(show(parse_range(headers, c.size)), c.want) << "'" << c.value << "' on " << c.size;
  }
}

TEST(ParseRange, OnlyTheFirstRangeHeaderCounts) {
  EXPECT_EQ(show(parse_range({}, 10)), "ignored");
  // The first header whose name matches, ignoring case, wins over a later lower-case one.
  EXPECT_EQ(show(parse_range({{"accept", "x"}, {"RANGE", "bytes=1-1"}, {"range", "bytes=2-2"}}, 10)),
            "1..2");
  // An ignored first range header is not replaced by a later valid one.
  EXPECT_EQ(show(parse_range({{"range", "bytes=5-1"}, {"range", "bytes=2-2"}}, 10)), "ignored");
}

TEST(IfRange, OnlyTheExactStrongTagKeepsTheRange) {
  // Shaped as etag_for makes it: 32 lower-case hex digits in double quotes.
  const std::string etag = "\"00112233445566778899aabbccddeeff\"";
  EXPECT_TRUE(if_range_holds({}, etag));
  EXPECT_TRUE(if_range_holds({{"If-Range", etag}}, etag));
  // A weak prefix, a missing pair of quotes, upper-case digits, a date and an empty value each
  // fail the exact match.
  for (std::string other : {std::string("W/") + etag, std::string("00112233445566778899aabbccddeeff"),
                            std::string("\"00112233445566778899AABBCCDDEEFF\""),
                            std::string("Sat, 12 Dec 2026 20:00:00 GMT"), std::string("")}) {
    EXPECT_FALSE(if_range_holds({{"if-range", other}}, etag)) << other;
  }
  // Only the first if-range is compared, even when a later one matches.
  EXPECT_FALSE(if_range_holds({{"if-range", "\"x\""}, {"if-range", etag}}, etag));
}

// Rows cover case folding, the last extension only, a name that is only an extension, no extension
// or an empty one, an extension over eight letters, and a non-ASCII byte.
TEST(MimeForName, Table) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"a.txt", "text/plain; charset=utf-8"},
      {"README.MD", "text/plain; charset=utf-8"},
      {"notes.markdown", "text/plain; charset=utf-8"},
      {"page.html", "text/html; charset=utf-8"},
      {"page.HtM", "text/html; charset=utf-8"},
      {"archive.TAR.GZ", "application/gzip"},
      {"x.tgz", "application/gzip"},
      {"doc.pdf", "application/pdf"},
      {"pic.jpeg", "image/jpeg"},
      {"pic.svg", "image/svg+xml"},
      {"song.oga", "audio/ogg"},
      {"film.m4v", "video/mp4"},
      {"film.mkv", "video/x-matroska"},
      {"data.json", "application/json"},
      {"notes.", "application/octet-stream"},
      {"Makefile", "application/octet-stream"},
      {".bashrc", "application/octet-stream"},
      {".txt", "text/plain; charset=utf-8"},
      {"x.markdowns", "application/octet-stream"},
      {"x.exe", "application/octet-stream"},
      {"x.t\xc3\xa9xt", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_for_name(c.name), c.want) << c.name;
}

// Rows cover UTF-8 letters, CR, LF, a quote and a backslash, a four-byte character beside
// punctuation, stray bytes, and tab and DEL.
TEST(ContentDisposition, Names) {
  struct Case {
    std::string kind, name, want;
  } cases[] = {
      {"inline", "R\xc3\xa9sum\xc3\xa9 1.pdf",
       "inline; filename=\"R_sum_ 1.pdf\"; filename*=UTF-8''R%C3%A9sum%C3%A9%201.pdf"},
      {"attachment", "a\r\nb\"c\\d.txt",
       "attachment; filename=\"a__b_c_d.txt\"; filename*=UTF-8''a%0D%0Ab%22c%5Cd.txt"},
      {"inline", "\xf0\x9f\x98\x80-~_.!*'()", "inline; filename=\"_-~_.!*'()\"; "
                                             "filename*=UTF-8''%F0%9F%98%80-~_.%21%2A%27%28%29"},
      {"inline", "x\xff\x80y", "inline; filename=\"x__y\"; filename*=UTF-8''x%FF%80y"},
      {"inline", "tab\there\x7f", "inline; filename=\"tab_here_\"; filename*=UTF-8''tab%09here%7F"},
  };
  for (const auto& c : cases) {
    const std::string got = content_disposition(c.kind, c.name);
    EXPECT_EQ(got, c.want);
    // For every row, neither form may carry CR, LF or NUL, any of which would break the header
    // line.
    for (char bad : {'\r', '\n', '\0'}) EXPECT_EQ(got.find(bad), std::string::npos);
  }
}

TEST(ContentReplyHeaders, OrderAndSandbox) {
  // Only the first and last bytes are set, so the expected tag shows both ends of the hex, ab…01.
  protocol::Id rev;
  rev.bytes[0] = 0xab;
  rev.bytes[15] = 0x01;
  const std::string csp =
      "sandbox; default-src 'none'; img-src 'self' data: blob:; media-src 'self' blob:; "
      "style-src 'unsafe-inline'; frame-ancestors 'self'";
  // A partial inline HTML reply: every header, the policy and the range, in the order they are
  // sent.
  auto h = content_reply_headers("page.html", false, rev, 3, 7, 10, true);
  std::vector<std::pair<std::string, std::string>> got;
  for (auto& x : h) got.emplace_back(x.name, x.value);
  std::vector<std::pair<std::string, std::string>> want = {
      {"content-type", "text/html; charset=utf-8"},
      {"accept-ranges", "bytes"},
      {"content-disposition", "inline; filename=\"page.html\"; filename*=UTF-8''page.html"},
      {"x-content-type-options", "nosniff"},
      {"x-frame-options", "SAMEORIGIN"},
      {"cache-control", "private, no-cache"},
      {"etag", "\"ab000000000000000000000000000001\""},
      {"content-security-policy", csp},
      {"content-range", "bytes 3-6/10"},
  };
  EXPECT_EQ(got, want);

  auto pdf = content_reply_headers("doc.pdf", true, rev, 0, 10, 10, false);
  // A full PDF attachment: seven headers, with no policy and no content-range.
  ASSERT_EQ(pdf.size(), 7u);
  EXPECT_EQ(pdf[2].value, "attachment; filename=\"doc.pdf\"; filename*=UTF-8''doc.pdf");
  for (auto& x : pdf) {
    EXPECT_NE(x.name, "content-security-policy");
    EXPECT_NE(x.name, "content-range");
  }
}

}  // namespace
}  // namespace tolvo::web
