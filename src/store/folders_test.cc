/*
 * Tests the name rules directly, and tests the folder operations through a SqliteStore on a new
 * database at the current schema with users ann (id 1) and bob (id 2). Stored rows are read with
 * raw SQL through a small helper, and errors are compared as text through error_of. Refusals and
 * failures must leave no transaction open. The last test creates folders while a second connection
 * keeps writing.
 */
#include "store/folders.h"

#include <chrono>
#include <thread>

#include <atomic>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "store/sqlite_store.h"
#include "store/test_util.h"
#include "store/transaction.h"

namespace tolvo::store {
namespace {

using namespace std::string_literals;

using Names = std::vector<std::string>;

TEST(FolderNameRuleTest, FolderNames) {
  // b64 is exactly 64 bytes, the longest allowed; b64 + "b" is one byte over.
  const std::string b64(64, 'b');
  // The s suffix on "a\x00" keeps the NUL byte in the string, so the rule sees two bytes and
  // rejects the NUL.
  const struct {
    std::string name;
    bool ok;
  } cases[] = {
      {"a", true},          {b64, true},         {"A-z_0.9", true},    {"_x", true},
      {"9", true},          {"", false},         {b64 + "b", false},   {".hidden", false},
      {"-x", false},        {"a b", false},      {"a/b", false},       {"caf\xc3\xa9", false},
      {"a\x00"s, false},    {"..", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_folder_name(c.name), c.ok) << c.name;
}

TEST(FolderNameRuleTest, OwnNames) {
  std::string cyrillic64;
  // Each U+0436 takes two UTF-8 bytes, so 64 of them make 128 bytes and still pass, since the
  // limit counts characters.
  for (int i = 0; i < 64; ++i) cyrillic64 += "\xd0\xb6";  // U+0436
  const struct {
    std::string name;
    bool ok;
  } cases[] = {
      {"Holiday photos", true},
      {cyrillic64, true},
      {cyrillic64 + "\xd0\xb6", false},
      {"", false},
      {" lead", false},
      {"trail ", false},
      {"tab\there", false},
      {"next\xc2\x85line", false},          // U+0085, a control character
      {"\xc2\xa0nbsp", false},              // U+00A0 at the start
      {"ideo\xe3\x80\x80", false},          // U+3000 at the end
      {"in\xe3\x80\x80side", true},         // white space inside is fine
      {"del\x7f", false},
      {"bad\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_own_name(c.name), c.ok) << c.name;
}

class FoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own database file in its own temporary directory.
    auto opened = testing::open_current_schema(dir_.file("meta.sqlite"));
    ASSERT_TRUE(opened) << opened.error().fmt();
    store_.emplace(std::move(*opened));
    ASSERT_TRUE(conn().exec(
        "INSERT INTO users (id, name, created) VALUES (1, 'ann', 0), (2, 'bob', 0)"));
  }

  Connection& conn() { return store_->connection(); }

  // Gives the error text, or "no error" on success, so a failed comparison shows what happened.
  std::string error_of(const Status& st) { return st ? "no error" : st.error().fmt(); }

  // A failed prepare gives a single "prepare failed" entry, which no expected list matches.
  Names strings(const std::string& sql) {
    Names out;
    auto stmt = conn().prepare(sql);
    if (!stmt) return {"prepare failed"};
    while (*stmt->step()) out.push_back(stmt->is_null(0) ? "NULL" : *stmt->text(0));
    return out;
  }

  testing::TempDir dir_;
  std::optional<SqliteStore> store_;
};

TEST_F(FoldersTest, CreateMakesRootGrantAndOwnName) {
  ASSERT_TRUE(store_->create_folder("docs", "ann", "My documents"));
  EXPECT_TRUE(store_->folder_exists("docs"));
  EXPECT_FALSE(store_->folder_exists("other"));

  // With one object and one revision in the folder, the join yields exactly one row.
  auto stmt = conn().prepare(
      "SELECT o.kind, hex(o.id), hex(o.head), hex(r.id), hex(r.object), r.base, r.seq, r.body, "
      "n.head, n.dir FROM namespaces n JOIN objects o ON o.ns = n.id JOIN revisions r ON r.ns = n.id "
      "WHERE n.name = 'docs'");
  ASSERT_TRUE(stmt && stmt->first_row());
  // hex() shows each 16-byte id as 32 digits. The root object, its head and the revision all hold
  // the zero id.
  const std::string zero(32, '0');
  EXPECT_EQ(*stmt->text(0), "dir");
  for (int col : {1, 2, 3, 4}) EXPECT_EQ(*stmt->text(col), zero);
  EXPECT_TRUE(stmt->is_null(5));
  EXPECT_EQ(*stmt->int64(6), 0);
  // The body is stored as a blob holding the bytes of kRootBody.
  EXPECT_EQ(*stmt->blob(7), std::string("\x01\x01\x10\x00\x00\x00\x00", 7));
  EXPECT_EQ(*stmt->int64(8), 0);
  // dir stays NULL until a rename, so folder_dir computes the hex of the name.
  EXPECT_TRUE(stmt->is_null(9));

  EXPECT_EQ(strings("SELECT count(*) || '' FROM entries"), Names{"0"});
  EXPECT_EQ(strings("SELECT access FROM grants WHERE user = 1"), Names{"manage"});
  EXPECT_EQ(strings("SELECT name FROM folder_names WHERE user = 1"), Names{"My documents"});
  EXPECT_EQ(*store_->folder_dir("docs"), "646f6373");
}

TEST_F(FoldersTest, CreateRefusals) {
  ASSERT_TRUE(store_->create_folder("docs", "ann", std::nullopt));
  EXPECT_EQ(error_of(store_->create_folder(".x", "ann", std::nullopt)),
            ".x is no folder name: 1 to 64 of ASCII letters, digits, '.', '_' and '-', not "
            "starting with '.' or '-'");
  EXPECT_EQ(error_of(store_->create_folder("x", "ann", " pad")),
            " pad is no name for a folder: 1 to 64 characters, no control character, and no "
            "space at either end");
  EXPECT_EQ(error_of(store_->create_folder("x", "eve", std::nullopt)), "no user eve");
  EXPECT_EQ(error_of(store_->create_folder("docs", "bob", std::nullopt)),
            "there is a folder docs already");
  EXPECT_EQ(*store_->folder_names(), Names{"docs"});
  // None of the refusals leaves a transaction open.
  EXPECT_FALSE(conn().in_transaction());
}

TEST_F(FoldersTest, RenameKeepsFormerNamesAndTheDirectory) {
  ASSERT_TRUE(store_->create_folder("a", "ann", std::nullopt));
  ASSERT_TRUE(store_->create_folder("z", "bob", std::nullopt));
  ASSERT_TRUE(store_->rename_folder("a", "b"));

  // After a→b, both the old and the new name resolve to b, and an unknown name resolves to none.
  EXPECT_EQ(**store_->current_folder_name("a"), "b");
  EXPECT_EQ(**store_->current_folder_name("b"), "b");
  EXPECT_EQ(*store_->current_folder_name("nothing"), std::nullopt);
  EXPECT_EQ(*store_->former_names("b"), Names{"a"});
  EXPECT_EQ(*store_->former_names("a"), Names{"a"});  // a former name reaches it too
  // The first rename fixed dir to the hex of "a", and it stays through b→c and c→a. z was never
  // renamed, so its hex is computed.
  EXPECT_EQ(*store_->folder_dir("b"), "61");
  // The former name a is closed to create_folder, rename_folder and ensure_folder alike.
  EXPECT_EQ(error_of(store_->create_folder("a", "bob", std::nullopt)),
            "a was the name of the folder b, which it still reaches: pick another");
  EXPECT_EQ(error_of(store_->rename_folder("z", "a")),
            "a was the name of the folder b, which it still reaches: pick another");
  EXPECT_EQ(error_of(store_->ensure_folder("a")),
            "a was the name of the folder b, which it still reaches: pick another");

  ASSERT_TRUE(store_->rename_folder("b", "c"));
  EXPECT_EQ(*store_->folder_dir("c"), "61");
  ASSERT_TRUE(store_->rename_folder("c", "a"));  // takes back a name of its own
  EXPECT_EQ(*store_->former_names("a"), (Names{"b", "c"}));
  EXPECT_EQ(*store_->folder_dir("a"), "61");
  EXPECT_EQ(*store_->folder_dir("z"), "7a");
  EXPECT_EQ(*store_->folder_names(), (Names{"a", "z"}));
}

TEST_F(FoldersTest, RenameRefusals) {
  ASSERT_TRUE(store_->create_folder("a", "ann", std::nullopt));
  ASSERT_TRUE(store_->create_folder("other", "ann", std::nullopt));
  ASSERT_TRUE(store_->rename_folder("a", "b"));
  // "a" is only a former name now, so renaming by it fails as an unknown name does.
  const struct {
    const char* old_name;
    const char* new_name;
    const char* want;
  } cases[] = {
      {"b", "b", "the folder b has that name already"},
      {"b", "other", "there is a folder other already"},
      {"a", "c", "no namespace a"},
      {"nothing", "c", "no namespace nothing"},
      {"b", "-c", "-c is no folder name: 1 to 64 of ASCII letters, digits, '.', '_' and '-', not "
                  "starting with '.' or '-'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(store_->rename_folder(c.old_name, c.new_name)), c.want);
  }
  // After all the refusals, the names and former names are unchanged.
  EXPECT_EQ(*store_->folder_names(), (Names{"b", "other"}));
  EXPECT_EQ(*store_->former_names("b"), Names{"a"});
}

TEST_F(FoldersTest, AFailedRenameLeavesNoTrace) {
  ASSERT_TRUE(store_->create_folder("a", "ann", std::nullopt));
  // The trigger makes the rename's last insert fail after name and dir were updated. The checks
  // below see neither change.
  ASSERT_TRUE(conn().exec(
      "CREATE TEMP TRIGGER refuse BEFORE INSERT ON main.former_names "
      "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END"));
  EXPECT_EQ(error_of(store_->rename_folder("a", "b")), "refused by the test");
  EXPECT_FALSE(conn().in_transaction());
  EXPECT_EQ(strings("SELECT name FROM namespaces"), Names{"a"});
  EXPECT_EQ(strings("SELECT dir FROM namespaces"), Names{"NULL"});
}

TEST_F(FoldersTest, EnsureFolder) {
  ASSERT_TRUE(store_->ensure_folder("cloud"));
  ASSERT_TRUE(store_->ensure_folder("cloud"));
  EXPECT_EQ(*store_->folder_names(), Names{"cloud"});
  // The second call wrote nothing: one root revision and no grant.
  EXPECT_EQ(strings("SELECT count(*) || '' FROM revisions"), Names{"1"});
  EXPECT_EQ(strings("SELECT count(*) || '' FROM grants"), Names{"0"});
  // No name rule applies here.
  ASSERT_TRUE(store_->ensure_folder("with space"));
  // No name rule applies, and the dir is the hex of the whole name, space included.
  EXPECT_EQ(*store_->folder_dir("with space"), "77697468207370616365");
}

TEST_F(FoldersTest, OwnNames) {
  ASSERT_TRUE(store_->create_folder("a", "ann", std::nullopt));
  ASSERT_TRUE(store_->rename_folder("a", "b"));
  // By the former name: it acts on the folder.
  EXPECT_EQ(*store_->set_folder_name("a", "bob", "First", true), "First");
  EXPECT_EQ(*store_->set_folder_name("b", "bob", "Second", true), "First");
  EXPECT_EQ(*store_->set_folder_name("b", "bob", "Second", false), "Second");
  EXPECT_EQ(*store_->set_folder_name("b", "ann", "Mine", false), "Mine");
  // Removing bob's name returns none and leaves only ann's.
  EXPECT_EQ(*store_->set_folder_name("b", "bob", std::nullopt, false), std::nullopt);
  EXPECT_EQ(strings("SELECT name FROM folder_names ORDER BY user"), Names{"Mine"});

  auto bad = store_->set_folder_name("b", "bob", "tab\t", false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().fmt(),
            "tab\t is no name for a folder: 1 to 64 characters, no control character, and no "
            "space at either end");
  EXPECT_EQ(store_->set_folder_name("nothing", "bob", "x", false).error().fmt(),
            "no namespace nothing");
  EXPECT_EQ(store_->set_folder_name("b", "eve", "x", false).error().fmt(), "no user eve");
}

TEST_F(FoldersTest, FolderNamesInByteOrder) {
  for (const char* name : {"b", "B", "a", "_"}) ASSERT_TRUE(store_->ensure_folder(name));
  // Byte order puts uppercase letters and '_' before lowercase ones.
  EXPECT_EQ(*store_->folder_names(), (Names{"B", "_", "a", "b"}));
  EXPECT_EQ(store_->former_names("nothing").error().fmt(), "no namespace nothing");
  EXPECT_EQ(store_->folder_dir("nothing").error().fmt(), "no namespace nothing");
}

// Another process (a management command beside the server) writes while a
// folder is being created: the creation waits for it rather than failing
// on a snapshot made stale by the other commit.
TEST_F(FoldersTest, AConcurrentWriterDoesNotFailCreation) {
  // A second connection to the same file writes as the other process would.
  auto other = Connection::open(dir_.file("meta.sqlite"));
  ASSERT_TRUE(other);
  for (int round = 0; round < 20; ++round) {
    std::atomic<bool> stop = false;
    // Keeps taking the write lock and inserting users until stopped. A failed begin is retried,
    // and other failures are ignored.
    std::thread writer([&] {
      int i = 0;
      while (!stop) {
        auto tx = Transaction::begin(*other, Behavior::kImmediate);
        if (!tx) continue;
        (void)other->exec(fmt::format("INSERT INTO users (name, created) VALUES ('u{}-{}', 0)",
                                      round, i++));
        (void)tx->commit();
      }
    });
    // Each of the 20 creations must succeed while the writer competes for the lock.
    auto st = store_->create_folder(fmt::format("f{}", round), "ann", std::nullopt);
    stop = true;
    writer.join();
    ASSERT_TRUE(st) << st.error().fmt();
  }
}

}  // namespace
}  // namespace tolvo::store
