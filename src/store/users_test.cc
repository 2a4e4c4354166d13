/*
 * Tests the user, token and grant operations through the store_ fixture's calls, then checks the
 * raw tables with the strings() helper to see exactly what was written. Several tests damage rows
 * with exec() to show that reads reject a wrong storage class or an unknown level instead of
 * converting it. A savepoint rolled back after each damage keeps cases independent. The cascade
 * test reads through a second connection on the same file to see what each statement committed.
 */
#include "store/users.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "protocol/blake3.h"
#include "store/sqlite_store.h"
#include "store/store_testing.h"
#include "store/test_util.h"

namespace tolvo::store {
namespace {

using namespace std::string_literals;

using Names = std::vector<std::string>;

// Fills every byte with one value, so each fill is a distinct hash with a predictable id: a fill
// of 0x10 gives "101010101010".
protocol::Hash hash_of(uint8_t fill) {
  protocol::Hash h;
  h.bytes.fill(fill);
  return h;
}

TEST(TokenDigestTest, TrimsUnicodeWhiteSpaceAtBothEndsOnly) {
  const struct {
    std::string text;
    std::string kept;
  } cases[] = {
      {"abc", "abc"},
      {" abc\n", "abc"},
      {"\t\r\n\v\fabc \r\n", "abc"},
      {"\xc2\xa0" "abc" "\xe3\x80\x80", "abc"},                  // U+00A0, U+3000
      {"\xc2\x85" "abc" "\xe2\x80\xa9", "abc"},                  // U+0085, U+2029
      {"\xe1\x9a\x80" "abc" "\xe2\x80\x8a", "abc"},              // U+1680, U+200A
      {"a b\tc", "a b\tc"},                                      // inside stays
      {"\xe2\x80\x8b" "abc", "\xe2\x80\x8b" "abc"},              // U+200B is no white space
      {"\x00" "abc"s, "\x00" "abc"s},                            // nor is NUL
      {" \xff" "abc\xc3 ", "\xff" "abc\xc3"},                    // stray bytes count as text
      {"", ""},
      {" \n\xe3\x80\x80", ""},
  };
  for (const auto& c : cases) {
    // Comparing against blake3 of the expected kept text checks the trim without knowing any
    // digest values; the streamed input names the failing case.
    EXPECT_EQ(token_digest(c.text), protocol::blake3(c.kept)) << c.text;
  }
  // This guards against trimming too much: a trailing period is not white space and must change
  // the digest.
  EXPECT_NE(token_digest("abc"), token_digest("abc."));
}

TEST(TokenIdTest, FirstSixBytesInLowercaseHex) {
  protocol::Hash h;
  for (size_t i = 0; i < h.bytes.size(); ++i) h.bytes[i] = static_cast<uint8_t>(0xa0 + i);
  EXPECT_EQ(token_id(h), "a0a1a2a3a4a5");
  // Ties token_id to the full hex form: the id is its first 12 characters.
  EXPECT_EQ(token_id(h), h.fmt().substr(0, 12));
  EXPECT_EQ(token_id(hash_of(0)), "000000000000");
}

class UsersTest : public testing::StoreTest {
 protected:
  // One text per row: the first column, NULL shown as "NULL".
  Names strings(Connection& on, const std::string& sql) {
    Names out;
    auto stmt = on.prepare(sql);
    // A failed prepare comes back as a one-element list holding the error, so the comparing
    // EXPECT_EQ fails and shows why.
    if (!stmt) return {"prepare failed: " + stmt.error().fmt()};
    while (*stmt->step()) out.push_back(stmt->is_null(0) ? "NULL" : *stmt->text(0));
    return out;
  }
  Names strings(const std::string& sql) { return strings(conn(), sql); }
};

TEST_F(UsersTest, AddUserRefusesATakenName) {
  ASSERT_TRUE(store_->add_user("ann", 100));
  EXPECT_EQ(error_of(store_->add_user("ann", 200)), "there is a user ann already");
  // The concatenation shows that the refused second add left created at 100 instead of overwriting
  // it.
  EXPECT_EQ(strings("SELECT name || ' ' || created FROM users"), Names{"ann 100"});
  // Names are bytes: another case is another user.
  ASSERT_TRUE(store_->add_user("Ann", 300));
  EXPECT_EQ(strings("SELECT name FROM users ORDER BY name"), (Names{"Ann", "ann"}));
}

TEST_F(UsersTest, UsersWithTokensAndFolders) {
  EXPECT_TRUE(store_->users()->empty());
  // The users are added out of order, so the listing's sort must produce Zed, ann, bob: uppercase
  // sorts before lowercase in byte order.
  for (const char* name : {"bob", "ann", "Zed"}) ASSERT_TRUE(store_->add_user(name, 7));
  ASSERT_TRUE(store_->create_folder("docs", "ann", "My documents"));
  ASSERT_TRUE(store_->create_folder("aaa", "bob", std::nullopt));
  ASSERT_TRUE(store_->set_access("aaa", "ann", protocol::Access::kRead));
  ASSERT_TRUE(store_->add_token("ann", hash_of(1), "laptop", 10));
  // A token with an empty label still counts, giving ann two tokens.
  ASSERT_TRUE(store_->add_token("ann", hash_of(2), "", 11));
  ASSERT_TRUE(store_->add_token("bob", hash_of(3), "phone", 12));

  auto users = store_->users();
  ASSERT_TRUE(users) << users.error().fmt();
  ASSERT_EQ(users->size(), 3u);
  EXPECT_EQ((*users)[0].name, "Zed");
  EXPECT_EQ((*users)[0].created, 7);
  EXPECT_EQ((*users)[0].tokens, 0);
  EXPECT_TRUE((*users)[0].folders.empty());

  const UserRow& ann = (*users)[1];
  EXPECT_EQ(ann.name, "ann");
  EXPECT_EQ(ann.tokens, 2);
  ASSERT_EQ(ann.folders.size(), 2u);
  // "aaa" comes first even though ann created docs earlier, because folders_of() sorts by folder
  // name. docs appears with manage, from create_folder.
  EXPECT_EQ(ann.folders[0].folder, "aaa");
  EXPECT_EQ(ann.folders[0].access, protocol::Access::kRead);
  EXPECT_EQ(ann.folders[0].name, std::nullopt);
  EXPECT_EQ(ann.folders[1].folder, "docs");
  EXPECT_EQ(ann.folders[1].access, protocol::Access::kManage);
  EXPECT_EQ(ann.folders[1].name, "My documents");

  EXPECT_EQ((*users)[2].name, "bob");
  EXPECT_EQ((*users)[2].tokens, 1);
  ASSERT_EQ((*users)[2].folders.size(), 1u);
  EXPECT_EQ((*users)[2].folders[0].folder, "aaa");
}

TEST_F(UsersTest, UsersFailsOnABadRow) {
  ASSERT_TRUE(store_->add_user("ann", 7));
  ASSERT_TRUE(store_->ensure_folder("docs"));
  ASSERT_TRUE(store_->set_access("docs", "ann", protocol::Access::kWrite));
  // An unknown level in grants shows up through users(), because it reads every user's folders.
  exec("UPDATE grants SET access = 'admin'");
  EXPECT_EQ(error_of(store_->users()),
            "in the database: admin is not an access level: read, write or manage");
  // The column's storage class is checked, not converted: 'x' stays TEXT
  // in an INTEGER column.
  exec("UPDATE grants SET access = 'read'; UPDATE users SET created = 'x'");
  // Resetting the access first leaves the created column as the only damage, so its type error is
  // the one reported.
  EXPECT_EQ(error_of(store_->users()), "column created is TEXT, not INTEGER");
}

TEST_F(UsersTest, TokensInOrderWithTheirIds) {
  for (const char* name : {"bob", "alice"}) ASSERT_TRUE(store_->add_user(name, 0));
  protocol::Hash low = hash_of(0x10);
  protocol::Hash high = hash_of(0x90);  // above 0x7f: compared unsigned
  ASSERT_TRUE(store_->add_token("bob", hash_of(0x01), "b", 1));
  // Tokens are inserted out of order, with two in the same second, so the result checks every sort
  // key: user, created, then hash bytes.
  ASSERT_TRUE(store_->add_token("alice", high, "same second, high", 5));
  ASSERT_TRUE(store_->add_token("alice", hash_of(0x05), "newest", 9));
  ASSERT_TRUE(store_->add_token("alice", low, "same second, low", 5));
  ASSERT_TRUE(store_->add_token("alice", hash_of(0xff), "oldest", 2));

  auto tokens = store_->tokens();
  ASSERT_TRUE(tokens) << tokens.error().fmt();
  Names seen;
  for (const TokenRow& t : *tokens) {
    seen.push_back(t.user + " " + t.label);
    EXPECT_EQ(t.id, t.hash.fmt().substr(0, 12));
  }
  // Expected order: oldest at 2, the two at 5 with low before high, newest at 9, then bob's token.
  EXPECT_EQ(seen, (Names{"alice oldest", "alice same second, low", "alice same second, high",
                         "alice newest", "bob b"}));
  EXPECT_EQ((*tokens)[1].hash, low);
  EXPECT_EQ((*tokens)[1].id, "101010101010");
  EXPECT_EQ((*tokens)[1].created, 5);
}

TEST_F(UsersTest, TokenRowsAreReadStrictly) {
  ASSERT_TRUE(store_->add_user("ann", 0));
  ASSERT_TRUE(store_->add_token("ann", hash_of(1), "laptop", 3));
  // Both a short and a long blob hit the length check; the other cases show that the type check
  // reports the class actually stored.
  const struct {
    const char* damage;
    const char* want;
  } cases[] = {
      {"UPDATE tokens SET hash = zeroblob(31)", "a stored token hash is not 32 bytes"},
      {"UPDATE tokens SET hash = zeroblob(33)", "a stored token hash is not 32 bytes"},
      {"UPDATE tokens SET hash = 'abc'", "column hash is TEXT, not BLOB"},
      {"UPDATE tokens SET label = x'00'", "column label is BLOB, not TEXT"},
      {"UPDATE tokens SET created = 1.5", "column created is REAL, not INTEGER"},
  };
  for (const auto& c : cases) {
    // The savepoint undoes each damage, so every case starts from the same intact row.
    exec("SAVEPOINT damage");
    exec(c.damage);
    EXPECT_EQ(error_of(store_->tokens()), c.want) << c.damage;
    exec("ROLLBACK TO damage; RELEASE damage");
  }
  // tokens() succeeding here shows the rollbacks restored a readable table.
  EXPECT_TRUE(store_->tokens());
}

TEST_F(UsersTest, AddAndRemoveTokens) {
  ASSERT_TRUE(store_->add_user("ann", 0));
  ASSERT_TRUE(store_->add_user("bob", 0));
  // This is checked before any token exists, so the error can only come from the user lookup.
  EXPECT_EQ(error_of(store_->add_token("eve", hash_of(1), "x", 0)), "no user eve");

  ASSERT_TRUE(store_->add_token("ann", hash_of(1), "laptop", 0));
  // A digest names one user only: the same digest for anyone is refused.
  auto again = store_->add_token("bob", hash_of(1), "phone", 0);
  ASSERT_FALSE(again);
  // The constraint is checked through SQLite's primary result code, not its message text.
  EXPECT_EQ(again.error().sqlite_primary(), SQLITE_CONSTRAINT);
  EXPECT_EQ(strings("SELECT label FROM tokens"), Names{"laptop"});

  EXPECT_EQ(**store_->user_for_token(hash_of(1)), "ann");
  EXPECT_EQ(*store_->user_for_token(hash_of(2)), std::nullopt);

  ASSERT_TRUE(store_->remove_token(hash_of(1)));
  // The second removal matches nothing, so it fails with "no such token" even though its DELETE
  // ran without error.
  EXPECT_EQ(error_of(store_->remove_token(hash_of(1))), "no such token");
  EXPECT_EQ(*store_->user_for_token(hash_of(1)), std::nullopt);
}

TEST_F(UsersTest, AccessByCurrentAndFormerNames) {
  ASSERT_TRUE(store_->add_user("ann", 0));
  ASSERT_TRUE(store_->add_user("bob", 0));
  ASSERT_TRUE(store_->create_folder("old", "ann", std::nullopt));
  // The rename keeps "old" as a former name, which the lookups below still resolve.
  ASSERT_TRUE(store_->rename_folder("old", "new"));
  ASSERT_TRUE(store_->ensure_folder("other"));

  const struct {
    const char* folder;
    const char* user;
    std::optional<protocol::Access> want;
  } cases[] = {
      {"new", "ann", protocol::Access::kManage},
      {"old", "ann", protocol::Access::kManage},
      {"new", "bob", std::nullopt},    // no grant
      {"other", "ann", std::nullopt},  // no grant
      {"nothing", "ann", std::nullopt},
      {"new", "eve", std::nullopt},
  };
  // Every case expects a successful read: a missing folder, user or grant gives an empty level,
  // not an error.
  for (const auto& c : cases) {
    auto got = store_->access(c.folder, c.user);
    ASSERT_TRUE(got) << got.error().fmt();
    EXPECT_EQ(*got, c.want) << c.folder << " " << c.user;
  }

  exec("UPDATE grants SET access = 'admin'");
  EXPECT_EQ(error_of(store_->access("new", "ann")),
            "in the database: admin is not an access level: read, write or manage");
  exec("UPDATE grants SET access = x'72656164'");  // "read" as a BLOB
  EXPECT_EQ(error_of(store_->access("new", "ann")), "column access is BLOB, not TEXT");
}

TEST_F(UsersTest, SetAccess) {
  ASSERT_TRUE(store_->add_user("ann", 0));
  ASSERT_TRUE(store_->ensure_folder("a"));
  ASSERT_TRUE(store_->rename_folder("a", "b"));

  // Both names are unknown here, and the folder is reported because it is looked up first.
  EXPECT_EQ(error_of(store_->set_access("nothing", "eve", protocol::Access::kRead)),
            "no namespace nothing");
  EXPECT_EQ(error_of(store_->set_access("b", "eve", protocol::Access::kRead)), "no user eve");
  // Revoking also needs the folder to exist, even though removing an absent grant is otherwise
  // fine.
  EXPECT_EQ(error_of(store_->set_access("nothing", "ann", std::nullopt)), "no namespace nothing");

  // Set through the former name "a", the grant lands on the folder now named "b"; the manage set
  // next replaces it, leaving a single row.
  ASSERT_TRUE(store_->set_access("a", "ann", protocol::Access::kWrite));  // by the former name
  ASSERT_TRUE(store_->set_access("b", "ann", protocol::Access::kManage));
  EXPECT_EQ(strings("SELECT n.name || ' ' || g.access FROM grants g JOIN namespaces n ON n.id = "
                    "g.ns"),
            Names{"b manage"});
  ASSERT_TRUE(store_->set_access("b", "ann", protocol::Access::kRead));
  EXPECT_EQ(strings("SELECT access FROM grants"), Names{"read"});

  ASSERT_TRUE(store_->set_access("b", "ann", std::nullopt));
  EXPECT_TRUE(strings("SELECT access FROM grants").empty());
  ASSERT_TRUE(store_->set_access("b", "ann", std::nullopt));  // nothing to revoke: no error
}

TEST_F(UsersTest, GrantsByUserName) {
  // Carl sorts first because uppercase precedes lowercase bytewise. bob appears with manage as the
  // folder's creator, and dan's grant on "other" must stay out of the docs list.
  for (const char* name : {"bob", "ann", "Carl", "dan"}) ASSERT_TRUE(store_->add_user(name, 0));
  ASSERT_TRUE(store_->create_folder("docs", "bob", std::nullopt));
  ASSERT_TRUE(store_->ensure_folder("other"));
  ASSERT_TRUE(store_->set_access("docs", "ann", protocol::Access::kWrite));
  ASSERT_TRUE(store_->set_access("docs", "Carl", protocol::Access::kRead));
  ASSERT_TRUE(store_->set_access("other", "dan", protocol::Access::kRead));

  auto grants = store_->grants("docs");
  ASSERT_TRUE(grants) << grants.error().fmt();
  Names seen;
  for (const UserAccess& g : *grants) seen.push_back(g.user + " " + g.access.fmt());
  EXPECT_EQ(seen, (Names{"Carl read", "ann write", "bob manage"}));

  EXPECT_TRUE(store_->grants("other") && store_->grants("other")->size() == 1);
  EXPECT_EQ(error_of(store_->grants("nothing")), "no namespace nothing");
  // Levels are matched exactly, so a capitalised level is rejected.
  exec("UPDATE grants SET access = 'Write' WHERE access = 'write'");
  EXPECT_EQ(error_of(store_->grants("docs")),
            "in the database: Write is not an access level: read, write or manage");
}

TEST_F(UsersTest, FoldersOfAUser) {
  ASSERT_TRUE(store_->add_user("ann", 0));
  ASSERT_TRUE(store_->add_user("bob", 0));
  ASSERT_TRUE(store_->create_folder("zeta", "ann", "Last"));
  ASSERT_TRUE(store_->create_folder("before", "ann", std::nullopt));
  // After the rename only the current name "alpha" is listed, and it sorts before "zeta" even
  // though it was created later.
  ASSERT_TRUE(store_->rename_folder("before", "alpha"));
  ASSERT_TRUE(store_->create_folder("bobs", "bob", "Bob's"));
  // An own name without a grant lists nothing.
  ASSERT_TRUE(store_->set_folder_name("bobs", "ann", "Not mine", false));

  auto folders = store_->folders_of("ann");
  ASSERT_TRUE(folders) << folders.error().fmt();
  ASSERT_EQ(folders->size(), 2u);
  EXPECT_EQ((*folders)[0].folder, "alpha");  // the current name
  EXPECT_EQ((*folders)[0].name, std::nullopt);
  EXPECT_EQ((*folders)[1].folder, "zeta");
  EXPECT_EQ((*folders)[1].name, "Last");
  EXPECT_EQ((*folders)[1].access, protocol::Access::kManage);

  // An unknown user gives an empty list, not an error.
  auto none = store_->folders_of("eve");
  ASSERT_TRUE(none) << none.error().fmt();
  EXPECT_TRUE(none->empty());
}

// Removing a user takes everything of theirs with it in one statement, seen
// by another connection (another process), while the journal keeps the
// name of who committed.
TEST_F(UsersTest, RemovingAUserCascades) {
  for (const char* name : {"ann", "bob"}) ASSERT_TRUE(store_->add_user(name, 0));
  ASSERT_TRUE(store_->create_folder("docs", "ann", "Ann's"));
  ASSERT_TRUE(store_->set_access("docs", "bob", protocol::Access::kRead));
  ASSERT_TRUE(store_->set_folder_name("docs", "bob", "Bob's", false));
  ASSERT_TRUE(store_->add_token("ann", hash_of(1), "", 0));
  ASSERT_TRUE(store_->add_token("bob", hash_of(2), "", 0));
  // Ann receives a share from bob, makes one for bob and a link; bob makes
  // a link too.
  const struct {
    uint8_t id;
    const char* recipient;
    const char* link;
    const char* creator;
  } shares[] = {{1, "ann", nullptr, "bob"},
                {2, "bob", nullptr, "ann"},
                {3, nullptr, "secret", "ann"},
                {4, nullptr, "other", "bob"}};
  // Each share gets a distinct id through its first byte. Every share involves ann as recipient or
  // creator except the last, bob's link.
  for (const auto& s : shares) {
    ShareRow row;
    row.id.bytes[0] = s.id;
    row.folder = "docs";
    if (s.recipient) row.recipient = s.recipient;
    if (s.link) row.link = s.link;
    row.creator = s.creator;
    ASSERT_TRUE(store_->add_share(row));
  }
  // Adds a journal row naming ann for each namespace, to check that the name outlives her user
  // row.
  exec("INSERT INTO journal (ns, seq, op_id, device, device_name, time, user, ops, json_len) "
       "SELECT id, 1, zeroblob(16), zeroblob(16), 'pc', 0, 'ann', x'', 2 FROM namespaces");

  // A second connection on the same file sees only committed data, so its reads prove that
  // remove_user's statement committed on its own.
  auto other = Connection::open(dir_.file("meta.sqlite"));
  ASSERT_TRUE(other) << other.error().fmt();
  // There are four shares beforehand, so the single one left afterwards shows that three went with
  // ann.
  EXPECT_EQ(strings(*other, "SELECT count(*) || '' FROM shares"), Names{"4"});

  EXPECT_EQ(error_of(store_->remove_user("eve")), "no user eve");
  ASSERT_TRUE(store_->remove_user("ann"));

  EXPECT_EQ(strings(*other, "SELECT name FROM users"), Names{"bob"});
  // Only bob's token remains, shown in the same lowercase hex that fmt() writes.
  EXPECT_EQ(strings(*other, "SELECT lower(hex(hash)) FROM tokens"), Names{hash_of(2).fmt()});
  EXPECT_EQ(strings(*other, "SELECT u.name || ' ' || g.access FROM grants g JOIN users u ON "
                            "u.id = g.user"),
            Names{"bob read"});
  // bob's own name for the folder stays, while ann's goes with her.
  EXPECT_EQ(strings(*other, "SELECT name FROM folder_names"), Names{"Bob's"});
  EXPECT_EQ(strings(*other, "SELECT link FROM shares"), Names{"other"});
  EXPECT_EQ(strings(*other, "SELECT user FROM journal"), Names{"ann"});
  // The folder ann created survives her removal.
  EXPECT_EQ(strings(*other, "SELECT name FROM namespaces"), Names{"docs"});
  EXPECT_EQ(*store_->user_for_token(hash_of(1)), std::nullopt);
  EXPECT_TRUE(store_->shares_for("ann")->empty());
}

}  // namespace
}  // namespace tolvo::store
