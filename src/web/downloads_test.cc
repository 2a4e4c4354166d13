#include "web/downloads.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>


#include "protocol/blake3.h"
#include "protocol/chunk_pack.h"
#include "protocol/manifest.h"
#include "server/body_room.h"
#include "server/body_stream.h"
#include "server/reply_room.h"
#include "server/test_client.h"
#include "util/eventually_testing.h"
#include "web/file_bytes.h"
#include "web/web_testing.h"
#include "web/zip_testing.h"

namespace tolvo::web {
namespace {

using namespace protocol;
using server::testing::RawResponse;
using server::testing::TestClient;

// Against the application as serve builds it.
class DownloadsTest : public testing::WebAppTest {
 protected:
  void SetUp() override {
    WebAppTest::SetUp();
    if (HasFatalFailure()) return;
    auto chunks = repo().chunk_store("docs");
    ASSERT_TRUE(chunks) << chunks.error().fmt();
    chunks_ = *chunks;
    seed().committer = "ann";
    ten_ = file(Id::zero(), "ten.txt", "0123456789", 4);
    ten_first_ = seed().head("docs", ten_);
    ten_second_ = seed().update("docs", ten_, ten_first_, body("ABCDEFGHIJKLMN", 4));
    page_ = file(Id::zero(), "p\xc3\xa4ge \"x\".html", "<script>alert(1)</script>", 8);
    empty_ = file(Id::zero(), "nothing.pdf", "", 8);
    tree_top_ = seed().mkdir("docs", Id::zero(), "t\xc3\xb6p", 1'700'000'000);
    file(tree_top_, "a.txt", "hello", 8);
    const Id sub = seed().mkdir("docs", tree_top_, "sub", 1'700'000'000);
    file(sub, "x", std::string(5000, 'x'), 1024);
  }

  ChunkRef put(std::string_view bytes) {
    const Hash h = blake3(bytes);
    const store::Chunk chunk{h, bytes};
    EXPECT_TRUE(chunks_->store({&chunk, 1}));
    return ChunkRef{h, static_cast<uint32_t>(bytes.size())};
  }
  RevisionBody body(const std::string& bytes, size_t chunk) {
    Manifest m{Manifest::kVersion, bytes.size(), {}};
    if (!bytes.empty()) {
      m.segments.push_back(Segment{0, {}});
      for (size_t at = 0; at < bytes.size(); at += chunk) {
        m.segments[0].chunks.push_back(put(std::string_view(bytes).substr(at, chunk)));
      }
    }
    RevisionBody b = testing::WebSeed::file_body(bytes.size(), 1'700'000'000, 0644);
    b.content = Content::file(put(m.to_json()).hash, bytes.size());
    return b;
  }
  Id file(const Id& parent, const std::string& name, const std::string& bytes, size_t chunk) {
    return seed().create("docs", parent, name, body(bytes, chunk));
  }
  // The chunk file holding byte `at` of a file's head.
  std::string chunk_path_of(const Id& object, uint64_t at) {
    auto store = repo().store();
    auto row = (*store)->object("docs", object);
    const Hash manifest_hash = (*row)->body.content.file_if()->manifest;
    auto m = load_manifest(*chunks_, manifest_hash);
    uint64_t pos = 0;
    for (const ChunkRef& c : m->segments[0].chunks) {
      if (at < pos + c.len) return chunks_->chunk_path(c.hash);
      pos += c.len;
    }
    return "";
  }

  std::optional<RawResponse> fetch(const std::string& target, std::vector<std::string> headers = {},
                                 const std::string& method = "GET",
                                 std::optional<std::string> token = std::nullopt) {
    TestClient client(port_);
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n";
    req += "Authorization: Bearer " + token.value_or(tree_.ann) + "\r\n";
    for (const auto& h : headers) req += h + "\r\n";
    req += "\r\n";
    if (!client.send(req)) return std::nullopt;
    return client.read_response(method == "HEAD");
  }
  std::string content(const Id& object) { return "/v1/ns/docs/content/" + object.fmt(); }

  std::shared_ptr<const store::ChunkStore> chunks_;
  Id ten_, ten_first_, ten_second_, page_, empty_, tree_top_;
};

TEST_F(DownloadsTest, WholeFileWithItsHeaders) {
  auto r = fetch(content(page_));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "<script>alert(1)</script>");
  EXPECT_EQ(r->headers["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(r->headers["content-length"], "25");
  EXPECT_EQ(r->headers["accept-ranges"], "bytes");
  EXPECT_EQ(r->headers["content-disposition"],
            "inline; filename=\"p_ge _x_.html\"; filename*=UTF-8''p%C3%A4ge%20%22x%22.html");
  EXPECT_EQ(r->headers["x-content-type-options"], "nosniff");
  EXPECT_EQ(r->headers["x-frame-options"], "SAMEORIGIN");
  EXPECT_EQ(r->headers["cache-control"], "private, no-cache");
  EXPECT_EQ(r->headers["etag"], "\"" + seed().head("docs", page_).fmt() + "\"");
  EXPECT_TRUE(r->headers["content-security-policy"].starts_with("sandbox; default-src 'none';"));
  EXPECT_EQ(r->headers["referrer-policy"], "no-referrer");
  EXPECT_FALSE(r->has("content-range"));

  r = fetch(content(page_) + "?download=1");
  EXPECT_TRUE(r->headers["content-disposition"].starts_with("attachment; "));
  for (std::string q : {"?download=true", "?download=", "?download"}) {
    r = fetch(content(page_) + q);
    EXPECT_TRUE(r->headers["content-disposition"].starts_with("inline; ")) << q;
  }
  r = fetch(content(page_) + "?download=1&download=1");
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "Failed to deserialize query string: duplicate field `download`");

  // An empty PDF: 200 whatever the range, no sandbox.
  r = fetch(content(empty_), {"Range: bytes=0-0"});
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers["content-length"], "0");
  EXPECT_FALSE(r->has("content-security-policy"));
}

TEST_F(DownloadsTest, Ranges) {
  struct Case {
    std::vector<std::string> headers;
    int status;
    std::string body, range;
  } cases[] = {
      {{"Range: bytes=0-0"}, 206, "A", "bytes 0-0/14"},
      {{"Range: bytes=-3"}, 206, "LMN", "bytes 11-13/14"},
      {{"Range: bytes=10-"}, 206, "KLMN", "bytes 10-13/14"},
      {{"Range: bytes=3-99"}, 206, "DEFGHIJKLMN", "bytes 3-13/14"},
      {{"Range: bytes=5-2"}, 200, "ABCDEFGHIJKLMN", ""},
      {{"Range: bytes=0-1,4-5"}, 200, "ABCDEFGHIJKLMN", ""},
      {{"Range: bytes=14-"}, 416, "", "bytes */14"},
      {{"Range: bytes=-0"}, 416, "", "bytes */14"},
      {{"Range: bytes=2-4", "If-Range: \"x\""}, 200, "ABCDEFGHIJKLMN", ""},
  };
  const std::string etag = "\"" + ten_second_.fmt() + "\"";
  for (const auto& c : cases) {
    auto r = fetch(content(ten_), c.headers);
    ASSERT_TRUE(r) << c.headers[0];
    EXPECT_EQ(r->status, c.status) << c.headers[0];
    EXPECT_EQ(r->body, c.body) << c.headers[0];
    EXPECT_EQ(r->has("content-range") ? r->headers["content-range"] : "", c.range) << c.headers[0];
    if (c.status == 416) {
      EXPECT_FALSE(r->has("etag"));
      EXPECT_FALSE(r->has("content-type"));
    }
  }
  // If-Range naming the served revision keeps the range; naming the older
  // one (the file changed since) sends the whole file.
  auto r = fetch(content(ten_), {"Range: bytes=2-4", "If-Range: " + etag});
  EXPECT_EQ(r->status, 206);
  EXPECT_EQ(r->body, "CDE");
  r = fetch(content(ten_), {"Range: bytes=2-4", "If-Range: \"" + ten_first_.fmt() + "\""});
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "ABCDEFGHIJKLMN");
}

TEST_F(DownloadsTest, RevisionsAndRefusals) {
  auto r = fetch(content(ten_) + "?revision=" + ten_first_.fmt());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "0123456789");
  EXPECT_EQ(r->headers["etag"], "\"" + ten_first_.fmt() + "\"");
  r = fetch(content(ten_) + "?revision=");
  EXPECT_EQ(r->body, "ABCDEFGHIJKLMN");

  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {content(ten_) + "?revision=xyz", 404, "no such revision here"},
      {content(ten_) + "?revision=" + tree_.notes_first.fmt(), 404, "no such file here"},
      {"/v1/ns/docs/content/nothex", 404, "no such file here"},
      {"/v1/ns/docs/content/ROOT", 404, "no such file here"},
      {"/v1/ns/docs/content/root", 400, "that is not a file"},
      {content(tree_.a), 400, "that is not a file"},
      {content(tree_.to_f), 400, "that is not a file"},
      {"/v1/ns/docs/zip/" + ten_.fmt(), 400, "only a folder is sent as a zip"},
      {"/v1/ns/docs/zip/" + tree_.to_f.fmt(), 400, "only a folder is sent as a zip"},
      {"/v1/ns/docs/zip/xyz", 404, "no such folder here"},
  };
  for (const auto& c : cases) {
    auto got = fetch(c.target);
    ASSERT_TRUE(got) << c.target;
    EXPECT_EQ(got->status, c.status) << c.target;
    EXPECT_EQ(got->body, c.body) << c.target;
  }
}

TEST_F(DownloadsTest, HeadSendsTheHeadersAndReadsNothing) {
  std::filesystem::remove(chunk_path_of(ten_, 0));
  ::testing::internal::CaptureStderr();
  auto r = fetch(content(ten_), {"Range: bytes=1-2"}, "HEAD");
  auto z = fetch("/v1/ns/docs/zip/root", {}, "HEAD");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 206);
  EXPECT_EQ(r->headers["content-length"], "2");
  EXPECT_EQ(r->headers["content-range"], "bytes 1-2/14");
  EXPECT_EQ(r->body, "");
  ASSERT_TRUE(z);
  EXPECT_EQ(z->status, 200);
  EXPECT_EQ(err, "");
}

// Once a file's store and manifest are in memory, a small body is read
// where the request is, from the page cache: the same replies and the same
// checks as a read on the pool. A chunk read whole is checked against its
// hash, one read in part by its length alone.
TEST_F(DownloadsTest, ABodyReadFromMemoryIsCheckedAsAnyRead) {
  enum class Harm { kDamage, kLengthen, kRemove };
  struct Case {
    Harm harm;
    std::string method;
    std::string range;  // empty for the whole file
    int status;
    std::string body;   // or the error, for a 500
  } cases[] = {
      {Harm::kDamage, "GET", "", 500, "chunk {} is damaged on disk: its content does not match its hash"},
      {Harm::kDamage, "GET", "bytes=4-7", 500, "chunk {} is damaged on disk: its content does not match its hash"},
      {Harm::kDamage, "GET", "bytes=5-6", 500, "chunk {} is damaged on disk: its content does not match its hash"},
      {Harm::kDamage, "GET", "bytes=8-9", 206, "89"},
      {Harm::kLengthen, "GET", "", 500, "chunk {} is not the length its manifest says"},
      {Harm::kLengthen, "GET", "bytes=5-6", 500, "chunk {} is not the length its manifest says"},
      {Harm::kRemove, "GET", "bytes=0-5", 500, "chunk {} is not on the server"},
      {Harm::kRemove, "HEAD", "bytes=0-5", 206, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string label = fmt::format("case {}", n);
    const Id f = file(Id::zero(), fmt::format("f{}.bin", n++), "0123456789", 4);
    auto warm = fetch(content(f));
    ASSERT_TRUE(warm) << label;
    ASSERT_EQ(warm->body, "0123456789") << label;
    const std::string path = chunk_path_of(f, 4);
    std::filesystem::remove(path);
    if (c.harm != Harm::kRemove) {
      std::ofstream out(path, std::ios::binary);
      out << (c.harm == Harm::kDamage ? "4x67" : "45678");
    }
    ::testing::internal::CaptureStderr();
    auto r = fetch(content(f), c.range.empty() ? std::vector<std::string>{} : std::vector{"Range: " + c.range},
                   c.method);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << label;
    EXPECT_EQ(r->status, c.status) << label;
    if (c.status == 500) {
      const std::string error = fmt::format(fmt::runtime(c.body), blake3(std::string_view("4567")).fmt());
      EXPECT_EQ(r->body, error) << label;
      EXPECT_EQ(err, "error: " + error + "\n") << label;
    } else {
      EXPECT_EQ(r->body, c.body) << label;
      EXPECT_EQ(err, "") << label;
    }
  }
}

// A file of one-byte chunks: a body of more chunk reads than the I/O
// thread makes, or of a manifest larger than it walks, is read by the
// stream's jobs, with the same bytes as the few chunks read where the
// request is.
TEST_F(DownloadsTest, FilesOfOneByteChunksAreServedWholeAndInRanges) {
  std::string bytes(kLoopManifestChunks + 100, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  const std::string few = bytes.substr(0, 300);
  struct Case {
    const std::string* bytes;
    uint64_t start, end;  // end 0: the whole file, without a range
  } cases[] = {
      {&few, 0, 0},
      {&few, 5, 5 + kLoopChunkReads},
      {&few, 17, 17 + kLoopChunkReads + 1},
      {&few, 0, 300},
      {&bytes, 3, 4},
      {&bytes, 1000, 1200},
      {&bytes, 0, 0},
  };
  // Each of the 256 byte values stored once, as a chunk of its own.
  std::vector<ChunkRef> chunk_of(256);
  for (int b = 0; b < 256; ++b) chunk_of[b] = put(std::string(1, static_cast<char>(b)));
  auto one_byte_chunks = [&](const std::string& name, const std::string& of) {
    Manifest m{Manifest::kVersion, of.size(), {Segment{0, {}}}};
    for (char b : of) m.segments[0].chunks.push_back(chunk_of[static_cast<uint8_t>(b)]);
    RevisionBody b = testing::WebSeed::file_body(of.size(), 1'700'000'000, 0644);
    b.content = Content::file(put(m.to_json()).hash, of.size());
    return seed().create("docs", Id::zero(), name, b);
  };
  const Id few_file = one_byte_chunks("few.bin", few);
  const Id many_file = one_byte_chunks("many.bin", bytes);
  for (const Case& c : cases) {
    const Id f = c.bytes == &few ? few_file : many_file;
    const std::string label = fmt::format("{} bytes, {}-{}", c.bytes->size(), c.start, c.end);
    // Twice: the first request finds no manifest in memory yet.
    for (int round = 0; round < 2; ++round) {
      auto r = c.end == 0 ? fetch(content(f))
                          : fetch(content(f), {fmt::format("Range: bytes={}-{}", c.start, c.end - 1)});
      ASSERT_TRUE(r) << label;
      EXPECT_EQ(r->status, c.end == 0 ? 200 : 206) << label;
      EXPECT_EQ(r->body, c.end == 0 ? *c.bytes : c.bytes->substr(c.start, c.end - c.start)) << label;
    }
  }
}

TEST_F(DownloadsTest, TheThreePrefixes) {
  // A share of a/ to dan, a public link to notes.txt and one to a/.
  const Id in_a = file(tree_.a, "in-a.txt", "inside", 8);
  auto r = fetch("/v1/shared/" + tree_.share_a_read.fmt() + "/content/" + in_a.fmt(), {}, "GET",
               tree_.dan);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "inside");
  r = fetch("/v1/shared/" + tree_.share_a_read.fmt() + "/content/" + ten_.fmt(), {}, "GET",
          tree_.dan);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "no such file here");

  TestClient client(port_);
  ASSERT_TRUE(client.send("GET /v1/links/link-to-a/content/" + in_a.fmt() +
                          " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  r = client.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "inside");

  seed().link_share("docs", tree_top_, "link-to-top", "ann");
  TestClient zip_client(port_);
  ASSERT_TRUE(zip_client.send(
      "GET /v1/links/link-to-top/zip/root HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  r = zip_client.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  const std::string listing = testing::python_listing(r->body);
  EXPECT_TRUE(listing.starts_with("testzip None\n't\\xf6p/' ")) << listing;
  EXPECT_NE(listing.find("'t\\xf6p/sub/x' 5000 "), std::string::npos) << listing;
}

TEST_F(DownloadsTest, ZipOfAFolder) {
  auto r = fetch("/v1/ns/docs/zip/" + tree_top_.fmt());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers["content-type"], "application/zip");
  EXPECT_EQ(r->headers["content-disposition"],
            "attachment; filename=\"t_p.zip\"; filename*=UTF-8''t%C3%B6p.zip");
  EXPECT_EQ(r->headers["x-content-type-options"], "nosniff");
  EXPECT_EQ(r->headers["cache-control"], "no-store");
  EXPECT_EQ(r->headers["transfer-encoding"], "chunked");
  EXPECT_FALSE(r->has("content-length"));
  EXPECT_EQ(testing::python_listing(r->body),
            "testzip None\n"
            "'t\\xf6p/' 0 00000000 0o40755 \n"
            "'t\\xf6p/a.txt' 5 3610a686 0o100644 68656c6c6f\n"
            "'t\\xf6p/sub/' 0 00000000 0o40755 \n"
            "'t\\xf6p/sub/x' 5000 00dbf026 0o100644 78787878787878787878787878787878\n");
  std::string out;
  EXPECT_TRUE(testing::unzip_tests_ok(r->body, &out)) << out;

  // The folder's root is named after the folder (the seeded files there
  // have no bytes: only the headers are asked for).
  r = fetch("/v1/ns/docs/zip/root", {}, "HEAD");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->headers["content-disposition"],
            "attachment; filename=\"docs.zip\"; filename*=UTF-8''docs.zip");
}

// A failure once the headers are out ends the body short, with one line on
// standard error: a content reply closes before its length, a chunked
// archive without its last chunk.
TEST_F(DownloadsTest, AFailureAfterTheHeadersEndsTheBodyShort) {
  std::string big(3 << 20, 'b');
  big[1 << 20] = 'c';  // three different chunks
  big[2 << 20] = 'd';
  const Id f = file(Id::zero(), "big.bin", big, 1 << 20);
  const Id top = seed().mkdir("docs", Id::zero(), "z", 1'700'000'000);
  file(top, "1", "one", 8);
  file(top, "2", "two", 8);
  const Id third = file(top, "3", "three", 8);
  std::filesystem::remove(chunk_path_of(f, 2 << 20));
  std::filesystem::remove(chunk_path_of(third, 0));

  ::testing::internal::CaptureStderr();
  std::string raw;
  {
    TestClient client(port_);
    ASSERT_TRUE(client.send("GET " + content(f) + " HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " +
                            tree_.ann + "\r\n\r\n"));
    raw = client.read_to_end();
  }
  std::string zip_raw;
  {
    TestClient client(port_);
    ASSERT_TRUE(client.send("GET /v1/ns/docs/zip/" + top.fmt() +
                            " HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " + tree_.ann +
                            "\r\n\r\n"));
    zip_raw = client.read_to_end();
  }
  const std::string err = ::testing::internal::GetCapturedStderr();

  const size_t head_end = raw.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_NE(raw.find("Content-Length: 3145728"), std::string::npos) << raw.substr(0, head_end);
  const size_t body = raw.size() - head_end - 4;
  EXPECT_EQ(body, size_t{2} << 20);

  EXPECT_TRUE(zip_raw.starts_with("HTTP/1.1 200 ")) << zip_raw.substr(0, 200);
  EXPECT_NE(zip_raw.find("two"), std::string::npos) << err;
  EXPECT_EQ(zip_raw.find("PK\x01\x02"), std::string::npos);
  EXPECT_FALSE(zip_raw.ends_with("\r\n0\r\n\r\n"));

  const std::string chunk1 = fmt::format(
      "chunk {} is not on the server", blake3(std::string_view(big).substr(2 << 20)).fmt());
  const std::string chunk2 = fmt::format("chunk {} is not on the server",
                                         blake3(std::string_view("three")).fmt());
  EXPECT_EQ(err, "error: a download ended short: " + chunk1 + "\n" +
                     "error: a download ended short: " + chunk2 + "\n");
}

// A range checks every chunk it touches whole before any of its bytes go
// out, also one it covers only in part: damage found before the reply's
// first byte is a failure reply, as for a whole read; found once the head
// is out, it ends the body short, the bytes sent before it all sound. A
// chunk checked once is not checked again while its file stays the same,
// but one replaced on disk since is.
TEST_F(DownloadsTest, ARangeTouchingADamagedChunkNeverSendsItsBytesAsSuccess) {
  constexpr uint64_t kChunk = 100'000;
  using Range = std::pair<uint64_t, uint64_t>;  // first and last byte
  // The long range's head goes out with its first block, before the walk
  // reaches the damaged fifth chunk.
  const Range long_range{150'000, 449'999};
  const Range inside{420'000, 430'000};
  static_assert(450'000 - 150'000 > server::kStreamBlock && 400'000 - 150'000 > server::kStreamBlock);
  struct Case {
    std::string what;
    std::vector<Range> before;  // read before the damage, whole and sound
    Range asked;
  } cases[] = {
      {"cold, a long range", {}, long_range},
      {"cold, inside the chunk", {}, inside},
      {"after a neighbour's range, a long range", {{350'000, 399'999}, {300'000, 300'010}}, long_range},
      {"after a neighbour's range, inside the chunk", {{390'000, 399'999}}, {400'000, 400'099}},
      {"after the chunk's own range, a long range", {inside}, long_range},
      {"after the chunk's own range, inside it", {inside, {400'000, 400'099}}, inside},
      {"after a whole download, inside the chunk", {{0, 5 * kChunk - 1}}, inside},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string bytes(5 * kChunk, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 31 + n * 7) % 251);
    const Id f = file(Id::zero(), fmt::format("ranged{}.bin", n++), bytes, kChunk);
    auto range_header = [](Range r) { return fmt::format("Range: bytes={}-{}", r.first, r.second); };
    for (const Range& r : c.before) {
      auto got = fetch(content(f), {range_header(r)});
      ASSERT_TRUE(got) << c.what;
      ASSERT_EQ(got->status, 206) << c.what;
      ASSERT_EQ(got->body, bytes.substr(r.first, r.second - r.first + 1)) << c.what;
    }
    // Replaced the way the store replaces a chunk file: a new file renamed
    // over it, of the same length, one byte changed far from the ranges.
    const std::string path = chunk_path_of(f, 4 * kChunk);
    std::string damaged = bytes.substr(4 * kChunk);
    damaged[kChunk - 1] ^= 1;
    {
      std::ofstream out(path + ".new", std::ios::binary);
      out << damaged;
    }
    std::filesystem::rename(path + ".new", path);
    const std::string error = fmt::format("chunk {} is damaged on disk: its content does not match its hash",
                                          blake3(std::string_view(bytes).substr(4 * kChunk)).fmt());

    ::testing::internal::CaptureStderr();
    std::string raw;
    {
      TestClient client(port_);
      ASSERT_TRUE(client.send("GET " + content(f) + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\nAuthorization: Bearer " +
                              tree_.ann + "\r\n" + range_header(c.asked) + "\r\n\r\n"));
      raw = client.read_to_end();
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    const size_t head_end = raw.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << c.what;
    const std::string head = raw.substr(0, head_end);
    const std::string body = raw.substr(head_end + 4);
    const uint64_t length = c.asked.second - c.asked.first + 1;
    if (c.asked == long_range) {
      EXPECT_TRUE(head.starts_with("HTTP/1.1 206 ")) << c.what << ": " << head;
      EXPECT_NE(head.find(fmt::format("Content-Length: {}", length)), std::string::npos) << c.what << ": " << head;
      // Closed before its length, with no byte of the damaged chunk.
      EXPECT_LE(body.size(), 4 * kChunk - c.asked.first) << c.what;
      EXPECT_TRUE(body == bytes.substr(c.asked.first, body.size())) << c.what;
      EXPECT_EQ(err, "error: a download ended short: " + error + "\n") << c.what;
    } else {
      EXPECT_TRUE(head.starts_with("HTTP/1.1 500 ")) << c.what << ": " << head;
      EXPECT_EQ(body, error) << c.what;
      EXPECT_EQ(err, "error: " + error + "\n") << c.what;
    }
  }
}

// A download hashes each chunk whole as it reads it, on the I/O thread or
// on the pool: the chunk files it found intact need no check of their own
// for a later range.
TEST_F(DownloadsTest, ARangeAfterADownloadChecksNothingAgain) {
  std::string bytes(200'000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7) % 251);
  const Id f = file(Id::zero(), "downloaded.bin", bytes, 100'000);
  // The manifest in memory first, so that the body may be read where the
  // request is.
  auto head = fetch(content(f), {}, "HEAD");
  ASSERT_TRUE(head);
  const uint64_t before = chunks_->checked().added();
  auto whole = fetch(content(f));
  ASSERT_TRUE(whole);
  ASSERT_TRUE(whole->body == bytes);
  EXPECT_EQ(chunks_->checked().added(), before + 2);
  auto part = fetch(content(f), {"Range: bytes=99990-100009"});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_TRUE(part->body == bytes.substr(99'990, 20));
  EXPECT_EQ(chunks_->checked().added(), before + 2) << "the range checked a chunk again";

  // Replaced by the same bytes: other files, checked anew.
  for (uint64_t at : {0, 100'000}) {
    const std::string path = chunk_path_of(f, at);
    {
      std::ofstream out(path + ".new", std::ios::binary);
      out << bytes.substr(at, 100'000);
    }
    std::filesystem::rename(path + ".new", path);
  }
  auto again = fetch(content(f), {"Range: bytes=99990-100009"});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->body == bytes.substr(99'990, 20));
  EXPECT_EQ(chunks_->checked().added(), before + 4);
}

// A short range whose chunks the I/O thread cannot check (larger than it
// checks) is read whole on the pool before its head goes out: the right
// bytes, and damage in any chunk it touches is a failure reply, never a
// 206 cut short after the bytes of a sound chunk before it.
TEST_F(DownloadsTest, AShortRangeCheckedOnThePoolIsReadWholeBeforeItsHead) {
  constexpr uint64_t kChunk = kLoopCheckBytes + 10'000;
  std::string bytes(3 * kChunk, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 13) % 253);
  const Id f = file(Id::zero(), "large-chunks.bin", bytes, kChunk);
  auto range_header = [](uint64_t first, uint64_t last) { return fmt::format("Range: bytes={}-{}", first, last); };
  // The store and the manifest are in memory after this, and the first
  // chunk known intact.
  auto warm = fetch(content(f), {range_header(10, 19)});
  ASSERT_TRUE(warm);
  ASSERT_EQ(warm->body, bytes.substr(10, 10));

  // The second chunk replaced as the store would, one byte changed.
  const std::string path = chunk_path_of(f, kChunk);
  std::string damaged = bytes.substr(kChunk, kChunk);
  damaged[5] ^= 1;
  {
    std::ofstream out(path + ".new", std::ios::binary);
    out << damaged;
  }
  std::filesystem::rename(path + ".new", path);
  const std::string error = fmt::format("chunk {} is damaged on disk: its content does not match its hash",
                                        blake3(std::string_view(bytes).substr(kChunk, kChunk)).fmt());
  struct Case {
    uint64_t first, last;
    int status;
  } cases[] = {
      {2 * kChunk + 100, 2 * kChunk + 65'635, 206},  // the third chunk, checked now
      {kChunk - 10, kChunk + 9, 500},                // the sound first chunk, then the damaged one
      {kChunk + 1000, kChunk + 1099, 500},
      {100, 199, 206},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    auto got = fetch(content(f), {range_header(c.first, c.last)});
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(got) << c.first;
    EXPECT_EQ(got->status, c.status) << c.first;
    if (c.status == 206) {
      EXPECT_TRUE(got->body == bytes.substr(c.first, c.last - c.first + 1)) << c.first;
      EXPECT_EQ(got->headers["content-range"], fmt::format("bytes {}-{}/{}", c.first, c.last, bytes.size()));
      EXPECT_EQ(err, "") << c.first;
    } else {
      EXPECT_EQ(got->body, error) << c.first;
      EXPECT_EQ(err, "error: " + error + "\n") << c.first;
    }
  }
}

TEST_F(DownloadsTest, AClientThatLeavesIsNoError) {
  const Id f = file(Id::zero(), "big.bin", std::string(16 << 20, 'q'), 1 << 20);
  ::testing::internal::CaptureStderr();
  {
    TestClient client(port_);
    ASSERT_TRUE(client.send("GET " + content(f) + " HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " +
                            tree_.ann + "\r\n\r\n"));
    EXPECT_EQ(client.read_exact(1000).size(), 1000u);
  }
  // The server finds the connection gone at its next write, and ends it.
  EXPECT_TRUE(tolvo::testing::eventually([&] { return http_->connections() == 0; })) << http_->connections();
  auto r = fetch(content(ten_));
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// A manifest gone from the disk is found before the head is written: the
// reply is the failure's, not a connection closed without a status line.
TEST_F(DownloadsTest, AMissingManifestIsAFailureReply) {
  const Id f = file(Id::zero(), "lost.txt", "lost bytes", 4);
  const Hash manifest = with_store([&](store::Store& s) {
    return (*s.object("docs", f))->body.content.file_if()->manifest;
  });
  std::filesystem::remove(chunks_->chunk_path(manifest));
  ::testing::internal::CaptureStderr();
  auto r = fetch(content(f));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_NE(r->body.find(fmt::format("manifest {} is not on the server", manifest.fmt())), std::string::npos)
      << r->body;
  EXPECT_EQ(err.find("ended short"), std::string::npos) << err;
}

// With a pool of a few threads, downloads whose clients read nothing hold
// none of them: a commit, the caller's record and a range are answered
// beside 64 of them.
class StalledDownloadsTest : public DownloadsTest {
 protected:
  void adjust(server::AppState& state) override {
    state.blocking = std::make_shared<server::BlockingPool>(4);
  }
};

TEST_F(StalledDownloadsTest, StalledReadersHoldNoThread) {
  const Id f = file(Id::zero(), "big.bin", std::string(16 << 20, 's'), 1 << 20);
  std::vector<std::unique_ptr<TestClient>> stalled;
  for (int i = 0; i < 64; ++i) {
    auto c = std::make_unique<TestClient>(port_);
    ASSERT_TRUE(c->send("GET " + content(f) + " HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " +
                        tree_.ann + "\r\n\r\n"));
    EXPECT_EQ(c->read_exact(12), "HTTP/1.1 200");
    stalled.push_back(std::move(c));
  }
  auto made = call(tree_.ann, "POST", "/v1/ns/docs/mkdir",
                   fmt::format(R"({{"parent":"{}","name":"bGF0ZQ=="}})", Id::zero().fmt()));
  ASSERT_TRUE(made);
  EXPECT_EQ(made->status, 200) << made->body;
  auto me = call(tree_.ann, "GET", "/v1/me");
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status, 200);
  auto r = fetch(content(f), {"Range: bytes=5000000-5004095"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 206);
  EXPECT_EQ(r->body, std::string(4096, 's'));
  stalled.clear();
}

// With one core for the streams, archives of a large file read at once take
// turns a block of its CRC-32 pass at a time, and each comes out whole and
// the same as the others.
class OneCoreDownloadsTest : public DownloadsTest {
 protected:
  void adjust(server::AppState& state) override {
    state.blocking = std::make_shared<server::BlockingPool>(512, std::chrono::seconds(10), 1);
  }
};

TEST_F(OneCoreDownloadsTest, ArchivesOfALargeFileTakeTurns) {
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 10);
  const Id top = seed().mkdir("docs", Id::zero(), "large", 1'700'000'000);
  file(top, "big.bin", big, 100'000);
  file(top, "small.txt", "small", 8);
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<TestClient>(port_));
    ASSERT_TRUE(clients.back()->send("GET /v1/ns/docs/zip/" + top.fmt() +
                                     " HTTP/1.1\r\nHost: t\r\nConnection: close\r\nAuthorization: Bearer " +
                                     tree_.ann + "\r\n\r\n"));
  }
  std::vector<std::string> bodies;
  for (auto& c : clients) {
    auto r = c->read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    bodies.push_back(std::move(r->body));
  }
  const std::string listing = testing::python_listing(bodies[0]);
  EXPECT_TRUE(listing.starts_with("testzip None\n")) << listing;
  EXPECT_NE(listing.find(fmt::format("'large/big.bin' {} ", big.size())), std::string::npos) << listing;
  for (const std::string& b : bodies) EXPECT_TRUE(b == bodies[0]);
}

// Bodies declared at the sync limit whose clients send one byte hold no
// room that replies need, nor room of their own for bytes never sent: a
// chunk download, a range and an archive of another user are answered
// beside 64 of them, and neither room holds anything for them.
TEST_F(DownloadsTest, DeclaredButUnsentBodiesHoldNoRoom) {
  const std::string eve = seed().user("eve");
  seed().folder("mine", {"eve"});
  constexpr int kStalled = 64;
  std::vector<std::unique_ptr<TestClient>> stalled;
  for (int i = 0; i < kStalled; ++i) {
    stalled.push_back(std::make_unique<TestClient>(port_));
    ASSERT_TRUE(stalled.back()->send("POST /v1/ns/mine/chunks/download HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " +
                                     eve + "\r\nContent-Type: application/json\r\nContent-Length: 134217728\r\n\r\n{"));
  }
  const ChunkRef chunk = put("0123");
  const std::string list = R"({"hashes":[")" + chunk.hash.fmt() + R"("]})";
  TestClient download(port_);
  ASSERT_TRUE(download.send("POST /v1/ns/docs/chunks/download HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
                            "Authorization: Bearer " + tree_.ann + "\r\nContent-Type: application/json\r\n"
                            "Content-Length: " + std::to_string(list.size()) + "\r\n\r\n" + list));
  auto d = download.read_response();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->status, 200);
  std::string pack;
  ChunkPack::push(pack, chunk.hash, "0123");
  EXPECT_TRUE(d->body == pack);
  auto r = fetch(content(ten_), {"Range: bytes=1-2"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 206);
  EXPECT_EQ(r->body, "BC");
  auto z = fetch("/v1/ns/docs/zip/" + tree_top_.fmt());
  ASSERT_TRUE(z);
  EXPECT_EQ(z->status, 200);
  std::string out;
  EXPECT_TRUE(testing::unzip_tests_ok(z->body, &out)) << out;
  // A streamed reply gives its last block's room back once its write has
  // ended on the server, which may be after its client has read it all.
  tolvo::testing::eventually([] {
    return server::reply_room().held() == 0 && server::reply_room().waiting() == 0 &&
           server::body_room().held() == 0 && server::body_room().waiting() == 0;
  });
  EXPECT_EQ(server::reply_room().held(), 0u);
  EXPECT_EQ(server::reply_room().waiting(), 0u);
  EXPECT_EQ(server::body_room().held(), 0u);
  EXPECT_EQ(server::body_room().waiting(), 0u);
  stalled.clear();
}

}  // namespace
}  // namespace tolvo::web
