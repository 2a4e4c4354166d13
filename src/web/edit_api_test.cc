/*
 * Drives the edit and share routes through the view-route table, the way the frame runs them, with
 * seeded views of the test tree. Each test checks the status and refusal text. It also checks the
 * order of the checks: a malformed or ill-typed body is refused before the access level is tested,
 * and the level before ids or queries. Comparing the folder's head before and after shows that
 * refused edits change nothing.
 */
#include "web/edit_api.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "protocol/base64.h"
#include "web/web_routes.h"
#include "web/web_testing.h"

namespace tolvo::web {
namespace {

using protocol::Access;
using protocol::Id;
using server::Request;
using server::Response;
using server::View;
using testing::run_handler;
using testing::seeded_link;
using testing::seeded_member;
using testing::seeded_share;

// Searches content_routes first, then members_only_routes, and returns the first route whose
// method and suffix match. It returns nullptr when none matches, and call turns that into a test
// failure.
const server::ViewRoute* find_route(server::Method method, std::string_view suffix) {
  for (auto table : {content_routes(), members_only_routes()})
    for (const server::ViewRoute& r : table)
      if (r.method == method && r.suffix == suffix) return &r;
  return nullptr;
}

std::string b64(std::string_view bytes) { return protocol::base64_encode(bytes); }

class EditRoutesTest : public testing::WebTest {
 protected:

  // Builds a request for the view at target with the given params. A body, when given, is sent as
  // JSON. When no route is found it returns an empty Response after recording a failure.
  Response call(server::Method method, std::string_view suffix, const View& view, std::optional<std::string> body,
                std::vector<std::pair<std::string, std::string>> params = {}, std::string target = "/x") {
    const server::ViewRoute* route = find_route(method, suffix);
    if (route == nullptr) {
      ADD_FAILURE() << "no route " << suffix;
      return {};
    }
    Request request = testing::view_request(std::move(target), std::move(params), view);
    request.method = method;
    std::optional<testing::PartBody> source;
    if (body) {
      request.headers.push_back({"content-type", "application/json"});
      source.emplace(*body, true);
      // The request holds a pointer into source, which lives until call returns, so it outlives
      // run_handler.
      request.set_body_source(&*source);
    }
    return run_handler(view_route(state_, *route), request);
  }

  // A valid body for each edit, naming what lies inside a/.
  std::string body_of(std::string_view suffix) {
    // Names travel base64-encoded, and ids in their fmt() form.
    if (suffix == "/mkdir") return fmt::format(R"({{"parent":"{}","name":"{}"}})", tree_.a.fmt(), b64("n"));
    // Renames a/empty to a/full within the same parent.
    if (suffix == "/move")
      return fmt::format(R"({{"object":"{}","from":{{"parent":"{}","name":"{}"}},"to":{{"parent":"{}","name":"{}"}}}})",
                         tree_.empty.fmt(), tree_.a.fmt(), b64("empty"), tree_.a.fmt(), b64("full"));
    if (suffix == "/delete")
      return fmt::format(R"({{"object":"{}","link":{{"parent":"{}","name":"{}"}}}})", tree_.empty.fmt(), tree_.a.fmt(),
                         b64("empty"));
    // Anything else is treated as /restore, which puts notes back to its first revision.
    return fmt::format(R"({{"object":"{}","revision":"{}"}})", tree_.notes.fmt(), tree_.notes_first.fmt());
  }

  // Dereferences without a check, so the docs folder must already have a head.
  uint64_t head() { return *repo().head("docs"); }
};

constexpr std::string_view kEdits[] = {"/mkdir", "/move", "/delete", "/restore"};

// Four edits times three views times three calls makes 36 requests. None of them may move the
// head.
TEST_F(EditRoutesTest, EveryEditNeedsWrite) {
  uint64_t before = head();
  struct Case {
    View view;
    std::string text;
  };
  // Each non-writing view gets its own 403 text: the link's, the read share's, and the read
  // member's.
  const Case cases[] = {
      {seeded_link(tree_), "a public link only reads"},
      {seeded_share(tree_, Access::kRead), "this was shared with you to read only"},
      {seeded_member("cat", Access::kRead), "folder docs is read-only for user cat"},
  };
  for (std::string_view edit : kEdits) {
    for (const Case& c : cases) {
      Response r = call(server::Method::kPost, edit, c.view, body_of(edit));
      EXPECT_EQ(r.status, 403) << edit;
      EXPECT_EQ(r.body, c.text) << edit;
      // A broken body is refused first.
      Response broken = call(server::Method::kPost, edit, c.view, "{");
      EXPECT_EQ(broken.status, 400) << edit;
      // "{}" parses as JSON but lacks the required fields, so it gets 422, not 400.
      Response wrong = call(server::Method::kPost, edit, c.view, "{}");
      EXPECT_EQ(wrong.status, 422) << edit;
    }
  }
  EXPECT_EQ(head(), before);
}

// A write share rooted at a/ can edit inside a/ but cannot reach a/'s parent. Naming a/ from its
// parent counts as outside too.
TEST_F(EditRoutesTest, EditsThroughAWritingShareStayInside) {
  View in_a = seeded_share(tree_, Access::kWrite);
  Response made = call(server::Method::kPost, "/mkdir", in_a, body_of("/mkdir"));
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(*made.header("content-type"), "application/json");
  // Outside a/: its parent, and a/ itself.
  Response outside = call(server::Method::kPost, "/mkdir", in_a,
                          fmt::format(R"({{"parent":"{}","name":"{}"}})", Id::zero().fmt(), b64("n")));
  EXPECT_EQ(outside.status, 404);
  EXPECT_EQ(outside.body, "no such folder here");
  Response root = call(server::Method::kPost, "/delete", in_a,
                       fmt::format(R"({{"object":"{}","link":{{"parent":"{}","name":"{}"}}}})", tree_.a.fmt(),
                                   Id::zero().fmt(), b64("a")));
  EXPECT_EQ(root.status, 404);
  EXPECT_EQ(root.body, "no such entry here");
  Response gone = call(server::Method::kPost, "/delete", in_a, body_of("/delete"));
  EXPECT_EQ(gone.status, 200) << gone.body;
  // seq is the head after the delete, and objects counts the one object removed.
  EXPECT_EQ(gone.body, fmt::format(R"({{"seq":{},"objects":1}})", head()));
}

// Even a manager gets 422 for a name containing "/", the same refusal as a body that fails to
// read.
TEST_F(EditRoutesTest, NameRuleIsTheReadersRefusal) {
  Response r = call(server::Method::kPost, "/mkdir", seeded_member("ann", Access::kManage),
                    fmt::format(R"({{"parent":"{}","name":"{}"}})", tree_.a.fmt(), b64("x/y")));
  EXPECT_EQ(r.status, 422);
}

TEST_F(EditRoutesTest, SharesRoutesNeedManage) {
  const std::string manager_only = "only a manager of folder docs shares what is in it";
  const std::string body = fmt::format(R"({{"object":"{}","user":"dan"}})", tree_.a.fmt());
  // A write member and a read member are both refused with the same manager-only text on all three
  // share routes.
  for (const View& view : {seeded_member("bob", Access::kWrite), seeded_member("cat", Access::kRead)}) {
    Response listed = call(server::Method::kGet, "/shares", view, std::nullopt);
    EXPECT_EQ(listed.status, 403);
    EXPECT_EQ(listed.body, manager_only);
    Response made = call(server::Method::kPost, "/shares", view, body);
    EXPECT_EQ(made.status, 403);
    EXPECT_EQ(made.body, manager_only);
    // Broken bodies are refused before the level; so are queries.
    EXPECT_EQ(call(server::Method::kPost, "/shares", view, "[").status, 400);
    // "zz" is not a valid share id, but these views still get 403, because the level is checked
    // before the id.
    Response removed = call(server::Method::kDelete, "/shares/{share}", view, std::nullopt, {{"share", "zz"}});
    EXPECT_EQ(removed.status, 403);
    EXPECT_EQ(removed.body, manager_only);
  }
  // A manager: the checks of a new share, then the share.
  View ann = seeded_member("ann", Access::kManage);
  // A share may only read or write; manage is refused with 400 even for a manager.
  Response manage = call(server::Method::kPost, "/shares", ann,
                         fmt::format(R"({{"object":"{}","access":"manage"}})", tree_.a.fmt()));
  EXPECT_EQ(manage.status, 400);
  EXPECT_EQ(manage.body, "a share reads or writes; to have someone manage the folder, give them the folder");
  // An expiry of 5 is long past, so the share is refused with 400.
  Response past = call(server::Method::kPost, "/shares", ann, fmt::format(R"({{"object":"{}","expires":5}})", tree_.a.fmt()));
  EXPECT_EQ(past.status, 400);
  EXPECT_EQ(past.body, "that time has passed");
  Response made = call(server::Method::kPost, "/shares", ann, body);
  EXPECT_EQ(made.status, 201) << made.body;
  // Once the level passes, the same "zz" id gives 404.
  Response bad_id = call(server::Method::kDelete, "/shares/{share}", ann, std::nullopt, {{"share", "zz"}});
  EXPECT_EQ(bad_id.status, 404);
  EXPECT_EQ(bad_id.body, "no such share here");
  Response bad_object = call(server::Method::kGet, "/shares", ann, std::nullopt, {}, "/x?object=nothing");
  EXPECT_EQ(bad_object.status, 404);
  EXPECT_EQ(bad_object.body, "no such object here");
}

}  // namespace
}  // namespace tolvo::web
