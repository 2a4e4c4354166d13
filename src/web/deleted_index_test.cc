/*
 * Exercises the in-memory index of deleted objects: DeletedIndex replayed from a scripted Journal
 * (commits, page size, a read failure and a read counter), the DeletedIndexes table, and the
 * background refresh against a real repo. Each DeletedIndex case builds a journal, replays it
 * through update_deleted_index, and checks the tables, the interned names and the failure text.
 * The RefreshTest cases also check which folders' pages a refresh reads and how many bytes those
 * reads pull from disk, so that a commit in one folder costs little.
 */
#include "web/deleted_index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <limits>
#include <string>
#include <vector>

#include "store/data_dir.h"
#include "store/read_connection.h"
#include "store/repo.h"
#include "store/counting_vfs_testing.h"
#include "web/deleted_index_testing.h"

namespace tolvo::web {
namespace {

using namespace testing;  // NOLINT
using protocol::Id;
using protocol::ObjectKind;
using ::testing::ElementsAre;

const Id kRoot = Id::zero();

// Every replay here is under the folder name "docs", which is the name the failure line on
// standard error carries.
Status replay(DeletedIndex& index, Journal& j) { return update_deleted_index(index, "docs", j.reader()); }

TEST(DeletedIndex, EmptyStateHoldsOnlyTheRoot) {
  DeletedIndex index;
  Journal j;
  ASSERT_TRUE(replay(index, j));
  // An empty journal still costs one page read: the replay stops only on an empty page, since no
  // until bound is given.
  EXPECT_EQ(j.reads, 1);
  EXPECT_EQ(index.seq, 0u);
  ASSERT_EQ(index.objects.size(), 1u);
  const IndexedObject& root = index.objects.at(kRoot);
  EXPECT_EQ(root.links, 0u);
  EXPECT_EQ(root.size, 0u);
  EXPECT_EQ(root.kind, ObjectKind::kDir);
  EXPECT_TRUE(index.folders.empty());
  EXPECT_TRUE(index.deleted.empty());
  EXPECT_TRUE(index.names.empty());
}

// Commit 1 gives file 2 two entries ("f" in the root, "g" in folder 1), so links is 2. Unlinking
// "f" leaves 1 and no record. Only the second unlink, at seq 3, brings links to 0 and writes a
// record holding the name and parent of that last entry.
TEST(DeletedIndex, FileWithTwoEntriesIsDeletedAtItsLastUnlink) {
  Journal j;
  j.commit({make_dir(id(1), at(kRoot, "a")), make_file(id(2), at(kRoot, "f"), 7), link(id(2), at(id(1), "g"))});
  j.commit({unlink(id(2), at(kRoot, "f"))}, 2000, "phone", "bob");
  DeletedIndex index;
  ASSERT_TRUE(replay(index, j));
  EXPECT_FALSE(index.deleted.contains(id(2)));
  EXPECT_EQ(index.objects.at(id(2)).links, 1u);

  // A commit with no user leaves the record's user empty and adds no name to `names`, so "tablet"
  // is the fifth and last name.
  j.commit({unlink(id(2), at(id(1), "g"))}, 3000, "tablet", std::nullopt);
  ASSERT_TRUE(replay(index, j));
  const DeletedRecord& r = index.deleted.at(id(2));
  EXPECT_EQ(index.name(r.name), "g");
  EXPECT_EQ(r.parent, id(1));
  EXPECT_EQ(r.seq, 3u);
  EXPECT_EQ(r.time, 3000);
  EXPECT_EQ(index.names[r.device], "tablet");
  EXPECT_FALSE(r.user.has_value());
  // A deleted file keeps its latest size in `objects`; only its links drop to 0.
  EXPECT_EQ(index.objects.at(id(2)).size, 7u);
  // Device then user, in the order first met.
  EXPECT_THAT(index.names, ElementsAre("laptop", "ann", "phone", "bob", "tablet"));
  EXPECT_EQ(index.seq, 3u);
}

// Children are unlinked before their folders inside one commit, so all four records share seq 2
// and time 4242, and neither folder is left in `folders`.
TEST(DeletedIndex, FolderDeletedWithItsContentGivesOneRecordEach) {
  Journal j;
  j.commit({make_dir(id(1), at(kRoot, "d")), make_dir(id(2), at(id(1), "e")),
            make_file(id(3), at(id(2), "f"), 5), make_symlink(id(4), at(id(1), "l"))});
  j.commit({unlink(id(3), at(id(2), "f")), unlink(id(2), at(id(1), "e")), unlink(id(4), at(id(1), "l")),
            unlink(id(1), at(kRoot, "d"))},
           4242);
  DeletedIndex index;
  ASSERT_TRUE(replay(index, j));
  ASSERT_EQ(index.deleted.size(), 4u);
  for (uint8_t n : {1, 2, 3, 4}) {
    EXPECT_EQ(index.deleted.at(id(n)).seq, 2u) << int(n);
    EXPECT_EQ(index.deleted.at(id(n)).time, 4242) << int(n);
  }
  EXPECT_TRUE(index.folders.empty());
  EXPECT_EQ(index.deleted.at(id(3)).parent, id(2));
  EXPECT_EQ(index.objects.at(id(4)).kind, ObjectKind::kSymlink);
}

TEST(DeletedIndex, RelinkDropsTheRecordAndAnotherDeleteMakesANewOne) {
  Journal j;
  j.commit({make_dir(id(1), at(kRoot, "d"))});
  j.commit({unlink(id(1), at(kRoot, "d"))}, 100);
  DeletedIndex index;
  ASSERT_TRUE(replay(index, j));
  ASSERT_TRUE(index.deleted.contains(id(1)));

  // A link on a deleted folder takes it out of `deleted` and back into `folders`, at the new name
  // "back".
  j.commit({link(id(1), at(kRoot, "back"))});
  ASSERT_TRUE(replay(index, j));
  EXPECT_FALSE(index.deleted.contains(id(1)));
  EXPECT_EQ(index.name(index.folders.at(id(1)).name), "back");

  // The second deletion makes a fresh record at seq 4, named "back" rather than the first name
  // "d".
  j.commit({unlink(id(1), at(kRoot, "back"))}, 900, "phone");
  ASSERT_TRUE(replay(index, j));
  EXPECT_EQ(index.name(index.deleted.at(id(1)).name), "back");
  EXPECT_EQ(index.deleted.at(id(1)).seq, 4u);
  EXPECT_EQ(index.deleted.at(id(1)).time, 900);
}

TEST(DeletedIndex, MoveAndUpdateFollowTheObject) {
  Journal j;
  j.commit({make_dir(id(1), at(kRoot, "a")), make_dir(id(2), at(kRoot, "b")), make_file(id(3), at(id(1), "f"), 1)});
  j.commit({unlink(id(3), at(id(1), "f"))});
  // The folder moves after the file inside it was deleted: the path shows
  // where the folder is now.
  j.commit({move(id(1), at(kRoot, "a"), at(id(2), "a2"))});
  // Updates that keep a folder a folder are accepted and change nothing the assertions look at,
  // the root included.
  j.commit({update_dir(kRoot), update_dir(id(2))});
  DeletedIndex index;
  ASSERT_TRUE(replay(index, j));
  EXPECT_EQ(index.folders.at(id(1)).parent, id(2));
  // The record's parent is folder 1, and its path is read from the live places: 1 now sits as "a2"
  // under folder 2 ("b"), so the path is b, a2.
  auto path = index.index_path(index.deleted.at(id(3)).parent);
  ASSERT_TRUE(path);
  EXPECT_THAT(*path, ElementsAre("b", "a2"));

  // A fresh journal shows that an update_file replaces a file's size: 1, then 99.
  Journal sizes;
  sizes.commit({make_file(id(3), at(kRoot, "f"), 1)});
  sizes.commit({update_file(id(3), 99)});
  DeletedIndex s;
  ASSERT_TRUE(replay(s, sizes));
  EXPECT_EQ(s.objects.at(id(3)).size, 99u);
}

// Each case commits the setup at seq 1 and one refused operation at seq 2. The error names that
// seq and the operation's object.
TEST(DeletedIndex, ReplayFailures) {
  struct Case {
    const char* what;
    std::vector<protocol::Op> setup;
    protocol::Op bad;
    Id object;
  };
  const Id d = id(1), f = id(2);
  std::vector<protocol::Op> both = {make_dir(d, at(kRoot, "d")), make_file(f, at(kRoot, "f"), 1)};
  std::vector<Case> cases = {
      {"create of a known object", both, make_file(f, at(kRoot, "g"), 1), f},
      {"link of an unknown object", both, link(id(9), at(kRoot, "x")), id(9)},
      {"second entry of a folder", both, link(d, at(kRoot, "e")), d},
      {"unlink of an unknown object", both, unlink(id(9), at(kRoot, "x")), id(9)},
      {"unlink of a folder elsewhere", both, unlink(d, at(kRoot, "other")), d},
      {"move of an unknown object", both, move(id(9), at(kRoot, "x"), at(kRoot, "y")), id(9)},
      {"move of a folder from elsewhere", both, move(d, at(kRoot, "x"), at(kRoot, "y")), d},
      {"update of an unknown object", both, update_file(id(9), 1), id(9)},
      {"update that changes the kind", both, update_dir(f), f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Journal j;
    j.commit(c.setup);
    j.commit({c.bad});
    DeletedIndex index;
    ::testing::internal::CaptureStderr();
    auto st = replay(index, j);
    std::string err = ::testing::internal::GetCapturedStderr();
    std::string text = "the journal does not replay at seq 2: object " + c.object.fmt();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().fmt(), text);
    EXPECT_EQ(err, "the index of what is deleted in docs: " + text + "\n");
    // After a failure the index is reset (root only, seq 0, no names) and keeps the text in
    // `failed`.
    EXPECT_EQ(index.failed, text);
    EXPECT_EQ(index.seq, 0u);
    EXPECT_EQ(index.objects.size(), 1u);
    EXPECT_TRUE(index.names.empty());

    // A second replay of a failed index prints nothing and reads no page, as the unchanged j.reads
    // shows.
    int reads = j.reads;
    ::testing::internal::CaptureStderr();
    auto again = replay(index, j);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().fmt(), text + "; it is read again when the server starts");
    EXPECT_EQ(j.reads, reads);
  }

  // Deleted objects: unlinked, moved or updated once more.
  std::vector<std::pair<protocol::Op, Id>> after_delete = {
      {unlink(f, at(kRoot, "f")), f},
      {move(f, at(kRoot, "f"), at(kRoot, "g")), f},
      {update_file(f, 3), f},
  };
  // f is deleted at seq 2. Any later unlink, move or update of it is refused at seq 3, because it
  // has no entry left.
  for (const auto& [op, object] : after_delete) {
    Journal j;
    j.commit(both);
    j.commit({unlink(f, at(kRoot, "f"))});
    j.commit({op});
    DeletedIndex index;
    ::testing::internal::CaptureStderr();
    auto st = replay(index, j);
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().fmt(), "the journal does not replay at seq 3: object " + object.fmt());
  }
}

// Twelve commits: folder 1 at seq 1 and files 2..11 at seqs 2..11, read three to a page.
TEST(DeletedIndex, PagesAndAStoreErrorPartWay) {
  Journal j;
  j.page_rows = 3;
  j.commit({make_dir(id(1), at(kRoot, "d"))});
  for (uint8_t n = 2; n < 12; ++n) j.commit({make_file(id(n), at(id(1), std::to_string(n)), n)});
  // Reads fail once past seq 6, so two whole pages (seqs 1-3 and 4-6) stay applied.
  j.fail_after = 6;
  DeletedIndex index;
  auto st = replay(index, j);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().fmt(), "database is locked");
  // A store error is handed back as it is. It does not fail the index, so the next replay goes on
  // from seq 6.
  EXPECT_FALSE(index.failed);
  EXPECT_EQ(index.seq, 6u);
  // Seven objects at seq 6: the root, folder 1 and files 2 to 6.
  EXPECT_EQ(index.objects.size(), 7u);

  ASSERT_TRUE(replay(index, j));
  // The resumed replay reaches seq 11 and holds the root plus 11 created objects, 12 in all.
  EXPECT_EQ(index.seq, 11u);
  EXPECT_EQ(index.objects.size(), 12u);
}

TEST(DeletedIndex, FoldedInto) {
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t file_time;
    std::string file_device;
    int64_t folder_time;
    std::string folder_device;
    bool folder_first;
    bool folds;
  };
  // The expected results bound only how much later the folder's deletion may come (600 s at most).
  // A folder deleted earlier in time still folds, even by the whole int64 range. A folder kMax
  // seconds after kMin does not fold.
  std::vector<Case> cases = {
      {1000, "a", 1600, "a", false, true},   // 600 s later
      {1000, "a", 1601, "a", false, false},  // 601 s later
      {1000, "a", 900, "a", false, true},    // the clock went back
      {1000, "b", 1000, "a", false, false},  // another device
      {1000, "a", 1000, "a", true, false},   // the folder went first
      {kMin, "a", kMax, "a", false, false},  // as far apart as stored times go
      {kMax, "a", kMin, "a", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.file_time << " " << c.folder_time << " " << c.folder_device);
    Journal j;
    j.commit({make_dir(id(1), at(kRoot, "d")), make_file(id(2), at(id(1), "f"), 1)});
    // A folder "deleted first" holding a deleted file cannot be journaled
    // (the folder must be empty): move the file out, delete the folder, and
    // record the file as deleted in it by hand afterwards.
    if (c.folder_first) {
      j.commit({unlink(id(1), at(kRoot, "d"))}, c.folder_time, c.folder_device);
      DeletedIndex index;
      ASSERT_TRUE(replay(index, j));
      // The file's record is written by hand at seq 3, after the folder's deletion at seq 2, which
      // is what makes the folder count as deleted first.
      index.deleted[id(2)] = DeletedRecord{index.keep_name("f"), id(1), std::nullopt, 3, c.file_time,
                                           index.intern_name(c.file_device)};
      EXPECT_EQ(index.folded_into(id(2)).has_value(), c.folds);
      continue;
    }
    j.commit({unlink(id(2), at(id(1), "f"))}, c.file_time, c.file_device);
    j.commit({unlink(id(1), at(kRoot, "d"))}, c.folder_time, c.folder_device);
    DeletedIndex index;
    ASSERT_TRUE(replay(index, j));
    EXPECT_EQ(index.folded_into(id(2)), c.folds ? std::optional<Id>(id(1)) : std::nullopt);
    // Folder 1 sits in the root, which is never in `deleted`, so it folds into nothing.
    EXPECT_EQ(index.folded_into(id(1)), std::nullopt);  // its parent, the root, is not deleted
    auto children = index.folded_children();
    // folded_children lists folder 1 exactly when the file folds into it.
    EXPECT_EQ(children.contains(id(1)), c.folds);
  }
}

// chain(n) builds n nested live folders by hand, then turns the deepest into a deleted record
// whose parent is folder n-1. The path then has n names, "1" to "n".
TEST(DeletedIndex, IndexPathDepthAndBreaks) {
  // Folders 1..n nested, each named "n", the deepest deleted.
  auto chain = [](size_t n) {
    DeletedIndex index;
    Id parent = kRoot;
    for (size_t i = 1; i <= n; ++i) {
      // Ids differ in bytes 1 and 2 (i's high and low bytes), so the 4098 folders below get 4098
      // distinct ids.
      Id x;
      x.bytes[0] = 1;
      x.bytes[1] = static_cast<uint8_t>(i >> 8);
      x.bytes[2] = static_cast<uint8_t>(i);
      index.objects[x] = IndexedObject{0, 1, ObjectKind::kDir};
      index.folders[x] = FolderPlace{index.keep_name(std::to_string(i)), parent};
      parent = x;
    }
    index.deleted[parent] = DeletedRecord{index.keep_name(std::to_string(n)), index.folders.at(parent).parent, {}, 1, 0, 0};
    index.folders.erase(parent);
    index.objects[parent].links = 0;
    return std::pair{std::move(index), parent};
  };
  {
    // Exactly kMaxPathNames names is still followed.
    auto [index, deepest] = chain(kMaxPathNames);
    auto path = index.index_path(deepest);
    ASSERT_TRUE(path);
    EXPECT_EQ(path->size(), kMaxPathNames);
    EXPECT_EQ(path->front(), "1");
    EXPECT_EQ(path->back(), std::to_string(kMaxPathNames));
  }
  {
    // One name more than kMaxPathNames yields none.
    auto [index, deepest] = chain(kMaxPathNames + 1);
    EXPECT_FALSE(index.index_path(deepest));
  }
  DeletedIndex index;
  // The root's path is empty. An id the index has never met breaks the chain at once.
  EXPECT_THAT(*index.index_path(kRoot), ElementsAre());
  EXPECT_FALSE(index.index_path(id(7)));
}

TEST(DeletedIndexes, RenameMovesTheIndexFailedOrNot) {
  DeletedIndexes t;
  auto a = t.index_for("a");
  a->lock()->failed = "broken";
  auto b_before = t.index_for("b");
  // The renamed index keeps its failure and replaces the one made for "b".
  t.rename("a", "b");
  EXPECT_EQ(t.index_for("b"), a);
  EXPECT_EQ(*t.index_for("b")->lock()->failed, "broken");
  // After the move "a" holds nothing, so index_for makes a new empty index there.
  EXPECT_NE(t.index_for("a"), a);  // a fresh one
  t.rename("nothing", "c");
  // Renaming a missing name changes nothing. keep_only then drops the index made for "a" a line
  // above.
  t.keep_only({"b"});
  auto left = t.entries();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].first, "b");
  (void)b_before;
}

using store::testing::CountingVfs;

class RefreshTest : public RepoTest {
 protected:
  // A single note of 4 MiB, far above what the 256 KiB bound on later refreshes allows, so reading
  // it once would show.
  static constexpr size_t kLarge = size_t{4} << 20;

  // With the folders seeded (pics at pics_head, holding a commit of kLarge
  // bytes): the first refresh reads every journal, and each refresh after a
  // one-op commit in docs reads only docs' new page, and little.
  void expect_one_op_refreshes_read_little(uint64_t pics_head) {
    CountingVfs vfs;
    auto reader = store::ReadConnection::open(store::database_path(dir_.string()), 2048);
    ASSERT_TRUE(reader) << reader.error().fmt();
    // Pages read per folder. std::less<> lets the map be looked up with a string_view.
    std::map<std::string, int, std::less<>> pages;
    auto read_heads = [&] {
      auto read = [](store::Store& store) { return folder_heads_read(store); };
      return store::with_read(**reader, read);
    };
    auto read_page = [&](std::string_view folder, uint64_t after) {
      ++pages[std::string(folder)];
      auto read = [&](store::Store& store) { return journal_page_read(store, folder, after); };
      return store::with_read(**reader, read);
    };
    DeletedIndexes t;
    ASSERT_TRUE(refresh_deleted_indexes(t, true, read_heads, read_page));
    EXPECT_EQ(t.index_for("pics")->lock()->seq, pics_head);
    // The first refresh makes every index and replays each journal whole, the large commit
    // included.
    EXPECT_GE(vfs.bytes(), kLarge);  // the first refresh reads every journal

    const uint64_t docs_head = t.index_for("docs")->lock()->seq;
    for (int round = 0; round < 2; ++round) {
      commit("docs", {make_file(id(3 + round), at(kRoot, "g" + std::to_string(round)), 3)});
      pages.clear();
      const uint64_t before = vfs.bytes();
      // Each round commits one op in "docs". The refresh must read exactly one page, of "docs"
      // only, and docs' seq must reach the new head.
      ASSERT_TRUE(refresh_deleted_indexes(t, false, read_heads, read_page));
      EXPECT_EQ(t.index_for("docs")->lock()->seq, docs_head + 1 + round);
      EXPECT_THAT(pages, ::testing::ElementsAre(::testing::Pair("docs", 1)));
      EXPECT_LT(vfs.bytes() - before, uint64_t{256} << 10) << "round " << round;
    }
    reader->reset();
  }
};


// Two commits in "docs": file 1 made, then deleted at seq 2.
TEST_F(RefreshTest, MakesFollowsAndDropsIndexes) {
  commit("docs", {make_file(id(1), at(kRoot, "f"), 3)});
  commit("docs", {unlink(id(1), at(kRoot, "f"))});
  DeletedIndexes t;
  ASSERT_TRUE(refresh_deleted_indexes(t, *repo_, false));
  // Without make_missing an empty table stays empty, whatever folders exist.
  EXPECT_TRUE(t.entries().empty());

  ASSERT_TRUE(refresh_deleted_indexes(t, *repo_, true));
  EXPECT_EQ(t.entries().size(), 3u);  // with the data directory's first folder
  EXPECT_EQ(t.index_for("docs")->lock()->seq, 2u);
  EXPECT_TRUE(t.index_for("docs")->lock()->deleted.contains(id(1)));

  // Later refreshes read only the new commits, and make no index.
  commit("docs", {link(id(1), at(kRoot, "f"))});
  // The new folder gets no index, because make_missing is false from here on.
  ASSERT_TRUE(repo_->add_folder("new", {}));
  ASSERT_TRUE(refresh_deleted_indexes(t, *repo_, false));
  EXPECT_EQ(t.entries().size(), 3u);
  EXPECT_EQ(t.index_for("docs")->lock()->seq, 3u);
  EXPECT_FALSE(t.index_for("docs")->lock()->deleted.contains(id(1)));

  // A failed index is skipped without a word; a renamed folder's index is
  // dropped unless it was moved along.
  t.index_for("pics")->lock()->failed = "broken";
  // "docs" becomes "documents": the refresh drops the index under "docs" and, without
  // make_missing, makes none for "documents".
  ASSERT_TRUE(repo_->rename_folder("docs", "documents"));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(refresh_deleted_indexes(t, *repo_, false));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  std::vector<std::string> names;
  for (auto& [name, index] : t.entries()) names.push_back(name);
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("pics", "cloud"));
}

// The refresh runs after every commit: one commit in a small folder must not
// read a large commit of another folder, on the readers it reads on.
TEST_F(RefreshTest, AOneOpCommitReadsNothingOfAnotherFoldersJournal) {
  // pics ends on a 4 MiB note at seq 2, and docs has its own first commit at seq 1.
  commit("pics", {make_dir(id(1), at(kRoot, "a"))});
  commit("pics", {protocol::Op{protocol::OpNote{id(1), std::string(kLarge, 'n'), {}}}});
  commit("docs", {make_file(id(2), at(kRoot, "f"), 3)});
  expect_one_op_refreshes_read_little(2);
}

// The large commit right after docs' last row in the journal's key order
// (pics' first): SQLite reads a row whole to compare its key with the end of
// a range, so the refresh's page must end on its folder's last row rather
// than step onto the next one.
TEST_F(RefreshTest, ARefreshEndsOnItsFoldersLastRow) {
  // docs' only commit at seq 1 is followed in key order by pics' large note, which a page reading
  // one row too far would load.
  commit("docs", {make_file(id(2), at(kRoot, "f"), 3)});
  commit("pics", {protocol::Op{protocol::OpNote{kRoot, std::string(kLarge, 'n'), {}}}});
  expect_one_op_refreshes_read_little(1);
}

// A refresh whose read failed part-way is not tried again on every commit
// of other folders: only once its own folder's head moves.
TEST_F(RefreshTest, AFailedReadIsTriedAgainOnceItsFolderMoves) {
  commit("docs", {make_file(id(1), at(kRoot, "f"), 3)});
  DeletedIndexes t;
  std::map<std::string, int, std::less<>> pages;
  bool failing = true;
  // Heads and pages are read on the writer, under the store mutex, so that the page reader can be
  // made to fail for "docs" alone.
  auto read_heads = [&] { return repo_->with_store([](store::Store& store) { return folder_heads_read(store); }); };
  auto read_page = [&](std::string_view folder, uint64_t after) -> Result<std::vector<store::Change>> {
    ++pages[std::string(folder)];
    if (folder == "docs" && failing) return fail("unreadable");
    return journal_page_job(*repo_, folder, after);
  };
  // The failing "docs" read makes the refresh return an error after one page attempt. docs'
  // refreshed_head is still set to its head.
  EXPECT_FALSE(refresh_deleted_indexes(t, true, read_heads, read_page));
  EXPECT_EQ(pages["docs"], 1);
  failing = false;
  commit("pics", {make_dir(id(2), at(kRoot, "a"))});
  // Only pics' head moved, so "docs" is not read again and stays at seq 0 while pics reaches seq
  // 1.
  ASSERT_TRUE(refresh_deleted_indexes(t, false, read_heads, read_page));
  EXPECT_EQ(pages["docs"], 1);
  EXPECT_EQ(t.index_for("docs")->lock()->seq, 0u);
  EXPECT_EQ(t.index_for("pics")->lock()->seq, 1u);

  // docs' head moves to 2. The refresh reads one page covering seqs 1-2 and stops at the head
  // without an empty page, so the page count goes from 1 to 2.
  commit("docs", {unlink(id(1), at(kRoot, "f"))});
  ASSERT_TRUE(refresh_deleted_indexes(t, false, read_heads, read_page));
  EXPECT_EQ(pages["docs"], 2);
  EXPECT_EQ(t.index_for("docs")->lock()->seq, 2u);
  EXPECT_TRUE(t.index_for("docs")->lock()->deleted.contains(id(1)));
}

TEST_F(RefreshTest, JournalPagesAreBounded) {
  for (int i = 0; i < 1005; ++i) {
    // Bytes 1 and 2 carry i's high and low bytes, giving 1005 distinct file ids.
    Id x = id(1);
    x.bytes[1] = static_cast<uint8_t>(i >> 8);
    x.bytes[2] = static_cast<uint8_t>(i);
    commit("docs", {make_file(x, at(kRoot, std::to_string(i)), 1)});
  }
  auto page = journal_page_job(*repo_, "docs", 0);
  ASSERT_TRUE(page);
  // The first page is cut at kJournalPageRows (1000) of the 1005 commits. The full update reads on
  // to seq 1005 and holds 1006 objects, the root included.
  EXPECT_EQ(page->size(), kJournalPageRows);
  DeletedIndex index;
  ASSERT_TRUE(update_deleted_index(index, *repo_, "docs"));
  EXPECT_EQ(index.seq, 1005u);
  EXPECT_EQ(index.objects.size(), 1006u);
}

}  // namespace
}  // namespace tolvo::web
