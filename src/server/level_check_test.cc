/*
 * Tests require_level in two ways. One table checks each refusal text and which case wins when
 * several fit. A loop over every level, need and way of reaching checks that a refusal comes
 * exactly when the level is below the need.
 */
#include "server/level_check.h"

#include <string>

#include <gtest/gtest.h>

namespace tolvo::server {
namespace {

using protocol::Access;

// Builds a view of folder docs for user rob by default; passing std::nullopt gives a view with no
// user, as the link rows use.
View view_of(ViewVia via, Access level, std::optional<std::string> user = "rob") {
  return View{.folder = "docs", .user = std::move(user), .root = protocol::Id::zero(), .level = level, .via = via};
}

// A member text that joins folder and user with a slash, so its use shows in the body as docs/rob.
std::string own_text(std::string_view folder, std::string_view user) {
  return std::string(folder) + "/" + std::string(user);
}

TEST(RequireLevel, RefusalTexts) {
  const ViewVia share = ViewVia::shared(protocol::Id::zero());
  struct Case {
    View view;
    Access needed;
    MemberRefusal own;
    std::string text;
  };
  // The link rows show that the link text wins even over manage. The own_text rows show that a
  // member route's own text replaces the manager text too.
  const Case cases[] = {
      {view_of(ViewVia::link(), Access::kRead, std::nullopt), Access::kWrite, nullptr, "a public link only reads"},
      // A link is named first, also when manage is needed.
      {view_of(ViewVia::link(), Access::kRead, std::nullopt), Access::kManage, nullptr, "a public link only reads"},
      {view_of(share, Access::kWrite), Access::kManage, nullptr, "only a manager of folder docs shares what is in it"},
      {view_of(ViewVia::folder(), Access::kWrite), Access::kManage, nullptr,
       "only a manager of folder docs shares what is in it"},
      {view_of(share, Access::kRead), Access::kWrite, nullptr, "this was shared with you to read only"},
      {view_of(ViewVia::folder(), Access::kRead), Access::kWrite, nullptr, "folder docs is read-only for user rob"},
      {view_of(ViewVia::folder(), Access::kRead, std::nullopt), Access::kWrite, nullptr,
       "folder docs is read-only for user "},
      // A member route with a text of its own keeps it, for manage too.
      {view_of(ViewVia::folder(), Access::kWrite), Access::kManage, own_text, "docs/rob"},
      {view_of(ViewVia::folder(), Access::kRead), Access::kWrite, own_text, "docs/rob"},
  };
  // Each case must be refused, with status 403 and exactly the expected body.
  for (const Case& c : cases) {
    auto r = require_level(c.view, c.needed, c.own);
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(r->body, c.text);
  }
}

TEST(RequireLevel, PassesAtOrAboveNeed) {
  for (Access level : {Access::kRead, Access::kWrite, Access::kManage}) {
    for (Access needed : {Access::kRead, Access::kWrite, Access::kManage}) {
      for (ViewVia via : {ViewVia::folder(), ViewVia::shared(protocol::Id::zero()), ViewVia::link()}) {
        bool refused = require_level(view_of(via, level), needed).has_value();
        EXPECT_EQ(refused, level < needed);
      }
    }
  }
}

}  // namespace
}  // namespace tolvo::server
