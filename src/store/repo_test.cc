/*
 * Tests the repository's data directory: creating it and its layout, the lock one holder keeps,
 * and what open_existing may do beside that holder. It also covers the token file that makes the
 * first user, refusing a newer schema, and the administration of users, tokens, folders, access
 * and renames. RepoTest builds each repository in a fresh scratch directory with a fake clock, so
 * created times are known, and with the same converter that accepts only the root body.
 */
#include "store/repo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/data_dir.h"
#include "store/folders.h"
#include "store/pragma.h"
#include "store/test_util.h"
#include "store/users.h"

namespace tolvo::store {
namespace {

using ::testing::ElementsAre;
using testing::TempDir;

bool exists(const std::string& path) {
  struct stat st;
  // lstat counts a symlink as existing without following it.
  return ::lstat(path.c_str(), &st) == 0;
}

void write(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::vector<std::string> user_names(Repo& repo) {
  std::vector<std::string> names;
  // users() is dereferenced unchecked, so a failed read would abort the test.
  auto users = repo.users();
  for (const UserRow& u : *users) names.push_back(u.name);
  return names;
}

class RepoTest : public ::testing::Test {
 protected:
  // A fresh data directory below the scratch directory, not yet made.
  std::string data() const { return tmp_.file("data"); }

  std::unique_ptr<Repo> create() {
    // On failure this records a test failure and returns nullptr rather than aborting, so callers
    // follow with ASSERT_TRUE.
    auto repo = Repo::open_or_create(data(), hooks_);
    if (!repo) ADD_FAILURE() << repo.error().fmt();
    return repo ? std::move(*repo) : nullptr;
  }

  TempDir tmp_;
  FakeClock clock_{951782400};
  // Runs during construction and points the clock at clock_, which is declared before hooks_ and
  // so already built.
  OpenHooks hooks_ = [this] {
    OpenHooks h;
    h.clock = &clock_;
    // Until the journal codecs are joined to the schema moves, the one JSON
    // body a new database holds is its root's; convert that one.
    h.move.convert.revision_body = [](std::string_view json) -> Converted<std::string> {
      if (json == kRootBodyJson) return std::string(kRootBodyBytes);
      return std::unexpected(ConversionFailure{ConversionFailure::Stage::kParse, Error::msg("?")});
    };
    return h;
  }();
};

TEST_F(RepoTest, OpenOrCreateMakesTheDirectory) {
  auto repo = create();
  ASSERT_TRUE(repo);
  EXPECT_TRUE(repo->locked());
  struct stat st;
  ASSERT_EQ(::stat(data().c_str(), &st), 0);
  // Masks the mode down to permission bits; the directory is for the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(exists(data() + "/ns"));
  EXPECT_TRUE(exists(data() + "/lock"));
  EXPECT_TRUE(exists(data() + "/meta.sqlite"));
  EXPECT_THAT(*repo->folder_names(), ElementsAre("cloud"));
  EXPECT_TRUE(repo->users()->empty());
}

TEST_F(RepoTest, TheTokenFileMakesTheFirstUser) {
  std::filesystem::create_directories(data());
  // The token's trailing newline is not part of the digest compared below.
  write(data() + "/token", "secret-token\n");
  auto repo = create();
  ASSERT_TRUE(repo);
  EXPECT_THAT(user_names(*repo), ElementsAre("admin"));
  auto tokens = repo->tokens();
  ASSERT_EQ(tokens->size(), 1u);
  EXPECT_EQ((*tokens)[0].hash, token_digest("secret-token"));
}

TEST_F(RepoTest, ASecondOpenerBesideAHolder) {
  auto holder = create();
  ASSERT_TRUE(holder);

  // Opened without hooks; it fails on the lock before anything else.
  auto second = Repo::open_or_create(data());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().fmt(), "another tolvo-server holds " + data());

  // The management commands work beside it, without the lock, and may not
  // rename: the holder keeps the former names in memory.
  auto beside = Repo::open_existing(data());
  ASSERT_TRUE(beside) << beside.error().fmt();
  EXPECT_FALSE((*beside)->locked());
  ASSERT_TRUE((*beside)->add_user("ann"));
  // The holder sees the user added beside it, since both read the same database.
  EXPECT_THAT(user_names(*holder), ElementsAre("ann"));
  // An existing name and an unknown one are refused with the same message, so the refusal comes
  // before any lookup of the name.
  for (const char* old_name : {"cloud", "nope"}) {
    auto renamed = (*beside)->rename_folder(old_name, "docs");
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error().fmt(),
              "a server has " + data() +
                  ": rename the folder through it, as a manager of the folder does in the web, or "
                  "stop it first, as it keeps the folders' former names in memory");
  }
  EXPECT_THAT(*holder->folder_names(), ElementsAre("cloud"));
}

TEST_F(RepoTest, TheLockGoesWithTheRepo) {
  // Dropping the Repo releases the lock, so the next open takes it.
  create();  // dropped at once
  auto again = Repo::open_existing(data());
  ASSERT_TRUE(again);
  EXPECT_TRUE((*again)->locked());
}

TEST_F(RepoTest, OpenExistingRefusesADirectoryWithoutDatabase) {
  std::filesystem::create_directories(data());
  auto repo = Repo::open_existing(data());
  ASSERT_FALSE(repo);
  EXPECT_EQ(repo.error().fmt(),
            data() + " is no data directory: run `tolvo-server init` first");
  // The refusal creates nothing inside the directory.
  EXPECT_TRUE(std::filesystem::is_empty(data()));
}

TEST_F(RepoTest, AnUnreadableTokenFailsOnlyWithTheLock) {
  create();
  // Written after creation, with bytes that fail UTF-8 reading.
  write(data() + "/token", std::string("\xff\xfe", 2));

  // take_lock makes this test the holder; open_existing beside a holder does not read the token
  // file.
  auto holder = take_lock(data());
  ASSERT_TRUE(holder);
  // Beside a holder the token file is not read.
  EXPECT_TRUE(Repo::open_existing(data()));
  holder->reset();

  // Two rounds: had the first failing open kept the lock, the second would report the lock rather
  // than the token.
  for (int i = 0; i < 2; ++i) {
    auto repo = Repo::open_existing(data());
    ASSERT_FALSE(repo);
    EXPECT_EQ(repo.error().fmt(),
              "read " + data() + "/token: stream did not contain valid UTF-8");
  }
  // The failure released the lock.
  EXPECT_TRUE(take_lock(data()));
}

TEST_F(RepoTest, BesideAHolderAnotherSchemaIsRefusedAndKept) {
  create();
  {
    // A separate connection sets the schema to 6 and is closed at the block's end, before the open
    // is tried.
    auto conn = Connection::open(database_path(data()));
    ASSERT_TRUE(set_user_version(*conn, 6));
  }
  auto holder = take_lock(data());
  ASSERT_TRUE(holder);
  auto repo = Repo::open_existing(data());
  ASSERT_FALSE(repo);
  EXPECT_EQ(repo.error().fmt(),
            "this database has schema 6, newer than this binary's 5: upgrade the binary");
  auto conn = Connection::open(database_path(data()));
  // The refused open left the schema number as it found it.
  EXPECT_EQ(*pragma_value(*conn, Pragma::kUserVersion), 6u);
}

TEST_F(RepoTest, UsersAndTokens) {
  auto repo = create();
  ASSERT_TRUE(repo->add_user("ann"));
  // The token text is trimmed: " tok-1\n" is stored as the digest of "tok-1".
  ASSERT_TRUE(repo->add_token("ann", " tok-1\n", "laptop"));
  auto tokens = repo->tokens();
  ASSERT_EQ(tokens->size(), 1u);
  const TokenRow& row = (*tokens)[0];
  EXPECT_EQ(row.hash, token_digest("tok-1"));
  EXPECT_EQ(row.id, token_id(row.hash));
  EXPECT_EQ(row.user, "ann");
  EXPECT_EQ(row.label, "laptop");
  // Both created times come from the fake clock.
  EXPECT_EQ(row.created, 951782400);
  EXPECT_EQ((*repo->users())[0].created, 951782400);

  ASSERT_TRUE(repo->remove_token(row));
  EXPECT_TRUE(repo->tokens()->empty());
  EXPECT_EQ(repo->add_token("bob", "t", "").error().fmt(), "no user bob");
  ASSERT_TRUE(repo->remove_user("ann"));
  EXPECT_TRUE(repo->users()->empty());
}

TEST_F(RepoTest, AddFolderChecksBeforeItWrites) {
  auto repo = create();
  ASSERT_TRUE(repo->add_user("ann"));
  ASSERT_TRUE(repo->add_user("bob"));

  // "Bob" is not "bob", so the folder is refused and, as the next line checks, not created.
  EXPECT_EQ(repo->add_folder("docs", {"ann", "Bob"}).error().fmt(), "no user Bob");
  EXPECT_THAT(*repo->folder_names(), ElementsAre("cloud"));
  EXPECT_EQ(repo->add_folder("cloud", {}).error().fmt(), "there is a folder cloud already");

  ASSERT_TRUE(repo->add_folder("empty", {}));
  EXPECT_TRUE(repo->grants("empty")->empty());

  // The duplicate bob gives one grant, and grants are listed by user name, ann before bob.
  ASSERT_TRUE(repo->add_folder("docs", {"bob", "ann", "bob"}));
  auto grants = repo->grants("docs");
  ASSERT_EQ(grants->size(), 2u);
  EXPECT_EQ((*grants)[0].user, "ann");
  EXPECT_EQ((*grants)[0].access, protocol::Access::kManage);
  EXPECT_EQ((*grants)[1].user, "bob");
  EXPECT_EQ(*repo->head("docs"), 0u);
}

TEST_F(RepoTest, SetAccessRefusals) {
  auto repo = create();
  ASSERT_TRUE(repo->add_user("ann"));
  // Removing a grant that does not exist is an error.
  EXPECT_EQ(repo->set_access("cloud", "ann", std::nullopt).error().fmt(),
            "user ann has no access to folder cloud");
  ASSERT_TRUE(repo->set_access("cloud", "ann", protocol::Access::kWrite));
  EXPECT_EQ((*repo->grants("cloud"))[0].access, protocol::Access::kWrite);
  EXPECT_EQ(repo->set_access("cloud", "zed", protocol::Access::kRead).error().fmt(),
            "no user zed");
  // nullopt removes the grant.
  ASSERT_TRUE(repo->set_access("cloud", "ann", std::nullopt));
  EXPECT_TRUE(repo->grants("cloud")->empty());

  // Only current names: a former name is refused by name.
  ASSERT_TRUE(repo->rename_folder("cloud", "docs"));
  EXPECT_EQ(repo->set_access("cloud", "ann", protocol::Access::kRead).error().fmt(),
            "no folder cloud");
  EXPECT_EQ(repo->set_access("nope", "ann", std::nullopt).error().fmt(), "no folder nope");
}

TEST_F(RepoTest, RenameKeepsTheStoreDirectory) {
  auto repo = create();
  auto before = repo->chunk_store("cloud");
  ASSERT_TRUE(before);
  const std::string dir = (*before)->dir();
  // The store directory sits under ns/, and the rename check below compares against this value.
  EXPECT_EQ(dir, data() + "/ns/" + "636c6f7564");

  auto report = repo->rename_folder("cloud", "docs");
  ASSERT_TRUE(report) << report.error().fmt();
  EXPECT_EQ(*report,
            "renamed the folder cloud to docs; its chunks stay in " + dir +
                ". Who had access has it still, and cloud goes on reaching it, so every device and "
                "link made with it goes on working; no other folder can take that name");
  auto after = repo->chunk_store("docs");
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)->dir(), dir);
  // The former name resolves to the same directory.
  EXPECT_EQ(*repo->folder_dir("cloud"), dir);
  EXPECT_THAT(*repo->former_names("docs"), ElementsAre("cloud"));

  // A former name cannot be renamed again.
  EXPECT_EQ(repo->rename_folder("cloud", "x").error().fmt(), "no folder cloud");
  ASSERT_TRUE(repo->add_folder("other", {}));
  auto taken = repo->rename_folder("other", "docs");
  ASSERT_FALSE(taken);
  // A name already taken by another folder refuses the rename and changes nothing.
  EXPECT_TRUE(taken.error().fmt().starts_with("nothing renamed: ")) << taken.error().fmt();
}

TEST_F(RepoTest, AnUnknownFolderHasNoChunkStore) {
  auto repo = create();
  auto store = repo->chunk_store("nope");
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().fmt(), "no namespace nope");
  // A failed lookup creates no directory under ns.
  EXPECT_TRUE(std::filesystem::is_empty(data() + "/ns"));
}

}  // namespace
}  // namespace tolvo::store
