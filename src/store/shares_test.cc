/*
 * Tests the share operations through a store fixture with users ann, bob and cat and folders docs
 * and pics. It covers the order in which add_share refuses, whole rows read back, former folder
 * names, duplicates refused by the database, listing order, removal scoped to a folder, strict
 * reading of damaged rows, and shares going with their users. Rows are compared as one-line
 * strings from show, which prints only an id's first byte, so each test gives its shares distinct
 * first bytes. stored_ids reads the table directly, to confirm that refusals and removals leave
 * nothing behind.
 */
#include "store/shares.h"

#include <sqlite3.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "store/sqlite_store.h"
#include "store/store_testing.h"
#include "store/test_util.h"

namespace tolvo::store {
namespace {

using Names = std::vector<std::string>;

// Only bytes 0 and 15 are set. show and stored_ids print only the first two hex digits, which come
// from byte 0.
protocol::Id id_of(uint8_t first, uint8_t last = 0) {
  protocol::Id id;
  id.bytes[0] = first;
  id.bytes[15] = last;
  return id;
}

// Every field of a row in one line, so a whole row compares at once.
std::string show(const ShareRow& s) {
  // A share made without setting access prints as read in the expected strings.
  return fmt::format("{} {} {} {} {} {} {} {} {}", s.id.fmt().substr(0, 2), s.folder,
                     s.object.fmt().substr(0, 2), s.recipient.value_or("-"), s.link.value_or("-"),
                     s.access.fmt(), s.creator, s.created,
                     s.expires ? fmt::format("{}", *s.expires) : "-");
}

// An error becomes a one-element list starting "error: ", so a failed read compares with the
// expected names like any result.
Names show_all(const Result<std::vector<ShareRow>>& rows) {
  if (!rows) return {"error: " + rows.error().fmt()};
  Names out;
  for (const ShareRow& s : *rows) out.push_back(show(s));
  return out;
}

// A share with a user, or with a link when recipient is empty.
ShareRow make_share(uint8_t id, std::string folder, uint8_t object, std::string recipient,
                    std::string link, int64_t created) {
  // The creator is always ann; access and expires keep their defaults unless a test sets them.
  ShareRow s;
  s.id = id_of(id);
  s.folder = std::move(folder);
  s.object = id_of(object);
  if (!recipient.empty()) s.recipient = std::move(recipient);
  if (!link.empty()) s.link = std::move(link);
  s.creator = "ann";
  s.created = created;
  return s;
}

class SharesTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    testing::StoreTest::SetUp();
    // Stops here if the base setup already failed fatally, so users and folders are not added to a
    // store that does not exist.
    if (HasFatalFailure()) return;
    for (const char* name : {"ann", "bob", "cat"}) ASSERT_TRUE(store_->add_user(name, 0));
    ASSERT_TRUE(store_->create_folder("docs", "ann", std::nullopt));
    ASSERT_TRUE(store_->create_folder("pics", "ann", std::nullopt));
  }

  Names stored_ids() {
    Names out;
    // lower(hex(id)) on the 16-byte id gives 32 hex digits, of which the first two are byte 0.
    auto stmt = conn().prepare("SELECT lower(hex(id)) FROM shares ORDER BY id");
    if (!stmt) return {"prepare failed"};
    while (*stmt->step()) out.push_back(stmt->text(0)->substr(0, 2));
    return out;
  }
};

TEST_F(SharesTest, RefusalsStoreNothing) {
  const std::string one_or_other = "a share names a user or is a link, one or the other";
  ShareRow both = make_share(1, "docs", 9, "bob", "abc", 0);
  ShareRow neither = make_share(1, "docs", 9, "", "", 0);
  ShareRow unknown_recipient = make_share(1, "docs", 9, "eve", "abc", 0);
  // Also carries the unknown recipient eve and both fields, showing that the creator is checked
  // before either.
  ShareRow unknown_creator = make_share(1, "docs", 9, "eve", "abc", 0);
  unknown_creator.creator = "zed";
  // Has an unknown creator and neither field as well, so "no namespace" proves the folder is
  // checked first of all.
  ShareRow unknown_folder = make_share(1, "nothing", 9, "", "", 0);
  unknown_folder.creator = "zed";
  const struct {
    const ShareRow* row;
    std::string want;
  } cases[] = {
      {&both, one_or_other},
      {&neither, one_or_other},
      {&unknown_recipient, "no user eve"},  // before the one-or-the-other check
      {&unknown_creator, "no user zed"},    // before the recipient
      {&unknown_folder, "no namespace nothing"},
  };
  // Every case reuses id 1, yet the table stays empty, so no refusal wrote a row.
  for (const auto& c : cases) EXPECT_EQ(error_of(store_->add_share(*c.row)), c.want);
  EXPECT_TRUE(stored_ids().empty());
}

TEST_F(SharesTest, RowsReadBackWholeInAnyFolder) {
  ShareRow with_user = make_share(0x01, "docs", 0x0a, "bob", "", 100);
  with_user.access = protocol::Access::kWrite;
  with_user.expires = 50;  // expired already: still stored and returned
  ShareRow link = make_share(0x02, "pics", 0x0b, "", "Tok3n", 200);
  ASSERT_TRUE(store_->add_share(with_user));
  ASSERT_TRUE(store_->add_share(link));

  auto got = store_->share(id_of(0x01));
  ASSERT_TRUE(got && *got);
  // The fields read id byte, folder, object byte, recipient, link, access, creator, created and
  // expires, with "-" for an absent optional.
  EXPECT_EQ(show(**got), "01 docs 0a bob - write ann 100 50");
  EXPECT_EQ(show(**store_->share(id_of(0x02))), "02 pics 0b - Tok3n read ann 200 -");
  EXPECT_EQ(*store_->share(id_of(0x03)), std::nullopt);

  EXPECT_EQ(show(**store_->share_by_link("Tok3n")), "02 pics 0b - Tok3n read ann 200 -");
  EXPECT_EQ(*store_->share_by_link("tok3n"), std::nullopt);  // exact text only
  // A trailing space is different text, so it does not match either.
  EXPECT_EQ(*store_->share_by_link("Tok3n "), std::nullopt);
}

TEST_F(SharesTest, AFormerFolderNameStoresUnderTheFolder) {
  // Renamed before the share is added, so "docs" reaches the folder only as a former name.
  ASSERT_TRUE(store_->rename_folder("docs", "papers"));
  ASSERT_TRUE(store_->add_share(make_share(0x01, "docs", 0x0a, "bob", "", 1)));
  EXPECT_EQ(show(**store_->share(id_of(0x01))), "01 papers 0a bob - read ann 1 -");
  EXPECT_EQ(show_all(store_->shares_of("docs", std::nullopt)),
            Names{"01 papers 0a bob - read ann 1 -"});
  // A rename after the share is made moves it along too.
  ASSERT_TRUE(store_->rename_folder("papers", "final"));
  // The folder is stored by id, so a share shows the current name after each rename.
  EXPECT_EQ(show(**store_->share(id_of(0x01))), "01 final 0a bob - read ann 1 -");
}

TEST_F(SharesTest, DuplicatesAreRefusedByTheDatabase) {
  ASSERT_TRUE(store_->add_share(make_share(0x01, "docs", 0x0a, "", "same", 1)));
  // The first row reuses the link "same" under a new id; the second reuses id 0x01 with a user.
  // Both must fail.
  for (const ShareRow& dup : {make_share(0x02, "pics", 0x0b, "", "same", 2),
                              make_share(0x01, "pics", 0x0b, "bob", "", 2)}) {
    auto st = store_->add_share(dup);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().sqlite_primary(), SQLITE_CONSTRAINT) << st.error().fmt();
  }
  // Only the original row remains, so neither refused insert left anything behind.
  EXPECT_EQ(stored_ids(), Names{"01"});
}

TEST_F(SharesTest, ListingsInOrder) {
  // Same second: by id bytes, unsigned (0x80 after 0x7f).
  ASSERT_TRUE(store_->add_share(make_share(0x80, "docs", 0x0a, "bob", "", 5)));
  ASSERT_TRUE(store_->add_share(make_share(0x7f, "docs", 0x0b, "", "l1", 5)));
  ASSERT_TRUE(store_->add_share(make_share(0x03, "docs", 0x0a, "", "l2", 9)));
  ASSERT_TRUE(store_->add_share(make_share(0x04, "docs", 0x0a, "cat", "", 4)));
  ASSERT_TRUE(store_->add_share(make_share(0x05, "pics", 0x0a, "bob", "", 1)));

  // Worked order: created 4 (04), then the two at 5, 7f before 80, then 9 (03); share 05 is in
  // pics and left out.
  EXPECT_EQ(show_all(store_->shares_of("docs", std::nullopt)),
            (Names{"04 docs 0a cat - read ann 4 -", "7f docs 0b - l1 read ann 5 -",
                   "80 docs 0a bob - read ann 5 -", "03 docs 0a - l2 read ann 9 -"}));
  // Share 7f is on object 0b, so asking for 0a drops it and keeps the other three in the same
  // order.
  EXPECT_EQ(show_all(store_->shares_of("docs", id_of(0x0a))),
            (Names{"04 docs 0a cat - read ann 4 -", "80 docs 0a bob - read ann 5 -",
                   "03 docs 0a - l2 read ann 9 -"}));
  // An object with no shares gives an empty list, not an error; only an unknown folder errors.
  EXPECT_EQ(show_all(store_->shares_of("docs", id_of(0x0c))), Names{});
  EXPECT_EQ(show_all(store_->shares_of("nothing", std::nullopt)),
            Names{"error: no namespace nothing"});

  // Across folders; links never match a name.
  EXPECT_EQ(show_all(store_->shares_for("bob")),
            (Names{"05 pics 0a bob - read ann 1 -", "80 docs 0a bob - read ann 5 -"}));
  // eve is no user: an empty list, not an error.
  EXPECT_EQ(show_all(store_->shares_for("eve")), Names{});
  // ann created every share but receives none, so nothing matches her name.
  EXPECT_EQ(show_all(store_->shares_for("ann")), Names{});
}

TEST_F(SharesTest, RemoveIsScopedToTheFolder) {
  ASSERT_TRUE(store_->add_share(make_share(0x01, "docs", 0x0a, "bob", "", 1)));
  ASSERT_TRUE(store_->rename_folder("docs", "papers"));

  // Share 01 lives in the folder now called papers, so removing it through pics succeeds but
  // reports false and keeps the row.
  auto other = store_->remove_share("pics", id_of(0x01));
  ASSERT_TRUE(other) << other.error().fmt();
  EXPECT_FALSE(*other);
  EXPECT_EQ(stored_ids(), Names{"01"});
  EXPECT_EQ(error_of(store_->remove_share("nothing", id_of(0x01))), "no namespace nothing");

  EXPECT_TRUE(*store_->remove_share("docs", id_of(0x01)));  // a former name reaches it
  // Already removed through the former name, so the current name now finds nothing.
  EXPECT_FALSE(*store_->remove_share("papers", id_of(0x01)));
  EXPECT_TRUE(stored_ids().empty());
}

// The first row that does not read fails every read that reaches it.
TEST_F(SharesTest, StoredRowsAreReadStrictly) {
  ASSERT_TRUE(store_->add_share(make_share(0x01, "docs", 0x0a, "bob", "", 1)));
  ASSERT_TRUE(store_->add_share(make_share(0x02, "docs", 0x0a, "", "lnk", 2)));
  const struct {
    const char* damage;
    const char* want;
  } cases[] = {
      {"UPDATE shares SET access = 'admin' WHERE created = 2",
       "in the database: admin is not an access level: read, write or manage"},
      {"UPDATE shares SET id = zeroblob(15) WHERE created = 2", "a stored ID is not 16 bytes"},
      {"UPDATE shares SET object = zeroblob(17) WHERE created = 2", "a stored ID is not 16 bytes"},
      {"UPDATE shares SET object = 'abc' WHERE created = 2", "column object is TEXT, not BLOB"},
      {"UPDATE shares SET expires = 1.5 WHERE created = 2", "column expires is REAL, not INTEGER"},
      {"UPDATE shares SET link = x'6c6e6b' WHERE created = 2", "column link is BLOB, not TEXT"},
      {"UPDATE shares SET created = 'late' WHERE created = 2",
       "column created is TEXT, not INTEGER"},
  };
  // Each case damages row 02 inside a savepoint and rolls it back afterwards, so every case starts
  // from two good rows.
  for (const auto& c : cases) {
    exec("SAVEPOINT damage");
    exec(c.damage);
    // Row 01 reads fine, but reaching the damaged row 02 fails the whole listing.
    EXPECT_EQ(show_all(store_->shares_of("docs", std::nullopt)),
              Names{std::string("error: ") + c.want})
        << c.damage;
    exec("ROLLBACK TO damage; RELEASE damage");
  }
  // A permanent damage to row 01. "Manage" differs from manage only in case and is still refused.
  exec("UPDATE shares SET access = 'Manage' WHERE created = 1");
  const std::string bad = "in the database: Manage is not an access level: read, write or manage";
  EXPECT_EQ(error_of(store_->share(id_of(0x01))), bad);
  EXPECT_EQ(show_all(store_->shares_for("bob")), Names{"error: " + bad});
  // share_by_link reads only row 02, so the damaged row 01 does not affect it.
  EXPECT_EQ(show(**store_->share_by_link("lnk")), "02 docs 0a - lnk read ann 2 -");
}

TEST_F(SharesTest, RemovingTheRecipientOrTheCreatorRemovesTheShare) {
  ShareRow by_bob = make_share(0x01, "docs", 0x0a, "", "bobs-link", 1);
  by_bob.creator = "bob";
  ASSERT_TRUE(store_->add_share(by_bob));
  ASSERT_TRUE(store_->add_share(make_share(0x02, "docs", 0x0a, "bob", "", 2)));
  ASSERT_TRUE(store_->add_share(make_share(0x03, "docs", 0x0a, "cat", "", 3)));
  // Removing bob takes both the link bob created and the share bob received, leaving only cat's
  // share.
  ASSERT_TRUE(store_->remove_user("bob"));
  EXPECT_EQ(stored_ids(), Names{"03"});
  ASSERT_TRUE(store_->remove_user("ann"));  // the creator of the rest
  EXPECT_TRUE(stored_ids().empty());
}

}  // namespace
}  // namespace tolvo::store
