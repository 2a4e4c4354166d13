/*
 * Runs the members routes end to end through the test app. SetUp makes users ann, rob and eve, and
 * a folder docs with ann as its manager and rob as a reader. The put, revoke and list helpers send
 * requests with a user's token. The tests cover listing, refusing non-managers, body faults,
 * granting and taking back, keeping the last manager, and two managers demoting each other at
 * once.
 */
#include "server/members_api.h"

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_testing.h"

namespace tolvo::server {
namespace {

using protocol::Access;
using testing::RawResponse;

class MembersTest : public testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // add_user returns the token the helpers pass to call; eve's is not kept, since eve is only
    // ever acted on.
    ann_ = add_user("ann");
    rob_ = add_user("rob");
    add_user("eve");
    ASSERT_TRUE(repo().add_folder("docs", {"ann"}));
    ASSERT_TRUE(repo().set_access("docs", "rob", Access::kRead));
  }

  RawResponse put(const std::string& token, const std::string& user, const std::string& level) {
    // Pastes level into the JSON text, so a test can send any word as a level.
    auto r = call(token, "PUT", "/v1/ns/docs/access/" + user, R"({"access":")" + level + "\"}");
    EXPECT_TRUE(r);
    // If the call fails, the check above records it and an empty response is returned so the test
    // goes on.
    return r.value_or(RawResponse{});
  }
  RawResponse revoke(const std::string& token, const std::string& user) {
    auto r = call(token, "DELETE", "/v1/ns/docs/access/" + user);
    EXPECT_TRUE(r);
    return r.value_or(RawResponse{});
  }
  std::string list(const std::string& token) {
    auto r = call(token, "GET", "/v1/ns/docs/access");
    EXPECT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    return r->body;
  }

  std::string ann_, rob_;
};

TEST_F(MembersTest, AnyMemberListsEveryone) {
  // rob, only a reader, still sees the whole list, ordered by user name.
  EXPECT_EQ(list(rob_), R"([{"user":"ann","access":"manage"},{"user":"rob","access":"read"}])");
}

TEST_F(MembersTest, OnlyAManagerChangesAccessAndABrokenBodyIsRefusedFirst) {
  ASSERT_EQ(put(ann_, "rob", "write").status, 204);
  const std::string refusal = "only a manager of folder docs says who has access to it, and user rob is not one";
  // The targets are a manager, a user with no grant and a user that does not exist. Each gets the
  // same 403, so the level check comes before the 404 and 409 checks.
  for (const std::string target : {"ann", "eve", "nobody"}) {
    RawResponse p = put(rob_, target, "manage");
    EXPECT_EQ(p.status, 403) << target;
    EXPECT_EQ(p.body, refusal);
    RawResponse d = revoke(rob_, target);
    EXPECT_EQ(d.status, 403) << target;
    EXPECT_EQ(d.body, refusal);
  }
  // Still as rob: an unknown level word gives 422 and broken JSON gives 400, not 403, so the body
  // is judged before the caller's level.
  auto broken = call(rob_, "PUT", "/v1/ns/docs/access/eve", R"({"access":"owner"})");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->status, 422);
  auto malformed = call(rob_, "PUT", "/v1/ns/docs/access/eve", "{");
  ASSERT_TRUE(malformed);
  EXPECT_EQ(malformed->status, 400);
}

// A level given as an object: a fault in the value under its key names
// that key in the failure's path.
TEST_F(MembersTest, FaultsUnderALevelsKeyNameTheKey) {
  const std::string shape = "Failed to deserialize the JSON body into the target type: ";
  const std::string syntax = "Failed to parse the request body as JSON: ";
  struct Case {
    std::string body;
    int status;
    std::string text;
  } cases[] = {
      {R"({"access":{"read":1}})", 422,
       shape + "access.read: invalid type: integer `1`, expected unit at line 1 column 19"},
      {R"([{"manage":[]}])", 422, shape + "[0].manage: invalid type: sequence, expected unit at line 1 column 11"},
      {R"([{"write":)", 400, syntax + "[0].write: EOF while parsing a value at line 1 column 10"},
      {R"({"access":{"write":nul}})", 400, syntax + "access.write: expected ident at line 1 column 23"},
  };
  for (const Case& c : cases) {
    auto r = call(ann_, "PUT", "/v1/ns/docs/access/eve", c.body);
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->status, c.status) << c.body;
    EXPECT_EQ(r->body, c.text) << c.body;
  }
  // The list is unchanged after every fault, so no grant was made from a faulty body.
  EXPECT_EQ(list(ann_), R"([{"user":"ann","access":"manage"},{"user":"rob","access":"read"}])");
}

TEST_F(MembersTest, GrantChangeAndTakeBack) {
  EXPECT_EQ(put(ann_, "eve", "read").status, 204);
  EXPECT_EQ(put(ann_, "eve", "write").status, 204);
  // Putting the same level again still answers 204.
  EXPECT_EQ(put(ann_, "eve", "write").status, 204);
  EXPECT_EQ(list(ann_),
            R"([{"user":"ann","access":"manage"},{"user":"eve","access":"write"},{"user":"rob","access":"read"}])");
  RawResponse gone = revoke(ann_, "eve");
  EXPECT_EQ(gone.status, 204);
  EXPECT_EQ(gone.body, "");
  // No grant left: the folder is out of reach for eve.
  struct Case {
    std::string what;
    RawResponse r;
    std::string text;
  } cases[] = {
      {"revoke again", revoke(ann_, "eve"), "user eve has no access to folder docs"},
      {"unknown user first", revoke(ann_, "Eve"), "no user Eve"},
      {"unknown user on put", put(ann_, "nobody", "read"), "no user nobody"},
  };
  // The requests ran in order as the array was built: eve's second revoke, then "Eve", then
  // "nobody".
  for (const Case& c : cases) {
    EXPECT_EQ(c.r.status, 404) << c.what;
    EXPECT_EQ(c.r.body, c.text) << c.what;
  }
}

TEST_F(MembersTest, TheLastManagerStays) {
  const std::string last = "user ann is the last manager of folder docs: make another one first";
  // Both lower levels count as ann losing manage.
  for (const std::string level : {"write", "read"}) {
    RawResponse r = put(ann_, "ann", level);
    EXPECT_EQ(r.status, 409) << level;
    EXPECT_EQ(r.body, last);
  }
  EXPECT_EQ(revoke(ann_, "ann").status, 409);
  // Keeping manage is not a loss, so ann may put herself to manage again.
  EXPECT_EQ(put(ann_, "ann", "manage").status, 204);

  // With a second manager, one may step down; the other is then the last.
  ASSERT_EQ(put(ann_, "rob", "manage").status, 204);
  EXPECT_EQ(put(ann_, "ann", "write").status, 204);
  // ann now has only write, so the level check refuses her before the last-manager check applies.
  EXPECT_EQ(put(ann_, "rob", "read").status, 403);
  // rob, now the only manager, cannot take away his own grant either, since DELETE counts as
  // losing manage.
  RawResponse r = revoke(rob_, "rob");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "user rob is the last manager of folder docs: make another one first");
}

TEST_F(MembersTest, TwoManagersDemotingEachOtherAtOnce) {
  for (int round = 0; round < 5; ++round) {
    // Each round makes both users managers again, so either request alone would pass.
    ASSERT_TRUE(repo().set_access("docs", "ann", Access::kManage));
    ASSERT_TRUE(repo().set_access("docs", "rob", Access::kManage));
    auto a = std::async(std::launch::async, [&] { return put(ann_, "rob", "write"); });
    auto b = std::async(std::launch::async, [&] { return put(rob_, "ann", "write"); });
    // The second request to run finds either one manager left (409) or its own caller already
    // demoted (403).
    int sa = a.get().status, sb = b.get().status;
    // One wins; the loser is refused as the last manager's demoter, or,
    // having lost manage already when its turn came, as no manager at all.
    EXPECT_EQ((sa == 204) + (sb == 204), 1) << sa << " " << sb;
    auto grants = repo().grants("docs");
    ASSERT_TRUE(grants);
    // Exactly one manager remains, whichever request ran first.
    EXPECT_EQ(std::count_if(grants->begin(), grants->end(),
                            [](const store::UserAccess& g) { return g.access == Access::kManage; }),
              1);
  }
}

}  // namespace
}  // namespace tolvo::server
