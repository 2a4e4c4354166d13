/*
 * Tests the share jobs on a repo-backed fixture where ann manages folder docs and users ann, eve
 * and rob exist: the refusal order of a new share, the forms of the object query, the exact JSON
 * of created and listed shares and links, removal limited to a folder, what shared-with-me still
 * shows, and the user list. Jobs are called directly on the locked store with the fixture's clock
 * and random sources, and replies are compared as JSON text, so field order and absent fields are
 * part of each expectation.
 */
#include "web/shares.h"

#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "web/share_views.h"
#include "web/web_testing.h"

namespace tolvo::web {
namespace {

using protocol::Access;
using protocol::Id;
using protocol::NewShare;
using testing::name;

// Manage is refused before a missing user is considered, and a write link before its expiry; an
// expiry equal to now has passed, and a body with no access and no expiry passes.
TEST(NewShareRefusal, ChecksInOrder) {
  const int64_t now = 1000;
  const std::string manage = "a share reads or writes; to have someone manage the folder, give them the folder";
  struct Case {
    NewShare body;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {{Id::zero(), "rob", Access::kManage, std::nullopt}, manage},
      {{Id::zero(), std::nullopt, Access::kManage, 5}, manage},
      {{Id::zero(), std::nullopt, Access::kWrite, 5}, "a public link only reads"},
      {{Id::zero(), "rob", Access::kWrite, now}, "that time has passed"},
      {{Id::zero(), std::nullopt, std::nullopt, now - 1}, "that time has passed"},
      {{Id::zero(), "rob", Access::kWrite, now + 1}, std::nullopt},
      {{Id::zero(), std::nullopt, std::nullopt, std::nullopt}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = new_share_refusal(c.body, now);
    ASSERT_EQ(r.has_value(), c.text.has_value()) << c.text.value_or("-");
    if (r) {
      EXPECT_EQ(r->status, 400);
      EXPECT_EQ(r->body, *c.text);
    }
  }
}

// Absent and empty both mean every share; anything that is neither "root" nor 32 hex digits is the
// same 404.
TEST(SharesQueryObject, Forms) {
  EXPECT_EQ(shares_query_object(std::nullopt).value(), std::nullopt);
  EXPECT_EQ(shares_query_object("").value(), std::nullopt);
  EXPECT_EQ(shares_query_object("root").value(), Id::zero());
  // 32 upper-case hex digits parse to the same Id as lower-case ones.
  EXPECT_EQ(shares_query_object(std::string(32, 'A')).value(), *Id::from_hex(std::string(32, 'a')));
  for (std::string bad : {std::string("ROOT"), std::string("root "), std::string(31, 'a'), std::string(33, 'a'), std::string(32, 'g')}) {
    auto r = shares_query_object(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().status, 404);
    EXPECT_EQ(r.error().body, "no such object here");
  }
}

// Every test starts with directory a under the root and symlink b inside it, named with a byte
// that displays escaped.
class SharesTest : public testing::WebRepoTest {
 protected:
  void SetUp() override {
    WebRepoTest::SetUp();
    a_ = dir(Id::zero(), "a");
    b_ = link(a_.object, "b\xff");
  }

  // The reply of a new share, which must be 201.
  std::string make(const NewShare& body) {
    // Runs the job as ann, the manager, on the locked store.
    auto r = new_share_job(*state_, **state_->repo->store(), ann_, body, sources());
    EXPECT_TRUE(r.has_value());
    if (!r) return {};
    EXPECT_EQ(r->status, 201) << r->body;
    EXPECT_EQ(r->header("content-type") ? *r->header("content-type") : "", "application/json");
    return r->body;
  }

  // Reads every share of docs straight from the store, bypassing the job's JSON.
  std::vector<store::ShareRow> stored() {
    auto store = state_->repo->store();
    return *(*store)->shares_of("docs", std::nullopt);
  }

  std::string listed(std::optional<Id> object = std::nullopt) {
    auto r = shares_job(*state_, **state_->repo->store(), ann_, object);
    EXPECT_TRUE(r.has_value());
    return r ? r->body : "";
  }

  const server::View ann_ = member("ann", Access::kManage);
  Made a_, b_;
};

// created is the clock's time at creation; path is the display path below the root, escaped byte
// included; a user share has neither link nor url in its JSON.
TEST_F(SharesTest, ShareWithAUser) {
  clock_.set_unix_seconds(500);
  std::string body = make({b_.object, "rob", Access::kWrite, 900});
  auto rows = stored();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].recipient, "rob");
  EXPECT_EQ(rows[0].link, std::nullopt);
  EXPECT_EQ(rows[0].created, 500);
  EXPECT_EQ(body, "{\"id\":\"" + rows[0].id.fmt() + "\",\"object\":\"" + b_.object.fmt() +
                      "\",\"kind\":\"symlink\",\"path\":\"a/b\\\\xff\",\"user\":\"rob\",\"access\":\"write\","
                      "\"by\":\"ann\",\"created\":500,\"expires\":900}");
}

// Two links, the first made before link_url is set: both are stored read-only with 43 URL-safe
// characters and distinct ids and texts, and only the second reply carries a url.
TEST_F(SharesTest, PublicLink) {
  std::string without = make({Id::zero(), std::nullopt, std::nullopt, std::nullopt});
  state_->link_url = "https://files.example";
  std::string with = make({Id::zero(), std::nullopt, std::nullopt, std::nullopt});
  auto rows = stored();
  ASSERT_EQ(rows.size(), 2u);
  for (const store::ShareRow& row : rows) {
    ASSERT_TRUE(row.link.has_value());
    EXPECT_EQ(row.link->size(), 43u);
    EXPECT_EQ(row.link->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_FALSE(row.recipient.has_value());
    EXPECT_EQ(row.access, Access::kRead);
  }
  EXPECT_NE(rows[0].link, rows[1].link);
  EXPECT_NE(rows[0].id, rows[1].id);
  // Both rows share the clock's time, so the store orders them by id; the first is found by which
  // reply holds its link text.
  const store::ShareRow& first = rows[0].link && without.find(*rows[0].link) != std::string::npos ? rows[0] : rows[1];
  const store::ShareRow& second = &first == &rows[0] ? rows[1] : rows[0];
  EXPECT_EQ(without, "{\"id\":\"" + first.id.fmt() + "\",\"object\":\"" + std::string(32, '0') +
                         "\",\"kind\":\"dir\",\"path\":\"\",\"access\":\"read\",\"by\":\"ann\",\"created\":1700000000,"
                         "\"link\":\"" + *first.link + "\"}");
  EXPECT_NE(with.find(",\"url\":\"https://files.example/s/" + *second.link + "\"}"), std::string::npos) << with;
  EXPECT_EQ(without.find("\"user\""), std::string::npos);
}

// Names must match exactly and the object must lie below the root; a refused share stores nothing,
// while sharing one object twice with one user stores two rows.
TEST_F(SharesTest, NewShareRefusals) {
  struct Case {
    NewShare body;
    std::string text;
  };
  const Case cases[] = {
      {{b_.object, "Rob", std::nullopt, std::nullopt}, "no user Rob"},
      {{b_.object, "nobody", std::nullopt, std::nullopt}, "no user nobody"},
      {{fresh(), "rob", std::nullopt, std::nullopt}, "no such object here"},
  };
  for (const Case& c : cases) {
    auto r = new_share_job(*state_, **state_->repo->store(), ann_, c.body, sources());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, c.text);
  }
  EXPECT_TRUE(stored().empty());
  // Twice to the same user: two shares.
  make({b_.object, "rob", std::nullopt, std::nullopt});
  make({b_.object, "rob", std::nullopt, std::nullopt});
  EXPECT_EQ(stored().size(), 2u);
}

// Listing keeps a share that has expired by the clock's time and one whose object was unlinked;
// the unlinked one loses its path field.
TEST_F(SharesTest, ListingKeepsDeadShares) {
  clock_.set_unix_seconds(100);
  make({b_.object, "rob", std::nullopt, 200});
  clock_.set_unix_seconds(150);
  make({Id::zero(), "eve", std::nullopt, std::nullopt});
  // The shared symlink goes; its share stays listed, without a path.
  seed({protocol::Op{protocol::OpUnlink{b_.object, {a_.object, name("b\xff")}, std::nullopt}}});
  clock_.set_unix_seconds(300);
  std::string all = listed();
  auto rows = stored();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(all, "{\"shares\":[{\"id\":\"" + rows[0].id.fmt() + "\",\"object\":\"" + b_.object.fmt() +
                     "\",\"kind\":\"symlink\",\"user\":\"rob\",\"access\":\"read\",\"by\":\"ann\",\"created\":100,"
                     "\"expires\":200},{\"id\":\"" + rows[1].id.fmt() + "\",\"object\":\"" + std::string(32, '0') +
                     "\",\"kind\":\"dir\",\"path\":\"\",\"user\":\"eve\",\"access\":\"read\",\"by\":\"ann\","
                     "\"created\":150}]}");
  // The root's share is the second of the full list, so its filtered text is the full text from
  // the second entry on.
  EXPECT_EQ(listed(Id::zero()), "{\"shares\":[" + all.substr(all.find("},{") + 2));
  EXPECT_EQ(listed(fresh()), "{\"shares\":[]}");
}

// A row naming an object never created still lists, as a file with no path.
TEST_F(SharesTest, ShareOfAnObjectThatNeverExistedShowsAsFile) {
  // Positional fields: id, folder, object, recipient, link, access, creator, created, expires.
  store::ShareRow row{fresh(), "docs", fresh(), "rob", std::nullopt, Access::kRead, "ann", 1, std::nullopt};
  auto store = state_->repo->store();
  auto shown = web_share(**store, row, std::nullopt);
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->kind, protocol::ObjectKind::kFile);
  EXPECT_FALSE(shown->path.has_value());
}

// Deleting from another folder is 404 even for ann, an id parsed from upper-case text removes the
// share, and deleting it again is 404.
TEST_F(SharesTest, Remove) {
  make({b_.object, "rob", std::nullopt, std::nullopt});
  ASSERT_TRUE(state_->repo->add_folder("other", {"ann"}));
  Id id = stored()[0].id;
  const server::View other = server::View{"other", "ann", Id::zero(), Access::kManage, server::ViewVia::folder()};
  auto elsewhere = delete_share_job(**state_->repo->store(), other, id);
  ASSERT_TRUE(elsewhere.has_value());
  EXPECT_EQ(elsewhere->status, 404);
  EXPECT_EQ(elsewhere->body, "no such share here");
  std::string text = id.fmt();
  for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto upper = parse_share_id(text);
  ASSERT_TRUE(upper.has_value());
  auto r = delete_share_job(**state_->repo->store(), ann_, *upper);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(r->body, "");
  auto again = delete_share_job(**state_->repo->store(), ann_, id);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, 404);
  EXPECT_EQ(again->body, "no such share here");
}

// eve gets a write share of b, a root share expiring at 500, a share of gone which is then
// unlinked, and one made by rob, who then no longer manages; the shares for rob and the link are
// not hers. At 400 only the first two remain, in created order.
TEST_F(SharesTest, SharedWithMeShowsWhatStillOpens) {
  clock_.set_unix_seconds(100);
  make({b_.object, "eve", Access::kWrite, std::nullopt});
  clock_.set_unix_seconds(101);
  make({Id::zero(), "eve", std::nullopt, 500});
  Made gone = link(a_.object, "gone");
  make({gone.object, "eve", std::nullopt, std::nullopt});
  make({b_.object, "rob", std::nullopt, std::nullopt});
  make({b_.object, std::nullopt, std::nullopt, std::nullopt});
  // A share made by a member who no longer manages.
  ASSERT_TRUE(state_->repo->set_access("docs", "rob", Access::kManage));
  {
    store::ShareRow by_rob{fresh(), "docs", a_.object, "eve", std::nullopt, Access::kRead, "rob", 103, std::nullopt};
    auto store = state_->repo->store();
    ASSERT_TRUE((*store)->add_share(by_rob));
  }
  ASSERT_TRUE(state_->repo->set_access("docs", "rob", Access::kWrite));
  seed({protocol::Op{protocol::OpUnlink{gone.object, {a_.object, name("gone")}, std::nullopt}}});

  auto rows = stored();
  auto r = shared_with_me_job(**state_->repo->store(), "eve", 400);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->status, 200);
  const std::string mtime = "\"mtime\":{\"sec\":0,\"nsec\":0},\"mode\":420";
  const std::string want =
      "{\"shares\":[{\"id\":\"" + rows[0].id.fmt() + "\",\"item\":{\"object\":\"" + b_.object.fmt() +
      "\",\"revision\":\"" + b_.revision.fmt() + "\",\"kind\":\"symlink\",\"name\":\"Yv8=\",\"display\":\"b\\\\xff\","
      + mtime + ",\"target\":\"dA==\",\"target_display\":\"t\"},\"by\":\"ann\",\"access\":\"write\"},"
      "{\"id\":\"" + rows[1].id.fmt() + "\",\"item\":{\"object\":\"" + std::string(32, '0') +
      "\",\"revision\":\"";
  // Compared only up to the root share's revision, which the test does not fix; the rest is
  // checked by fragments.
  EXPECT_EQ(r->body.substr(0, want.size()), want);
  EXPECT_NE(r->body.find("\"kind\":\"dir\",\"display\":\"docs\","), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("\"by\":\"ann\",\"access\":\"read\",\"expires\":500}]}"), std::string::npos) << r->body;

  // At the root share's expiry second, it is gone too.
  auto later = shared_with_me_job(**state_->repo->store(), "eve", 500);
  ASSERT_TRUE(later.has_value());
  // The root share is gone at its expiry second; the share of b, which has none, stays.
  EXPECT_EQ(later->body.find(rows[1].id.fmt()), std::string::npos);
  EXPECT_NE(later->body.find(rows[0].id.fmt()), std::string::npos);

  // ann created every share but received none.
  auto none = shared_with_me_job(**state_->repo->store(), "ann", 400);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->body, "{\"shares\":[]}");
}

// Every user, in the store's order.
TEST_F(SharesTest, Users) {
  auto r = users_job(**state_->repo->store());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"users\":[\"ann\",\"eve\",\"rob\"]}");
}

}  // namespace
}  // namespace tolvo::web
