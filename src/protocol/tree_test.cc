/*
 * Tests Tree against the order of checks set out in its header: for each refusal kind, cases name
 * both the refused object and which check fires when several could. Most cases start from base()
 * applied to a fresh tree. dump() turns everything the walks expose into text, so that comparing
 * dumps before and after an operation shows that a refusal left the tree unchanged. Further tests
 * follow create, move, unlink and relink sequences and check walk order. A 200000-deep chain
 * drives the cycle walk.
 */
#include "protocol/tree.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolvo::protocol {
namespace {

using K = OpReject::Kind;

// Object n: the Id ending in byte n (0 is the root). Its first revision is
// rev(n).
Id id(uint8_t n) {
  // Only the last byte is set, so id(0) is the all-zero Id, the root, and ids 1 to 255 are
  // distinct and sort by n.
  Id i;
  i.bytes[15] = n;
  return i;
}

// The first byte 0xee keeps every rev(n) apart from every id(n) and from the all-zero Id. So
// rev(0) is a nonzero base that the root's zero head refuses.
Id rev(uint8_t n) {
  Id i;
  i.bytes[0] = 0xee;
  i.bytes[15] = n;
  return i;
}

Name nm(const std::string& s) { return *Name::make(s); }
// The parent is given by its object number, so at(0, "x") is the entry "x" in the root.
Link at(uint8_t parent, const std::string& name) { return Link{id(parent), nm(name)}; }

// The tree keeps only the content's kind, so these bodies differ only in kind; the file's hash and
// size are filler.
RevisionBody dir_body() { return RevisionBody{Content::dir(), {}}; }
RevisionBody file_body() { return RevisionBody{Content::file(Hash{}, 7), {}}; }
RevisionBody symlink_body() { return RevisionBody{Content::symlink("target"), {}}; }

// Object n is created with head rev(n) and no conflict_of. Later tests rely on that head as the
// base of an unlink or update.
Op create(uint8_t n, RevisionBody body, Link link) {
  return Op{OpCreate{id(n), rev(n), std::move(body), std::move(link), std::nullopt}};
}
Op mkdir(uint8_t n, Link link) { return create(n, dir_body(), std::move(link)); }
Op mkfile(uint8_t n, Link link) { return create(n, file_body(), std::move(link)); }
Op link(uint8_t n, Link link) { return Op{OpLink{id(n), std::move(link)}}; }
// With no base, unlink skips the stale_base check.
Op unlink(uint8_t n, Link link, std::optional<Id> base = std::nullopt) {
  return Op{OpUnlink{id(n), std::move(link), base}};
}
Op move(uint8_t n, Link from, Link to) { return Op{OpMove{id(n), std::move(from), std::move(to)}}; }
// The new revision defaults to rev(200) for cases that never read the head afterwards; tests that
// chain updates pass distinct revisions.
Op update(uint8_t n, Id base, RevisionBody body, Id revision = rev(200)) {
  return Op{OpUpdate{id(n), base, revision, std::move(body), std::nullopt}};
}
// The note text plays no part. The also Ids are appended in the given order, which decides which
// missing one is named.
Op note(uint8_t n, std::vector<uint8_t> also = {}) {
  OpNote o{id(n), "text", {}};
  for (uint8_t a : also) o.also.push_back(id(a));
  return Op{std::move(o)};
}

// Everything the consistency check reads, and the links, as text: equal
// dumps mean equal trees.
std::string dump(const Tree& t) {
  std::string out;
  // The walks sort parents by Id and names by bytes, so two trees with the same content give the
  // same text whatever order their ops ran in.
  t.for_each_entry([&](const Id& parent, const Name& name, const Id& object) {
    out += fmt::format("entry {} {} -> {}\n", parent.fmt(), display_name(name.bytes()), object.fmt());
  });
  t.for_each_object([&](const Id& object, ObjectKind kind, const Id& head, bool live) {
    out += fmt::format("object {} {} head {} {}", object.fmt(), kind.fmt(), head.fmt(),
                       live ? "live" : "deleted");
    // Links are listed per object so that a refusal that corrupted an object's links but not the
    // entries would still change the dump.
    for (const Link& l : t.links(object)) {
      out += fmt::format(" [{} {}]", l.parent.fmt(), display_name(l.name.bytes()));
    }
    out += "\n";
  });
  return out;
}

void apply_all(Tree& t, const std::vector<Op>& ops) {
  // Stops at the first refused operation and reports its position in ops together with the
  // refusal's text.
  for (size_t i = 0; i < ops.size(); ++i) {
    auto r = t.apply(ops[i]);
    ASSERT_TRUE(r.has_value()) << "op " << i << ": " << r.error().fmt();
  }
}

// The tree that most cases start from:
//   1 dir "a" in the root, 2 dir "b" in 1, 3 file "f", 4 symlink "s",
//   5 a deleted dir (was "d"), 6 a deleted file (was "g").
std::vector<Op> base() {
  // Objects 5 and 6 are created and then unlinked, so they exist with heads rev(5) and rev(6) but
  // have no link. This lets cases cover a deleted parent, a deleted create target and an update of
  // a deleted object.
  return {
      mkdir(1, at(0, "a")),
      mkdir(2, at(1, "b")),
      mkfile(3, at(0, "f")),
      create(4, symlink_body(), at(0, "s")),
      mkdir(5, at(0, "d")),
      unlink(5, at(0, "d")),
      mkfile(6, at(0, "g")),
      unlink(6, at(0, "g")),
  };
}

TEST(TreeTest, ChecksInOrderAndRefusalsChangeNothing) {
  struct Case {
    const char* what;
    Op op;
    std::optional<OpReject> want;  // nullopt: applied
  };
  // The expected refusal names id(n), the operation's object, except for the note cases, where it
  // is the missing Id.
  auto no = [](K k, uint8_t n) { return std::optional<OpReject>(OpReject{k, id(n)}); };
  const std::optional<OpReject> ok;
  // Within each group, a case is often wrong in several ways, so its expected kind proves the
  // order. For example, "update deleted, wrong base, other kind" on 6 also breaks kind_change and
  // deleted but must give stale_base. "note, second also unknown" finds 3 and 1, then stops at 11
  // before 12.
  const Case cases[] = {
      // root_entry comes first, whatever else is wrong.
      {"create root at .tolvo", create(0, dir_body(), at(0, ".tolvo")), no(K::kRootEntry, 0)},
      {"link root under unknown", link(0, at(99, "x")), no(K::kRootEntry, 0)},
      {"unlink root, no entry", unlink(0, at(0, "x"), rev(99)), no(K::kRootEntry, 0)},
      {"move root", move(0, at(0, "x"), at(0, ".tolvo")), no(K::kRootEntry, 0)},
      {"update root", update(0, Id::zero(), dir_body()), ok},
      {"note root", note(0), ok},

      // object_exists before any check of the link.
      {"create live", mkfile(1, at(0, "new")), no(K::kObjectExists, 1)},
      {"create deleted", mkfile(5, at(0, "new")), no(K::kObjectExists, 5)},
      {"create deleted at its old place", mkfile(6, at(0, "g")), no(K::kObjectExists, 6)},
      {"create existing at .tolvo", mkfile(3, at(0, ".tolvo")), no(K::kObjectExists, 3)},
      {"create existing under unknown", mkfile(3, at(99, "x")), no(K::kObjectExists, 3)},

      // reserved_name: the root only, bytewise.
      {"create .tolvo in root", mkfile(10, at(0, ".tolvo")), no(K::kReservedName, 10)},
      {"create .tolvo in a dir", mkfile(10, at(1, ".tolvo")), ok},
      {"create .Tolvo in root", mkfile(10, at(0, ".Tolvo")), ok},
      {"create .tolvox in root", mkfile(10, at(0, ".tolvox")), ok},
      {"link to .tolvo", link(3, at(0, ".tolvo")), no(K::kReservedName, 3)},
      {"move to .tolvo", move(3, at(0, "f"), at(0, ".tolvo")), no(K::kReservedName, 3)},

      // bad_parent.
      {"create under unknown", mkfile(10, at(99, "x")), no(K::kBadParent, 10)},
      {"create under file", mkfile(10, at(3, "x")), no(K::kBadParent, 10)},
      {"create under symlink", mkfile(10, at(4, "x")), no(K::kBadParent, 10)},
      {"create under deleted dir", mkfile(10, at(5, "x")), no(K::kBadParent, 10)},
      {"create under root", mkdir(10, at(0, "x")), ok},
      {"link under deleted dir", link(3, at(5, "x")), no(K::kBadParent, 3)},
      {"link deleted dir under itself", link(5, at(5, "x")), no(K::kBadParent, 5)},
      {"move under file", move(3, at(0, "f"), at(3, "x")), no(K::kBadParent, 3)},

      // name_taken.
      {"create at taken name", mkfile(10, at(0, "a")), no(K::kNameTaken, 10)},
      {"link at taken name", link(3, at(0, "a")), no(K::kNameTaken, 3)},
      {"link at its own entry", link(3, at(0, "f")), no(K::kNameTaken, 3)},
      {"link linked dir at taken name", link(1, at(0, "f")), no(K::kNameTaken, 1)},
      {"move to == from", move(3, at(0, "f"), at(0, "f")), no(K::kNameTaken, 3)},
      {"move onto another entry", move(3, at(0, "f"), at(0, "a")), no(K::kNameTaken, 3)},
      {"move dir under its child's name", move(1, at(0, "a"), at(1, "b")), no(K::kNameTaken, 1)},

      // no_such_object.
      {"link unknown", link(10, at(0, "x")), no(K::kNoSuchObject, 10)},
      {"link unknown at .tolvo", link(10, at(0, ".tolvo")), no(K::kNoSuchObject, 10)},
      {"update unknown", update(10, rev(10), file_body()), no(K::kNoSuchObject, 10)},
      {"note unknown", note(10, {11}), no(K::kNoSuchObject, 10)},
      {"note, second also unknown", note(3, {1, 11, 12}), no(K::kNoSuchObject, 11)},
      {"note of deleted and root", note(5, {6, 0, 6}), ok},

      // dir_multi_link, and directories relinked.
      {"link linked dir", link(1, at(0, "a2")), no(K::kDirMultiLink, 1)},
      {"link deleted dir at old place", link(5, at(0, "d")), ok},
      {"link deleted dir elsewhere", link(5, at(2, "d")), ok},
      {"link file again", link(3, at(2, "f2")), ok},
      {"link deleted file", link(6, at(0, "g")), ok},

      // cycle.
      {"move dir under itself", move(1, at(0, "a"), at(1, "x")), no(K::kCycle, 1)},
      {"move dir under its child", move(1, at(0, "a"), at(2, "x")), no(K::kCycle, 1)},
      {"move dir up", move(2, at(1, "b"), at(0, "b")), ok},
      {"rename dir in place", move(1, at(0, "a"), at(0, "a2")), ok},
      {"move file down", move(3, at(0, "f"), at(2, "f")), ok},

      // no_such_entry, before base and link checks.
      {"unlink missing name", unlink(3, at(0, "nope")), no(K::kNoSuchEntry, 3)},
      {"unlink another's entry", unlink(3, at(0, "a"), rev(99)), no(K::kNoSuchEntry, 3)},
      {"unlink under unknown", unlink(3, at(99, "f")), no(K::kNoSuchEntry, 3)},
      {"unlink unknown object", unlink(10, at(0, "f")), no(K::kNoSuchEntry, 10)},
      {"unlink deleted at old place", unlink(6, at(0, "g")), no(K::kNoSuchEntry, 6)},
      {"move from another's entry", move(3, at(0, "a"), at(0, ".tolvo")), no(K::kNoSuchEntry, 3)},
      {"move unknown", move(10, at(0, "x"), at(0, "y")), no(K::kNoSuchEntry, 10)},

      // stale_base.
      {"unlink wrong base", unlink(3, at(0, "f"), rev(99)), no(K::kStaleBase, 3)},
      {"unlink right base", unlink(3, at(0, "f"), rev(3)), ok},
      {"unlink no base", unlink(3, at(0, "f")), ok},
      {"unlink full dir wrong base", unlink(1, at(0, "a"), rev(99)), no(K::kStaleBase, 1)},
      {"update wrong base", update(3, rev(99), file_body()), no(K::kStaleBase, 3)},
      {"update deleted, wrong base, other kind", update(6, rev(99), dir_body()), no(K::kStaleBase, 6)},
      {"update root, base not zero", update(0, rev(0), dir_body()), no(K::kStaleBase, 0)},

      // kind_change, before deleted.
      {"update file to dir", update(3, rev(3), dir_body()), no(K::kKindChange, 3)},
      {"update symlink to file", update(4, rev(4), file_body()), no(K::kKindChange, 4)},
      {"update root to file", update(0, Id::zero(), file_body()), no(K::kKindChange, 0)},
      {"update deleted to dir", update(6, rev(6), dir_body()), no(K::kKindChange, 6)},
      {"update file", update(3, rev(3), file_body()), ok},

      // deleted.
      {"update deleted file", update(6, rev(6), file_body()), no(K::kDeleted, 6)},
      {"update deleted dir", update(5, rev(5), dir_body()), no(K::kDeleted, 5)},

      // not_empty.
      {"unlink full dir", unlink(1, at(0, "a")), no(K::kNotEmpty, 1)},
      {"unlink full dir right base", unlink(1, at(0, "a"), rev(1)), no(K::kNotEmpty, 1)},
      {"unlink empty dir", unlink(2, at(1, "b"), rev(2)), ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh tree from base(), so an accepted case cannot change the state that a
    // later case expects.
    Tree t;
    apply_all(t, base());
    std::string before = dump(t);
    auto r = t.apply(c.op);
    if (c.want) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.want) << r.error().fmt();
      // A refused op must leave the dump exactly as it was; accepted cases only check that apply
      // succeeded.
      EXPECT_EQ(dump(t), before);
    } else {
      EXPECT_TRUE(r.has_value()) << r.error().fmt();
    }
  }
}

TEST(TreeTest, NewTreeIsTheRoot) {
  Tree t;
  // The root is counted as an object, so a new tree holds one object and no entries.
  EXPECT_EQ(t.object_count(), 1u);
  EXPECT_EQ(t.entry_count(), 0u);
  EXPECT_EQ(t.kind_and_head(Id::zero()), (Tree::KindAndHead{ObjectKind::kDir, Id::zero()}));
  EXPECT_TRUE(t.is_live(Id::zero()));
  EXPECT_TRUE(t.links(Id::zero()).empty());
  EXPECT_FALSE(t.has_children(Id::zero()));
  EXPECT_FALSE(t.contains(id(1)));
  EXPECT_FALSE(t.is_live(id(1)));
  EXPECT_EQ(t.kind_and_head(id(1)), std::nullopt);
}

TEST(TreeTest, NestedDirectoriesCreateMoveUnlink) {
  Tree t;
  apply_all(t, {
                   mkdir(1, at(0, "a")),
                   mkdir(2, at(1, "b")),
                   mkdir(3, at(2, "c")),
                   mkfile(4, at(3, "f")),
                   move(2, at(1, "b"), at(0, "b2")),  // carries c and f along
               });
  // The move changed only 2's link, so 3 and 4 keep their links and go along with it.
  EXPECT_EQ(t.entry(at(0, "b2")), id(2));
  EXPECT_EQ(t.entry(at(1, "b")), std::nullopt);
  EXPECT_FALSE(t.has_children(id(1)));
  EXPECT_EQ(t.entry(at(3, "f")), id(4));
  EXPECT_EQ(t.links(id(2)), (std::vector<Link>{at(0, "b2")}));

  // The subtree now sits beside a, so a may go under it, and then it may not
  // go under a.
  apply_all(t, {move(1, at(0, "a"), at(3, "a"))});
  // Now 1 sits at (3, "a") and 3 sits under 2. The walk from the target parent 1 goes to 3, then
  // to 2, which is the moved directory, so the result is cycle naming 2.
  EXPECT_EQ(t.apply(move(2, at(0, "b2"), at(1, "x"))).error(), (OpReject{K::kCycle, id(2)}));

  // Unlinking runs bottom up; each directory goes once it is empty.
  EXPECT_EQ(t.apply(unlink(3, at(2, "c"))).error(), (OpReject{K::kNotEmpty, id(3)}));
  // The order matters: 1 is already empty, 4 is removed with its head rev(4) as base, and after
  // that 3 and then 2 have no entries left.
  apply_all(t, {unlink(1, at(3, "a")), unlink(4, at(3, "f"), rev(4)), unlink(3, at(2, "c")),
                unlink(2, at(0, "b2"))});
  EXPECT_EQ(t.entry_count(), 0u);
  // Objects are never removed: the root plus the four deleted ones.
  EXPECT_EQ(t.object_count(), 5u);
  for (uint8_t n = 1; n <= 4; ++n) {
    EXPECT_TRUE(t.contains(id(n)));
    EXPECT_FALSE(t.is_live(id(n)));
    // Unlinking leaves the head alone, so each still has the revision it was created with.
    EXPECT_EQ(t.kind_and_head(id(n))->head, rev(n));
  }
  // A deleted directory takes no entries, and its Id is never created again.
  EXPECT_EQ(t.apply(mkfile(9, at(2, "x"))).error(), (OpReject{K::kBadParent, id(9)}));
  EXPECT_EQ(t.apply(mkdir(2, at(0, "b2"))).error(), (OpReject{K::kObjectExists, id(2)}));
}

TEST(TreeTest, FileWithTwoLinks) {
  Tree t;
  apply_all(t, {mkdir(1, at(0, "d")), mkfile(2, at(0, "f")), link(2, at(1, "f")),
                update(2, rev(2), file_body(), rev(20))});
  // Links come in entry order, so the root's entry (parent 0) precedes the one under 1.
  EXPECT_EQ(t.links(id(2)), (std::vector<Link>{at(0, "f"), at(1, "f")}));

  // The base must be rev(20), the head after the update, not the rev(2) it was created with.
  apply_all(t, {unlink(2, at(0, "f"), rev(20))});
  // One link remains, so the object is still live and updates are accepted.
  EXPECT_TRUE(t.is_live(id(2)));
  apply_all(t, {update(2, rev(20), file_body(), rev(21))});

  apply_all(t, {unlink(2, at(1, "f"))});
  EXPECT_FALSE(t.is_live(id(2)));
  // Base, kind and existence all pass here, so the last check, deleted, decides.
  EXPECT_EQ(t.apply(update(2, rev(21), file_body())).error(), (OpReject{K::kDeleted, id(2)}));

  // A link brings it back, with its head kept.
  apply_all(t, {link(2, at(1, "g")), update(2, rev(21), file_body(), rev(22))});
  EXPECT_EQ(t.kind_and_head(id(2)), (Tree::KindAndHead{ObjectKind::kFile, rev(22)}));
}

TEST(TreeTest, NotesChangeNothing) {
  Tree t;
  apply_all(t, {mkdir(1, at(0, "a")), mkfile(2, at(1, "f")), unlink(2, at(1, "f"))});
  std::string before = dump(t);
  // Deleted objects and the root count; repeats are fine.
  apply_all(t, {note(2, {0, 1, 2, 1}), note(0)});
  EXPECT_EQ(dump(t), before);
  // 1, 2 and 0 exist, so 7 is the first missing Id in order and is the one named, ahead of 8.
  EXPECT_EQ(t.apply(note(1, {2, 0, 7, 8})).error(), (OpReject{K::kNoSuchObject, id(7)}));
}

TEST(TreeTest, WalksInKeyOrder) {
  Tree t;
  Id high;
  high.bytes[0] = 0xff;  // sorts after every small Id: bytes are unsigned
  // Unlinking 5 removes "a" from the root, leaving "ab". The name "\xff" and the Id high both test
  // unsigned byte order.
  apply_all(t, {
                   mkdir(2, at(0, "z")),
                   Op{OpCreate{high, rev(9), dir_body(), at(0, "hi"), std::nullopt}},
                   mkfile(3, at(0, "\xff")),
                   mkfile(4, at(0, "ab")),
                   mkfile(5, at(0, "a")),
                   mkfile(6, at(2, "a")),
                   Op{OpLink{id(6), Link{high, nm("x")}}},
                   unlink(5, at(0, "a")),
               });
  std::vector<std::string> entries;
  t.for_each_entry([&](const Id& parent, const Name& name, const Id& object) {
    // high has last byte 0, so parents map it to 255; the object column shows only the last byte,
    // so high appears there as 0 (in "0:hi:0").
    entries.push_back(fmt::format("{}:{}:{}", parent.bytes[0] == 0xff ? 255 : parent.bytes[15],
                                  display_name(name.bytes()), object.bytes[15]));
  });
  EXPECT_EQ(entries, (std::vector<std::string>{"0:ab:4", "0:hi:0", "0:z:2", "0:\\xff:3", "2:a:6",
                                               "255:x:6"}));
  std::vector<std::string> objects;
  t.for_each_object([&](const Id& object, ObjectKind kind, const Id&, bool live) {
    objects.push_back(fmt::format("{}:{}:{}", object.bytes[0] == 0xff ? 255 : object.bytes[15],
                                  kind.fmt(), live));
  });
  // Deleted 5 still appears, marked not live, and high sorts after every small Id.
  EXPECT_EQ(objects, (std::vector<std::string>{"0:dir:true", "2:dir:true", "3:file:true",
                                               "4:file:true", "5:file:false", "6:file:true",
                                               "255:dir:true"}));
  // The links sort by parent Id, so (2, "a") comes before the link under high.
  EXPECT_EQ(t.links(id(6)), (std::vector<Link>{at(2, "a"), Link{high, nm("x")}}));
  std::vector<std::string> children;
  t.for_each_child(id(0), [&](const Name& name, const Id&) { children.push_back(name.bytes()); });
  EXPECT_EQ(children, (std::vector<std::string>{"ab", "hi", "z", "\xff"}));
}

// The cycle walk must be a loop: a chain this deep would overflow the stack
// of a recursive walk under the sanitizers.
TEST(TreeTest, DeepChain) {
  constexpr uint32_t kDepth = 200000;
  // n is written big-endian into the last four bytes, so big(0) is the root and Ids sort by n.
  auto big = [](uint32_t n) {
    Id i;
    i.bytes[12] = static_cast<uint8_t>(n >> 24);
    i.bytes[13] = static_cast<uint8_t>(n >> 16);
    i.bytes[14] = static_cast<uint8_t>(n >> 8);
    i.bytes[15] = static_cast<uint8_t>(n);
    return i;
  };
  Tree t;
  // Each directory is named "d" under the one before it, which makes a single chain kDepth deep;
  // the create heads are all rev(0) because no check reads them.
  for (uint32_t n = 1; n <= kDepth; ++n) {
    ASSERT_TRUE(t.apply(Op{OpCreate{big(n), rev(0), dir_body(), Link{big(n - 1), nm("d")}, std::nullopt}}));
  }
  // The walk from big(kDepth) climbs 199999 parents before it reaches big(1), the directory being
  // moved.
  auto r = t.apply(Op{OpMove{big(1), Link{Id::zero(), nm("d")}, Link{big(kDepth), nm("x")}}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (OpReject{K::kCycle, big(1)}));
  // The walk from the root ends at once, since the root has no link, so moving the deepest
  // directory to the top is accepted.
  EXPECT_TRUE(t.apply(Op{OpMove{big(kDepth), Link{big(kDepth - 1), nm("d")}, Link{Id::zero(), nm("top")}}}));
}

}  // namespace
}  // namespace tolvo::protocol
