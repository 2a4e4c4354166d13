/*
 * Tests the pre-commit chunk check, the answers to commits, paging through changes and
 * missing_chunks against a real repository in a scratch directory. RepoSyncTest opens the
 * repository with a fake clock and a converter that accepts only the root body. It keeps the
 * "cloud" folder's chunk store so that put and damage can write chunk files directly. Its commit
 * helper sends each batch through Repo::commit or, when async_ is set, commit_async, and
 * answer_text renders either outcome as the JSON text the tests compare with missing, bad and
 * committed. RepoCommitTest runs its tests both ways through a bool parameter.
 */
#include "store/repo_sync.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "protocol/blake3.h"
#include "protocol/manifest.h"
#include "store/folders.h"
#include "store/repo.h"
#include "store/test_util.h"

namespace tolvo::store {
namespace {

using namespace protocol;
using ::testing::ElementsAre;

// Object n: the Id ending in byte n (0 is the root).
Id id(uint8_t n) {
  Id i;
  // Only the last byte is set; the tests use id(n) for objects and id(99) for the device.
  i.bytes[15] = n;
  return i;
}

// A new Id for every call (revisions and op_ids are taken once each).
Id fresh() {
  // The counter is static, so ids stay distinct across every test in the process, not just within
  // one.
  static uint32_t counter = 0;
  Id i;
  i.bytes[0] = 0xee;
  ++counter;
  // The counter's bytes are copied in host order after the marker byte.
  std::memcpy(i.bytes.data() + 1, &counter, sizeof counter);
  return i;
}

// Dereferences Name::make's result unchecked, so name must be a valid entry name.
Link at_root(const std::string& name) { return Link{Id{}, *Name::make(name)}; }

RevisionBody file_body(const Hash& manifest, uint64_t size, std::vector<Hash> streams = {}) {
  RevisionBody body{Content::file(manifest, size), {}};
  // Every stream gets the same namespace and name and differs only in its manifest hash.
  for (const Hash& s : streams) body.metadata.streams.push_back({"ns", "stream", s});
  return body;
}

Op create(uint8_t n, RevisionBody body) {
  // Names the entry e{n}, so creates with different n never clash at the root.
  return Op{
      OpCreate{id(n), fresh(), std::move(body), at_root(fmt::format("e{}", n)), std::nullopt}};
}

ChunkRef chunk_ref(std::string_view bytes) {
  // The length comes from the bytes themselves, so "aaaa" gives 4.
  return ChunkRef{blake3(bytes), static_cast<uint32_t>(bytes.size())};
}

std::string manifest_json(uint64_t size, std::vector<Segment> segments) {
  return Manifest{Manifest::kVersion, size, std::move(segments)}.to_json();
}

std::string answer_text(const Result<CommitAnswer>& r) {
  if (!r) return "error: " + r.error().fmt();
  std::string out;
  r->result.to_json(out);
  // The suffix makes a repeated commit show up in the compared text.
  return out + (r->repeated ? " repeated" : "");
}

std::string missing(const Hash& h) {
  // Doubled braces are fmt escapes for literal JSON braces.
  return fmt::format(R"({{"result":"rejected","reject":{{"kind":"missing_chunk","hash":"{}"}}}})",
                     h.fmt());
}
std::string bad(const Hash& h, const std::string& message) {
  return fmt::format(
      R"({{"result":"rejected","reject":{{"kind":"bad_manifest","hash":"{}","message":"{}"}}}})",
      h.fmt(), message);
}
std::string committed(uint64_t seq) {
  return fmt::format(R"({{"result":"committed","seq":{}}})", seq);
}

class RepoSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OpenHooks hooks;
    hooks.clock = &clock_;
    // Any body other than the root's fails conversion with a parse failure.
    hooks.move.convert.revision_body = [](std::string_view json) -> Converted<std::string> {
      if (json == kRootBodyJson) return std::string(kRootBodyBytes);
      return std::unexpected(ConversionFailure{ConversionFailure::Stage::kParse, Error::msg("?")});
    };
    auto repo = Repo::open_or_create(tmp_.file("data"), hooks);
    ASSERT_TRUE(repo) << repo.error().fmt();
    repo_ = std::move(*repo);
    // chunks_ is the store that put and damage write, so the tests commit to "cloud".
    auto chunks = repo_->chunk_store("cloud");
    ASSERT_TRUE(chunks) << chunks.error().fmt();
    chunks_ = *chunks;
  }

  // Stores bytes as a chunk under their own hash and returns it.
  Hash put(std::string_view bytes) {
    // The hash is computed from the bytes, so the stored chunk is intact.
    const Hash h = blake3(bytes);
    const Chunk chunk{h, bytes};
    EXPECT_TRUE(chunks_->store({&chunk, 1}));
    return h;
  }

  // Puts bytes in place of the chunk file of h, as damage on disk would.
  void damage(const Hash& h, std::string_view bytes) {
    std::filesystem::create_directories(
        std::filesystem::path(chunks_->chunk_path(h)).parent_path());
    // Writes past the chunk store, leaving a file whose content no longer matches its name's hash.
    std::ofstream(chunks_->chunk_path(h), std::ios::binary | std::ios::trunc) << bytes;
  }

  Result<CommitAnswer> commit(std::vector<Op> ops, std::optional<Id> op_id = std::nullopt,
                              std::string_view folder = "cloud") {
    // The device id(99), name "laptop", time and user "ann" are what TheJournalRowKeepsTheBatch
    // reads back.
    protocol::CommitRequest req{op_id ? *op_id : fresh(), id(99), "laptop", std::move(ops)};
    if (!async_) return repo_->commit(folder, std::move(req), 1700000000, "ann");
    // Alone on an idle queue, the caller's thread writes its own group: the
    // answer comes before commit_async returns, and only once.
    int calls = 0;
    // Starts as a failure, so a callback that never ran shows up as "error: not answered".
    Result<CommitAnswer> answer = fail("not answered");
    repo_->commit_async(std::string(folder), std::move(req), 1700000000, "ann",
                        [&](Result<CommitAnswer> a) {
                          ++calls;
                          answer = std::move(a);
                        });
    // Checks that the callback ran once and only once before commit_async returned.
    EXPECT_EQ(calls, 1);
    return answer;
  }

  bool async_ = false;

  testing::TempDir tmp_;
  FakeClock clock_{951782400};
  std::unique_ptr<Repo> repo_;
  std::shared_ptr<const ChunkStore> chunks_;
};

// The checks and the store's answers, through commit and through
// commit_async alike.
class RepoCommitTest : public RepoSyncTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The parameter chooses commit_async (true) or commit (false) for every commit in the test.
  RepoCommitTest() { async_ = GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(BothWays, RepoCommitTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Async" : "Waiting"; });

TEST_P(RepoCommitTest, PreCheckTable) {
  // Data chunks: a and b present, gone never stored, short stored at 3
  // bytes while manifests below say 4.
  const std::string a = "aaaa", b = "bbbbbb", gone = "gone", short_bytes = "sho";
  put(a);
  put(b);
  const Hash short_hash = put(short_bytes);
  // Claims 4 bytes for a chunk stored with 3.
  const ChunkRef short_ref{short_hash, 4};

  // Two segments with a gap between them: 4 + 6 bytes, then a hole, size 20.
  const Hash good =
      put(manifest_json(20, {{0, {chunk_ref(a), chunk_ref(b)}}, {12, {chunk_ref(a)}}}));
  // A one-chunk manifest of size 4, used as a stream and as a file in the repeat cases.
  const Hash other_good = put(manifest_json(4, {{0, {chunk_ref(a)}}}));
  const Hash no_segments = put(manifest_json(100, {}));
  const Hash lacks_chunk = put(manifest_json(20, {{0, {chunk_ref(a)}}, {10, {chunk_ref(gone)}}}));
  const Hash wrong_len = put(manifest_json(20, {{0, {chunk_ref(a), short_ref}}}));
  // Stored as raw JSON to reach the unsupported-version rejection.
  const Hash version2 = put(R"({"v":2,"size":0,"segments":[]})");
  const Hash not_json = put("not json");
  // The hash of bytes that are never stored.
  const Hash absent = blake3("never stored");

  struct Case {
    const char* what;
    std::vector<Op> ops;
    std::string want;
  };
  // The cases share one folder, and only commits advance its head, so the expected seqs count
  // earlier successes: 1 and 2, then 3 after six rejections. Rejected cases reuse object 3 because
  // they write nothing, and later cases move on to 4, 5, 6 and 8 once those are taken.
  const std::vector<Case> cases = {
      {"everything present", {create(1, file_body(good, 20, {other_good}))}, committed(1)},
      {"a manifest without segments", {create(2, file_body(no_segments, 100))}, committed(2)},
      {"missing manifest", {create(3, file_body(absent, 20))}, missing(absent)},
      {"missing chunk in the second segment",
       {create(3, file_body(lacks_chunk, 20))},
       missing(blake3(gone))},
      {"chunk of the wrong size",
       {create(3, file_body(wrong_len, 20))},
       bad(wrong_len, fmt::format("chunk {} is 3 bytes, manifest says 4", short_hash.fmt()))},
      {"unsupported version",
       {create(3, file_body(version2, 0))},
       bad(version2, "unsupported manifest version 2")},
      {"revision size",
       {create(3, file_body(no_segments, 99))},
       bad(no_segments, "revision says 99 bytes, manifest says 100")},
      {"missing stream manifest",
       {create(3, file_body(good, 20, {other_good, absent}))},
       missing(absent)},
      // A stream's manifest has no size to agree with.
      {"stream manifest of any size",
       {create(3, file_body(good, 20, {no_segments}))},
       committed(3)},
      {"bad stream manifest",
       {create(4, file_body(good, 20, {lacks_chunk}))},
       missing(blake3(gone))},
      {"directory revision's streams are not looked at",
       {create(4, RevisionBody{Content::dir(), file_body(absent, 0, {absent}).metadata})},
       committed(4)},
      {"symlink revision is not looked at",
       {create(5, RevisionBody{Content::symlink("x"), {}})},
       committed(5)},
      {"the first problem in operation order wins",
       {create(6, file_body(good, 21)), create(7, file_body(absent, 0))},
       bad(good, "revision says 21 bytes, manifest says 20")},
      {"the file's manifest before its streams",
       {create(6, file_body(lacks_chunk, 20, {absent}))},
       missing(blake3(gone))},
      // A manifest named again is not read again, but every size given with
      // it must agree with it.
      {"a repeated manifest with its own size",
       {create(6, file_body(good, 20)), create(7, file_body(good, 20, {good}))},
       committed(6)},
      {"a repeated manifest with another size",
       {create(8, file_body(good, 20)), create(9, file_body(good, 99))},
       bad(good, "revision says 99 bytes, manifest says 20")},
      {"a stream's manifest named again as a file's",
       {create(8, file_body(good, 20, {other_good})), create(9, file_body(other_good, 5))},
       bad(other_good, "revision says 5 bytes, manifest says 4")},
      {"an update is checked too",
       {Op{OpUpdate{id(1), Id{}, fresh(), file_body(not_json, 0), std::nullopt}}},
       bad(not_json, Manifest::from_json("not json").error().fmt())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Head before this case, so a rejection can be shown to leave it unchanged.
    const uint64_t before = *repo_->head("cloud");
    EXPECT_EQ(answer_text(commit(c.ops)), c.want);
    // A rejection writes nothing.
    if (c.want.find("rejected") != std::string::npos) {
      EXPECT_EQ(*repo_->head("cloud"), before);
    }
  }
  // The expected message for the update case is taken from from_json itself, so the parse error's
  // kind is checked separately here.
  EXPECT_EQ(Manifest::from_json("not json").error().kind, ManifestError::kInvalid);
}

TEST_P(RepoCommitTest, AManifestDamagedOnDiskIsAnError) {
  // h names one manifest while the file at its path holds another, so reading it reports damage:
  // an error, not a rejection.
  const Hash h = blake3(manifest_json(0, {}));
  damage(h, manifest_json(1, {}));
  EXPECT_EQ(answer_text(commit({create(1, file_body(h, 0))})),
            fmt::format("error: chunk {} is damaged on disk: its content does not match its hash",
                        h.fmt()));
  EXPECT_EQ(*repo_->head("cloud"), 0u);
}

TEST_P(RepoCommitTest, TheStoresAnswers) {
  const Id op_id = fresh();
  // A note names no manifest, so it passes the chunk check without stored chunks.
  EXPECT_EQ(answer_text(commit({Op{OpNote{Id{}, "hello", {}}}}, op_id)), committed(1));
  // The same batch again: the earlier seq, and the caller learns it was a
  // repeat.
  EXPECT_EQ(answer_text(commit({Op{OpNote{Id{}, "hello", {}}}}, op_id)),
            committed(1) + " repeated");
  // The second operation refers to an object the folder lacks.
  EXPECT_EQ(answer_text(commit({Op{OpNote{Id{}, "x", {}}}, Op{OpNote{id(7), "y", {}}}})),
            fmt::format(R"({{"result":"rejected","reject":{{"kind":"op","op_index":1,)"
                        R"("reason":{{"reject":"no_such_object","object":"{}"}}}}}})",
                        id(7).fmt()));
  // The unknown folder fails in chunk_store before anything is queued.
  EXPECT_EQ(answer_text(commit({}, std::nullopt, "nope")), "error: no namespace nope");
  // Neither the repeat, the rejection nor the error advanced the head.
  EXPECT_EQ(*repo_->head("cloud"), 1u);
}

TEST_F(RepoSyncTest, TheJournalRowKeepsTheBatch) {
  ASSERT_EQ(answer_text(commit({Op{OpNote{Id{}, "hello", {}}}})), committed(1));
  auto page = repo_->changes("cloud", 0, 10, 1 << 20);
  ASSERT_TRUE(page) << page.error().fmt();
  ASSERT_EQ(page->changes.size(), 1u);
  const protocol::Change& c = page->changes[0];
  EXPECT_EQ(c.seq, 1u);
  EXPECT_EQ(c.device, id(99));
  EXPECT_EQ(c.device_name, "laptop");
  EXPECT_EQ(c.time, 1700000000);
  EXPECT_EQ(c.user, "ann");
  EXPECT_THAT(c.ops, ElementsAre(Op{OpNote{Id{}, "hello", {}}}));
}

std::vector<uint64_t> seqs(const protocol::ChangesPage& page) {
  std::vector<uint64_t> out;
  for (const auto& c : page.changes) out.push_back(c.seq);
  return out;
}

TEST_F(RepoSyncTest, ChangesPages) {
  // Four commits give seqs 1 to 4 and head 4.
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(answer_text(commit({Op{OpNote{Id{}, "note", {}}}})), committed(i + 1));
  }
  struct Case {
    uint64_t after;
    uint32_t limit;
    uint64_t budget;
    std::vector<uint64_t> want;
  };
  const std::vector<Case> cases = {
      {0, 10, 1 << 20, {1, 2, 3, 4}},
      {1, 2, 1 << 20, {2, 3}},
      {0, 0, 1 << 20, {}},
      {4, 10, 1 << 20, {}},
      // A device that knows of more commits than the folder has.
      {9, 10, 1 << 20, {}},
      {UINT64_MAX, 10, 1 << 20, {}},
      // The budget ends a page before the next row once reached; the first
      // row is always taken.
      {0, 10, 0, {}},
      {0, 10, 1, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("after {} limit {} budget {}", c.after, c.limit, c.budget));
    auto page = repo_->changes("cloud", c.after, c.limit, c.budget);
    ASSERT_TRUE(page) << page.error().fmt();
    EXPECT_EQ(seqs(*page), c.want);
    // The head is 4 on every page, empty pages included.
    EXPECT_EQ(page->head, 4u);
    for (const auto& ch : page->changes) EXPECT_EQ(ch.ops.size(), 1u);

    auto headers = repo_->change_headers("cloud", c.after, c.limit);
    ASSERT_TRUE(headers) << headers.error().fmt();
    EXPECT_EQ(headers->head, 4u);
    // Headers take no budget, so they are compared only where the budget did not cut the page
    // (budgets 0 and 1 do).
    if (c.budget > 1) {
      EXPECT_EQ(seqs(*headers), c.want);
    }
    // Header rows carry no operations.
    for (const auto& ch : headers->changes) EXPECT_TRUE(ch.ops.empty());
  }
  // The headers have no budget.
  EXPECT_EQ(seqs(*repo_->change_headers("cloud", 0, 10)), (std::vector<uint64_t>{1, 2, 3, 4}));

  EXPECT_EQ(repo_->changes("nope", 0, 10, 1).error().fmt(), "no namespace nope");
  EXPECT_EQ(repo_->change_headers("nope", 0, 10).error().fmt(), "no namespace nope");
}

TEST_F(RepoSyncTest, ChangesByAFormerName) {
  ASSERT_EQ(answer_text(commit({Op{OpNote{Id{}, "note", {}}}})), committed(1));
  // After the rename the former name still reaches the folder's journal.
  ASSERT_TRUE(repo_->rename_folder("cloud", "docs"));
  auto page = repo_->changes("cloud", 0, 10, 1 << 20);
  ASSERT_TRUE(page) << page.error().fmt();
  EXPECT_EQ(seqs(*page), (std::vector<uint64_t>{1}));
  EXPECT_EQ(page->head, 1u);
}

TEST_F(RepoSyncTest, MissingChunks) {
  const Hash present = put("present");
  const Hash absent = blake3("absent");
  const Hash damaged = blake3("damaged");
  // A file exists under this hash but with other content.
  damage(damaged, "something else");

  auto got = repo_->missing_chunks("cloud", {absent, present, damaged, absent, present});
  ASSERT_TRUE(got) << got.error().fmt();
  // The damaged chunk is reported like an absent one, and duplicates and input order are kept.
  EXPECT_THAT(*got, ElementsAre(absent, damaged, absent));

  EXPECT_THAT(*repo_->missing_chunks("cloud", {}), ElementsAre());
  EXPECT_EQ(repo_->missing_chunks("nope", {absent}).error().fmt(), "no namespace nope");
}

}  // namespace
}  // namespace tolvo::store
