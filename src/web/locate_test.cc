/*
 * Tests path_to_root, locate_in_view and resolve_object against the seeded tree of WebTest
 * (tree_), and also the JSON of web_item and the steps from path_steps. show turns a path into one
 * string: names joined by " / ", "-" for a step without a name, and "none" for no path. Each case
 * can then be compared as a single string. LocateTest::path runs path_to_root inside with_store.
 * It flags a store error as a failed expectation and then reports it as none.
 */
#include "web/locate.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "web/web_item.h"
#include "web/web_testing.h"

namespace tolvo::web {
namespace {

using protocol::Access;
using protocol::Id;
using server::View;
using server::ViewVia;
using testing::name_of;

// A member view: its root is the zero id, the folder's root itself.
View member_view() {
  return View{.folder = "docs", .user = "ann", .root = Id::zero(), .level = Access::kManage,
              .via = ViewVia::folder()};
}
// A share view rooted at root, with read access, reached through a share.
View share_view(const Id& root) {
  return View{.folder = "docs", .user = "dan", .root = root, .level = Access::kRead,
              .via = ViewVia::shared(testing::counted_id(0x05, 1))};
}

// A path as "name@object-last-byte" steps, "-" for a step without a name.
std::string show(const std::optional<std::vector<ViewStep>>& path) {
  if (!path) return "none";
  std::string out;
  for (const ViewStep& s : *path) {
    if (!out.empty()) out += " / ";
    // Name bytes are appended as they are, not escaped.
    out += s.name ? s.name->bytes() : "-";
  }
  return out;
}

class LocateTest : public testing::WebTest {
 protected:
  std::optional<std::vector<ViewStep>> path(const View& view, const Id& object) {
    return with_store([&](store::Store& s) {
      auto r = path_to_root(s, view, object);
      EXPECT_TRUE(r) << r.error().fmt();
      // After a failed expectation, the error is folded into none so the case still compares.
      return r.value_or(std::nullopt);
    });
  }
};

TEST_F(LocateTest, PathsFromEachKindOfRoot) {
  struct Case {
    const char* what;
    View view;
    Id object;
    std::string path;
  };
  // The member root shows "-" because the folder's root has no name. A share root shows its own
  // entry's name. Anything above or beside the share root, including the folder's root, gives
  // none.
  const Case cases[] = {
      {"member root", member_view(), Id::zero(), "-"},
      {"member, deep file", member_view(), tree_.deep, "- / a / b / deep.txt"},
      {"share root", share_view(tree_.a), tree_.a, "a"},
      {"share, below", share_view(tree_.a), tree_.deep, "a / b / deep.txt"},
      {"share, folder root", share_view(tree_.a), Id::zero(), "none"},
      {"share, outside", share_view(tree_.a), tree_.big_b, "none"},
      {"share of a file, itself", share_view(tree_.deep), tree_.deep, "deep.txt"},
      {"share of a file, its parent", share_view(tree_.deep), tree_.b, "none"},
      {"no such object", member_view(), testing::counted_id(0x0b, 9999), "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(show(path(c.view, c.object)), c.path) << c.what;
}

TEST_F(LocateTest, FileLinkedTwiceIsFoundThroughTheEntryInsideTheShare) {
  // notes.txt sits at the root and as a/notes-link; only the second lies
  // below a/.
  EXPECT_EQ(show(path(share_view(tree_.a), tree_.notes)), "a / notes-link");
  // Both entries reach the folder's root, so the member view takes the first one in the store's
  // order.
  EXPECT_EQ(show(path(member_view(), tree_.notes)), "- / notes.txt");
}

TEST_F(LocateTest, UnlinkedAncestorEndsTheClimb) {
  // A share root that lost its entry still shows, without a name.
  seed().unlink("docs", tree_.empty, tree_.a, "empty");
  // The share root lost its entry but is still its own root, so its path is a single nameless
  // step.
  EXPECT_EQ(show(path(share_view(tree_.empty), tree_.empty)), "-");
  // In the member view, the climb from empty finds no entry and stops.
  EXPECT_EQ(show(path(member_view(), tree_.empty)), "none");
}

TEST_F(LocateTest, ClimbsAtMostSoManyAncestors) {
  // A chain of kMaxAncestors + 1 directories under a/: the last one has
  // kMaxAncestors directories between it and a/, a file inside it one more.
  std::vector<protocol::Op> ops;
  Id parent = tree_.a;
  Id last;
  // i runs from 0 to kMaxAncestors inclusive, making 4097 directories, each named "d" under the
  // one before.
  for (size_t i = 0; i <= kMaxAncestors; ++i) {
    last = testing::counted_id(0x0d, static_cast<uint32_t>(i + 1));
    ops.push_back(protocol::Op{protocol::OpCreate{last, testing::counted_id(0x0f, static_cast<uint32_t>(i + 1)),
                                                  testing::WebSeed::dir_body(), protocol::Link{parent, name_of("d")},
                                                  std::nullopt}});
    parent = last;
  }
  seed().commit("docs", std::move(ops));
  Id file = seed().file("docs", last, "f", 1);
  auto found = path(share_view(tree_.a), last);
  ASSERT_TRUE(found);
  // The path has 4098 steps: a, then the 4097 directories below it.
  EXPECT_EQ(found->size(), kMaxAncestors + 2);
  EXPECT_EQ(found->front().object, tree_.a);
  EXPECT_EQ(found->back().object, last);
  // The file is one level deeper than the last directory, so its climb reaches the ancestor limit
  // before it reaches a.
  EXPECT_EQ(path(share_view(tree_.a), file), std::nullopt);
}

TEST_F(LocateTest, LocateReadsTheRowToo) {
  // to_f lies under a, so both its path and its symlink row come back.
  auto located = with_store([&](store::Store& s) { return locate_in_view(s, share_view(tree_.a), tree_.to_f); });
  ASSERT_TRUE(located && *located);
  EXPECT_EQ(show((*located)->path), "a / to-f");
  EXPECT_EQ((*located)->row.kind, protocol::ObjectKind::kSymlink);
  auto outside = with_store([&](store::Store& s) { return locate_in_view(s, share_view(tree_.a), tree_.big_b); });
  ASSERT_TRUE(outside);
  // big_b lies outside a: the read succeeds but locates nothing.
  EXPECT_FALSE(*outside);
}

// Only the exact lower-case word "root" is accepted. Hex digits of either case are accepted, and
// 31 or 33 digits or non-hex characters are refused.
TEST(ResolveObject, RootOrThirtyTwoHexDigits) {
  View view = share_view(testing::counted_id(0x0b, 7));
  Id id = testing::counted_id(0xab, 0xcd);
  std::string upper = id.fmt();
  // The char is cast to unsigned char first so that std::toupper never gets a negative value.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string text;
    std::optional<Id> id;
  };
  const Case cases[] = {
      {"root", view.root},        {"ROOT", std::nullopt},          {" root", std::nullopt},
      {"root ", std::nullopt},    {"Root", std::nullopt},          {id.fmt(), id},
      {upper, id},                {id.fmt().substr(1), std::nullopt}, {id.fmt() + "0", std::nullopt},
      {std::string(32, 'x'), std::nullopt}, {std::string(32, '0'), Id::zero()}, {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_object(view, c.text), c.id) << "'" << c.text << "'";
}

TEST(WebItemJson, MemberRootHasNoNameAndShowsTheFolder) {
  store::ObjectRow row{.kind = protocol::ObjectKind::kDir, .head = testing::counted_id(0x0e, 1),
                       .body = testing::WebSeed::dir_body(12, 0755)};
  protocol::WebItem item = web_item(member_view(), Id::zero(), std::nullopt, row);
  // The nameless zero object has no "name" key, and "docs" is its display. The mode 0755 is
  // printed in decimal: 7*64 + 5*8 + 5 = 493.
  EXPECT_EQ(protocol::json_text([&](auto& w) { write_json(w, item); }),
            R"({"object":"00000000000000000000000000000000","revision":"0e000000000000000000000000000001",)"
            R"("kind":"dir","display":"docs","mtime":{"sec":12,"nsec":0},"mode":493})");
}

TEST(WebItemJson, SymlinkShowsTargetBytesAndTheirDisplay) {
  store::ObjectRow row{.kind = protocol::ObjectKind::kSymlink, .head = testing::counted_id(0x0e, 2),
                       .body = testing::WebSeed::symlink_body("f\xff", 5)};
  protocol::WebItem item = web_item(member_view(), testing::counted_id(0x0b, 3), name_of("to-f"), row);
  // The name and the target bytes are carried encoded, each with display text beside it; the byte
  // 0xff shows as an escaped \xff.
  EXPECT_EQ(protocol::json_text([&](auto& w) { write_json(w, item); }),
            R"({"object":"0b000000000000000000000000000003","revision":"0e000000000000000000000000000002",)"
            R"("kind":"symlink","name":"dG8tZg==","display":"to-f","mtime":{"sec":5,"nsec":0},"mode":511,)"
            R"("target":"Zv8=","target_display":"f\\xff"})");
}

TEST(WebItemJson, SizeOnlyForFilesAndKindAsStored) {
  // A row whose stored kind is file shows "file" and its size, an empty one
  // too; a dir shows no size.
  store::ObjectRow file{.kind = protocol::ObjectKind::kFile, .head = testing::counted_id(0x0e, 4),
                        .body = testing::WebSeed::file_body(0, 1, 0600)};
  protocol::WebItem item = web_item(member_view(), testing::counted_id(0x0b, 5), name_of("e"), file);
  // A file of size zero still reports size 0 rather than no size.
  EXPECT_EQ(item.size, 0u);
  EXPECT_EQ(item.kind, protocol::ObjectKind::kFile);
  store::ObjectRow dir{.kind = protocol::ObjectKind::kDir, .head = testing::counted_id(0x0e, 6),
                       .body = testing::WebSeed::dir_body()};
  EXPECT_EQ(web_item(member_view(), testing::counted_id(0x0b, 7), name_of("d"), dir).size, std::nullopt);
}

TEST(PathSteps, NamelessStepsShowTheFolder) {
  std::vector<ViewStep> path = {{Id::zero(), std::nullopt}, {testing::counted_id(0x0b, 1), name_of("a\xff")}};
  auto steps = path_steps(member_view(), path);
  ASSERT_EQ(steps.size(), 2u);
  // A step without a name displays the folder's name, and a non-text byte in a name is escaped.
  EXPECT_EQ(steps[0].display, "docs");
  EXPECT_EQ(steps[1].display, "a\\xff");
  EXPECT_EQ(steps[1].object, testing::counted_id(0x0b, 1));
}

}  // namespace
}  // namespace tolvo::web
