/*
 * Exercises the folder chunk routes (upload, missing and download) through the server that AppTest
 * starts, and ChunkSizeWalk on its own. Request bodies come from pack_of, a ChunkPack of records
 * keyed by each chunk's BLAKE3, and hash_list, a JSON {"hashes":[...]} body. Tests send these as
 * ann, a member of folder docs, or as rob, who only reads it. They check the reply and then what
 * the repository reports missing. damage rewrites a stored chunk file so that its bytes no longer
 * match its hash, and raw TestClient connections let tests read a reply partly or not at all.
 */
#include "server/chunks_api.h"

#include <fstream>
#include <map>
#include <optional>
#include <variant>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "protocol/blake3.h"
#include "protocol/chunk_pack.h"
#include "app/app_testing.h"
#include "server/body_stream.h"
#include "server/reply_room.h"
#include "store/file_faults_testing.h"

namespace tolvo::server {
namespace {

using protocol::ChunkPack;
using protocol::Hash;
using testing::RawResponse;
using testing::TestClient;

// Appends one record per chunk in the given order, so repeated chunks give repeated records and an
// empty vector gives the empty pack.
std::string pack_of(const std::vector<std::string>& chunks) {
  std::string pack;
  for (const auto& c : chunks) ChunkPack::push(pack, protocol::blake3(c), c);
  return pack;
}

// The ternary puts a comma before every entry but the first, so an empty vector yields exactly
// {"hashes":[]}, the text the missing test compares against.
std::string hash_list(const std::vector<Hash>& hashes) {
  std::string out = R"({"hashes":[)";
  for (size_t i = 0; i < hashes.size(); ++i) out += (i ? ",\"" : "\"") + hashes[i].fmt() + "\"";
  return out + "]}";
}

// Fixture: docs is created with ann in its list and rob is given kRead, so each test has one
// writer and one reader on the same folder.
class ChunksTest : public testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    ann_ = add_user("ann");
    rob_ = add_user("rob");
    ASSERT_TRUE(repo().add_folder("docs", {"ann"}));
    ASSERT_TRUE(repo().set_access("docs", "rob", protocol::Access::kRead));
  }

  // A failed send is recorded as a test failure and a default RawResponse is returned, so the
  // caller can still compare its status.
  RawResponse upload(const std::string& token, const std::string& body) {
    auto r = send("POST", "/v1/ns/docs/chunks/upload",
                  {"Authorization: Bearer " + token, "Content-Type: application/octet-stream"}, body);
    EXPECT_TRUE(r);
    return r.value_or(RawResponse{});
  }

  // True only when missing_chunks names nothing for this one hash; a failed look-up also counts as
  // not stored.
  bool stored(const std::string& bytes) {
    auto missing = repo().missing_chunks("docs", {protocol::blake3(bytes)});
    EXPECT_TRUE(missing);
    return missing && missing->empty();
  }

  // Overwrites a stored chunk's file with other bytes.
  void damage(const std::string& bytes, const std::string& with) {
    auto chunks = repo().chunk_store("docs");
    ASSERT_TRUE(chunks);
    // The file keeps the name of the old hash, so the store holds bytes that no longer hash to
    // their name.
    std::ofstream((*chunks)->chunk_path(protocol::blake3(bytes)), std::ios::trunc) << with;
  }

  std::string ann_, rob_;
};

// Each body begins with a valid record for good, so a 400 with good still absent shows the whole
// pack is checked before any record of it is stored.
TEST_F(ChunksTest, UploadRefusesABrokenPackWholeAndStoresNothing) {
  const std::string good = "first chunk";
  std::string wrong_hash;
  // One record whose header claims the hash of other bytes than the ones it carries.
  ChunkPack::push(wrong_hash, protocol::blake3("something else"), "second chunk");
  const std::string whole = pack_of({good, "second chunk"});
  struct Case {
    std::string name;
    std::string body;
  } cases[] = {
      {"last record cut short", whole.substr(0, whole.size() - 1)},
      {"header cut short", pack_of({good}) + whole.substr(0, 20)},
      {"stray bytes after the last record", whole + "xy"},
      {"bytes that do not match their hash", pack_of({good}) + wrong_hash},
  };
  // Per the sizes checked elsewhere in this file, a record header is 36 bytes, so the 20 bytes of
  // the header case stop inside a header; every case also expects an empty body with no
  // content-type.
  for (const Case& c : cases) {
    RawResponse r = upload(ann_, c.body);
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(r.body, "") << c.name;
    EXPECT_FALSE(r.has("content-type")) << c.name;
    EXPECT_FALSE(stored(good)) << c.name;
  }
}

TEST_F(ChunksTest, UploadStoresEveryChunk) {
  // The empty pack and a chunk of no bytes are both valid.
  EXPECT_EQ(upload(ann_, "").status, 204);
  // An empty chunk, "abc" twice and a 100,000-byte chunk: the repeat is accepted and the reply is
  // still a bodiless 204.
  RawResponse r = upload(ann_, pack_of({"", "abc", "abc", std::string(100000, 'z')}));
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(stored(""));
  EXPECT_TRUE(stored("abc"));
  EXPECT_TRUE(stored(std::string(100000, 'z')));
}

// A chunk is acknowledged only once it is on disk: when its bytes cannot be
// written or synced the upload fails, and the chunk counts as missing until
// an upload of it succeeds.
TEST_F(ChunksTest, AChunkThatDoesNotReachTheDiskIsNotAcknowledged) {
  // Which file call fails, with which errno, and the status and start of body the upload must then
  // answer with.
  struct Case {
    store::FileCall call;
    int err;
    int status;
    std::string body_start;
  };
  // A failed sync answers 500 with the error's text; a full disk on write answers 507 with its own
  // wording.
  const Case cases[] = {
      {store::FileCall::kSync, EIO, 500, "Input/output error"},
      {store::FileCall::kWrite, ENOSPC, 507, "the server's disk is full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body_start);
    // Each case uses different bytes, so the second case cannot find its chunk already stored by
    // the first.
    const std::string bytes = "chunk of case " + c.body_start;
    {
      // The faults hold only inside this block; they end at its closing brace, so the retry below
      // runs against working files.
      store::testing::FaultyFiles faults;
      faults.fail(c.call, "/incoming/", c.err);
      RawResponse r = upload(ann_, pack_of({"abc", bytes}));
      EXPECT_EQ(r.status, c.status);
      EXPECT_TRUE(r.body.starts_with(c.body_start)) << r.body;
    }
    EXPECT_FALSE(stored(bytes));
    // The same pack, "abc" included, now succeeds, so the failure left nothing that blocks a later
    // upload of these chunks.
    EXPECT_EQ(upload(ann_, pack_of({"abc", bytes})).status, 204);
    EXPECT_TRUE(stored(bytes));
  }
}

TEST_F(ChunksTest, AReadOnlyMemberDownloadsButNeitherUploadsNorAsks) {
  ASSERT_EQ(upload(ann_, pack_of({"abc"})).status, 204);
  EXPECT_EQ(upload(rob_, pack_of({"def"})).status, 403);
  EXPECT_FALSE(stored("def"));
  // The list is empty, so the 403 comes from rob's level on the folder, not from anything asked
  // about.
  auto missing = call(rob_, "POST", "/v1/ns/docs/chunks/missing", hash_list({}));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 403);
  EXPECT_EQ(missing->body, "folder docs is read-only for user rob");
  auto down = call(rob_, "POST", "/v1/ns/docs/chunks/download", hash_list({protocol::blake3("abc")}));
  ASSERT_TRUE(down);
  EXPECT_EQ(down->status, 200);
  EXPECT_EQ(down->body, pack_of({"abc"}));
}

// abc is stored intact, def is damaged and gone was never uploaded; gone is asked twice.
TEST_F(ChunksTest, MissingKeepsOrderAndRepeatsAndCountsDamageAsMissing) {
  ASSERT_EQ(upload(ann_, pack_of({"abc", "def"})).status, 204);
  damage("def", "not def");
  Hash abc = protocol::blake3("abc"), def = protocol::blake3("def"), gone = protocol::blake3("gone");
  // The reply keeps request order and repeats and counts the damaged def as missing: {gone, def,
  // gone}.
  auto r = call(ann_, "POST", "/v1/ns/docs/chunks/missing", hash_list({gone, abc, def, gone}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers["content-type"], "application/json");
  EXPECT_EQ(r->body, hash_list({gone, def, gone}));
  auto none = call(ann_, "POST", "/v1/ns/docs/chunks/missing", hash_list({}));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->body, R"({"hashes":[]})");
}

TEST_F(ChunksTest, DownloadAnswers) {
  ASSERT_EQ(upload(ann_, pack_of({"abc", "", "def"})).status, 204);
  Hash abc = protocol::blake3("abc"), empty = protocol::blake3(""), def = protocol::blake3("def");
  Hash gone = protocol::blake3("gone");

  // The pack comes back in request order, with the repeated def twice and the empty chunk as a
  // record of no bytes.
  auto all = call(ann_, "POST", "/v1/ns/docs/chunks/download", hash_list({def, abc, empty, def}));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->status, 200);
  EXPECT_EQ(all->headers["content-type"], "application/octet-stream");
  EXPECT_EQ(all->body, pack_of({"def", "abc", "", "def"}));

  auto none = call(ann_, "POST", "/v1/ns/docs/chunks/download", hash_list({}));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 200);
  EXPECT_EQ(none->headers["content-type"], "application/octet-stream");
  EXPECT_EQ(none->body, "");

  // The first absent hash decides; nothing of the pack goes out.
  auto absent = call(ann_, "POST", "/v1/ns/docs/chunks/download", hash_list({abc, gone, protocol::blake3("x")}));
  // abc is present, while gone and the hash of "x" are both absent.
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->status, 404);
  // Only gone, the first absent hash in request order, is named.
  EXPECT_EQ(absent->body, "no chunk " + gone.fmt());

  // "fed" has the same length as "def", so only the bytes differ from what was stored.
  damage("def", "fed");
  auto damaged = call(ann_, "POST", "/v1/ns/docs/chunks/download", hash_list({abc, def}));
  ASSERT_TRUE(damaged);
  EXPECT_EQ(damaged->status, 500);
  EXPECT_NE(damaged->body.find(def.fmt()), std::string::npos) << damaged->body;

  // "abc" is not a hash's hex text, so the list itself is rejected with 422.
  auto wrong = call(ann_, "POST", "/v1/ns/docs/chunks/download", R"({"hashes":["abc"]})");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 422);
}

// A reply larger than one piece goes out in several; a chunk damaged after
// the status went out cuts the body short instead of sending wrong bytes.
TEST_F(ChunksTest, LargeDownloadsStreamAndStopShortOnDamage) {
  std::vector<std::string> chunks;
  // Four chunks of 3 MiB, each of one letter a to d.
  for (char c : std::string("abcd")) chunks.push_back(std::string(3 * 1024 * 1024, c));
  ASSERT_EQ(upload(ann_, pack_of(chunks)).status, 204);
  std::vector<Hash> hashes;
  for (const auto& c : chunks) hashes.push_back(protocol::blake3(c));

  auto whole = call(ann_, "POST", "/v1/ns/docs/chunks/download", hash_list(hashes));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  // Each record is a 36-byte header plus its bytes: 4 * (36 + 3,145,728) = 12,583,056, sent as
  // content-length.
  EXPECT_EQ(whole->headers["content-length"], std::to_string(4 * (36 + 3 * 1024 * 1024)));
  // Comparing with == inside EXPECT_TRUE keeps a failure from printing 12 MB of bytes.
  EXPECT_TRUE(whole->body == pack_of(chunks));

  // Same length as the original, so the advertised content-length still holds and only the last
  // chunk's bytes are wrong.
  damage(chunks[3], std::string(3 * 1024 * 1024, 'x'));
  TestClient client(port_);
  std::string body = hash_list(hashes);
  // Sent by hand so that read_response can report a body that stops before its content-length as a
  // failed read.
  ASSERT_TRUE(client.send("POST /v1/ns/docs/chunks/download HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " + ann_ +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body));
  auto cut = client.read_response();
  EXPECT_FALSE(cut) << "a complete-looking body came back";
}

// Pieces of unlike sizes one after another, each read into the memory of one
// sent before it: a piece larger or smaller than the last, repeats, empty
// chunks and a chunk larger than a piece all come out in request order.
TEST_F(ChunksTest, DownloadPiecesOfEverySizeComeOutInOrder) {
  // Sizes of 5 MiB, 1 byte, 0, 4 MiB, 1 MiB + 3 and 2 MiB, so adjacent pieces grow, shrink and
  // repeat.
  std::vector<std::string> distinct = {std::string(5 * 1024 * 1024, 'a'), "b", "", std::string(4 * 1024 * 1024, 'c'),
                                       std::string(1024 * 1024 + 3, 'd'), std::string(2 * 1024 * 1024, 'e')};
  ASSERT_EQ(upload(ann_, pack_of(distinct)).status, 204);
  std::vector<std::string> asked;
  // Eleven positions mixing the indices, with repeats of 0, 1, 2 and 4.
  for (int i : {1, 0, 2, 3, 1, 4, 5, 0, 2, 4, 1}) asked.push_back(distinct[static_cast<size_t>(i)]);
  std::vector<Hash> hashes;
  for (const auto& c : asked) hashes.push_back(protocol::blake3(c));
  // Two rounds, so the second download follows the first on the same server; rob, a reader, may
  // download.
  for (int round = 0; round < 2; ++round) {
    auto r = call(rob_, "POST", "/v1/ns/docs/chunks/download", hash_list(hashes));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->body == pack_of(asked));
  }
}

// A client that goes away in the middle of a download leaves the server
// serving others; the piece read ahead for it is dropped.
TEST_F(ChunksTest, DownloadAbandonedMidwayHarmsNothing) {
  std::vector<std::string> chunks;
  // Six chunks of 3 MiB, one letter each from p to u.
  for (char c : std::string("pqrstu")) chunks.push_back(std::string(3 * 1024 * 1024, c));
  ASSERT_EQ(upload(ann_, pack_of(chunks)).status, 204);
  std::vector<Hash> hashes;
  for (const auto& c : chunks) hashes.push_back(protocol::blake3(c));
  std::string body = hash_list(hashes);
  {
    TestClient client(port_);
    ASSERT_TRUE(client.send("POST /v1/ns/docs/chunks/download HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " + ann_ +
                            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body));
    // Only the first MiB is read; the client is destroyed at the closing brace with the rest
    // unread.
    EXPECT_EQ(client.read_exact(1024 * 1024).size(), 1024u * 1024);
  }
  // The same list is then downloaded in full on a new connection.
  auto whole = call(ann_, "POST", "/v1/ns/docs/chunks/download", body);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_TRUE(whole->body == pack_of(chunks));
}

// With a pool of four threads, 64 downloads whose clients read nothing
// hold none of them: a commit, the caller's record and a download of one
// chunk are answered beside them, and the room their blocks hold stays
// within their channels (a few blocks each, not their 11 MB bodies).
class StalledChunkDownloadsTest : public ChunksTest {
 protected:
  // Starts the app with a blocking pool of four threads and repeats ChunksTest's users and folder,
  // since ChunksTest::SetUp is not called here.
  void SetUp() override {
    start([](AppState& state) { state.blocking = std::make_shared<BlockingPool>(4); });
    ann_ = add_user("ann");
    rob_ = add_user("rob");
    ASSERT_TRUE(repo().add_folder("docs", {"ann"}));
    ASSERT_TRUE(repo().set_access("docs", "rob", protocol::Access::kRead));
  }
};

TEST_F(StalledChunkDownloadsTest, StalledReadersHoldNoThread) {
  // The list asks for this chunk 1000 times, so each reply is 1000 * (36 + 11,000) = 11,036,000
  // bytes.
  const std::string chunk(11'000, 'k');
  ASSERT_EQ(upload(ann_, pack_of({chunk})).status, 204);
  const std::string body = hash_list(std::vector<Hash>(1000, protocol::blake3(chunk)));
  constexpr size_t kReaders = 64;
  std::vector<std::unique_ptr<TestClient>> stalled;
  for (size_t i = 0; i < kReaders; ++i) {
    auto c = std::make_unique<TestClient>(port_);
    ASSERT_TRUE(c->send("POST /v1/ns/docs/chunks/download HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " + rob_ +
                        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n" + body));
    // Only the first 12 bytes are read, enough to see the 200 status line; nothing more is read
    // from this client.
    EXPECT_EQ(c->read_exact(12), "HTTP/1.1 200");
    stalled.push_back(std::move(c));
  }
  // The commit creates a directory under the root (parent id 0), with ids 1 to 4 formatted as 32
  // hex digits, and must get 200 while all 64 downloads are stalled.
  auto committed = call(ann_, "POST", "/v1/ns/docs/commit",
                        fmt::format(R"({{"op_id":"{:032x}","device":"{:032x}","device_name":"laptop","ops":[)"
                                    R"({{"op":"create","object":"{:032x}","revision":"{:032x}","body":{{"content":)"
                                    R"({{"type":"dir"}},"metadata":{{"mode":1,"mtime":{{"sec":0,"nsec":0}}}}}},)"
                                    R"("link":{{"parent":"{:032x}","name":"YQ=="}}}}]}})",
                                    1, 2, 3, 4, 0));
  ASSERT_TRUE(committed);
  EXPECT_EQ(committed->status, 200) << committed->body;
  auto me = call(rob_, "GET", "/v1/me");
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status, 200);
  // Each stalled download holds at most its channel's blocks.
  EXPECT_LE(reply_room().held(), kReaders * kStreamBlocks * kStreamBlock);
  // A fresh one-chunk download is also answered in full beside the stalled ones.
  auto one = call(rob_, "POST", "/v1/ns/docs/chunks/download", hash_list({protocol::blake3(chunk)}));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->status, 200);
  EXPECT_TRUE(one->body == pack_of({chunk}));
  // Closes the stalled connections before the fixture tears down.
  stalled.clear();
}

// A download's look-up walks its list in slices, each hash looked up once
// whatever its repeats, with every position's size in order and the first
// absent hash of the list found as before.
TEST(ChunkSizeWalkTest, LooksUpEachHashOnceASliceAtATime) {
  const Hash a = protocol::blake3("a"), b = protocol::blake3("b"), gone = protocol::blake3("gone");
  std::map<Hash, uint64_t> sizes{{a, 10}, {b, 20}};
  std::map<Hash, int> asked;
  // Returns a size for a and b, no value for any other hash, and counts every call.
  auto look_up = [&](const Hash& h) -> Result<std::optional<uint64_t>> {
    ++asked[h];
    auto it = sizes.find(h);
    return it == sizes.end() ? std::optional<uint64_t>() : std::optional<uint64_t>(it->second);
  };
  struct Case {
    std::string name;
    std::vector<Hash> list;
    std::optional<Hash> absent;
  };
  // 100,000 copies of a; mixed has 40,000 entries with b at every i % 3 == 1.
  std::vector<Hash> repeated(100'000, a);
  std::vector<Hash> mixed;
  for (int i = 0; i < 40'000; ++i) mixed.push_back(i % 3 == 1 ? b : a);
  std::vector<Hash> then_gone = mixed;
  // b after gone shows the walk reports gone, the first absent hash, even with a known hash after
  // it.
  then_gone.push_back(gone);
  then_gone.push_back(b);
  const Case cases[] = {
      {"one hash 100,000 times", repeated, std::nullopt},
      {"two hashes interleaved", mixed, std::nullopt},
      {"an absent hash after them", then_gone, gone},
  };
  for (const Case& c : cases) {
    asked.clear();
    ChunkSizeWalk walk(std::make_shared<const std::vector<Hash>>(c.list), look_up);
    int steps = 0;
    std::optional<std::variant<AbsentChunk, ChunkSizes>> found;
    // step returns an empty optional while the walk is unfinished; the loop keeps stepping until
    // it yields sizes or an absent hash.
    while (!found) {
      auto stepped = walk.step();
      ASSERT_TRUE(stepped) << c.name;
      found = std::move(*stepped);
      ++steps;
    }
    // More than one step shows the list was taken in slices, not all at once.
    EXPECT_GT(steps, 1) << c.name;
    // Across all steps each hash was looked up exactly once, however often it repeats.
    for (const auto& [h, n] : asked) EXPECT_EQ(n, 1) << c.name << " " << h.fmt();
    if (c.absent) {
      ASSERT_TRUE(std::holds_alternative<AbsentChunk>(*found)) << c.name;
      EXPECT_EQ(std::get<AbsentChunk>(*found).hash, *c.absent) << c.name;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<ChunkSizes>(*found)) << c.name;
    const ChunkSizes& got = std::get<ChunkSizes>(*found);
    ASSERT_EQ(got.sizes.size(), c.list.size()) << c.name;
    uint64_t pack_len = 0;
    for (size_t i = 0; i < c.list.size(); ++i) {
      ASSERT_EQ(got.sizes[i], sizes[c.list[i]]) << c.name << " at " << i;
      // pack_len must equal the sum of header plus size per position; for the repeated case that
      // is 100,000 * (36 + 10) = 4,600,000.
      pack_len += ChunkPack::kHeaderSize + got.sizes[i];
    }
    EXPECT_EQ(got.pack_len, pack_len) << c.name;
  }
}

}  // namespace
}  // namespace tolvo::server
