/*
 * Drives the upload registry against a real temporary directory, with a fake clock and a fake
 * random source. The fixture opens a registry in SetUp. Each test starts uploads through
 * member_view() with a plan of a chosen size, finds them again with get(), and pushes whole parts
 * with put(), which runs begin_part, append and finish in turn. The cases fix the offset and size
 * rules, the cut-back of broken or failed parts, which views find an upload, and when cancel,
 * sweep and expiry remove an upload and its part file.
 */
#include "web/uploads.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "store/file_faults_testing.h"
#include "store/fs.h"
#include "store/test_util.h"

namespace tolvo::web {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using store::testing::TempDir;

// A plan for a file a.txt of size bytes under the default parent Id, with no mtime and nothing to
// replace; only the size varies between tests.
UploadPlan plan(uint64_t size) {
  return UploadPlan{.parent = protocol::Id{},
                    .name = protocol::Name::make("a.txt").value(),
                    .size = size,
                    .mtime = std::nullopt,
                    .replace = std::nullopt};
}

// A writing member's view of folder as user, at the default root and reached through the folder
// itself; tests build other views by changing one field of it.
server::View member_view(std::string folder = "docs", std::string user = "ann") {
  return server::View{.folder = std::move(folder),
                      .user = std::move(user),
                      .root = protocol::Id{},
                      .level = protocol::Access::kWrite,
                      .via = server::ViewVia::folder()};
}

// Whole contents of the file at path; a failed read is recorded as a failure naming the path and
// yields an empty string, so the comparison that follows still runs.
std::string file_bytes(const std::string& path) {
  auto bytes = store::read_file(path);
  EXPECT_TRUE(bytes.has_value()) << path;
  return bytes ? *bytes : std::string();
}

// Unwraps the refusal from a failed part step. An Error is not expected here, so it is reported
// with its text and kGone is returned in that case; the helper therefore always yields a
// PartRefusal.
PartRefusal refusal_of(const std::variant<PartRefusal, Error>& failure) {
  if (const auto* e = std::get_if<Error>(&failure)) ADD_FAILURE() << e->fmt();
  const auto* r = std::get_if<PartRefusal>(&failure);
  return r ? *r : PartRefusal{PartRefusal::kGone};
}

class UploadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock is passed by address, so advancing clock_ later is seen by the registry, as the
    // sweep test depends on.
    auto opened = UploadRegistry::open(dir_.path(), &clock_, &random_);
    // A failed open stops SetUp here with the error's text, and registry_ stays empty.
    ASSERT_TRUE(opened.has_value()) << opened.error().fmt();
    registry_ = std::move(*opened);
  }

  // A receiving upload of size bytes through member_view(): its id.
  std::string start(uint64_t size) {
    auto id = registry_->start(member_view(), plan(size));
    EXPECT_TRUE(id.has_value());
    // On a failed start the failure is already recorded and an empty id comes back.
    return id ? *id : std::string();
  }

  // Looks up through member_view(); a null pointer means no upload of that id for this view.
  std::shared_ptr<SharedUpload> get(const std::string& id) { return registry_->get(id, member_view()); }

  // Sends a whole part; its new received count or the refusal.
  std::expected<uint64_t, PartRefusal> put(const std::string& id, uint64_t offset, std::string_view bytes) {
    // The announced length is bytes.size(), so a part that would pass the planned size is refused
    // here before any byte is written.
    auto part = begin_part(get(id), offset, bytes.size(), clock_);
    if (!part) return std::unexpected(refusal_of(part.error()));
    auto appended = part->append(bytes);
    if (!appended) return std::unexpected(refusal_of(appended.error()));
    // finish() yields the new received count, or a refusal such as kGone when the upload was
    // cancelled while the part was open.
    return part->finish();
  }

  TempDir dir_;
  // Moves only when a test advances it, which lets expiry be checked at exact nanosecond
  // boundaries.
  FakeClock clock_;
  FakeRandom random_;
  std::shared_ptr<UploadRegistry> registry_;
};

TEST_F(UploadsTest, OpenEmptiesTheDirectoryAndLeavesWhatALinkThereNames) {
  const std::string uploads = dir_.file("web/uploads");
  EXPECT_TRUE(fs::is_directory(uploads));
  start(3);
  std::ofstream(uploads + "/stray") << "x";
  fs::create_directories(uploads + "/sub/deeper");

  // Reopening over a directory that holds a live part file, a stray file and a two-level
  // subdirectory must leave it empty.
  auto again = UploadRegistry::open(dir_.path(), &clock_, &random_);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(fs::is_empty(uploads));

  // A link in the directory's place goes; what it pointed to stays.
  fs::remove(uploads);
  fs::create_directories(dir_.file("elsewhere"));
  std::ofstream(dir_.file("elsewhere/keep")) << "x";
  fs::create_directory_symlink(dir_.file("elsewhere"), uploads);
  ASSERT_TRUE(UploadRegistry::open(dir_.path(), &clock_, &random_).has_value());
  // The link itself is replaced by a real directory; open does not empty the target through it.
  EXPECT_FALSE(fs::is_symlink(uploads));
  EXPECT_TRUE(fs::is_directory(uploads));
  EXPECT_TRUE(fs::exists(dir_.file("elsewhere/keep")));
}

// With web a regular file, web/uploads cannot be created, and the error's first frame must carry
// the action and the full path it tried.
TEST_F(UploadsTest, OpenFailureNamesTheDirectory) {
  TempDir other;
  std::ofstream(other.file("web")) << "a file where a directory must be";
  auto opened = UploadRegistry::open(other.path(), &clock_, &random_);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().frames().front(), "create " + other.file("web/uploads"));
}

TEST_F(UploadsTest, StartCreatesAnEmptyPartFileNamedByTheId) {
  const std::string id = start(10);
  ASSERT_EQ(id.size(), 32u);
  // Ids are 32 lowercase hex characters, and the last check shows that two starts give different
  // ids.
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto upload = get(id);
  ASSERT_TRUE(upload);
  auto u = upload->lock();
  // The part file sits directly in the registry's directory, named by the id, and is empty when
  // start returns.
  EXPECT_EQ(u->part_path, registry_->dir() + "/" + id);
  EXPECT_EQ(file_bytes(u->part_path), "");
  EXPECT_EQ(u->state, UploadState::kReceiving);
  EXPECT_EQ(u->plan.size, 10u);
  EXPECT_NE(start(10), id);
}

// Lookup matches the folder, user and root of the starting view; the access level and the way in
// (folder or share) do not count. The id must match exactly, so upper case or a trailing character
// finds nothing.
TEST_F(UploadsTest, OnlyTheOwningViewFindsTheUpload) {
  const std::string id = start(1);
  server::View shared = member_view();
  shared.via = server::ViewVia::shared(protocol::Id{{1}});
  shared.level = protocol::Access::kRead;
  server::View public_link = member_view();
  public_link.user.reset();
  server::View other_root = member_view();
  other_root.root = protocol::Id{{7}};
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(toupper(c));

  struct Case {
    const char* what;
    std::string id;
    server::View view;
    bool found;
  } cases[] = {
      {"the same view", id, member_view(), true},
      {"another level and way in", id, shared, true},
      {"another user", id, member_view("docs", "bob"), false},
      {"no user", id, public_link, false},
      {"another root", id, other_root, false},
      {"another folder", id, member_view("music"), false},
      {"the id in upper case", upper, member_view(), false},
      {"the id with more after it", id + "0", member_view(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(registry_->get(c.id, c.view) != nullptr, c.found) << c.what;
}

// Walk with size 10: 4 bytes at 0 give 4; the same part again is refused as kWrongOffset and
// reports 4, so a client can resume; offset 9 is also wrong; 7 bytes at 4 would end at 11, past
// 10, so kPastSize; 6 bytes at 4 end at exactly 10.
TEST_F(UploadsTest, PartsGoAtTheCurrentOffsetOnly) {
  const std::string id = start(10);
  EXPECT_EQ(put(id, 0, "abcd"), 4u);
  // The same part again, as after a lost reply: the count it holds.
  auto again = put(id, 0, "abcd");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, PartRefusal::kWrongOffset);
  EXPECT_EQ(again.error().received, 4u);
  EXPECT_EQ(put(id, 9, "x").error().kind, PartRefusal::kWrongOffset);
  EXPECT_EQ(put(id, 4, "efghijk").error().kind, PartRefusal::kPastSize);
  EXPECT_EQ(put(id, 4, "efghij"), 10u);
  // Empty at the end is still a part; one byte more is not.
  EXPECT_EQ(put(id, 10, ""), 10u);
  EXPECT_EQ(put(id, 10, "x").error().kind, PartRefusal::kPastSize);
  EXPECT_EQ(file_bytes(get(id)->lock()->part_path), "abcdefghij");

  get(id)->lock()->state = UploadState::kStoring;
  EXPECT_EQ(put(id, 10, "").error().kind, PartRefusal::kHasAllBytes);
}

TEST_F(UploadsTest, SizeCheckCannotWrapAround) {
  const std::string id = start(10);
  ASSERT_EQ(put(id, 0, "abcde"), 5u);
  // 5 + this wraps to 2, below the size.
  auto part = begin_part(get(id), 5, UINT64_MAX - 2, clock_);
  ASSERT_FALSE(part.has_value());
  EXPECT_EQ(refusal_of(part.error()).kind, PartRefusal::kPastSize);
}

TEST_F(UploadsTest, StreamedPartIsRefusedOnceItPassesTheSize) {
  const std::string id = start(6);
  // With no announced length (nullopt), the size is checked as bytes arrive rather than at the
  // start.
  auto part = begin_part(get(id), 0, std::nullopt, clock_);
  ASSERT_TRUE(part.has_value());
  ASSERT_TRUE(part->append("abcd").has_value());
  // Size 6: 4 bytes are in, and 3 more would reach 7, so this append is refused.
  auto over = part->append("efg");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(refusal_of(over.error()).kind, PartRefusal::kPastSize);
  // The refused append wrote nothing and did not end the part; this append goes on at offset 4 and
  // reaches exactly 6.
  ASSERT_TRUE(part->append("ef").has_value());
  EXPECT_EQ(part->finish(), 6u);
  EXPECT_EQ(file_bytes(get(id)->lock()->part_path), "abcdef");
}

TEST_F(UploadsTest, APartThatBreaksOffIsCutBackAndMaySimplyComeAgain) {
  const std::string id = start(10);
  ASSERT_EQ(put(id, 0, "ab"), 2u);
  {
    // 8 bytes are announced, but only 5 arrive before the part is destroyed at the end of the
    // block.
    auto part = begin_part(get(id), 2, 8, clock_);
    ASSERT_TRUE(part.has_value());
    ASSERT_TRUE(part->append("cde").has_value());
    // Meanwhile a second part for the same place waits its turn.
    auto second = begin_part(get(id), 2, 8, clock_);
    // While a part is open, another part at the same offset is refused as kWrongOffset and reports
    // the committed count 2, not the 5 bytes written so far.
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(refusal_of(second.error()).kind, PartRefusal::kWrongOffset);
    EXPECT_EQ(refusal_of(second.error()).received, 2u);
    ASSERT_TRUE(part->append("fg").has_value());
  }
  // Dropping the unfinished part cut the file back to its 2 committed bytes, left received at 2
  // and cleared the writing flag.
  auto upload = get(id);
  EXPECT_EQ(upload->lock()->received, 2u);
  EXPECT_FALSE(upload->lock()->writing);
  EXPECT_EQ(file_bytes(upload->lock()->part_path), "ab");
  // The client's retry from offset 2 with all eight bytes completes the upload.
  EXPECT_EQ(put(id, 2, "cdefghij"), 10u);
  EXPECT_EQ(file_bytes(upload->lock()->part_path), "abcdefghij");
}

TEST_F(UploadsTest, FullDiskFailsThePartAndKeepsTheCount) {
  // /dev/full is not present on every system; without it the case is skipped.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const std::string id = start(10);
  ASSERT_EQ(put(id, 0, "ab"), 2u);
  const std::string path = get(id)->lock()->part_path;
  fs::remove(path);
  // Swapping the part file for a link to /dev/full makes the next write fail as a full disk.
  fs::create_symlink("/dev/full", path);
  auto part = begin_part(get(id), 2, 3, clock_);
  ASSERT_TRUE(part.has_value());
  auto written = part->append("cde");
  ASSERT_FALSE(written.has_value());
  const Error* error = std::get_if<Error>(&written.error());
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(error->is_disk_full()) << error->fmt();
  part = std::unexpected(PartRefusal{PartRefusal::kGone});  // drops the failed part
  // The failed part was destroyed by the assignment above; an open part would block another at
  // this offset, as the previous test shows.
  auto next = begin_part(get(id), 2, 3, clock_);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(get(id)->lock()->received, 2u);
}

// A part that fails half-way leaves the part file as it was before the part,
// so the client's retry from the same offset writes onto good bytes.
TEST_F(UploadsTest, APartWhoseWriteFailsIsCutBack) {
  const std::string id = start(10);
  ASSERT_EQ(put(id, 0, "ab"), 2u);
  const std::string path = get(id)->lock()->part_path;
  {
    store::testing::FaultyFiles faults;
    // The part's second write fails.
    faults.fail(store::FileCall::kWrite, path, EIO, 1, 1);
    auto part = begin_part(get(id), 2, 6, clock_);
    ASSERT_TRUE(part.has_value());
    ASSERT_TRUE(part->append("cde").has_value());
    // The first append reached the file before the failure, so the cut-back must remove bytes that
    // were really written.
    EXPECT_EQ(file_bytes(path), "abcde");
    auto written = part->append("fgh");
    ASSERT_FALSE(written.has_value());
    const Error* error = std::get_if<Error>(&written.error());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code(), EIO);
    // The fault setup failed exactly one call.
    EXPECT_EQ(faults.refused(), 1);
  }
  // With the part and the faults out of scope, the file holds only the two bytes committed before
  // the part.
  EXPECT_EQ(file_bytes(path), "ab");
  EXPECT_EQ(get(id)->lock()->received, 2u);
  EXPECT_FALSE(get(id)->lock()->writing);
  EXPECT_EQ(put(id, 2, "cdefghij"), 10u);
  EXPECT_EQ(file_bytes(path), "abcdefghij");
}

TEST_F(UploadsTest, PartOfARemovedUploadFindsItGone) {
  const std::string id = start(10);
  auto upload = get(id);
  // begin_part opens the part file each time, so removing it makes the next part fail with an
  // Error whose first frame names the open.
  fs::remove(upload->lock()->part_path);
  auto part = begin_part(upload, 0, 3, clock_);
  ASSERT_FALSE(part.has_value());
  const Error* error = std::get_if<Error>(&part.error());
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->frames().front(), "open " + upload->lock()->part_path);

  // An empty file at the same path is enough for begin_part to succeed again.
  std::ofstream(upload->lock()->part_path).flush();
  auto part2 = begin_part(upload, 0, 3, clock_);
  ASSERT_TRUE(part2.has_value());
  ASSERT_TRUE(part2->append("abc").has_value());
  // Cancel removes the upload and its file even while part2 has written and not finished.
  EXPECT_EQ(registry_->cancel(id, member_view()), CancelOutcome::kRemoved);
  EXPECT_FALSE(fs::exists(upload->lock()->part_path));
  EXPECT_EQ(part2->finish().error().kind, PartRefusal::kGone);
  // Holding the old shared_ptr does not bring the upload back: a new part on it reports kGone.
  EXPECT_EQ(refusal_of(begin_part(upload, 0, 0, clock_).error()).kind, PartRefusal::kGone);
}

// Another user's cancel gets kNotHere and leaves the upload alone. For the owner, receiving, done
// and failed uploads are removed along with their file, and a second cancel finds nothing. A
// storing upload is refused with kStoring and stays.
TEST_F(UploadsTest, CancelRemovesAllButAnUploadBeingStored) {
  for (UploadState state : {UploadState::kReceiving, UploadState::kDone, UploadState::kFailed}) {
    const std::string id = start(1);
    const std::string path = get(id)->lock()->part_path;
    get(id)->lock()->state = state;
    EXPECT_EQ(registry_->cancel(id, member_view("docs", "bob")), CancelOutcome::kNotHere);
    EXPECT_EQ(registry_->cancel(id, member_view()), CancelOutcome::kRemoved);
    EXPECT_EQ(get(id), nullptr);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(registry_->cancel(id, member_view()), CancelOutcome::kNotHere);
  }
  const std::string id = start(1);
  get(id)->lock()->state = UploadState::kStoring;
  EXPECT_EQ(registry_->cancel(id, member_view()), CancelOutcome::kStoring);
  EXPECT_NE(get(id), nullptr);
}

// upload_expired depends on state and on idle time since last_active. A receiving upload lasts
// 21600 s (6 hours) and expires 1 ns later, unless a part is writing. Done and failed uploads last
// 600 s. kStoring did not expire in any case here.
TEST(UploadExpiryTest, LifetimesByState) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  struct Case {
    UploadState state;
    bool writing;
    std::chrono::nanoseconds idle;
    bool expired;
  } cases[] = {
      {UploadState::kReceiving, false, 21600s, false},
      {UploadState::kReceiving, false, 21600s + 1ns, true},
      {UploadState::kReceiving, true, 100000s, false},
      {UploadState::kDone, false, 600s, false},
      {UploadState::kDone, false, 600s + 1ns, true},
      {UploadState::kFailed, false, 600s, false},
      {UploadState::kFailed, false, 600s + 1ns, true},
      {UploadState::kStoring, false, 1000000s, false},
  };
  for (const Case& c : cases) {
    // A fresh Upload for each case, so nothing carries over between cases.
    Upload upload(plan(1));
    upload.state = c.state;
    upload.writing = c.writing;
    upload.last_active = t0;
    EXPECT_EQ(upload_expired(upload, t0 + c.idle), c.expired)
        << protocol::upload_state_text(c.state) << " after " << c.idle.count() << " ns";
  }
}

TEST_F(UploadsTest, SweepRemovesIdleUploadsWhatEverStatusPollsDo) {
  const std::string idle = start(5);
  const std::string busy = start(5);
  const std::string active = start(5);
  const std::string idle_path = get(idle)->lock()->part_path;
  // All three uploads now sit exactly at the 21600 s limit and are still live.
  clock_.advance(21600s);
  // A status read touches nothing; a part does.
  (void)get(idle)->lock()->received;
  ASSERT_EQ(put(active, 0, "a"), 1u);
  // idle is now 1 ns past the limit; active was touched at the limit by its part.
  clock_.advance(1ns);
  {
    auto held = get(busy);
    auto lock = held->lock();
    // Sweep runs while this thread holds busy's lock, so it must pass over a locked upload rather
    // than block on it.
    registry_->sweep();
  }
  EXPECT_EQ(get(idle), nullptr);
  EXPECT_FALSE(fs::exists(idle_path));
  EXPECT_NE(get(busy), nullptr);
  EXPECT_NE(get(active), nullptr);
  registry_->sweep();
  // With the lock released, the next sweep removes busy as well.
  EXPECT_EQ(get(busy), nullptr);
}

// rename_folder moves the uploads of docs to papers, even one in kStoring, while an upload in
// docsx, whose name only begins with docs, keeps its folder.
TEST_F(UploadsTest, RenamedFolderKeepsItsUploads) {
  const std::string id = start(5);
  const std::string other = registry_->start(member_view("docsx"), plan(1)).value();
  get(id)->lock()->state = UploadState::kStoring;
  registry_->rename_folder("docs", "papers");
  EXPECT_EQ(get(id), nullptr);
  EXPECT_NE(registry_->get(id, member_view("papers")), nullptr);
  EXPECT_NE(registry_->get(other, member_view("docsx")), nullptr);
}

// remove ignores an id it does not know, including one it has already removed.
TEST_F(UploadsTest, RemoveOfAnUnknownIdDoesNothing) {
  const std::string id = start(5);
  registry_->remove("0123456789abcdef0123456789abcdef");
  registry_->remove(id);
  registry_->remove(id);
  EXPECT_EQ(get(id), nullptr);
}

}  // namespace
}  // namespace tolvo::web
