/*
 * Tests fsck against repositories built in a temporary data directory by real commits through the
 * store, then damaged by rewriting or unlinking chunk files or by running SQL on the closed
 * database. FsckTest owns the Repo, stores chunks and manifests through a folder's ChunkStore, and
 * commits ops under op ids drawn from a counter. FsckFaultTest builds a fixed two-file history on
 * top of it, and each case injects one fault and expects the exact problem lines and counters.
 * Cases with several variants call fresh(), which drops the repo and its stores, deletes the
 * directory and builds the history again.
 */
#include "store/fsck.h"

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "protocol/blake3.h"
#include "protocol/hex.h"
#include "protocol/manifest.h"
#include "protocol/record.h"
#include "store/data_dir.h"
#include "store/db.h"
#include "store/ops_codec.h"
#include "store/repo.h"
#include "store/test_util.h"

namespace tolvo::store {
namespace {

using namespace protocol;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Object n: the Id ending in byte n (0 is the root).
Id obj(uint8_t n) {
  Id i;
  i.bytes[15] = n;
  return i;
}

// Revision n of the tests: a prefix no object Id has.
Id rev(uint8_t n) {
  Id i;
  i.bytes[0] = 0xee;
  i.bytes[15] = n;
  return i;
}

// A Link placing a child under object parent with this name; for example, at(1, "a.txt") names an
// entry in directory object 1.
Link at(uint8_t parent, const std::string& name) { return Link{obj(parent), *Name::make(name)}; }

RevisionBody file_body(const Hash& manifest, uint64_t size) {
  return RevisionBody{Content::file(manifest, size), {}};
}
RevisionBody dir_body() { return RevisionBody{Content::dir(), {}}; }

Op create(uint8_t n, uint8_t r, RevisionBody body, Link link) {
  return Op{OpCreate{obj(n), rev(r), std::move(body), std::move(link), std::nullopt}};
}
Op update(uint8_t n, Id base, uint8_t r, RevisionBody body) {
  return Op{OpUpdate{obj(n), base, rev(r), std::move(body), std::nullopt}};
}

void overwrite(const std::string& path, const std::string& bytes) {
  // Write permission is added first, so the truncating write also works on a chunk file whose mode
  // lacks it.
  std::filesystem::permissions(path, std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::add);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class FsckTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }

  void open() {
    auto repo = Repo::open_or_create(data());
    ASSERT_TRUE(repo) << repo.error().fmt();
    repo_ = std::move(*repo);
  }

  // Runs SQL on the database with the repository closed.
  void sql(const std::string& text) {
    // The repository is closed first so that a separate Connection can write the database; the
    // inner scope closes that connection before the repository is reopened.
    repo_.reset();
    {
      auto conn = Connection::open(database_path(data()));
      ASSERT_TRUE(conn) << conn.error().fmt();
      auto done = conn->exec(text);
      ASSERT_TRUE(done) << done.error().fmt();
    }
    open();
  }

  std::string data() const { return tmp_.file("data"); }

  const ChunkStore& chunks(const std::string& folder = "cloud") {
    // Each store is kept in stores_, so the reference returned stays valid for the rest of the
    // test.
    auto store = repo_->chunk_store(folder);
    if (!store) ADD_FAILURE() << store.error().fmt();
    stores_.push_back(*store);
    return *stores_.back();
  }

  Hash put(const std::string& bytes, const std::string& folder = "cloud") {
    // The chunk is stored under the BLAKE3 hash of its bytes, so it verifies until a test rewrites
    // the file.
    Hash h = blake3(bytes);
    Chunk chunk{h, bytes};
    auto stored = chunks(folder).store(std::span<const Chunk>(&chunk, 1));
    EXPECT_TRUE(stored) << stored.error().fmt();
    return h;
  }

  // A manifest of one segment with these chunks at their real lengths,
  // stored with its chunks.
  Hash put_file(const std::vector<std::string>& parts, const std::string& folder = "cloud") {
    // For example, {"hello ", "world"} gives refs of lengths 6 and 5 and a size of 11, while an
    // empty list gives a manifest with no segment and size 0. The manifest's JSON is stored as a
    // chunk, and its hash is returned.
    Manifest m;
    Segment seg;
    for (const std::string& p : parts) {
      seg.chunks.push_back(ChunkRef{put(p, folder), static_cast<uint32_t>(p.size())});
      m.size += p.size();
    }
    if (!parts.empty()) m.segments.push_back(std::move(seg));
    return put(m.to_json(), folder);
  }

  void commit(std::vector<Op> ops, const std::string& folder = "cloud") {
    CommitRequest req;
    // Byte 0x0b followed by the counter's bytes gives each commit of a fixture its own op id;
    // fresh() resets the counter, so the same ids recur in a new directory.
    req.op_id = Id{};
    req.op_id.bytes[0] = 0x0b;
    std::memcpy(req.op_id.bytes.data() + 1, &next_op_, sizeof next_op_);
    ++next_op_;
    req.ops = std::move(ops);
    auto done = (*repo_->store())->commit(folder, req, 1000, std::nullopt);
    ASSERT_TRUE(done) << done.error().fmt();
    // A rejected commit fails the test here, so every history the tests build was accepted.
    ASSERT_TRUE(std::holds_alternative<Committed>(*done));
  }

  FsckReport check() {
    auto report = fsck(*repo_);
    // On error the failure is recorded and an empty report is returned, so later expectations
    // compare against empty problems and zero counters.
    if (!report) {
      ADD_FAILURE() << report.error().fmt();
      return {};
    }
    return *report;
  }

  testing::TempDir tmp_;
  std::unique_ptr<Repo> repo_;
  std::vector<std::shared_ptr<const ChunkStore>> stores_;
  uint32_t next_op_ = 1;
};

TEST_F(FsckTest, NewDirectory) {
  // A new data directory holds one folder with only its root revision: no commits and no chunk
  // files.
  FsckReport r = check();
  EXPECT_THAT(r.problems, IsEmpty());
  EXPECT_EQ(r.namespaces, 1u);
  EXPECT_EQ(r.commits, 0u);
  EXPECT_EQ(r.revisions, 1u);
  EXPECT_EQ(r.chunks, 0u);
  EXPECT_EQ(r.unreferenced, 0u);
}

// Everything the commit applier accepts replays to the same rows: no false
// alarms after a history that touches every operation, refusals and
// repeats, conflict copies, relinked objects, named streams and a folder
// rename.
TEST_F(FsckTest, RichHistoryIsClean) {
  // Folder "zeta" has its own chunk store, so the "hello " chunk stored there is counted again in
  // that folder.
  ASSERT_TRUE(repo_->add_folder("zeta", {}));
  const Hash a = put_file({"hello ", "world"});
  const Hash b = put_file({"other ", "content", "!"});
  const Hash empty = put_file({});
  const Hash stream = put_file({"resource fork"});
  // The size of 14 is b's 6 + 7 + 1 bytes; the named stream's manifest must also count as
  // referenced.
  RevisionBody with_stream = file_body(b, 14);
  with_stream.metadata.streams.push_back(NamedStream{"macos", "rsrc", stream});
  with_stream.metadata.records[{"user", "tag"}] = "x";

  commit({create(1, 1, dir_body(), at(0, "docs")), create(2, 2, file_body(a, 11), at(1, "a.txt")),
          create(3, 3, RevisionBody{Content::symlink("../x"), {}}, at(0, "ln")),
          create(4, 4, file_body(empty, 0), at(0, "empty"))});
  commit({update(2, rev(2), 5, with_stream), Op{OpLink{obj(2), at(0, "a-link")}},
          Op{OpNote{obj(2), "looked at", {obj(1)}}}});
  commit({Op{OpMove{obj(2), at(1, "a.txt"), at(1, "b.txt")}}, create(5, 6, dir_body(), at(1, "sub")),
          Op{OpMove{obj(5), at(1, "sub"), at(0, "sub2")}}});
  // A conflict copy sharing the first manifest.
  commit({Op{OpCreate{obj(6), rev(7), file_body(a, 11), at(0, "a (conflict)"),
                      ConflictOf{obj(2), rev(5)}}}});
  // Object 3 is unlinked here and linked again under directory 1 in the commit at the end of this
  // sequence, so the replay must follow an object that leaves the tree and comes back.
  commit({Op{OpUnlink{obj(2), at(0, "a-link"), rev(5)}}, Op{OpUnlink{obj(3), at(0, "ln"), std::nullopt}},
          update(0, Id::zero(), 8, dir_body())});
  {
    // Refused: nothing of it is written.
    CommitRequest req;
    req.op_id.bytes[0] = 0xff;
    // The second op creates object 2, which already exists, so the whole request is rejected and
    // object 7 is never created either; revisions 9 and 10 are missing from the count below.
    req.ops = {create(7, 9, dir_body(), at(0, "new")), create(2, 10, dir_body(), at(0, "again"))};
    auto done = (*repo_->store())->commit("cloud", req, 1000, std::nullopt);
    ASSERT_TRUE(done);
    EXPECT_TRUE(std::holds_alternative<Rejected>(*done));
  }
  {
    // Repeated: nothing written again.
    CommitRequest req;
    // Byte 0x0b followed by counter value 1 repeats the first commit's op id, so the store reports
    // a repeat and the create of object 8 is never applied.
    req.op_id.bytes[0] = 0x0b;
    const uint32_t first = 1;
    std::memcpy(req.op_id.bytes.data() + 1, &first, sizeof first);
    req.ops = {create(8, 11, dir_body(), at(0, "never"))};
    auto done = (*repo_->store())->commit("cloud", req, 1000, std::nullopt);
    ASSERT_TRUE(done);
    ASSERT_TRUE(std::holds_alternative<Committed>(*done));
    EXPECT_TRUE(std::get<Committed>(*done).repeated);
  }
  Op restore = update(2, rev(5), 12, file_body(a, 11));
  std::get<OpUpdate>(restore.value).restored_from = rev(2);
  commit({restore, Op{OpLink{obj(3), at(1, "ln again")}}});

  // Chunks stored before the rename are counted under "home" below, so the folder's chunk store
  // follows its new name.
  auto renamed = repo_->rename_folder("cloud", "home");
  ASSERT_TRUE(renamed) << renamed.error().fmt();
  const Hash c = put_file({"after the rename"}, "home");
  commit({create(9, 13, file_body(c, 16), at(5, "late"))}, "home");

  const Hash z = put_file({"hello ", "zeta"}, "zeta");
  commit({create(1, 1, file_body(z, 10), at(0, "z"))}, "zeta");

  FsckReport r = check();
  EXPECT_THAT(r.problems, IsEmpty());
  EXPECT_EQ(r.namespaces, 2u);
  // cloud/home: 6 commits before the rename and 1 after; zeta: 1. The refused and repeated
  // requests add none.
  EXPECT_EQ(r.commits, 7u + 1u);
  // home: the root's, 7 creates and 3 updates; zeta: the root's and 1.
  EXPECT_EQ(r.revisions, 11u + 2u);
  // home: 5 manifests and 7 chunks; zeta: 1 manifest and 2 chunks.
  EXPECT_EQ(r.chunks, 12u + 3u);
  EXPECT_EQ(r.unreferenced, 0u);
}

TEST_F(FsckTest, UnreferencedChunksAreCountedNotReported) {
  // Five chunk files: manifest a and its "abc" chunk, the unnamed chunk, and the stream's manifest
  // with its one chunk. Only the unnamed chunk is unreferenced.
  const Hash a = put_file({"abc"});
  put("nobody names me");
  // A named stream's manifest and its chunks count as referenced too.
  RevisionBody body = dir_body();
  body.metadata.streams.push_back(NamedStream{"", "s", put_file({"stream"})});
  commit({create(1, 1, file_body(a, 3), at(0, "f")), create(2, 2, body, at(0, "d"))});
  FsckReport r = check();
  EXPECT_THAT(r.problems, IsEmpty());
  EXPECT_EQ(r.chunks, 5u);
  EXPECT_EQ(r.unreferenced, 1u);
}

// A history of two files sharing one manifest of two chunks; each case
// injects one fault and gives the exact problems it must bring.
class FsckFaultTest : public FsckTest {
 protected:
  void SetUp() override {
    FsckTest::SetUp();
    build();
  }

  void build() {
    // The manifest's chunk lengths of 6 and 5 and its size of 11 are the files' true values, so
    // the unchanged history checks clean.
    c1_ = put("hello ");
    c2_ = put("world");
    Manifest m;
    m.size = 11;
    m.segments.push_back(Segment{0, {ChunkRef{c1_, 6}, ChunkRef{c2_, 5}}});
    a_ = put(m.to_json());
    // Two revisions name the same manifest, which lets the cases tell per-revision reports apart
    // from per-manifest reports.
    commit({create(1, 1, file_body(a_, 11), at(0, "a")), create(2, 2, file_body(a_, 11), at(0, "b"))});
  }

  // The history again in a new data directory.
  void fresh() {
    repo_.reset();
    stores_.clear();
    std::filesystem::remove_all(data());
    next_op_ = 1;
    open();
    build();
  }

  // Paths are taken in the default "cloud" folder's store.
  std::string path(const Hash& h) { return chunks().chunk_path(h); }
  std::string damaged(const Hash& h) {
    // Must match the chunk store's verify error text exactly, since problem lines embed it.
    return "chunk " + h.fmt() + " is damaged on disk: its content does not match its hash";
  }

  Hash c1_, c2_, a_;
};

TEST_F(FsckFaultTest, ChangedChunkByte) {
  // The file keeps its name and its 6-byte length, so the chunk pass sees no size mismatch and
  // only the file pass reports it.
  overwrite(path(c1_), "hellO ");
  FsckReport r = check();
  EXPECT_THAT(r.problems, ElementsAre("cloud: " + damaged(c1_)));
  EXPECT_EQ(r.chunks, 3u);
  EXPECT_EQ(r.unreferenced, 0u);
}

TEST_F(FsckFaultTest, DamagedManifestIsReportedPerRevisionThenAsAFile) {
  // The manifest file no longer matches its hash, so both revisions report the read error, the
  // chunk pass passes over the manifest silently, and the file pass reports the damage once more.
  overwrite(path(a_), "{}");
  FsckReport r = check();
  const std::string line = "cloud: manifest " + a_.fmt() + ": " + damaged(a_);
  EXPECT_THAT(r.problems, ElementsAre(line, line, "cloud: " + damaged(a_)));
  // Its chunks are no longer known to be named.
  EXPECT_EQ(r.unreferenced, 2u);
}

TEST_F(FsckFaultTest, MissingChunk) {
  // With c2 gone, only c1 and the manifest remain, so two chunk files are listed.
  ASSERT_EQ(::unlink(path(c2_).c_str()), 0);
  FsckReport r = check();
  // Two revisions name the manifest; its chunks are looked up once.
  EXPECT_THAT(r.problems,
              ElementsAre("cloud: manifest " + a_.fmt() + " names missing chunk " + c2_.fmt()));
  EXPECT_EQ(r.chunks, 2u);
}

TEST_F(FsckFaultTest, MissingManifest) {
  ASSERT_EQ(::unlink(path(a_).c_str()), 0);
  // The store accepts a commit naming a manifest whose file is gone, which gives three revisions
  // to report in seq order.
  commit({create(3, 3, file_body(a_, 11), at(0, "c"))});
  FsckReport r = check();
  std::vector<std::string> want;
  for (uint8_t n : {1, 2, 3}) {
    want.push_back("cloud: revision " + rev(n).fmt() + " of object " + obj(n).fmt() +
                   " names missing manifest " + a_.fmt());
  }
  EXPECT_EQ(r.problems, want);
  // With the manifest missing, c1 and c2 are named by no readable manifest.
  EXPECT_EQ(r.unreferenced, 2u);
}

TEST_F(FsckFaultTest, ManifestThatDoesNotParse) {
  const std::string bytes = "not a manifest";
  const Hash bad = put(bytes);
  // The declared size of 3 is never compared, because the manifest fails to parse first; the chunk
  // pass then skips it.
  commit({create(3, 3, file_body(bad, 3), at(0, "c"))});
  auto refusal = Manifest::from_json(bytes);
  ASSERT_FALSE(refusal);
  FsckReport r = check();
  EXPECT_THAT(r.problems,
              ElementsAre("cloud: manifest " + bad.fmt() + ": " + refusal.error().fmt()));
  // The unparsable chunk is still named by a revision as a manifest, so it counts as referenced.
  EXPECT_EQ(r.unreferenced, 0u);
}

TEST_F(FsckFaultTest, SizesThatDisagree) {
  // The revision's size against the manifest's: its chunks are still looked
  // at.
  commit({create(3, 3, file_body(a_, 12), at(0, "c"))});
  ASSERT_EQ(::unlink(path(c2_).c_str()), 0);
  // A chunk's length against the file, and a missing chunk named twice.
  Manifest m;
  m.size = 20;
  const Hash c3 = blake3("never stored");
  // c1's real length is 6, not 7, and c3 is never stored; it is named twice, so it is reported
  // twice.
  m.segments.push_back(Segment{0, {ChunkRef{c1_, 7}, ChunkRef{c3, 1}, ChunkRef{c3, 1}}});
  const Hash b = put(m.to_json());
  commit({create(4, 4, file_body(b, 20), at(0, "d"))});

  FsckReport r = check();
  // The chunk pass visits manifests in Hash order, so the expected lines are built for either
  // order of a_ and b.
  const bool a_first = a_ < b;
  std::vector<std::string> from_a = {"cloud: manifest " + a_.fmt() + " names missing chunk " + c2_.fmt()};
  std::vector<std::string> from_b = {
      "cloud: chunk " + c1_.fmt() + " is 6 bytes, manifest " + b.fmt() + " says 7",
      "cloud: manifest " + b.fmt() + " names missing chunk " + c3.fmt(),
      "cloud: manifest " + b.fmt() + " names missing chunk " + c3.fmt()};
  // The manifest pass's single size line comes first, before any chunk pass line.
  std::vector<std::string> want = {"cloud: revision " + rev(3).fmt() + " says 12 bytes, manifest " +
                                   a_.fmt() + " says 11"};
  for (const auto& part : a_first ? std::vector{from_a, from_b} : std::vector{from_b, from_a}) {
    want.insert(want.end(), part.begin(), part.end());
  }
  EXPECT_EQ(r.problems, want);
}

TEST_F(FsckFaultTest, StoredTreeThatDiffersFromTheJournal) {
  struct Case {
    std::string what;
    std::string sql;
    std::vector<std::string> want;
  };
  const std::string entries = "cloud: entries table (";
  const Case cases[] = {
      {"entry row removed", "DELETE FROM entries WHERE name = CAST('b' AS BLOB)",
       {entries + "1 rows) differs from the journal's replay (2 rows)"}},
      {"entry row added",
       "INSERT INTO entries SELECT ns, parent, CAST('c' AS BLOB), object FROM entries "
       "WHERE name = CAST('b' AS BLOB)",
       {entries + "3 rows) differs from the journal's replay (2 rows)"}},
      {"entry row pointing elsewhere",
       "UPDATE entries SET object = (SELECT object FROM entries WHERE name = CAST('a' AS BLOB)) "
       "WHERE name = CAST('b' AS BLOB)",
       {entries + "2 rows) differs from the journal's replay (2 rows)"}},
      {"head changed",
       "UPDATE objects SET head = X'" + rev(2).fmt() + "' WHERE id = X'" + obj(1).fmt() + "'",
       {"cloud: object heads differ from the journal's replay"}},
      {"object row removed", "DELETE FROM objects WHERE id <> zeroblob(16) AND id IN "
                             "(SELECT object FROM entries WHERE name = CAST('b' AS BLOB))",
       {"cloud: object heads differ from the journal's replay"}},
      {"revision no commit names",
       "CREATE TEMP TABLE r AS SELECT * FROM revisions WHERE id <> zeroblob(16) ORDER BY id LIMIT 1;"
       "UPDATE r SET id = X'dd000000000000000000000000000001';"
       "INSERT INTO revisions SELECT * FROM r;",
       {"cloud: revision dd000000000000000000000000000001 of object " + obj(1).fmt() +
        " at commit 1 is named by no commit"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Rebuilt for each case so that the earlier cases' SQL does not carry over.
    fresh();
    sql(c.sql);
    EXPECT_EQ(check().problems, c.want);
  }
}

TEST_F(FsckFaultTest, JournalThatNoLongerReplays) {
  // The build's commit is seq 1, so these two commits are seqs 2 and 3; the rewritten row is the
  // first of these two.
  commit({create(3, 3, dir_body(), at(0, "c"))});
  commit({create(4, 4, dir_body(), at(0, "d"))});
  // The second commit rewritten to create an object the first one made.
  const Op duplicate = create(1, 9, dir_body(), at(0, "c"));
  const std::string ops = encode_ops(std::span<const Op>(&duplicate, 1), {true});
  sql("UPDATE journal SET ops = X'" + hex_lower(ops) + "' WHERE seq = 2");
  FsckReport r = check();
  // Nothing is compared after the failed replay: neither the tree nor the
  // revisions no commit names any more.
  EXPECT_THAT(r.problems, ElementsAre("cloud: journal does not replay: seq 2: object " +
                                      obj(1).fmt() + " already exists"));
  // Seq 1 applies and seq 2 is taken but fails, so 2 commits are counted; seq 3 is never reached.
  EXPECT_EQ(r.commits, 2u);
}

TEST_F(FsckFaultTest, UnreadableJournalRow) {
  // The operations do not decode, so the page that holds the row fails as a whole, and no commit
  // is counted.
  sql("UPDATE journal SET ops = X'ff' WHERE seq = 1");
  FsckReport r = check();
  ASSERT_EQ(r.problems.size(), 1u);
  EXPECT_TRUE(r.problems[0].starts_with("cloud: journal does not replay: commit 1: "))
      << r.problems[0];
  EXPECT_EQ(r.commits, 0u);
}

// The replay reads every row the journal holds, whatever the folder's head
// says: a row past the head is as much the journal's as any other.
TEST_F(FsckFaultTest, RowsPastTheHeadAreReplayed) {
  const Op duplicate = create(1, 9, dir_body(), at(0, "c"));
  struct Case {
    const char* what;
    std::string ops;
    std::string want;
    uint64_t commits;
  };
  const std::vector<Case> cases = {
      {"ops that do not decode", "ff",
       "cloud: journal does not replay: commit 3: a commit's operations in the database do not parse", 0},
      {"a create of an object that exists", hex_lower(encode_ops(std::span<const Op>(&duplicate, 1), {true})),
       "cloud: journal does not replay: seq 3: object " + obj(1).fmt() + " already exists", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    // With the build this gives seqs 1 and 2; the SQL adds a third row beyond the head.
    commit({create(3, 3, dir_body(), at(0, "c"))});
    // A copy of the second row at seq 3, with the head left at 2.
    sql("CREATE TEMP TABLE j AS SELECT * FROM journal WHERE seq = 2;"
        "UPDATE j SET seq = 3, op_id = X'0c000000000000000000000000000003', ops = X'" + c.ops + "';"
        "INSERT INTO journal SELECT * FROM j;");
    FsckReport r = check();
    EXPECT_THAT(r.problems, ElementsAre(c.want));
    EXPECT_EQ(r.commits, c.commits);
  }
}

TEST_F(FsckFaultTest, StrayFileEndsTheCheck) {
  // The file sits where chunk files go but is not named as a hash, so walking the store fails and
  // fsck returns an error instead of a report.
  const std::string stray = chunks().dir() + "/chunks/ab/not-a-hash";
  std::filesystem::create_directories(chunks().dir() + "/chunks/ab");
  std::ofstream(stray) << "x";
  auto r = fsck(*repo_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().fmt().starts_with("stray file in chunk store: not-a-hash: "))
      << r.error().fmt();
}

TEST_F(FsckFaultTest, FoldersInNameOrder) {
  // "alpha" is added after "cloud" but is checked first, because folders are taken in name order.
  ASSERT_TRUE(repo_->add_folder("alpha", {}));
  const Hash missing = blake3("missing");
  // The manifest named here was never stored, so alpha reports a missing manifest.
  commit({create(1, 1, file_body(missing, 1), at(0, "x"))}, "alpha");
  ASSERT_EQ(::unlink(path(c1_).c_str()), 0);
  FsckReport r = check();
  EXPECT_THAT(r.problems,
              ElementsAre("alpha: revision " + rev(1).fmt() + " of object " + obj(1).fmt() +
                              " names missing manifest " + missing.fmt(),
                          "cloud: manifest " + a_.fmt() + " names missing chunk " + c1_.fmt()));
  EXPECT_EQ(r.namespaces, 2u);
}

}  // namespace
}  // namespace tolvo::store
