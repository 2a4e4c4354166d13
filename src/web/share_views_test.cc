/*
 * Tests how stored shares and public links turn into Views: when a share still holds (its expiry,
 * its creator's manage level, its object still linked below the folder's root), who may open a
 * share by id, how a link text resolves to a read-only View with its expiry, how share ids parse,
 * what the two request layers attach or refuse, and when a View may still write. The fixture's
 * helpers each run one call under with_store and turn an error result into a failed expectation,
 * so each case compares plain values. Most cases start from the seeded tree of the WebTest base,
 * reached through tree_ and seed().
 */
#include "web/share_views.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "web/web_testing.h"

namespace tolvo::web {
namespace {

using protocol::Access;
using protocol::Id;
using server::View;
using server::ViewVia;

// The fixed "now" of every check that takes a time; a share seeded with kNow as its expiry is
// already dead at this very second.
constexpr int64_t kNow = 1'800'000'000;

class ShareViewsTest : public testing::WebTest {
 protected:
  // Reads the stored row back, expecting both the store call and the lookup to succeed before the
  // row is taken.
  store::ShareRow row_of(const Id& id) {
    return with_store([&](store::Store& s) {
      auto row = s.share(id);
      EXPECT_TRUE(row && *row);
      return **row;
    });
  }
  // An error fails the expectation and reads as not live, so no case can pass on an error.
  bool live(const store::ShareRow& row, int64_t now) {
    return with_store([&](store::Store& s) {
      auto r = share_is_live(s, row, now);
      EXPECT_TRUE(r) << r.error().fmt();
      return r.value_or(false);
    });
  }
  // nullopt means the caller may not open the share at now; an error also yields nullopt after
  // failing the expectation.
  std::optional<View> share_view(const Id& id, const std::string& caller, int64_t now = kNow) {
    return with_store([&](store::Store& s) {
      auto r = share_view_job(s, id, caller, now);
      EXPECT_TRUE(r) << r.error().fmt();
      return r.value_or(std::nullopt);
    });
  }
  // Same shape as share_view: nullopt when the text opens nothing at now, an error fails the test.
  std::optional<LinkViewFound> link_view(const std::string& text, int64_t now = kNow) {
    return with_store([&](store::Store& s) {
      auto r = link_view_job(s, text, now);
      EXPECT_TRUE(r) << r.error().fmt();
      return r.value_or(std::nullopt);
    });
  }
};

// Expiry is exclusive: with expires equal to kNow the share holds at kNow - 1 but not at kNow or
// later, and share_view_job agrees with share_is_live at both edges.
TEST_F(ShareViewsTest, ExpiryIsDeadFromItsOwnSecond) {
  Id id = seed().share("docs", tree_.a, "dan", Access::kRead, "ann", kNow);
  store::ShareRow row = row_of(id);
  EXPECT_TRUE(live(row, kNow - 1));
  EXPECT_FALSE(live(row, kNow));
  EXPECT_FALSE(live(row, kNow + 1));
  EXPECT_FALSE(share_view(id, "dan", kNow));
  EXPECT_TRUE(share_view(id, "dan", kNow - 1));
}

// A share holds only while its creator, ann, still manages the folder; each case regrants ann and
// checks both the share row and the public link link-to-a, which rises and falls with it.
TEST_F(ShareViewsTest, CreatorMustStillManage) {
  store::ShareRow row = row_of(tree_.share_a_read);
  struct Case {
    std::optional<Access> creator;
    bool live;
  };
  const Case cases[] = {
      {Access::kWrite, false}, {Access::kRead, false}, {std::nullopt, false}, {Access::kManage, true}};
  for (const Case& c : cases) {
    // Each grant replaces ann's level, so the cases run in order and end with manage; nullopt is
    // the case printed as "none".
    seed().grant("docs", "ann", c.creator);
    EXPECT_EQ(live(row, kNow), c.live) << (c.creator ? c.creator->fmt() : "none");
    EXPECT_EQ(link_view("link-to-a").has_value(), c.live);
  }
}

// Liveness is judged against the tree at each call, not at creation: unlinking deep from b kills
// the share, and linking deep again under the root revives the very same row.
TEST_F(ShareViewsTest, UnlinkedObjectIsDeadAndComesBackWhenLinkedAgain) {
  Id share = seed().share("docs", tree_.deep, "dan", Access::kRead, "ann");
  store::ShareRow row = row_of(share);
  EXPECT_TRUE(live(row, kNow));
  seed().unlink("docs", tree_.deep, tree_.b, "deep.txt");
  EXPECT_FALSE(live(row, kNow));
  EXPECT_FALSE(share_view(share, "dan"));
  seed().link("docs", tree_.deep, Id::zero(), "again");
  EXPECT_TRUE(live(row, kNow));
}

// A share of the root itself stays live when a child is unlinked, and its View is rooted at the
// folder's root.
TEST_F(ShareViewsTest, RootShareHoldsWhateverTheTreeHolds) {
  Id share = seed().share("docs", Id::zero(), "dan", Access::kWrite, "ann");
  store::ShareRow row = row_of(share);
  seed().unlink("docs", tree_.big_b, Id::zero(), "B");
  EXPECT_TRUE(live(row, kNow));
  auto view = share_view(share, "dan");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->root, Id::zero());
}

// Only the named recipient opens a share, and the View it gets carries the share's folder, root,
// level and the share id as its via.
TEST_F(ShareViewsTest, ShareViewIsTheRecipientsOnly) {
  auto view = share_view(tree_.share_a_write, "dan");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->folder, "docs");
  EXPECT_EQ(view->user, "dan");
  EXPECT_EQ(view->root, tree_.a);
  EXPECT_EQ(view->level, Access::kWrite);
  EXPECT_EQ(view->via.kind, ViewVia::Kind::kShare);
  EXPECT_EQ(view->via.share, tree_.share_a_write);
  // Another user, the creator included, a name differing only in case, a
  // link's id asked as a share, an id of nothing.
  EXPECT_FALSE(share_view(tree_.share_a_write, "ann"));
  // Recipient names compare case-sensitively.
  EXPECT_FALSE(share_view(tree_.share_a_write, "Dan"));
  // A link's id asked as a share opens nothing, even for its creator.
  EXPECT_FALSE(share_view(tree_.link_a, "ann"));
  EXPECT_FALSE(share_view(testing::counted_id(0x05, 999), "dan"));
}

// Removing the recipient user leaves nothing for share_view_job to open.
TEST_F(ShareViewsTest, RecipientRemovedTakesTheShareAlong) {
  ASSERT_TRUE(repo().remove_user("dan"));
  EXPECT_FALSE(share_view(tree_.share_a_read, "dan"));
}

// A link stored with write access still opens read-only and for no user; a link without expiry
// reports expires as nullopt.
TEST_F(ShareViewsTest, LinkAlwaysReadsForNobody) {
  Id written = seed().link_share("docs", tree_.b, "writes-as-stored", "ann", std::nullopt, Access::kWrite);
  auto found = link_view("writes-as-stored");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->view.level, Access::kRead);
  EXPECT_EQ(found->view.user, std::nullopt);
  EXPECT_EQ(found->view.via.kind, ViewVia::Kind::kLink);
  EXPECT_EQ(found->view.root, tree_.b);
  EXPECT_EQ(found->expires, std::nullopt);
  (void)written;
}

// Link text matches byte for byte: case, a trailing space, a prefix or empty text all find
// nothing.
TEST_F(ShareViewsTest, LinkTextMatchesExactly) {
  EXPECT_TRUE(link_view("link-to-a"));
  for (const char* text : {"LINK-TO-A", "Link-to-a", "link-to-a ", "link-to-", ""})
    EXPECT_FALSE(link_view(text)) << text;
}

// The link's expiry travels in LinkViewFound, and the link dies at that very second, like a share.
TEST_F(ShareViewsTest, LinkCarriesItsExpiryAndDiesAtIt) {
  constexpr int64_t at = testing::SeededTree::kLinkExpiry;
  auto found = link_view("link-to-notes", at - 1);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->expires, at);
  EXPECT_FALSE(link_view("link-to-notes", at));
}

// parse_share_id takes exactly 32 hex digits in either case; one digit short or long, a leading
// space, a non-hex digit or empty text all give nullopt.
TEST_F(ShareViewsTest, ShareIdsAreThirtyTwoHexDigitsOfEitherCase) {
  Id id = testing::counted_id(0xab, 0xcdef);
  std::string lower = id.fmt();
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(parse_share_id(lower), id);
  EXPECT_EQ(parse_share_id(upper), id);
  for (std::string bad : {lower.substr(1), lower + "0", " " + lower.substr(1), lower.substr(1) + "g",
                          std::string()})
    EXPECT_EQ(parse_share_id(bad), std::nullopt) << bad;
}

// What the handler behind a layer saw of the View.
server::Handler show_view() {
  // Replies 200 with the folder, the user ("-" when none), root and level of the request's View,
  // plus " expires ..." when a layer attached a link expiry, so each case compares one string.
  return [](server::Request& request) {
    const auto& v = request.ext.view;
    std::string text = !v ? "no view"
                          : v->folder + " " + v->user.value_or("-") + " " + v->root.fmt() + " " + v->level.fmt();
    if (request.ext.link_expires)
      text += " expires " + (request.ext.link_expires->at ? std::to_string(*request.ext.link_expires->at) : "never");
    return server::reply_now(server::plain_text(200, text));
  };
}

// Upper-cases ASCII letters, going through unsigned char so bytes above 127 do not reach toupper
// as negative values.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Every refusal, whatever its reason, is the same 404 text, so a caller cannot tell an expired or
// foreign share from a missing one.
TEST_F(ShareViewsTest, ShareLayerOpensOnlyTheCallersLiveShare) {
  // A share of a that is already expired.
  Id expired = seed().share("docs", tree_.a, "dan", Access::kRead, "ann", 1);
  const std::string read_id = tree_.share_a_read.fmt();
  const std::string opens = "docs dan " + tree_.a.fmt() + " read";
  struct Case {
    const char* what;
    std::string share;
    std::string caller;
    std::string reply;  // 200 with what the handler saw, or the 404's text
  };
  const Case cases[] = {
      {"the recipient", read_id, "dan", opens},
      {"upper-case id", upper(read_id), "dan", opens},
      {"another user", read_id, "cat", "no such share here"},
      {"the creator", read_id, "ann", "no such share here"},
      {"a link's id", tree_.link_a.fmt(), "ann", "no such share here"},
      {"expired", expired.fmt(), "dan", "no such share here"},
      {"31 digits", read_id.substr(1), "dan", "no such share here"},
      {"33 digits", read_id + "0", "dan", "no such share here"},
      {"no such share", testing::counted_id(0x05, 999).fmt(), "dan", "no such share here"},
  };
  // The layer wraps show_view, so a 200 body shows exactly the View the layer left on the request.
  auto layer = share_view_layer(state_, show_view());
  for (const Case& c : cases) {
    server::Request request = testing::view_request("/x", {{"share", c.share}});
    request.ext.caller = server::Caller{c.caller};
    // A View already there is replaced.
    request.ext.view = View{.folder = "elsewhere", .user = "x", .root = Id::zero(), .level = Access::kManage, .via = ViewVia::folder()};
    server::Response r = testing::run_handler(layer, request);
    // The status follows from the expected text: 404 for the refusal text, otherwise 200 from
    // show_view.
    EXPECT_EQ(r.status, c.reply.starts_with("no such") ? 404 : 200) << c.what;
    EXPECT_EQ(r.body, c.reply) << c.what;
  }
}

// link_view_layer attaches a user-less read View and the link's expiry ("never" when it has none);
// an unknown text, wrong case or a link's id instead of its text all get one refusal text.
TEST_F(ShareViewsTest, LinkLayerAttachesTheViewAndTheExpiry) {
  struct Case {
    std::string link;
    std::string reply;
  };
  const Case cases[] = {
      {"link-to-a", "docs - " + tree_.a.fmt() + " read expires never"},
      {"link-to-notes", "docs - " + tree_.notes.fmt() + " read expires 1900000000"},
      {"LINK-TO-A", "this link does not exist, or has expired"},
      {tree_.link_a.fmt(), "this link does not exist, or has expired"},
  };
  auto layer = link_view_layer(state_, show_view());
  for (const Case& c : cases) {
    server::Request request = testing::view_request("/x", {{"link", c.link}});
    server::Response r = testing::run_handler(layer, request);
    EXPECT_EQ(r.body, c.reply) << c.link;
  }
}

// A view asked again later writes only while a request through it would
// still be let in to write, and is refused with that request's text.
TEST_F(ShareViewsTest, AViewStillWritesOnlyWhileARequestThroughItWould) {
  // cat's write share of b expires at kNow + 1, so it still writes at kNow and is refused one
  // second later.
  const Id expiring = seed().share("docs", tree_.b, "cat", Access::kWrite, "ann", kNow + 1);
  const View cat_share{.folder = "docs", .user = "cat", .root = tree_.b, .level = Access::kWrite,
                       .via = ViewVia::shared(expiring)};
  // Each View is checked against the store as it stands, not as it was made: cat's member View
  // claims write but cat now only reads, and zed no longer exists.
  struct Case {
    const char* what;
    View view;
    int64_t now;
    std::optional<std::string> refusal;
  } cases[] = {
      {"a writer", testing::seeded_member("bob", Access::kWrite), kNow, std::nullopt},
      {"a manager", testing::seeded_member("ann", Access::kWrite), kNow, std::nullopt},
      {"a reader who wrote once", testing::seeded_member("cat", Access::kWrite), kNow,
       "folder docs is read-only for user cat"},
      {"no member", testing::seeded_member("dan", Access::kWrite), kNow, "no folder docs for user dan"},
      {"a user who is gone", testing::seeded_member("zed", Access::kWrite), kNow, "no folder docs for user zed"},
      {"a writing share", testing::seeded_share(tree_, Access::kWrite), kNow, std::nullopt},
      {"a reading share", testing::seeded_share(tree_, Access::kRead), kNow, "this was shared with you to read only"},
      {"a share before its expiry", cat_share, kNow, std::nullopt},
      {"a share at its expiry", cat_share, kNow + 1, "no such share here"},
      {"no such share", View{.folder = "docs", .user = "dan", .root = tree_.a, .level = Access::kWrite,
                             .via = ViewVia::shared(testing::counted_id(0x05, 999))},
       kNow, "no such share here"},
      {"a public link", testing::seeded_link(tree_), kNow, "a public link only reads"},
  };
  // view_write_refusal returns nullopt when writing is still allowed or the refusal text a request
  // would get; an error result stops the test at that case.
  for (const Case& c : cases) {
    auto refusal = with_store([&](store::Store& s) { return view_write_refusal(s, c.view, c.now); });
    ASSERT_TRUE(refusal) << c.what << ": " << refusal.error().fmt();
    EXPECT_EQ(*refusal, c.refusal) << c.what;
  }
}

}  // namespace
}  // namespace tolvo::web
