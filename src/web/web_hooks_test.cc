/*
 * Tests the start-up wiring. Start must leave a WebState in the application state. The upload
 * registry must open under data/web/uploads and follow a folder renamed through the sync API. A
 * session key that cannot be synced must abort build_state before the upload step. A state and
 * clock injected by a test's start callback must be the ones the handlers use.
 */
#include "web/web_hooks.h"

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "app/app_testing.h"
#include "app/start_hooks.h"
#include "store/file_faults_testing.h"
#include "store/test_util.h"
#include "util/clock.h"
#include "web/uploads.h"
#include "web/web_state.h"

namespace tolvo::web {
namespace {

// A commit body with an empty ops list, used to drive the sync commit route.
constexpr char kCommit[] =
    R"({"op_id":"0000000000000000000000000000000a","device":"0000000000000000000000000000000b",)"
    R"("device_name":"laptop","ops":[]})";

// The application as serve builds it: the web's first start step has made
// its state.
class WebHooksTest : public server::testing::AppTest {};

TEST_F(WebHooksTest, TheWebStateIsMadeAtStart) {
  // A pointer any_cast gives null unless web holds exactly a shared_ptr<WebState>, so this checks
  // the stored type as well.
  const auto* slot = std::any_cast<std::shared_ptr<WebState>>(&state_->web);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(&web_state(*state_), slot->get());
}

TEST_F(WebHooksTest, UploadsAreOpenAndFollowARenamedFolder) {
  const auto& uploads = web_state(*state_).uploads;
  ASSERT_NE(uploads, nullptr);
  EXPECT_EQ(uploads->dir(), (dir_ / "web" / "uploads").string());
  EXPECT_TRUE(std::filesystem::is_directory(uploads->dir()));

  std::string token = add_user("ann");
  ASSERT_TRUE(repo().add_folder("home", {"ann"}));
  auto view = [](std::string folder) {
    return server::View{std::move(folder), "ann", protocol::Id::zero(), protocol::Access::kManage,
                        server::ViewVia::folder()};
  };
  // The upload is registered under the view of "home", so it is found again only through a view
  // whose folder name matches.
  auto id = uploads->start(view("home"), UploadPlan{protocol::Id::zero(), protocol::Name::make("f").value(), 1,
                                                    std::nullopt, std::nullopt});
  ASSERT_TRUE(id.has_value());
  auto renamed = call(token, "POST", "/v1/ns/home/rename", R"({"folder":"house"})");
  ASSERT_TRUE(renamed);
  ASSERT_EQ(renamed->status, 200) << renamed->body;
  // After the rename, the upload answers only to a view of "house", which shows the rename
  // observer ran.
  EXPECT_NE(uploads->get(*id, view("house")), nullptr);
  EXPECT_EQ(uploads->get(*id, view("home")), nullptr);
}

// A session key that did not reach the disk stops start-up before the
// steps after it run.
TEST(WebStartTest, AKeyFileThatCannotBeSyncedStopsStartUp) {
  store::testing::TempDir data;
  std::ostringstream err;
  store::testing::FaultyFiles faults;
  // Fails only the sync of the temporary key file, so the final session.key is never put in place.
  faults.fail(store::FileCall::kSync, "/web/key.new", EIO);
  auto state = server::build_state(data.path(), app::start_hooks(), err);
  ASSERT_FALSE(state.has_value());
  // The error names the final key path, not the temporary file.
  EXPECT_EQ(state.error().fmt(), "make " + data.path() + "/web/session.key: " + Error::os(EIO).fmt());
  EXPECT_FALSE(std::filesystem::exists(data.path() + "/web/session.key"));
  // Since there is no uploads directory, the step after load_session never ran.
  EXPECT_FALSE(std::filesystem::exists(data.path() + "/web/uploads"));
}

// A web test puts in a state and a clock of its own before anything runs.
class InjectedStateTest : public server::testing::AppTest {
 protected:
  void SetUp() override {
    start([this](server::AppState& state) {
      state.clock = &clock_;
      set_web_state(state, injected_);
    });
  }
  // This seconds value must come back as the time of the commit in the changes feed.
  FakeClock clock_{1'700'000'123};
  std::shared_ptr<WebState> injected_ = std::make_shared<WebState>();
};

TEST_F(InjectedStateTest, HandlersSeeTheInjectedStateAndClock) {
  EXPECT_EQ(&web_state(*state_), injected_.get());
  std::string token = add_user("ann");
  ASSERT_TRUE(repo().add_folder("home", {"ann"}));
  auto commit = call(token, "POST", "/v1/ns/home/commit", kCommit);
  ASSERT_TRUE(commit);
  // The first commit to a new folder gets seq 1.
  EXPECT_EQ(commit->body, R"({"result":"committed","seq":1})");
  auto changes = call(token, "GET", "/v1/ns/home/changes?ops=false");
  ASSERT_TRUE(changes);
  EXPECT_NE(changes->body.find(R"("time":1700000123)"), std::string::npos) << changes->body;
}

}  // namespace
}  // namespace tolvo::web
