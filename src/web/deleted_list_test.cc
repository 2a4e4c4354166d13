/*
 * Tests the deleted-items listing: collect_deleted over indexes built from in-memory journals or
 * filled by hand, and deleted_job over a real repo with a fake clock. The journal cases check that
 * a folder's contents fold into one entry, the cutoff window, the order of entries and their
 * paths. Hand-built indexes reach states a journal would not give, such as folders with no known
 * place, folders folding into each other and chains deeper than kMaxPathNames. The job case checks
 * the window taken from the clock, the refresh before listing, and the error of a failed index.
 */
#include "web/deleted_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/deleted_index_testing.h"

namespace tolvo::web {
namespace {

using namespace testing;  // NOLINT
using ::testing::ElementsAre;
using protocol::DeletedEntry;
using protocol::Id;
using protocol::ObjectKind;

// The zero Id is the folder root in every Link.
const Id kRoot = Id::zero();

// Each call refreshes a new index from the whole journal, so one Journal can be listed under
// several cutoffs.
std::vector<DeletedEntry> listing(Journal& j, int64_t cutoff = 0) {
  DeletedIndex index;
  auto st = update_deleted_index(index, "docs", j.reader());
  EXPECT_TRUE(st) << st.error().fmt();
  return collect_deleted(index, cutoff);
}

// The listed entries as "display|path|seq|files|size".
std::vector<std::string> summary(const std::vector<DeletedEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    out.push_back(e.display + "|" + e.path + "|" + std::to_string(e.seq) + "|" + std::to_string(e.files) +
                  "|" + std::to_string(e.size));
  }
  return out;
}

TEST(CollectDeleted, FolderDeletedWithItsContentIsOneEntry) {
  Journal j;
  j.commit({make_dir(id(1), at(kRoot, "d")), make_dir(id(2), at(id(1), "e")), make_file(id(3), at(id(2), "f"), 5),
            make_symlink(id(4), at(id(1), "l")), make_file(id(5), at(id(1), "early"), 100),
            make_file(id(6), at(id(1), "g"), 7)});
  // Another device deleted a file in it before: listed on its own.
  j.commit({unlink(id(5), at(id(1), "early"))}, 1000, "phone");
  // The same device deletes a file, then (within 600 s) the rest.
  j.commit({unlink(id(6), at(id(1), "g"))}, 1000, "laptop");
  j.commit({unlink(id(3), at(id(2), "f")), unlink(id(2), at(id(1), "e")), unlink(id(4), at(id(1), "l")),
            unlink(id(1), at(kRoot, "d"))},
           1600, "laptop");
  // d holds f (5 bytes), g (7) and the symlink l (0), all deleted with it: 3 files, 12 bytes;
  // early was deleted by another device and keeps its own entry, with path d.
  auto entries = listing(j);
  EXPECT_THAT(summary(entries), ElementsAre("d||4|3|12", "early|d|2|0|100"));
  const DeletedEntry& d = entries[0];
  EXPECT_EQ(d.object, id(1));
  EXPECT_EQ(d.kind, ObjectKind::kDir);
  EXPECT_EQ(d.time, 1600);
  EXPECT_EQ(d.user, "ann");
  EXPECT_EQ(d.device_name, "laptop");
  EXPECT_EQ(entries[1].device_name, "phone");
}

TEST(CollectDeleted, WindowOrderAndPaths) {
  Journal j;
  j.commit({make_dir(id(1), at(kRoot, "a")), make_file(id(2), at(kRoot, "b\xff"), 1),
            make_file(id(3), at(kRoot, "b"), 2), make_file(id(4), at(kRoot, "ba"), 3),
            make_file(id(5), at(id(1), "old"), 4), make_file(id(6), at(id(1), "x"), 5)});
  j.commit({unlink(id(5), at(id(1), "old"))}, 500);
  j.commit({unlink(id(2), at(kRoot, "b\xff")), unlink(id(4), at(kRoot, "ba")), unlink(id(3), at(kRoot, "b"))}, 900);
  j.commit({unlink(id(6), at(id(1), "x"))}, 1000, "phone", std::nullopt);
  // A cutoff of 500 keeps the deletion at exactly 500; the seq 3 entries sort by display, where
  // the raw byte of the second name shows escaped.
  auto all = listing(j, 500);
  EXPECT_THAT(summary(all), ElementsAre("x|a|4|0|5", "b||3|0|2", "b\\xff||3|0|1", "ba||3|0|3", "old|a|2|0|4"));
  // The last commit passed no user.
  EXPECT_FALSE(all[0].user);
  // One second later the deletion at 500 drops out, and past every deletion's time the listing is
  // empty.
  EXPECT_THAT(summary(listing(j, 501)), ElementsAre("x|a|4|0|5", "b||3|0|2", "b\\xff||3|0|1", "ba||3|0|3"));
  EXPECT_THAT(summary(listing(j, 1001)), ElementsAre());
}

TEST(CollectDeleted, PathThroughDeletedAndUntraceableFolders) {
  DeletedIndex index;
  index.objects[id(1)] = IndexedObject{0, 0, ObjectKind::kDir};
  index.objects[id(2)] = IndexedObject{9, 0, ObjectKind::kFile};
  index.objects[id(3)] = IndexedObject{9, 0, ObjectKind::kFile};
  uint32_t dev = index.intern_name("laptop");
  // The folder went first, by another device: nothing folds.
  index.deleted[id(1)] = DeletedRecord{index.keep_name("gone"), kRoot, std::nullopt, 1, 0, index.intern_name("phone")};
  index.deleted[id(2)] = DeletedRecord{index.keep_name("in"), id(1), std::nullopt, 2, 0, dev};
  // id(9) is neither a live nor a deleted folder, so lost's path cannot be followed and gets the
  // unknown-place text; in's path goes through the deleted folder gone.
  index.deleted[id(3)] = DeletedRecord{index.keep_name("lost"), id(9), std::nullopt, 3, 0, dev};
  auto entries = collect_deleted(index, 0);
  EXPECT_THAT(summary(entries), ElementsAre("lost|\xE2\x80\xA6|3|0|9", "in|gone|2|0|9", "gone||1|0|0"));
}

TEST(CollectDeleted, RecordsFoldingIntoEachOtherAreNotListed) {
  // A damaged index where two deleted folders fold into each other and one
  // also into itself.
  DeletedIndex index;
  uint32_t dev = index.intern_name("laptop");
  index.objects[id(1)] = IndexedObject{0, 0, ObjectKind::kDir};
  index.objects[id(2)] = IndexedObject{0, 0, ObjectKind::kDir};
  index.objects[id(3)] = IndexedObject{0, 0, ObjectKind::kDir};
  index.objects[id(4)] = IndexedObject{1, 0, ObjectKind::kFile};
  index.deleted[id(1)] = DeletedRecord{index.keep_name("a"), kRoot, std::nullopt, 5, 0, dev};
  index.deleted[id(2)] = DeletedRecord{index.keep_name("b"), id(3), std::nullopt, 5, 0, dev};
  index.deleted[id(3)] = DeletedRecord{index.keep_name("c"), id(2), std::nullopt, 5, 0, dev};
  index.deleted[id(4)] = DeletedRecord{index.keep_name("f"), id(2), std::nullopt, 5, 0, dev};
  auto entries = collect_deleted(index, 0);
  // Neither b nor c is listed, and neither is f inside b; only a, in the root, remains, with no
  // files.
  EXPECT_THAT(summary(entries), ElementsAre("a||5|0|0"));
}

TEST(CollectDeleted, PathsOfDeepFolders) {
  // Live folders 1..4098 nested, each named by its depth, with a deleted
  // file in folders 1, 2, 4097 and 4098.
  DeletedIndex index;
  uint32_t dev = index.intern_name("laptop");
  std::vector<Id> folders{kRoot};
  // Folder ids start with byte 1 and file ids with byte 2, with the depth in the next two bytes,
  // so none of them collides with another or with an id() value.
  for (uint32_t depth = 1; depth <= kMaxPathNames + 1; ++depth) {
    Id f;
    f.bytes[0] = 1;
    f.bytes[1] = static_cast<uint8_t>(depth >> 8);
    f.bytes[2] = static_cast<uint8_t>(depth);
    index.objects[f] = IndexedObject{0, 1, ObjectKind::kDir};
    index.folders[f] = FolderPlace{index.keep_name(std::to_string(depth)), folders.back()};
    folders.push_back(f);
  }
  for (uint32_t depth : {1u, 2u, 4097u, 4098u}) {
    Id x;
    x.bytes[0] = 2;
    x.bytes[1] = static_cast<uint8_t>(depth >> 8);
    x.bytes[2] = static_cast<uint8_t>(depth);
    index.objects[x] = IndexedObject{1, 0, ObjectKind::kFile};
    index.deleted[x] = DeletedRecord{index.keep_name("f" + std::to_string(depth)), folders[depth], std::nullopt,
                                     depth, 0, dev};
  }
  auto path = [](uint32_t depth) {
    std::string out;
    for (uint32_t d = 1; d <= depth; ++d) out += (d > 1 ? "/" : "") + std::to_string(d);
    return out;
  };
  // Entries sort by seq, which here is the depth: the deepest file's folder lies past
  // kMaxPathNames, so its path is the unknown-place text, while depth 4097 still gets every name.
  auto entries = collect_deleted(index, 0);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].path, "\xE2\x80\xA6");
  EXPECT_EQ(entries[1].path, path(4097));
  EXPECT_EQ(entries[2].path, path(2));
  EXPECT_EQ(entries[3].path, "1");
}

class DeletedJobTest : public RepoTest {};

TEST_F(DeletedJobTest, WindowFromTheClockAndAnUpToDateIndex) {
  const int64_t kDay = 86400;
  // The deletions fall at now, now - 30 days and now - 36500 days; the default window of 30 keeps
  // the one exactly 30 days back.
  const int64_t now = 100000 * kDay;
  commit("docs", {make_file(id(1), at(kRoot, "a"), 1), make_file(id(2), at(kRoot, "b"), 1),
                  make_file(id(3), at(kRoot, "c"), 1)});
  commit("docs", {unlink(id(1), at(kRoot, "a"))}, now - 30 * kDay);
  commit("docs", {unlink(id(2), at(kRoot, "b"))}, now - 36500 * kDay);
  commit("docs", {unlink(id(3), at(kRoot, "c"))}, now);
  FakeClock clock(now);
  DeletedIndexes indexes;
  struct Case {
    std::optional<uint32_t> days;
    std::vector<std::string> displays;
  };
  // A window of 0 days keeps only the deletion at now, 29 drops the one 30 days back, and 100000
  // is cut to 36500, which still reaches b.
  std::vector<Case> cases = {
      {std::nullopt, {"c", "a"}},
      {0, {"c"}},
      {29, {"c"}},
      {100000, {"c", "b", "a"}},
  };
  for (const Case& c : cases) {
    auto reply = deleted_job(indexes, *repo_, clock, "docs", c.days);
    ASSERT_TRUE(reply) << reply.error().fmt();
    std::vector<std::string> displays;
    for (const auto& e : reply->items) displays.push_back(e.display);
    EXPECT_EQ(displays, c.displays);
    EXPECT_TRUE(reply->complete);
  }
  // A default DeletedReply already reports complete.
  EXPECT_EQ(protocol::DeletedReply{}.complete, true);

  // A deletion no refresh has seen yet is listed.
  commit("docs", {make_file(id(4), at(kRoot, "d"), 1)});
  commit("docs", {unlink(id(4), at(kRoot, "d"))}, now);
  auto reply = deleted_job(indexes, *repo_, clock, "docs", std::nullopt);
  ASSERT_TRUE(reply);
  ASSERT_FALSE(reply->items.empty());
  EXPECT_EQ(reply->items[0].display, "d");

  // A failed index answers with its text.
  indexes.index_for("pics")->lock()->failed = "broken";
  auto failed = deleted_job(indexes, *repo_, clock, "pics", std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().fmt(), "broken; it is read again when the server starts");
}

}  // namespace
}  // namespace tolvo::web
