/*
 * Drives store_upload_job end to end against a test repository. Each test starts an upload in an
 * UploadRegistry, writes and finishes its whole part file, marks it storing, and runs the job with
 * the fixture's clock and random sources. It then checks the upload's status, the folder entry,
 * the stored manifest and chunks, the folder's head and what the job logged. The helpers read
 * results back through the store and the chunk store, so the checks see what the folder holds
 * rather than the job's own state. The cases cover sizes around the one-chunk limit, repeated
 * bytes, metadata kept on replace, a target changed meanwhile, a commit refused after the check,
 * logged failures, and access lost just before the commit.
 */
#include "web/store_upload.h"

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "protocol/fastcdc.h"
#include "protocol/manifest.h"
#include "store/fs.h"
#include "web/web_testing.h"

namespace tolvo::web {
namespace {

namespace fs = std::filesystem;
using protocol::Access;
using protocol::Id;
using testing::name;

// Bytes that differ everywhere, so that the chunker finds its own cuts.
std::string noise(size_t n, uint64_t seed) {
  std::string out(n, '\0');
  // The seed is spread by a multiply and offset by one, so seed 0 (used for the empty and one-byte
  // sizes) starts from state 1. A state of zero would stay zero under the shifts and xors below.
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    // Each byte is bits 24 to 31 of the state after one step, so no run of bytes repeats and the
    // chunker's cuts depend on the content.
    out[i] = static_cast<char>(x >> 24);
  }
  return out;
}

// Adds an upload registry to WebRepoTest's repository. The registry shares the test's directory
// and clock and has its own fixed random source, so upload ids are the same on every run.
class StoreUploadTest : public testing::WebRepoTest {
 protected:
  void SetUp() override {
    WebRepoTest::SetUp();
    auto registry = UploadRegistry::open(dir_, &clock_, &upload_random_);
    ASSERT_TRUE(registry.has_value()) << registry.error().fmt();
    registry_ = std::move(*registry);
  }

  // An upload of bytes into parent as name, all its bytes received.
  std::string upload(const std::string& bytes, const std::string& n, std::optional<Id> replace = std::nullopt,
                     std::optional<protocol::Timestamp> mtime = protocol::Timestamp{1600000000, 5}, Id parent = Id()) {
    // The plan's size is the byte count given, so the finished part file holds exactly the size
    // promised. Tests that want a mismatch change the file afterwards.
    auto id = registry_->start(view_, UploadPlan{.parent = parent,
                                                 .name = name(n),
                                                 .size = bytes.size(),
                                                 .mtime = mtime,
                                                 .replace = replace});
    EXPECT_TRUE(id.has_value());
    auto part = begin_part(registry_->get(*id, view_), 0, bytes.size(), clock_);
    EXPECT_TRUE(part.has_value());
    EXPECT_TRUE(part->append(bytes).has_value());
    EXPECT_TRUE(part->finish().has_value());
    // The job expects an upload already in the storing state. No request runs here to move it
    // there, so the state is set directly under the upload's lock.
    registry_->get(*id, view_)->lock()->state = UploadState::kStoring;
    return *id;
  }

  // Runs the job; what it wrote to standard error.
  std::string store(const std::string& id) {
    std::ostringstream err;
    // Returns only what the job wrote to err; an empty string means nothing was logged, which is
    // the case for both successes and refusals.
    store_upload_job(*state_, view_, id, *registry_->get(id, view_), err, sources());
    return err.str();
  }

  // A copy taken under the upload's lock, so the fields a test compares cannot change between
  // reads.
  Upload status(const std::string& id) { return *registry_->get(id, view_)->lock(); }

  std::optional<store::DirEntry> entry(const std::string& n, Id parent = Id()) {
    auto store = state_->repo->store();
    // Lists parent in folder "docs" and matches on raw name bytes; yields nullopt when no entry
    // has that name.
    auto entries = (*store)->list_dir("docs", parent);
    EXPECT_TRUE(entries.has_value());
    for (auto& e : *entries) {
      if (e.name.bytes() == n) return e;
    }
    return std::nullopt;
  }

  std::shared_ptr<const store::ChunkStore> chunks() { return state_->repo->chunk_store("docs").value(); }

  // The file's manifest and its bytes as the chunk store gives them back.
  std::pair<protocol::Manifest, std::string> content_of(const store::DirEntry& e) {
    // Reads the manifest chunk named by the file's content and parses it. It then concatenates
    // every segment's chunks in order, checking each chunk's length against its reference.
    const auto* file = e.body.content.file_if();
    EXPECT_NE(file, nullptr);
    auto text = chunks()->read(file->manifest);
    EXPECT_TRUE(text.has_value() && text->has_value());
    auto manifest = protocol::Manifest::from_json(**text);
    EXPECT_TRUE(manifest.has_value());
    std::string bytes;
    for (const auto& segment : manifest->segments) {
      for (const auto& ref : segment.chunks) {
        auto chunk = chunks()->read(ref.hash);
        EXPECT_TRUE(chunk.has_value() && chunk->has_value());
        EXPECT_EQ((*chunk)->size(), ref.len);
        bytes += **chunk;
      }
    }
    return {*manifest, bytes};
  }

  // Counts every chunk the store's walk finds, so a test can tell whether a job wrote any new
  // chunk.
  size_t chunk_files() { return chunks()->walk().value().size(); }

  FakeRandom upload_random_{99};
  std::shared_ptr<UploadRegistry> registry_;
  // The view the uploads go through: member rob with write access to the folder.
  const server::View view_ = member("rob", Access::kWrite);
};

TEST_F(StoreUploadTest, StoresFilesOfEverySizeByteForByte) {
  // Sizes: 0 gives a manifest with no segments; 1 and exactly 524288 are one chunk; 524289 is one
  // byte past kOneChunkLimit and goes to FastCDC; 9000000 cuts many times but stays under one
  // 33554432-byte batch.
  struct Case {
    size_t size;
    size_t chunks;  // in the manifest; 0 for a file past the one-chunk limit
  } cases[] = {{0, 0}, {1, 1}, {524288, 1}, {524289, 0}, {9000000, 0}};
  for (Case c : cases) {
    const std::string bytes = noise(c.size, c.size);
    // For sizes past the limit, the expected count comes from running the same FastCdc::cut over
    // the bytes until none remain. The test therefore agrees with the chunker instead of fixing a
    // number.
    if (c.size > kOneChunkLimit) {
      std::span<const uint8_t> rest(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
      while (!rest.empty()) rest = rest.subspan(protocol::FastCdc::cut(rest)), ++c.chunks;
    }
    // Names f0, f1, f524288 and so on keep every case a distinct new file in the same root.
    const std::string n = "f" + std::to_string(c.size);
    const std::string id = upload(bytes, n);
    // Taken before the job runs, because the job deletes the part file and the path is needed to
    // check that.
    const std::string part_path = status(id).part_path;
    EXPECT_EQ(store(id), "") << c.size;
    const Upload u = status(id);
    ASSERT_EQ(u.state, UploadState::kDone) << c.size << ": " << u.error.value_or("");
    // stored reaches the full size after the last batch, including 0 for the empty file.
    EXPECT_EQ(u.stored, c.size);
    EXPECT_FALSE(fs::exists(part_path));

    auto e = entry(n);
    ASSERT_TRUE(e.has_value());
    // The reply's object, revision and seq must match the entry's object, its head revision, and
    // the folder's head after the commit.
    EXPECT_EQ(u.done->object, e->object);
    EXPECT_EQ(u.done->revision, e->head);
    EXPECT_EQ(u.done->seq, head());
    // A created file gets kUploadFileMode, the plan's mtime, kUploadTimePrecisionNs and no owner.
    EXPECT_EQ(e->body.metadata.mode, 0644u);
    EXPECT_EQ(e->body.metadata.mtime, (protocol::Timestamp{1600000000, 5}));
    EXPECT_EQ(e->body.metadata.time_precision_ns, 1000000u);
    EXPECT_FALSE(e->body.metadata.owner.has_value());
    auto [manifest, stored] = content_of(*e);
    EXPECT_EQ(manifest.size, c.size);
    // One segment at offset 0 whenever there is at least one chunk, and none for the empty file.
    ASSERT_EQ(manifest.segments.size(), c.chunks ? 1u : 0u);
    if (c.size) {
      EXPECT_EQ(manifest.segments[0].offset, 0u);
      EXPECT_EQ(manifest.segments[0].chunks.size(), c.chunks) << c.size;
    }
    // Compared through EXPECT_TRUE so that a failure does not print megabytes of bytes.
    EXPECT_TRUE(stored == bytes) << c.size;
  }
  // The empty file's manifest is the one canonical text.
  auto text = chunks()->read(entry("f0")->body.content.file_if()->manifest);
  EXPECT_EQ(**text, R"({"v":1,"size":0,"segments":[]})");
}

TEST_F(StoreUploadTest, SameBytesAgainWriteNoChunkYetCountAsStored) {
  // Past one batch, so that two writes of the store happen.
  const std::string bytes = noise(40 << 20, 7);
  const std::string first = upload(bytes, "one");
  EXPECT_EQ(store(first), "");
  ASSERT_EQ(status(first).state, UploadState::kDone);
  // Counted after the first store, so any chunk the second job wrote would raise the count.
  const size_t files = chunk_files();
  const std::string second = upload(bytes, "two");
  EXPECT_EQ(store(second), "");
  ASSERT_EQ(status(second).state, UploadState::kDone);
  EXPECT_EQ(status(second).stored, bytes.size());
  // The chunks are named by their hashes, so identical bytes add no chunk file, yet stored still
  // reaches the full size. Both entries end with equal content, that is, the same manifest.
  EXPECT_EQ(chunk_files(), files);
  EXPECT_EQ(entry("one")->body.content, entry("two")->body.content);
}

TEST_F(StoreUploadTest, ReplaceKeepsTheFilesMetadataButItsTime) {
  // Each case pairs the old precision with the expected one; the result is the coarser of the two.
  // For example, 1 becomes 1000000, 1000000 stays, and 2000000000 stays.
  struct Case {
    uint32_t precision;
    uint32_t want;
  } cases[] = {{1, 1000000}, {1000000, 1000000}, {2000000000, 2000000000}};
  for (const Case& c : cases) {
    const std::string n = "kept" + std::to_string(c.precision);
    Made old = create(Id(), n, protocol::Content::file(protocol::Hash{}, 0));
    // Give the head metadata worth keeping.
    protocol::RevisionBody body{protocol::Content::file(protocol::Hash{}, 0), {}};
    body.metadata.mode = 0600;
    body.metadata.owner = protocol::Owner{1000, 1000, "rob", std::nullopt};
    body.metadata.records[{"x", "y"}] = "z";
    body.metadata.time_precision_ns = c.precision;
    // The update makes base the head revision, so an upload that replaces base passes the target's
    // check.
    Id base = fresh();
    seed({protocol::Op{protocol::OpUpdate{old.object, old.revision, base, body, std::nullopt}}});

    // No mtime is given, so the stored time comes from the fixture's clock.
    const std::string id = upload("new bytes", n, base, std::nullopt);
    EXPECT_EQ(store(id), "");
    ASSERT_EQ(status(id).state, UploadState::kDone) << status(id).error.value_or("");
    auto e = entry(n);
    // A replace updates the same object rather than creating a new one.
    EXPECT_EQ(e->object, old.object);
    EXPECT_EQ(status(id).done->object, old.object);
    // Mode 0600, owner and records are kept from the old head; only the precision and the time
    // differ.
    protocol::Metadata want = body.metadata;
    want.time_precision_ns = c.want;
    // No time from the client: the server's own.
    want.mtime = protocol::Timestamp{1'700'000'000, 0};
    EXPECT_EQ(e->body.metadata, want);
    EXPECT_EQ(content_of(*e).second, "new bytes");
  }
}

TEST_F(StoreUploadTest, TargetThatChangedMeanwhileRefusesAndChangesNothing) {
  Made sub = dir(Id(), "sub");
  Made file = this->file(Id(), "file");
  Made folder = dir(Id(), "folder");
  Made gone = this->file(Id(), "gone");

  // Each case sets up a state the check meets at store time. The name file is taken. No entry is
  // named nothing for a replace. A folder sits under the replaced name. The given revision is not
  // the head (fresh()). The folder sub was unlinked. The parent is a file.
  struct Case {
    const char* what;
    std::string name;
    std::optional<Id> replace;
    Id parent;
    std::string error;
  } cases[] = {
      {"a new file whose name came to be taken", "file", std::nullopt, Id(),
       "the name was taken while it uploaded: nothing was replaced"},
      {"a replaced file that went", "nothing", gone.revision, Id(),
       "what it would replace was moved or deleted while it uploaded"},
      {"a replaced name that holds a folder", "folder", folder.revision, Id(), "only a file is replaced by an upload"},
      {"a replaced file with a newer revision", "file", fresh(), Id(),
       "the file changed while it uploaded: nothing was replaced"},
      {"a folder that went", "x", std::nullopt, sub.object, "the folder it was going in is gone"},
      {"a parent that is a file", "x", std::nullopt, file.object, "the folder it was going in is gone"},
  };
  // sub is unlinked after all the objects are made, so its id is valid but no longer linked.
  seed({protocol::Op{protocol::OpUnlink{sub.object, {Id(), name("sub")}, std::nullopt}}});
  // Read after the seed, so the final check shows that none of the six uploads committed anything.
  const uint64_t before = head();
  for (const Case& c : cases) {
    const std::string id = upload("abc", c.name, c.replace, std::nullopt, c.parent);
    const std::string part_path = status(id).part_path;
    // Refusals go only to the upload's status, never to err.
    EXPECT_EQ(store(id), "") << c.what;
    EXPECT_EQ(status(id).state, UploadState::kFailed) << c.what;
    EXPECT_EQ(status(id).error, c.error) << c.what;
    EXPECT_FALSE(fs::exists(part_path)) << c.what;
  }
  EXPECT_EQ(head(), before);
}

TEST_F(StoreUploadTest, CommitThatRefusesAfterTheRecheckSaysNothingWasReplaced) {
  // The commit is refused after the check passed: the new file's object id,
  // drawn from a random source the test knows, is in the folder already.
  FakeRandom predicted(4242);
  // The first id drawn from seed 4242 is the one the job will draw for its new object.
  const Id taken_id = random_id(predicted).value();
  // That id is made a folder named elsewhere, so the name new stays free and the target's check
  // passes; only the commit meets the duplicate id.
  seed({protocol::Op{protocol::OpCreate{taken_id, fresh(), protocol::RevisionBody{protocol::Content::dir(), {}},
                                        {Id(), name("elsewhere")}, std::nullopt}}});
  const uint64_t before = head();
  const std::string id = upload("abc", "new");
  // A second source with the same seed, so the job's first draw equals taken_id.
  FakeRandom same(4242);
  std::ostringstream err;
  store_upload_job(*state_, view_, id, *registry_->get(id, view_), err, WebSources{&clock_, &same});
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(status(id).state, UploadState::kFailed);
  ASSERT_TRUE(status(id).error.has_value());
  EXPECT_TRUE(status(id).error->starts_with("nothing was replaced: ")) << *status(id).error;
  // The refusal keeps the commit's own text after the prefix, which names the duplicate id.
  EXPECT_NE(status(id).error->find(taken_id.fmt()), std::string::npos) << *status(id).error;
  EXPECT_EQ(head(), before);
}

TEST_F(StoreUploadTest, UnexpectedFailuresAreLoggedWithTheUploadsId) {
  const std::string missing = upload("abc", "a");
  const std::string missing_path = status(missing).part_path;
  // The part file is removed, so opening it fails before anything is read.
  fs::remove(missing_path);
  const std::string shorter = upload("abcdef", "b");
  // The plan says 6 bytes but the file now holds 2, so the size check fails before any cutting.
  fs::resize_file(status(shorter).part_path, 2);

  struct Case {
    std::string id;
    std::string error;
  } cases[] = {
      {missing, "open " + missing_path + ": No such file or directory (os error 2)"},
      {shorter, "the upload's file is not the size it was given"},
  };
  for (const Case& c : cases) {
    const std::string part_path = status(c.id).part_path;
    // Unexpected failures log one line as "error: upload {id}: {chain}", while the status holds
    // only the chain.
    EXPECT_EQ(store(c.id), "error: upload " + c.id + ": " + c.error + "\n");
    EXPECT_EQ(status(c.id).state, UploadState::kFailed);
    EXPECT_EQ(status(c.id).error, c.error);
    EXPECT_FALSE(fs::exists(part_path));
  }
}

// Draws as a FakeRandom; before its draw numbered at (from 1), runs then.
class DrawHook final : public Random {
 public:
  DrawHook(int at, std::function<void()> then) : at_(at), then_(std::move(then)) {}
  // Counts draws from 1 and runs the hook just before the at-th one. It always then delegates to a
  // FakeRandom seeded 7, so the ids drawn do not depend on what the hook does.
  Status fill(std::span<uint8_t> out) override {
    if (++draws_ == at_) then_();
    return inner_.fill(out);
  }

 private:
  FakeRandom inner_{7};
  int at_;
  int draws_ = 0;
  std::function<void()> then_;
};

// Access lost after the target's check, before the commit is written: the
// commit asks again, and nothing goes in. A new file draws its object's and
// its revision's ids under the check; the third draw is the commit's own id,
// with no lock held.
TEST_F(StoreUploadTest, AccessLostJustBeforeTheCommitCommitsNothing) {
  // Each case takes write access away in a different way, paired with the text a request through
  // the view then gets.
  struct Case {
    const char* what;
    std::function<void()> take_away;
    std::string error;
  } cases[] = {
      {"the grant revoked", [&] { ASSERT_TRUE(state_->repo->set_access("docs", "rob", std::nullopt)); },
       "no folder docs for user rob"},
      {"the grant lowered", [&] { ASSERT_TRUE(state_->repo->set_access("docs", "rob", Access::kRead)); },
       "folder docs is read-only for user rob"},
      {"the user removed", [&] { ASSERT_TRUE(state_->repo->remove_user("rob")); }, "no folder docs for user rob"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Write access is restored at the start of each case, so changes from an earlier case do not
    // carry over.
    ASSERT_TRUE(state_->repo->set_access("docs", "rob", Access::kWrite)) << c.what;
    const std::string file = fmt::format("f{}", n++);
    const std::string id = upload("abc", file);
    const std::string part_path = status(id).part_path;
    const uint64_t before = head();
    // Read before the job and compared after it, so a refused commit must leave this counter
    // unchanged too.
    const uint64_t woken = counter();
    // The hook fires before the third draw, the commit's own id, which the comment above places
    // after the target's check.
    DrawHook hook(3, c.take_away);
    std::ostringstream err;
    store_upload_job(*state_, view_, id, *registry_->get(id, view_), err, WebSources{&clock_, &hook});
    EXPECT_EQ(err.str(), "") << c.what;
    EXPECT_EQ(status(id).state, UploadState::kFailed) << c.what;
    EXPECT_EQ(status(id).error, c.error) << c.what;
    EXPECT_FALSE(fs::exists(part_path)) << c.what;
    EXPECT_EQ(head(), before) << c.what;
    EXPECT_EQ(counter(), woken) << c.what;
    // No entry exists under the file's name, so the refusal left the folder unchanged.
    EXPECT_FALSE(entry(file)) << c.what;
  }
}

}  // namespace
}  // namespace tolvo::web
