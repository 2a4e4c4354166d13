/*
 * Tests content.cc against the seeded tree of WebTest. file_revision_job and zip_check_job each
 * run in one store state through with_store, and their results are shown as an error, a refusal's
 * status and body, or the found value. resolve_file runs through the app state, and the revision
 * parameter is checked on its own. Views come in three kinds: a member reading the whole folder, a
 * share rooted at a, and a public link rooted at a chosen object.
 */
#include "web/content.h"

#include <gtest/gtest.h>

#include <string>

#include "web/web_testing.h"

namespace tolvo::web {
namespace {

using protocol::Access;
using protocol::Id;
using server::View;
using server::ViewVia;
using testing::seeded_share;

// One string for each outcome: a store error, a refusal as status and body, or the name, revision
// and size.
std::string show(const Result<Resolved<FileRevision>>& r) {
  if (!r) return "error: " + r.error().fmt();
  if (auto* reply = std::get_if<server::Response>(&*r)) {
    return std::to_string(reply->status) + " " + reply->body;
  }
  const auto& f = std::get<FileRevision>(*r);
  return f.name + " " + f.revision.fmt() + " " + std::to_string(f.size);
}

class ContentTest : public testing::WebTest {
 protected:
  // A read view of "docs" through the folder itself, rooted at Id::zero(), which the ZIP test
  // shows is the folder's root.
  View member() const { return View{"docs", "cat", Id::zero(), Access::kRead, ViewVia::folder()}; }
  View share_of_a() const { return seeded_share(tree_, Access::kRead); }
  View link_of(const Id& root) const {
    // The view of a public link: no second field, ViewVia::link(), rooted at the linked object.
    return View{"docs", std::nullopt, root, Access::kRead, ViewVia::link()};
  }
  std::string resolve(const View& view, const Id& object, std::optional<Id> revision = {}) {
    return show(with_store(
        [&](store::Store& s) { return file_revision_job(s, view, object, revision); }));
  }
  std::string zip_check(const View& view, const Id& object) {
    auto r = with_store([&](store::Store& s) { return zip_check_job(s, view, object); });
    if (!r) return "error: " + r.error().fmt();
    if (auto* reply = std::get_if<server::Response>(&*r)) {
      return std::to_string(reply->status) + " " + reply->body;
    }
    return std::get<std::string>(*r);
  }
};

TEST_F(ContentTest, Revisions) {
  // In the seeded tree, notes.txt has head notes_second of 9 bytes and an older notes_first of 5
  // bytes.
  const Id head = tree_.notes_second, first = tree_.notes_first;
  const std::string notes_head = "notes.txt " + head.fmt() + " 9";
  // Rows cover the head asked for three ways, an older revision, a revision of another object or
  // of none, non-files including the root, an unknown object, a share naming the file by its own
  // entry, an object outside the share, and links that serve only the head.
  struct Case {
    View view;
    Id object;
    std::optional<Id> revision;
    std::string want;
  } cases[] = {
      {member(), tree_.notes, std::nullopt, notes_head},
      {member(), tree_.notes, head, notes_head},
      {member(), tree_.notes, first, "notes.txt " + first.fmt() + " 5"},
      {member(), tree_.notes, seed().head("docs", tree_.deep), "404 no such file here"},
      {member(), tree_.notes, testing::filled_id(0x77), "404 no such file here"},
      {member(), tree_.to_f, std::nullopt, "400 that is not a file"},
      {member(), tree_.a, std::nullopt, "400 that is not a file"},
      {member(), Id::zero(), std::nullopt, "400 that is not a file"},
      {member(), testing::filled_id(0x42), std::nullopt, "404 no such file here"},
      // A file is shown by the entry through which the view reaches it.
      {share_of_a(), tree_.notes, first, "notes-link " + first.fmt() + " 5"},
      {share_of_a(), tree_.big_b, std::nullopt, "404 no such file here"},
      {link_of(tree_.notes), tree_.notes, std::nullopt, notes_head},
      {link_of(tree_.notes), tree_.notes, head, notes_head},
      {link_of(tree_.notes), tree_.notes, first, "404 no such file here"},
      {link_of(tree_.a), tree_.notes, first, "404 no such file here"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve(c.view, c.object, c.revision), c.want)
        << c.object.fmt() << " " << (c.revision ? c.revision->fmt() : "-");
  }
}

TEST_F(ContentTest, ResolveFileOpensTheFoldersChunkStore) {
  // A member view of deep at its head, through read_job and then the chunk store.
  auto r = resolve_file(*state_, member(), tree_.deep, std::nullopt);
  ASSERT_TRUE(r) << r.error().fmt();
  const auto& f = std::get<ResolvedFile>(*r);
  EXPECT_EQ(f.file.name, "deep.txt");
  EXPECT_EQ(f.file.size, 7u);
  ASSERT_NE(f.chunks, nullptr);
  auto direct = repo().chunk_store("docs");
  ASSERT_TRUE(direct);
  // The chunk store is checked by comparing its directory with the one the repo opens for "docs".
  EXPECT_EQ(f.chunks->dir(), (*direct)->dir());
}

// Upper-case hex is accepted and shows in lower case; 31 or 33 digits, a non-hex character or a
// word is a 404.
TEST_F(ContentTest, RevisionParameter) {
  struct Case {
    std::optional<std::string> text;
    std::string want;
  } cases[] = {
      {std::nullopt, "none"},
      {"", "none"},
      {"00112233445566778899AABBCCDDEEFF", "00112233445566778899aabbccddeeff"},
      {"00112233445566778899aabbccddeeff", "00112233445566778899aabbccddeeff"},
      {"00112233445566778899aabbccddeef", "404 no such revision here"},
      {"00112233445566778899aabbccddeeff0", "404 no such revision here"},
      {"0011223344556677889_aabbccddeeff", "404 no such revision here"},
      {"root", "404 no such revision here"},
  };
  for (const auto& c : cases) {
    auto r = read_revision_param(c.text);
    std::string got;
    if (auto* reply = std::get_if<server::Response>(&r)) {
      got = std::to_string(reply->status) + " " + reply->body;
    } else {
      const auto& id = std::get<std::optional<Id>>(r);
      got = id ? id->fmt() : "none";
    }
    EXPECT_EQ(got, c.want) << c.text.value_or("(absent)");
  }
}

TEST_F(ContentTest, ZipCheck) {
  // The member's root is zipped under the view's folder name.
  EXPECT_EQ(zip_check(member(), Id::zero()), "docs");
  EXPECT_EQ(zip_check(member(), tree_.b), "b");
  EXPECT_EQ(zip_check(member(), tree_.notes), "400 only a folder is sent as a zip");
  EXPECT_EQ(zip_check(member(), tree_.to_f), "400 only a folder is sent as a zip");
  EXPECT_EQ(zip_check(member(), testing::filled_id(0x42)), "404 no such folder here");
  EXPECT_EQ(zip_check(share_of_a(), tree_.a), "a");
  // Id::zero() lies outside the share of a and is a miss, while the share's own root is named "a".
  EXPECT_EQ(zip_check(share_of_a(), Id::zero()), "404 no such folder here");
  // A link rooted at a reaches the folder b inside it; only older revisions are barred through a
  // link.
  EXPECT_EQ(zip_check(link_of(tree_.a), tree_.b), "b");
}

}  // namespace
}  // namespace tolvo::web
