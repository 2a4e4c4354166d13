#include "web/undelete.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/web_api.h"
#include "store/commit_testing.h"
#include "web/deleted_index_testing.h"
#include "web/web_testing.h"

namespace tolvo::web {
namespace {

using ::testing::ElementsAre;
using protocol::Id;
namespace t = testing;

const Id kRoot = Id::zero();

class UndeleteTest : public t::WebRepoTest {
 protected:
  // Commits ops to docs as `device` at `time`, past the chunk checks.
  uint64_t seed_as(const std::string& device, int64_t time, std::vector<protocol::Op> ops) {
    store::CommitRequest batch{fresh(), Id::zero(), device, std::move(ops)};
    auto store = state_->repo->store();
    auto outcome = store::testing::commit_one(**store, "docs", batch, time, "ann");
    EXPECT_TRUE(outcome.has_value()) << outcome.error().fmt();
    auto* done = outcome ? std::get_if<store::Committed>(&*outcome) : nullptr;
    EXPECT_NE(done, nullptr);
    return done ? done->seq : 0;
  }
  uint64_t remove(const Id& x, const Id& parent, const std::string& n, const std::string& device = "laptop") {
    return seed_as(device, 100, {t::unlink(x, t::at(parent, n))});
  }

  // The job's reply: status and body.
  std::pair<int, std::string> undelete(const std::vector<Id>& ids) {
    auto r = undelete_job(*state_, indexes_, member("ann", protocol::Access::kWrite), ids, sources());
    EXPECT_TRUE(r) << r.error().fmt();
    if (!r) return {0, ""};
    return {r->status, r->body};
  }

  // The entries of a directory now, as names.
  std::vector<std::string> names_in(const Id& dir) {
    auto store = state_->repo->store();
    auto entries = (*store)->list_dir("docs", dir);
    std::vector<std::string> out;
    for (auto& e : *entries) out.push_back(e.name.bytes());
    return out;
  }

  static std::string item(const Id& x, const std::string& display, const std::string& path, bool renamed) {
    std::string s;
    protocol::UndeletedEntry{x, display, path, renamed}.to_json(s);
    return s;
  }

  DeletedIndexes indexes_;
};

TEST_F(UndeleteTest, ItemWhoseFolderWasDeletedLaterBringsTheFolderAlone) {
  Made d = dir(kRoot, "d");
  Made f = file(d.object, "f");
  Made g = file(d.object, "g");
  uint64_t f_gone = remove(f.object, d.object, "f");
  // Another device deletes the folder and the rest later.
  seed_as("phone", 100, {t::unlink(g.object, t::at(d.object, "g")), t::unlink(d.object, t::at(kRoot, "d"))});

  uint64_t before = counter();
  auto [status, body] = undelete({f.object});
  ASSERT_EQ(status, 200) << body;
  EXPECT_EQ(body, fmt::format("{{\"seq\":{},\"items\":[{}]}}", head(), item(f.object, "f", "d/f", false)));
  EXPECT_GT(head(), f_gone);
  EXPECT_EQ(counter(), before + 1);
  EXPECT_THAT(names_in(kRoot), ElementsAre("d"));
  EXPECT_THAT(names_in(d.object), ElementsAre("f"));  // g was deleted with d, not with f
}

TEST_F(UndeleteTest, FolderComesBackWithWhatWasDeletedWithIt) {
  Made d = dir(kRoot, "d");
  Made e = dir(d.object, "e");
  Made f = file(e.object, "f");
  Made l = link(d.object, "l");
  seed({t::unlink(f.object, t::at(e.object, "f")), t::unlink(e.object, t::at(d.object, "e")),
        t::unlink(l.object, t::at(d.object, "l")), t::unlink(d.object, t::at(kRoot, "d"))});

  // The folder, a file deleted with it, and the folder again: each once.
  auto [status, body] = undelete({d.object, f.object, d.object});
  ASSERT_EQ(status, 200) << body;
  EXPECT_EQ(body, fmt::format("{{\"seq\":{},\"items\":[{},{}]}}", head(), item(d.object, "d", "d", false),
                              item(f.object, "f", "d/e/f", false)));
  EXPECT_THAT(names_in(d.object), ElementsAre("e", "l"));
  EXPECT_THAT(names_in(e.object), ElementsAre("f"));
  uint64_t last = head();
  auto store = state_->repo->store();
  auto page = (*store)->changes("docs", last - 1, 1, 1 << 20);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->back().ops.size(), 4u);  // d, then e and l, then f
  EXPECT_EQ(page->back().device_name, "web");
}

TEST_F(UndeleteTest, ConflictNames) {
  Made n1 = file(kRoot, "notes.txt");
  uint64_t s1 = remove(n1.object, kRoot, "notes.txt");
  Made n2 = file(kRoot, "notes.txt");
  uint64_t s2 = remove(n2.object, kRoot, "notes.txt");
  file(kRoot, "notes.txt");  // the name is in use now
  Made git = dir(kRoot, "src.git");
  Made sub = dir(git.object, "sub");
  Made x = file(sub.object, "x");
  uint64_t s3 = remove(x.object, sub.object, "x");
  file(sub.object, "x");

  auto [status, body] = undelete({n1.object, n2.object, x.object});
  ASSERT_EQ(status, 200) << body;
  std::string a = fmt::format("notes (conflict restored seq {}).txt", s1);
  std::string b = fmt::format("notes (conflict restored seq {}).txt", s2);
  std::string c = fmt::format("x.conflict-restored-seq-{}", s3);
  EXPECT_EQ(body, fmt::format("{{\"seq\":{},\"items\":[{},{},{}]}}", head(), item(n1.object, a, a, true),
                              item(n2.object, b, b, true), item(x.object, c, "src.git/sub/" + c, true)));

  // Two deleted items of one name into one folder: the second gets the
  // conflict name, with the counter once the first form is taken too.
  Made y1 = file(kRoot, "y");
  remove(y1.object, kRoot, "y");
  Made y3 = file(kRoot, "y");
  uint64_t sy3 = remove(y3.object, kRoot, "y");
  file(kRoot, fmt::format("y (conflict restored seq {})", sy3));
  auto [s, second] = undelete({y1.object, y3.object});
  ASSERT_EQ(s, 200) << second;
  std::string y3name = fmt::format("y (conflict restored seq {} 2)", sy3);
  EXPECT_EQ(second, fmt::format("{{\"seq\":{},\"items\":[{},{}]}}", head(), item(y1.object, "y", "y", false),
                                item(y3.object, y3name, y3name, true)));
}

TEST_F(UndeleteTest, ItemInAFolderMovedSinceShowsItsPathNow) {
  Made a = dir(kRoot, "a");
  Made b = dir(kRoot, "b");
  Made f = file(a.object, "f");
  remove(f.object, a.object, "f");
  seed({t::move(a.object, t::at(kRoot, "a"), t::at(b.object, "a2"))});
  auto [status, body] = undelete({f.object});
  ASSERT_EQ(status, 200) << body;
  EXPECT_EQ(body, fmt::format("{{\"seq\":{},\"items\":[{}]}}", head(), item(f.object, "f", "b/a2/f", false)));
}

TEST_F(UndeleteTest, Refusals) {
  Made live = file(kRoot, "live");
  Made gone = file(kRoot, "gone");
  remove(gone.object, kRoot, "gone");
  Id unknown = fresh();
  uint64_t h = head();
  // The first requested item that fails decides; nothing is committed.
  EXPECT_EQ(undelete({gone.object, live.object}),
            std::pair(409, live.object.fmt() + " is not deleted now: reload"));
  EXPECT_EQ(undelete({unknown, live.object}), std::pair(409, unknown.fmt() + " is not deleted now: reload"));
  EXPECT_EQ(head(), h);

  // A failed index: the failure reply.
  indexes_.index_for("docs")->lock()->failed = "broken";
  auto r = undelete_job(*state_, indexes_, member("ann", protocol::Access::kWrite), {gone.object}, sources());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fmt(), "broken; it is read again when the server starts");
}

// Indexes no valid journal makes, planned against an empty folder.
class PlanRestoreTest : public t::WebRepoTest {
 protected:
  std::variant<RestorePlan, RestoreRefusal> plan(const DeletedIndex& index, const std::vector<Id>& ids) {
    auto store = state_->repo->store();
    auto r = plan_restore(**store, "docs", index, ids);
    EXPECT_TRUE(r) << r.error().fmt();
    return r ? std::move(*r) : RestoreRefusal{"error"};
  }
  static std::string refusal(const std::variant<RestorePlan, RestoreRefusal>& p) {
    auto* r = std::get_if<RestoreRefusal>(&p);
    return r ? r->text : "planned";
  }
  static void add(DeletedIndex& index, const Id& x, protocol::ObjectKind kind, std::string name, const Id& parent,
                  uint64_t seq = 1) {
    index.objects[x] = IndexedObject{0, 0, kind};
    index.deleted[x] = DeletedRecord{index.keep_name(name), parent, std::nullopt, seq, 0, 0};
  }
};

TEST_F(PlanRestoreTest, ReservedNameInTheRootAndBrokenChains) {
  using K = protocol::ObjectKind;
  DeletedIndex index;
  index.intern_name("laptop");
  add(index, t::id(1), K::kFile, ".tolvo", kRoot, 7);
  add(index, t::id(2), K::kDir, ".tolvo", t::id(3));  // only in the root is it reserved
  add(index, t::id(3), K::kDir, "d", kRoot, 9);
  add(index, t::id(4), K::kFile, "lost", t::id(5));
  auto p = plan(index, {t::id(1), t::id(2)});
  ASSERT_EQ(refusal(p), "planned");
  const auto& ops = std::get<RestorePlan>(p).ops;
  ASSERT_EQ(ops.size(), 3u);
  auto linked = [&](size_t i) { return std::get<protocol::OpLink>(ops[i].value); };
  EXPECT_EQ(linked(0).link, t::at(kRoot, ".tolvo (conflict restored seq 7)"));
  EXPECT_EQ(linked(1).object, t::id(3));
  EXPECT_EQ(linked(2).link, t::at(t::id(3), ".tolvo"));

  EXPECT_EQ(refusal(plan(index, {t::id(4)})), "the folder lost was in is not deleted now: reload");

  // A chain of deleted folders longer than a plan brings back.
  DeletedIndex deep;
  Id parent = kRoot;
  for (size_t i = 0; i <= kMaxRestoredAbove; ++i) {
    Id f;
    f.bytes[0] = 2;
    f.bytes[1] = static_cast<uint8_t>(i >> 8);
    f.bytes[2] = static_cast<uint8_t>(i);
    add(deep, f, K::kDir, "f", parent);
    parent = f;
  }
  add(deep, t::id(9), K::kFile, "x", parent);
  EXPECT_EQ(refusal(plan(deep, {t::id(9)})), "the folders above it do not end");
}

TEST_F(PlanRestoreTest, RecordsFoldedInACycleAreWalkedOnce) {
  // A stale index: y is live in the store, but the index has it deleted
  // inside a folder that it holds itself.
  using K = protocol::ObjectKind;
  Made y = dir(kRoot, "y");
  DeletedIndex index;
  index.intern_name("laptop");
  add(index, t::id(1), K::kDir, "a", y.object);
  add(index, y.object, K::kDir, "b", t::id(1));
  auto p = plan(index, {t::id(1)});
  // Each is planned once; the store refuses the loop at commit time.
  ASSERT_EQ(refusal(p), "planned");
  EXPECT_EQ(std::get<RestorePlan>(p).ops.size(), 2u);
  ASSERT_EQ(std::get<RestorePlan>(p).items.size(), 1u);
}

}  // namespace
}  // namespace tolvo::web
