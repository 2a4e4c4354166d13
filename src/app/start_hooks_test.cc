/*
 * Checks the start hooks against a real data directory, made in its own temporary directory for
 * each test. It covers the former names left by renames, that open_repo locks the directory, that
 * has_users follows the users, and that a second open fails while the first state lives.
 */
#include "app/start_hooks.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace tolvo::app {
namespace {

using server::AppState;
using server::FormerNames;
using server::StartHooks;

class StartHooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tolvo_start_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // A data directory as `init` leaves it, with admin managing cloud.
  void init() {
    // Only a token file is written: open_or_create makes the rest, including the admin user and
    // the cloud folder that these tests use.
    std::ofstream(dir_ + "/token") << std::string(64, 'a');
  }
  std::string dir_;
};

TEST_F(StartHooksTest, FormerNamesReachTheCurrentName) {
  init();
  auto repo = store::Repo::open_or_create(dir_);
  ASSERT_TRUE(repo) << repo.error().fmt();
  store::Repo& r = **repo;
  ASSERT_TRUE(r.add_folder("photos", {"admin"}));
  ASSERT_TRUE(r.rename_folder("cloud", "c1"));
  ASSERT_TRUE(r.rename_folder("c1", "c2"));
  ASSERT_TRUE(r.rename_folder("photos", "pictures"));
  auto names = load_former_names(r);
  ASSERT_TRUE(names) << names.error().fmt();
  // Each rename keeps every earlier name, so both cloud and c1 reach c2, not c1.
  EXPECT_EQ(*names, (FormerNames{{"c1", "c2"}, {"cloud", "c2"}, {"photos", "pictures"}}));
}

TEST_F(StartHooksTest, OpenTheRepoAndCountTheUsers) {
  init();
  StartHooks hooks = start_hooks();
  AppState state;
  ASSERT_TRUE(hooks.open_repo(state, dir_));
  ASSERT_NE(state.repo, nullptr);
  EXPECT_TRUE(state.repo->locked());
  auto any = hooks.has_users(state);
  ASSERT_TRUE(any);
  EXPECT_TRUE(*any);
  // Removing the only user makes has_users false without an error.
  ASSERT_TRUE(state.repo->remove_user("admin"));
  any = hooks.has_users(state);
  ASSERT_TRUE(any);
  EXPECT_FALSE(*any);
  auto names = hooks.load_former_names(state);
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty());

  // The lock is held while the state lives.
  AppState other;
  auto second = hooks.open_repo(other, dir_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().fmt(), "another tolvo-server holds " + dir_);
}

}  // namespace
}  // namespace tolvo::app
