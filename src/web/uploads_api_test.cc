/*
 * Tests the upload decisions against the repository fixture: starts with each target refusal,
 * parts put through the real PUT route, commits polled until the store job ends, and cancels.
 * SetUp opens an UploadRegistry in the test dir with the fixture's clock_ and a seeded FakeRandom,
 * and gives the state a blocking pool for the jobs. Each test starts an upload through view_ and
 * cuts its id from the 201 body. Parts, status and commit then go through the same view, while
 * another member's view always meets 404.
 */
#include "web/uploads_api.h"

#include <sstream>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "protocol/request.h"
#include "server/blocking_pool.h"
#include "server/http.h"
#include "util/eventually_testing.h"
#include "web/web_routes.h"
#include "web/web_state.h"
#include "web/web_testing.h"

namespace tolvo::web {
namespace {

using protocol::Access;
using protocol::Id;
using testing::name;

class UploadsApiTest : public testing::WebRepoTest {
 protected:
  void SetUp() override {
    // The base fixture runs first, since the registry opens in its dir_ and the pool goes onto its
    // state_.
    WebRepoTest::SetUp();
    auto registry = UploadRegistry::open(dir_, &clock_, &upload_random_);
    ASSERT_TRUE(registry.has_value());
    web_state(*state_).uploads = std::move(*registry);
    state_->blocking = std::make_shared<server::BlockingPool>();
    // sub_ and taken_ give each test a folder and a file at the root, which the start cases
    // replace or refuse.
    sub_ = dir(Id(), "sub");
    taken_ = file(Id(), "taken");
  }
  void TearDown() override {
    // The pool is shut before the base fixture tears down, the reverse of SetUp's order.
    state_->blocking->shutdown();
    WebRepoTest::TearDown();
  }

  protocol::UploadStart body(const std::string& n, uint64_t size, std::optional<Id> replace = std::nullopt,
                             Id parent = Id()) {
    return protocol::UploadStart{
        .parent = parent, .name = name(n), .size = size, .mtime = std::nullopt, .replace = replace};
  }

  // Starts an upload through view_; its id.
  std::string start(const std::string& n, uint64_t size) {
    // Called directly, not through a route, so no level check runs here.
    auto reply = start_upload_job(*state_, view_, body(n, size));
    EXPECT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 201) << reply->body;
    // {"id":"<32 hex>"}
    return reply->body.substr(7, 32);
  }

  // A part through its route, its bytes read from a body of declared
  // length, as view sends it.
  server::Response put(const std::string& id, uint64_t offset, std::string bytes) {
    return put(view_, id, offset, std::move(bytes));
  }
  server::Response put(const server::View& view, const std::string& id, uint64_t offset, std::string bytes) {
    // The body declares its length, so answer_part sees declared and checks it against body_limit
    // before it claims the upload.
    testing::PartBody body(std::move(bytes), true);
    server::Request request;
    request.method = server::Method::kPut;
    request.target = fmt::format("/uploads/{}?offset={}", id, offset);
    request.params.emplace_back("upload", id);
    request.body_limit = protocol::kWebViewBodyLimit;
    request.ext.view = view;
    request.set_body_source(&body);
    // Runs through view_route, so the level check and answer_part run as for a live request. The
    // view in request.ext decides which member sends the part.
    return testing::run_handler(view_route(state_, part_route()), request);
  }

  // Finds PUT /uploads/{upload} among content_routes. If it is missing, the test fails and the
  // first route is handed back so the call still has one to run.
  static const server::ViewRoute& part_route() {
    for (const server::ViewRoute& r : content_routes()) {
      if (r.method == server::Method::kPut && r.suffix == "/uploads/{upload}") return r;
    }
    ADD_FAILURE() << "no part route";
    return content_routes().front();
  }

  // Unexpected store errors go to err_, which CommitStoresOnceAllBytesHaveCome expects to stay
  // empty.
  server::Response commit(const std::string& id) { return commit_upload(state_, view_, id, err_, sources()); }

  // Polls the status until the store job has ended.
  server::Response settled(const std::string& id) {
    server::Response r;
    // The status stays "storing" until the job ends. If it never ends, an empty Response comes
    // back after the failure.
    if (!tolvo::testing::eventually([&] {
          r = upload_status(*state_, view_, id);
          return r.body.find("\"storing\"") == std::string::npos;
        })) {
      ADD_FAILURE() << "the store job did not end";
      return {};
    }
    return r;
  }

  static void expect_reply(const server::Response& r, int status, const std::string& body) {
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.body, body);
  }

  FakeRandom upload_random_{5};
  std::ostringstream err_;
  const server::View view_ = member("rob", Access::kWrite);
  Made sub_, taken_;
};

// fresh() gives an id absent from the repository: as a replace on a free name it is "not there",
// on a taken name "changed".
TEST_F(UploadsApiTest, StartChecksWhereTheFileWouldGo) {
  Made file = this->file(Id(), "plain");
  struct Case {
    const char* what;
    protocol::UploadStart body;
    int status;
    std::string text;  // for a refusal
  } cases[] = {
      {"a new name", body("new", 5), 201, ""},
      {"a replace of the head", body("taken", 5, taken_.revision), 201, ""},
      {"into a sub folder", body("new", 5, std::nullopt, sub_.object), 201, ""},
      {"a parent that is a file", body("x", 1, std::nullopt, file.object), 400, "that is not a folder"},
      {"a parent that does not exist", body("x", 1, std::nullopt, fresh()), 404, "no such folder here"},
      {"a replace of nothing", body("new", 5, fresh()), 409, "what it would replace is not there now: reload"},
      {"a taken name", body("taken", 5), 409, "that name is taken"},
      {"a replace of a folder", body("sub", 5, sub_.revision), 409, "only a file is replaced by an upload"},
      {"a replace of an older revision", body("taken", 5, fresh()), 409,
       "the file has changed since you looked: reload, and choose again"},
  };
  for (const Case& c : cases) {
    auto reply = start_upload_job(*state_, view_, c.body);
    ASSERT_TRUE(reply.has_value()) << c.what;
    EXPECT_EQ(reply->status, c.status) << c.what;
    if (c.status != 201) {
      EXPECT_EQ(reply->body, c.text) << c.what;
    }
  }
  // A share sees only its own subtree.
  auto outside = start_upload_job(*state_, share(sub_.object, Access::kWrite), body("x", 1));
  expect_reply(*outside, 404, "no such folder here");
}

// Size 6: "abc" at 0 gives 3. Repeated at 0, the offset is wrong, so it is 409 with received 3 as
// JSON. At 3, "defg" ends at 7, past 6, so it is 400. An empty part at 6 still gets 200 while
// receiving.
TEST_F(UploadsApiTest, PartsAnswerWhatTheUploadHolds) {
  const std::string id = start("f", 6);
  expect_reply(put(id, 0, "abc"), 200, R"({"received":3})");
  server::Response again = put(id, 0, "abc");
  expect_reply(again, 409, R"({"received":3})");
  EXPECT_EQ(*again.header("content-type"), "application/json");
  expect_reply(put(id, 3, "defg"), 400, "more bytes than the upload said it has");
  expect_reply(put(id, 3, "def"), 200, R"({"received":6})");
  expect_reply(put(id, 6, ""), 200, R"({"received":6})");
  // Another member, even with manage access, cannot find an upload started by rob's view.
  expect_reply(put(member("ann", Access::kManage), id, 6, ""), 404, "no such upload here");
  expect_reply(upload_status(*state_, view_, id), 200,
               R"({"id":")" + id + R"(","size":6,"received":6,"state":"receiving","stored":0})");
}

TEST_F(UploadsApiTest, CommitStoresOnceAllBytesHaveCome) {
  const std::string id = start("f", 3);
  ASSERT_EQ(put(id, 0, "a").status, 200);
  // 1 of 3 bytes have come, so the commit is refused and the state stays receiving.
  expect_reply(commit(id), 409, "1 of its 3 bytes have come");
  ASSERT_EQ(put(id, 1, "bc").status, 200);
  expect_reply(commit(id), 202, R"({"state":"storing"})");
  server::Response done = settled(id);
  std::optional<store::DirEntry> entry;
  {
    auto store = state_->repo->store();
    auto entries = (*store)->list_dir("docs", Id());
    ASSERT_TRUE(entries.has_value());
    for (auto& e : *entries) {
      // The stored file is found by listing the root, and its object and head must match the done
      // record.
      if (e.name.bytes() == "f") entry = e;
    }
  }
  ASSERT_TRUE(entry.has_value());
  expect_reply(done, 200,
               R"({"id":")" + id + R"(","size":3,"received":3,"state":"done","stored":3,"done":{"object":")" +
                   entry->object.fmt() + R"(","revision":")" + entry->head.fmt() + R"(","seq":)" +
                   std::to_string(head()) + "}}");
  // Repeated, a commit changes nothing; so does a part.
  expect_reply(commit(id), 202, R"({"state":"done"})");
  // Once done, the upload takes no part, even an empty one at its end.
  expect_reply(put(id, 3, ""), 409, "this upload has all its bytes");
  EXPECT_EQ(err_.str(), "");

  // A finished upload is dropped by cancel.
  expect_reply(cancel_upload(*state_, view_, id), 204, "");
  expect_reply(upload_status(*state_, view_, id), 404, "no such upload here");
  expect_reply(commit(id), 404, "no such upload here");
}

TEST_F(UploadsApiTest, EmptyUploadCommitsWithoutParts) {
  // Size 0 means received equals size from the start, so the commit stores without any part.
  const std::string id = start("empty", 0);
  expect_reply(commit(id), 202, R"({"state":"storing"})");
  EXPECT_NE(settled(id).body.find(R"("state":"done")"), std::string::npos);
}

TEST_F(UploadsApiTest, FailedStoreShowsItsTextAndStaysFailed) {
  const std::string id = start("late", 1);
  ASSERT_EQ(put(id, 0, "x").status, 200);
  // The name is taken after the part but before the commit, so only the store job finds it taken.
  file(Id(), "late");
  ASSERT_EQ(commit(id).status, 202);
  expect_reply(settled(id), 200,
               R"({"id":")" + id +
                   R"(","size":1,"received":1,"state":"failed","stored":1,)"
                   R"("error":"the name was taken while it uploaded: nothing was replaced"})");
  // A failed upload stays failed: a second commit reports it and stores nothing.
  expect_reply(commit(id), 202, R"({"state":"failed"})");
}

TEST_F(UploadsApiTest, CancelWhileStoringWaitsForTheJob) {
  const std::string id = start("f", 1);
  // The state is set under the lock with no store job behind it, which is enough for cancel to
  // refuse.
  web_state(*state_).uploads->get(id, view_)->lock()->state = UploadState::kStoring;
  expect_reply(cancel_upload(*state_, view_, id), 409, "this upload is being stored, and finishes on its own");
  expect_reply(cancel_upload(*state_, member("ann", Access::kManage), id), 404, "no such upload here");
}

}  // namespace
}  // namespace tolvo::web
