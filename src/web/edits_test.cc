/*
 * Exercises the edit jobs and their helpers against a repository built by the WebRepoTest fixture.
 * Each test starts from the folder docs holding D{a, b{c}} and x. It edits that tree through
 * ann_'s manage view or through a write share of one directory. It then checks the reply's status
 * and text, and the tree afterwards, through list, object, links_of or the change feed.
 */
#include "web/edits.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/data_dir.h"
#include "store/db.h"
#include "web/web_testing.h"

namespace tolvo::web {
namespace {

using protocol::Access;
using protocol::Id;
using protocol::Link;
using protocol::Op;
using protocol::OpUnlink;
using testing::name;

class EditsTest : public testing::WebRepoTest {
 protected:
  // docs: D{a (file), b{c (symlink)}}, x (dir).
  void SetUp() override {
    WebRepoTest::SetUp();
    D_ = dir(Id::zero(), "D");
    a_ = file(D_.object, "a");
    b_ = dir(D_.object, "b");
    c_ = link(b_.object, "c");
    x_ = dir(Id::zero(), "x");
  }

  std::vector<store::DirEntry> list(const Id& parent) {
    auto store = state_->repo->store();
    auto entries = (*store)->list_dir("docs", parent);
    EXPECT_TRUE(entries.has_value());
    return entries.value_or(std::vector<store::DirEntry>{});
  }

  std::optional<store::ObjectRow> object(const Id& id) {
    auto store = state_->repo->store();
    return *(*store)->object("docs", id);
  }

  // Asserts the result before reading it, so a job error stops the test with its message.
  static void expect_reply(const Result<server::Response>& r, int status, const std::string& body) {
    ASSERT_TRUE(r.has_value()) << r.error().fmt();
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->body, body);
  }

  const server::View ann_ = member("ann", Access::kManage);
  // Each Made keeps a seeded object's id and first revision, which the tests pass as bases and
  // restore targets.
  Made D_, a_, b_, c_, x_;
};

// Only the asked entry carries the given base; each entry below carries its seeded revision, the
// head the listing saw. The order a, c, b, D puts every child before its directory.
TEST_F(EditsTest, SubtreeDeleteIsPostOrderWithListedBases) {
  Id base = fresh();
  std::vector<Op> ops;
  {
    auto store = state_->repo->store();
    auto walked = subtree_delete_ops(**store, "docs", D_.object, {Id::zero(), name("D")}, base);
    ASSERT_TRUE(walked.has_value()) << walked.error().fmt();
    ops = std::move(*walked);
  }
  std::vector<Op> want = {
      Op{OpUnlink{a_.object, {D_.object, name("a")}, a_.revision}},
      Op{OpUnlink{c_.object, {b_.object, name("c")}, c_.revision}},
      Op{OpUnlink{b_.object, {D_.object, name("b")}, b_.revision}},
      Op{OpUnlink{D_.object, {Id::zero(), name("D")}, base}},
  };
  EXPECT_EQ(ops, want);
}

TEST_F(EditsTest, SubtreeDeleteUnlinksEveryEntryOfAFileAndAnObjectItCannotFind) {
  // a gets a second entry inside D.
  seed({Op{protocol::OpLink{a_.object, {b_.object, name("a2")}}}});
  auto store = state_->repo->store();
  // D lists a and b, and b lists c and a2. Files are not recorded as listed, so a draws two
  // unlinks: five in all, with a twice, then c, b and D.
  auto walked = subtree_delete_ops(**store, "docs", D_.object, {Id::zero(), name("D")}, std::nullopt);
  ASSERT_TRUE(walked.has_value());
  int unlinks_of_a = 0;
  for (const Op& op : *walked) unlinks_of_a += op.object() == a_.object;
  EXPECT_EQ(unlinks_of_a, 2);
  EXPECT_EQ(walked->size(), 5u);

  // An id with no row is unlinked alone, with no listing and no error.
  Id ghost = fresh();
  auto lone = subtree_delete_ops(**store, "docs", ghost, {Id::zero(), name("g")}, std::nullopt);
  ASSERT_TRUE(lone.has_value());
  EXPECT_EQ(*lone, (std::vector<Op>{Op{OpUnlink{ghost, {Id::zero(), name("g")}, std::nullopt}}}));
}

TEST_F(EditsTest, SubtreeDeleteStopsAtATreeThatLoops) {
  // Damage the tree behind the store's back: b holds D, which holds b.
  auto conn = store::Connection::open((dir_ / store::kMetaFile).string());
  ASSERT_TRUE(conn.has_value()) << conn.error().fmt();
  // The row goes straight into the metadata database, past the store's own checks, so that b also
  // lists D.
  ASSERT_TRUE(conn->exec("INSERT INTO entries (ns, parent, name, object) SELECT id, X'" + b_.object.fmt() +
                         "', X'6c6f6f70', X'" + D_.object.fmt() + "' FROM namespaces WHERE name = 'docs'"));
  auto store = state_->repo->store();
  // The walk lists D, then b, then meets D a second time below b and stops with the error instead
  // of looping.
  auto walked = subtree_delete_ops(**store, "docs", D_.object, {Id::zero(), name("D")}, std::nullopt);
  ASSERT_FALSE(walked.has_value());
  EXPECT_EQ(walked.error().fmt(), "directory " + D_.object.fmt() + " of folder docs lies inside itself: the stored tree is damaged");
}

TEST_F(EditsTest, PlacementChecks) {
  auto store = state_->repo->store();
  // Rooted at b, this share reaches b and c but nothing else in D and nothing above it.
  const server::View in_b = share(b_.object, Access::kWrite);
  struct FolderCase {
    server::View view;
    Id id;
    std::optional<std::pair<int, std::string>> refusal;
  };
  // The folder root passes for ann_ but is 404 in the share. D is 404 there too: it is a folder,
  // yet it lies outside the share. A file or symlink inside the view is 400.
  const FolderCase folders[] = {
      {ann_, Id::zero(), std::nullopt},
      {ann_, b_.object, std::nullopt},
      {ann_, a_.object, std::pair{400, "that is not a folder"}},
      {ann_, fresh(), std::pair{404, "no such folder here"}},
      {in_b, b_.object, std::nullopt},
      {in_b, D_.object, std::pair{404, "no such folder here"}},
      {in_b, Id::zero(), std::pair{404, "no such folder here"}},
      {in_b, c_.object, std::pair{400, "that is not a folder"}},
  };
  for (const FolderCase& c : folders) {
    auto r = folder_in_view(**store, c.view, c.id);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->has_value(), c.refusal.has_value()) << c.id.fmt();
    if (c.refusal) {
      EXPECT_EQ((*r)->status, c.refusal->first);
      EXPECT_EQ((*r)->body, c.refusal->second);
    }
  }
  struct LinkCase {
    server::View view;
    Id object;
    Link link;
    bool inside;
  };
  // The third case uses a real name under the wrong parent; the fourth names the folder root,
  // which is refused outright.
  const LinkCase links[] = {
      {ann_, a_.object, {D_.object, name("a")}, true},
      {ann_, a_.object, {D_.object, name("A")}, false},
      {ann_, a_.object, {b_.object, name("a")}, false},
      {ann_, Id::zero(), {Id::zero(), name("x")}, false},
      {in_b, c_.object, {b_.object, name("c")}, true},
      // The view's root has no entry the view may change.
      {in_b, b_.object, {D_.object, name("b")}, false},
      {in_b, a_.object, {D_.object, name("a")}, false},
  };
  for (const LinkCase& c : links) {
    auto r = link_in_view(**store, c.view, c.object, c.link);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.inside) << c.object.fmt() << " " << c.link.name.bytes();
  }
}

TEST_F(EditsTest, MkdirMakesAFolderAsTheWebDevice) {
  auto r = mkdir_job(*state_, ann_, {x_.object, name("new")}, sources());
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->status, 200) << r->body;
  auto entries = list(x_.object);
  ASSERT_EQ(entries.size(), 1u);
  // The reply's object is the one the listing shows, and its seq is the repository's head after
  // the commit.
  EXPECT_EQ(r->body, "{\"object\":\"" + entries[0].object.fmt() + "\",\"seq\":" + std::to_string(head()) + "}");
  const protocol::Metadata& m = entries[0].body.metadata;
  EXPECT_TRUE(entries[0].body.content.is_dir());
  // 493 is the decimal value of 0755, the mode new_folder_body sets; owner and btime stay unset.
  EXPECT_EQ(m.mode, 493u);
  EXPECT_EQ(m.time_precision_ns, 1u);
  // The expected mtime has no nanoseconds, so the clock in sources() reads a whole second.
  EXPECT_EQ(m.mtime, (protocol::Timestamp{1'700'000'000, 0}));
  EXPECT_FALSE(m.owner.has_value());
  EXPECT_FALSE(m.btime.has_value());

  // A second mkdir in the same parent draws new ids, so x then holds two folders.
  auto again = mkdir_job(*state_, ann_, {x_.object, name("new2")}, sources());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(list(x_.object).size(), 2u);
}

TEST_F(EditsTest, MkdirRefusals) {
  const std::string reserved = "`.tolvo` in a folder's root holds each device's own state, and cannot be used";
  // Placement refusals come first: a file as parent is 400, and x lies outside the share of b, so
  // it is 404.
  expect_reply(mkdir_job(*state_, ann_, {a_.object, name("n")}, sources()), 400, "that is not a folder");
  expect_reply(mkdir_job(*state_, share(b_.object, Access::kWrite), {x_.object, name("n")}, sources()), 404,
               "no such folder here");
  // The remaining refusals come from the commit as 409: b is taken in D, and .tolvo is refused at
  // the folder root but allowed deeper down, in x.
  expect_reply(mkdir_job(*state_, ann_, {D_.object, name("b")}, sources()), 409,
               "that name is taken: reload to see what has it");
  expect_reply(mkdir_job(*state_, ann_, {Id::zero(), name(".tolvo")}, sources()), 409, reserved);
  auto elsewhere = mkdir_job(*state_, ann_, {x_.object, name(".tolvo")}, sources());
  ASSERT_TRUE(elsewhere.has_value());
  EXPECT_EQ(elsewhere->status, 200);
}

TEST_F(EditsTest, MoveAndRename) {
  const Link from{D_.object, name("a")};
  // from equal to to is 400; the zero id and a wrong parent name no entries, so both are 404.
  expect_reply(move_job(*state_, ann_, {a_.object, from, from}, sources()), 400, "that is where it is already");
  expect_reply(move_job(*state_, ann_, {Id::zero(), {Id::zero(), name("r")}, {x_.object, name("r")}}, sources()),
               404, "no such entry here");
  expect_reply(move_job(*state_, ann_, {a_.object, {x_.object, name("a")}, {x_.object, name("z")}}, sources()), 404,
               "no such entry here");
  // D into its own child b passes the placement checks and is refused by the commit with 409.
  expect_reply(move_job(*state_, ann_, {D_.object, {Id::zero(), name("D")}, {b_.object, name("D")}}, sources()), 409,
               "a folder cannot go inside itself");
  expect_reply(move_job(*state_, ann_, {a_.object, from, {D_.object, name("b")}}, sources()), 409,
               "that name is taken: reload to see what has it");
  // a as the new parent is a file, so the destination check answers 400.
  expect_reply(move_job(*state_, ann_, {a_.object, from, {a_.object, name("z")}}, sources()), 400,
               "that is not a folder");
  // Through a share of b: neither its root nor a place outside it.
  const server::View in_b = share(b_.object, Access::kWrite);
  // The share's root b cannot move through the share, and c cannot leave it for x.
  expect_reply(move_job(*state_, in_b, {b_.object, {D_.object, name("b")}, {b_.object, name("q")}}, sources()), 404,
               "no such entry here");
  expect_reply(move_job(*state_, in_b, {c_.object, {b_.object, name("c")}, {x_.object, name("c")}}, sources()), 404,
               "no such folder here");

  auto renamed = move_job(*state_, ann_, {a_.object, from, {D_.object, name("renamed")}}, sources());
  // The rename stays in D, which then lists b and renamed.
  expect_reply(renamed, 200, "{\"seq\":" + std::to_string(head()) + "}");
  auto entries = list(D_.object);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].name.bytes(), "renamed");
}

TEST_F(EditsTest, DeleteRemovesTheWholeSubtreeInOneCommit) {
  uint64_t before = head();
  // D's current revision is the base, so the walk's four unlinks commit together.
  auto r = delete_job(*state_, ann_, {D_.object, {Id::zero(), name("D")}, D_.revision}, sources());
  // One commit advances the seq by exactly one, and objects counts D, a, b and c; only x remains
  // at the root.
  expect_reply(r, 200, "{\"seq\":" + std::to_string(before + 1) + ",\"objects\":4}");
  EXPECT_EQ(head(), before + 1);
  EXPECT_EQ(list(Id::zero()).size(), 1u);
  for (const Id& gone : {D_.object, a_.object, b_.object, c_.object}) {
    auto store = state_->repo->store();
    EXPECT_TRUE((*store)->links_of("docs", gone)->empty());
  }
}

TEST_F(EditsTest, DeleteRefusals) {
  // A fresh id as base cannot match x's head, so the commit refuses it as changed.
  expect_reply(delete_job(*state_, ann_, {x_.object, {Id::zero(), name("x")}, fresh()}, sources()), 409,
               "it has changed since you looked: reload, and do it again if it still applies");
  expect_reply(delete_job(*state_, ann_, {x_.object, {D_.object, name("x")}, std::nullopt}, sources()), 404,
               "no such entry here");
  // b is the share's own root, so it is 404, as in the move test.
  expect_reply(delete_job(*state_, share(b_.object, Access::kWrite), {b_.object, {D_.object, name("b")}, std::nullopt},
                          sources()),
               404, "no such entry here");
  // Without a base, the asked entry goes whatever its head.
  auto r = delete_job(*state_, ann_, {x_.object, {Id::zero(), name("x")}, std::nullopt}, sources());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
}

TEST_F(EditsTest, Restore) {
  // c gets a second revision; the first is brought back.
  Id second = fresh();
  seed({Op{protocol::OpUpdate{c_.object, c_.revision, second, {protocol::Content::symlink("later"), {}},
                              std::nullopt}}});
  // c's head is now second, so restoring second is 400. a's revision, an unknown id, an unknown
  // object and a share of x that cannot reach c all answer 404.
  expect_reply(restore_job(*state_, ann_, {c_.object, second}, sources()), 400, "that is the revision it has now");
  expect_reply(restore_job(*state_, ann_, {c_.object, a_.revision}, sources()), 404, "no such revision here");
  expect_reply(restore_job(*state_, ann_, {c_.object, fresh()}, sources()), 404, "no such revision here");
  expect_reply(restore_job(*state_, ann_, {fresh(), c_.revision}, sources()), 404, "no such object here");
  expect_reply(restore_job(*state_, share(x_.object, Access::kWrite), {c_.object, c_.revision}, sources()), 404,
               "no such object here");

  auto r = restore_job(*state_, ann_, {c_.object, c_.revision}, sources());
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->status, 200) << r->body;
  auto row = object(c_.object);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(r->body, "{\"seq\":" + std::to_string(head()) + ",\"revision\":\"" + row->head.fmt() + "\"}");
  // The symlink target brought back is the first revision's. The update records second as base and
  // c's first revision as restored_from.
  EXPECT_EQ(row->body.content, protocol::Content::symlink("t"));
  auto page = state_->repo->changes("docs", head() - 1, 1, 1 << 20);
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->changes.size(), 1u);
  const auto& update = std::get<protocol::OpUpdate>(page->changes[0].ops.at(0).value);
  EXPECT_EQ(update.base, second);
  EXPECT_EQ(update.restored_from, c_.revision);
}

TEST_F(EditsTest, RestoreOfAFileWhoseChunksAreGone) {
  // a was seeded naming a manifest of bytes 7 the folder never held.
  protocol::Hash first;
  first.bytes.fill(7);
  protocol::Hash second;
  second.bytes.fill(9);
  seed({Op{protocol::OpUpdate{a_.object, a_.revision, fresh(), {protocol::Content::file(second, 1), {}},
                              std::nullopt}}});
  uint64_t before = counter();
  // The commit refuses the restore with 409 naming the chunk of the first hash, and counter()
  // stays where it was.
  expect_reply(restore_job(*state_, ann_, {a_.object, a_.revision}, sources()), 409,
               "chunk " + first.fmt() + " is not on the server");
  EXPECT_EQ(counter(), before);
}

}  // namespace
}  // namespace tolvo::web
