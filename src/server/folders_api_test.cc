#include "server/folders_api.h"

#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/app_testing.h"

namespace tolvo::server {
namespace {

using testing::RawResponse;

TEST(FolderNameRules, FolderNames) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"a", true},
      {std::string(64, 'x'), true},
      {"Photos_2024.old-1", true},
      {"_x", true},
      {"", false},
      {std::string(65, 'x'), false},
      {"-x", false},
      {".x", false},
      {"a b", false},
      {"a/b", false},
      {"caf\xc3\xa9", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_folder_name(c.name), c.ok) << c.name;
}

TEST(FolderNameRules, OwnNames) {
  std::string cjk64;
  for (int i = 0; i < 64; ++i) cjk64 += "\xe6\x97\xa5";
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"My photos", true},
      {cjk64, true},
      {cjk64 + "\xe6\x97\xa5", false},
      {"", false},
      {" x", false},
      {"x ", false},
      {"\xc2\xa0x", false},        // no-break space at the start
      {"x\xe3\x80\x80", false},    // ideographic space at the end
      {"a\tb", false},
      {"a\xc2\x85" "b", false},    // U+0085 inside
      {"a\xc2\xa0" "b", true},     // white space inside is kept
  };
  for (const Case& c : cases) EXPECT_EQ(is_own_folder_name(c.name), c.ok) << c.name;
}

TEST(FormerNames, ARenameRepointsDropsTheTakenBackNameAndAddsTheOldOne) {
  FormerNames names;
  rename_in_former_names(names, "A", "B");
  EXPECT_EQ(names, (FormerNames{{"A", "B"}}));
  rename_in_former_names(names, "B", "C");
  EXPECT_EQ(names, (FormerNames{{"A", "C"}, {"B", "C"}}));
  rename_in_former_names(names, "C", "A");
  EXPECT_EQ(names, (FormerNames{{"B", "A"}, {"C", "A"}}));
}

class FoldersTest : public testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    ann_ = add_user("ann");
    rob_ = add_user("rob");
    bob_ = add_user("bob");
    ASSERT_TRUE(repo().add_folder("docs", {"ann"}));
    ASSERT_TRUE(repo().set_access("docs", "rob", protocol::Access::kWrite));
  }

  RawResponse must(std::optional<RawResponse> r) {
    EXPECT_TRUE(r);
    return r.value_or(RawResponse{});
  }

  std::string ann_, rob_, bob_;
};

TEST_F(FoldersTest, Me) {
  RawResponse none = must(call(bob_, "GET", "/v1/me"));
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.headers["content-type"], "application/json");
  EXPECT_EQ(none.body, R"({"user":"bob","folders":[]})");

  ASSERT_TRUE(repo().add_folder("attic", {"ann"}));
  ASSERT_EQ(must(call(ann_, "PUT", "/v1/ns/docs/name", R"({"name":"Papers"})")).status, 200);
  EXPECT_EQ(must(call(ann_, "GET", "/v1/me")).body,
            R"({"user":"ann","folders":[{"folder":"attic","access":"manage"},)"
            R"({"folder":"docs","access":"manage","name":"Papers"}]})");
}

TEST_F(FoldersTest, Create) {
  RawResponse bare = must(call(bob_, "POST", "/v1/folders", R"({"folder":"bobs"})"));
  EXPECT_EQ(bare.status, 201);
  EXPECT_EQ(bare.body, R"({"folder":"bobs","access":"manage"})");
  RawResponse named = must(call(bob_, "POST", "/v1/folders", R"({"folder":"more","name":" ok"})"));
  EXPECT_EQ(named.status, 400);
  EXPECT_EQ(named.body, not_own_folder_name());
  named = must(call(bob_, "POST", "/v1/folders", R"({"folder":"more","name":"Mine"})"));
  EXPECT_EQ(named.status, 201);
  EXPECT_EQ(named.body, R"({"folder":"more","access":"manage","name":"Mine"})");
  EXPECT_EQ(must(call(bob_, "GET", "/v1/me")).body,
            R"({"user":"bob","folders":[{"folder":"bobs","access":"manage"},)"
            R"({"folder":"more","access":"manage","name":"Mine"}]})");

  struct Case {
    std::string body;
    int status;
    std::string text;
  } cases[] = {
      {R"({"folder":"-x"})", 400, not_folder_name("-x")},
      {R"({"folder":""})", 400, not_folder_name("")},
      {R"({"folder":"ok","name":""})", 400, not_own_folder_name()},
      {R"({"folder":"docs"})", 409, name_taken("docs")},
      {R"({"name":"x"})", 422, ""},
  };
  for (const Case& c : cases) {
    RawResponse r = must(call(bob_, "POST", "/v1/folders", c.body));
    EXPECT_EQ(r.status, c.status) << c.body;
    if (!c.text.empty()) {
      EXPECT_EQ(r.body, c.text) << c.body;
    }
  }
  // A former name is taken too.
  ASSERT_EQ(must(call(ann_, "POST", "/v1/ns/docs/rename", R"({"folder":"papers"})")).status, 200);
  RawResponse former = must(call(bob_, "POST", "/v1/folders", R"({"folder":"docs"})"));
  EXPECT_EQ(former.status, 409);
  EXPECT_EQ(former.body, name_taken("docs"));
  EXPECT_EQ(state_->commits.borrow(), 0u);
}

TEST_F(FoldersTest, ConcurrentCreatesOfOneName) {
  std::vector<std::future<std::optional<RawResponse>>> calls;
  for (int i = 0; i < 4; ++i) {
    calls.push_back(std::async(std::launch::async,
                               [this] { return call(bob_, "POST", "/v1/folders", R"({"folder":"same"})"); }));
  }
  int made = 0, taken = 0;
  for (auto& f : calls) {
    RawResponse r = must(f.get());
    made += r.status == 201;
    taken += r.status == 409;
  }
  EXPECT_EQ(made, 1);
  EXPECT_EQ(taken, 3);
}

TEST_F(FoldersTest, OwnNames) {
  RawResponse set = must(call(rob_, "PUT", "/v1/ns/docs/name", R"({"name":"Work"})"));
  EXPECT_EQ(set.status, 200);
  EXPECT_EQ(set.body, R"({"name":"Work"})");
  RawResponse kept = must(call(rob_, "PUT", "/v1/ns/docs/name", R"({"name":"Other","if_none":true})"));
  EXPECT_EQ(kept.body, R"({"name":"Work"})");
  RawResponse replaced = must(call(rob_, "PUT", "/v1/ns/docs/name", R"({"name":"Other","if_none":false})"));
  EXPECT_EQ(replaced.body, R"({"name":"Other"})");
  RawResponse bad = must(call(rob_, "PUT", "/v1/ns/docs/name", R"({"name":"tab\tinside"})"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, not_own_folder_name());

  EXPECT_EQ(must(call(rob_, "DELETE", "/v1/ns/docs/name")).status, 204);
  EXPECT_EQ(must(call(rob_, "DELETE", "/v1/ns/docs/name")).status, 204);
  EXPECT_EQ(must(call(rob_, "GET", "/v1/me")).body,
            R"({"user":"rob","folders":[{"folder":"docs","access":"write"}]})");
  // Another user's own name is theirs alone.
  EXPECT_EQ(must(call(ann_, "GET", "/v1/me")).body,
            R"({"user":"ann","folders":[{"folder":"docs","access":"manage"}]})");
}

// The found string of a refusal shows every character that would not show,
// or would fuse onto the quote, as \u{hex}.
TEST_F(FoldersTest, RefusalsQuoteInvisibleAndCombiningCharactersEscaped) {
  const std::string shape = "Failed to deserialize the JSON body into the target type: ";
  struct Case {
    std::string body;
    std::string text;
  } cases[] = {
      {R"({"name":"x","if_none":"\u0301"})",
       shape + R"(if_none: invalid type: string "\u{301}", expected a boolean at line 1 column 30)"},
      {"{\"name\":\"x\",\"if_none\":\"\xe0\xb8\xb1ok\xcd\xb8\"}",
       shape + R"(if_none: invalid type: string "\u{e31}ok\u{378}", expected a boolean at line 1 column 31)"},
      {R"({"name":"x","if_none":"a\u200b\ufe0f"})",
       shape + R"(if_none: invalid type: string "a\u{200b}\u{fe0f}", expected a boolean at line 1 column 37)"},
  };
  for (const Case& c : cases) {
    RawResponse r = must(call(rob_, "PUT", "/v1/ns/docs/name", c.body));
    EXPECT_EQ(r.status, 422) << c.body;
    EXPECT_EQ(r.body, c.text) << c.body;
  }
}

TEST_F(FoldersTest, RenameRefusals) {
  // Not a manager: 403 even for a name that breaks the rule.
  for (const char* body : {R"({"folder":"fine"})", R"({"folder":"-bad"})"}) {
    RawResponse r = must(call(rob_, "POST", "/v1/ns/docs/rename", body));
    EXPECT_EQ(r.status, 403) << body;
    EXPECT_EQ(r.body, rename_refusal("docs", "rob"));
  }
  RawResponse bad = must(call(ann_, "POST", "/v1/ns/docs/rename", R"({"folder":"-bad"})"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, not_folder_name("-bad"));
  RawResponse same = must(call(ann_, "POST", "/v1/ns/docs/rename", R"({"folder":"docs"})"));
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(same.body, R"({"folder":"docs"})");

  // Another folder's current and former names.
  ASSERT_TRUE(repo().add_folder("other", {"ann"}));
  ASSERT_EQ(must(call(ann_, "POST", "/v1/ns/other/rename", R"({"folder":"elsewhere"})")).status, 200);
  for (const char* name : {"elsewhere", "other"}) {
    RawResponse r = must(call(ann_, "POST", "/v1/ns/docs/rename", fmt::format(R"({{"folder":"{}"}})", name)));
    EXPECT_EQ(r.status, 409) << name;
    EXPECT_EQ(r.body, name_taken(name));
  }
  EXPECT_EQ(*repo().folder_names(), (std::vector<std::string>{"cloud", "docs", "elsewhere"}));
  EXPECT_EQ(state_->former_names, (FormerNames{{"other", "elsewhere"}}));
}

TEST_F(FoldersTest, RenameChainKeepsEveryFormerNameReachingTheFolder) {
  ASSERT_TRUE(repo().add_folder("A", {"ann"}));
  for (auto [from, to] : {std::pair{"A", "B"}, {"B", "C"}}) {
    RawResponse r = must(call(ann_, "POST", fmt::format("/v1/ns/{}/rename", from), fmt::format(R"({{"folder":"{}"}})", to)));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, fmt::format(R"({{"folder":"{}"}})", to));
  }
  EXPECT_EQ(state_->former_names, (FormerNames{{"A", "C"}, {"B", "C"}}));
  EXPECT_EQ(*repo().former_names("C"), (std::vector<std::string>{"A", "B"}));
  // Renamed back by one of its former names: A is taken back.
  RawResponse back = must(call(ann_, "POST", "/v1/ns/B/rename", R"({"folder":"A"})"));
  EXPECT_EQ(back.status, 200);
  EXPECT_EQ(state_->former_names, (FormerNames{{"B", "A"}, {"C", "A"}}));
  EXPECT_EQ(*repo().former_names("A"), (std::vector<std::string>{"B", "C"}));

  RawResponse info = must(call(ann_, "GET", "/v1/ns/B/info"));
  EXPECT_EQ(info.status, 200);
  EXPECT_NE(info.body.find(R"("folder":"A")"), std::string::npos) << info.body;
  EXPECT_EQ(state_->commits.borrow(), 0u);
}

}  // namespace
}  // namespace tolvo::server
