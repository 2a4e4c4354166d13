/*
 * Checks the folder name rules and the former-name map update on their own, then drives the folder
 * routes through the app harness's call() as real users. The fixture makes ann manager and rob a
 * writer of docs, and gives bob no folder. The later tests call rename_job directly with chosen
 * RenameAsker values, to reproduce a request whose folder was renamed after it was admitted, and
 * finally race renames against member requests through former names. Throughout, they check that
 * folder routes never advance the commit counter and that store and map agree.
 */
#include "server/folders_api.h"

#include <future>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/app_testing.h"

namespace tolvo::server {
namespace {

using testing::RawResponse;

// The bounds are 1 and 64 bytes, ASCII only: a two-byte UTF-8 sequence makes "caf..." fail. A
// leading '_' passes where '.' and '-' fail.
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
  // The length is counted in characters: each three-byte sequence is one character, so 192 bytes
  // pass and one more character fails.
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

// The third rename takes back A, a former name, so the entry A disappears instead of pointing at
// itself.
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

  // EXPECT_TRUE, not ASSERT, so a missing response is recorded as a failure while the test goes on
  // with an empty RawResponse.
  RawResponse must(std::optional<RawResponse> r) {
    EXPECT_TRUE(r);
    return r.value_or(RawResponse{});
  }

  std::string ann_, rob_, bob_;
};

// An own name shows only on the folder it was set for; attic has none, so its entry has no "name"
// key.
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
  // The own name " ok" starts with a space, so it is refused even though "more" is a valid folder
  // name.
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
  // Neither creating nor renaming advances the commit counter.
  EXPECT_EQ(state_->commits.borrow(), 0u);
}

TEST_F(FoldersTest, ConcurrentCreatesOfOneName) {
  std::vector<std::future<std::optional<RawResponse>>> calls;
  // Four threads race on one name. AppState::naming lets exactly one create pass its check before
  // the others check.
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
  // if_none keeps the earlier "Work" and returns it, while if_none false replaces it.
  RawResponse kept = must(call(rob_, "PUT", "/v1/ns/docs/name", R"({"name":"Other","if_none":true})"));
  EXPECT_EQ(kept.body, R"({"name":"Work"})");
  RawResponse replaced = must(call(rob_, "PUT", "/v1/ns/docs/name", R"({"name":"Other","if_none":false})"));
  EXPECT_EQ(replaced.body, R"({"name":"Other"})");
  RawResponse bad = must(call(rob_, "PUT", "/v1/ns/docs/name", R"({"name":"tab\tinside"})"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, not_own_folder_name());

  // Deleting twice gives 204 both times.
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
  // Every refusal is a 422 that starts with this prefix, then the field, the quoted string and the
  // position.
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
  // The refused renames left the store's folder list and the former-name map as they were.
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

  // info through a former name reports the folder's current name.
  RawResponse info = must(call(ann_, "GET", "/v1/ns/B/info"));
  EXPECT_EQ(info.status, 200);
  EXPECT_NE(info.body.find(R"("folder":"A")"), std::string::npos) << info.body;
  // The commit counter is still zero after all the renames.
  EXPECT_EQ(state_->commits.borrow(), 0u);
}

// What others keep under a folder's name follows a rename that happened,
// in the order they registered, and nothing else.
TEST_F(FoldersTest, RenameObserversFollowEachRename) {
  std::vector<std::string> told;
  state_->rename_observers.push_back([&told](AppState& state, std::string_view from, std::string_view to) {
    // The store and the former names have moved already.
    std::shared_lock lock(state.former_names_lock);
    // at() would throw if the map had not yet been updated, so this also checks that the map moves
    // before observers run.
    told.push_back(fmt::format("first {} {} {}", from, to, state.former_names.at(std::string(from))));
  });
  state_->rename_observers.push_back([&told](AppState&, std::string_view from, std::string_view to) {
    told.push_back(fmt::format("second {} {}", from, to));
  });
  ASSERT_TRUE(repo().add_folder("other", {"ann"}));
  struct Case {
    RenameAsker asker;
    std::string to;
    int status;
  } cases[] = {
      {{"docs", "docs", "ann"}, "papers", 200},
      {{"papers", "docs", "ann"}, "papers", 200},  // already its name
      {{"papers", "papers", "ann"}, "other", 409},
      {{"ghost", "ghost", "ann"}, "elsewhere", 404},
      {{"papers", "papers", "ann"}, "docs", 200},
  };
  for (const Case& c : cases) {
    auto r = rename_job(*state_, c.to, c.asker);
    ASSERT_TRUE(r) << c.asker.folder << " to " << c.to;
    EXPECT_EQ(r->status, c.status) << c.asker.folder << " to " << c.to;
  }
  EXPECT_EQ(told, (std::vector<std::string>{"first docs papers papers", "second docs papers",
                                            "first papers docs docs", "second papers docs"}));
}

// The job of a rename whose request was admitted under a name that another
// rename has moved on since.
TEST_F(FoldersTest, ARenameJobFindsItsFolderByItsNameOfNow) {
  ASSERT_EQ(must(call(ann_, "POST", "/v1/ns/docs/rename", R"({"folder":"papers"})")).status, 200);
  struct Case {
    RenameAsker asker;
    std::string to;
    int status;
    std::string body;
  } cases[] = {
      {{"docs", "docs", "ann"}, "letters", 200, R"({"folder":"letters"})"},
      {{"papers", "docs", "ann"}, "letters", 200, R"({"folder":"letters"})"},
      {{"docs", "papers", "ann"}, "papers", 200, R"({"folder":"papers"})"},
      {{"ghost", "ghost", "ann"}, "elsewhere", 404, "no folder ghost for user ann"},
  };
  for (const Case& c : cases) {
    auto r = rename_job(*state_, c.to, c.asker);
    ASSERT_TRUE(r) << c.asker.folder << " to " << c.to;
    EXPECT_EQ(r->status, c.status) << c.asker.folder << " to " << c.to;
    EXPECT_EQ(r->body, c.body) << c.asker.folder << " to " << c.to;
  }
  EXPECT_EQ(state_->former_names, (FormerNames{{"docs", "papers"}, {"letters", "papers"}}));
  EXPECT_EQ(*repo().former_names("papers"), (std::vector<std::string>{"docs", "letters"}));
}

// A request reaches its folder by a name that a rename running at the same
// time moves on: it is served as if it came a moment later, by the folder's
// name of then, and never answered 500 (nor 409 for a name of its own).
TEST_F(FoldersTest, RenamesAndRequestsThroughFormerNamesAtOnce) {
  ASSERT_TRUE(repo().add_folder("start", {"ann"}));
  ASSERT_TRUE(repo().set_access("start", "rob", protocol::Access::kWrite));
  // Every name given so far: each reaches the folder from then on.
  std::mutex given_lock;
  std::vector<std::string> given = {"start"};
  // Picks any name given so far by index modulo the count. All such names must still reach the one
  // folder.
  auto some_name = [&](size_t i) {
    std::lock_guard lock(given_lock);
    return given[i % given.size()];
  };
  struct Seen {
    std::string what;
    int status;
    std::string body;
    std::string want_body;  // empty: any
  };
  auto seen_of = [](std::string what, const std::optional<RawResponse>& r, std::string want_body) {
    if (!r) return Seen{std::move(what), 0, "no answer", ""};
    return Seen{std::move(what), r->status, r->body, std::move(want_body)};
  };
  auto renamer = [&](int t) {
    std::vector<Seen> seen;
    for (int i = 0; i < 25; ++i) {
      // Mostly a new name; now and then a former one, taken back.
      std::string to = i % 5 == 4 ? some_name(static_cast<size_t>(t + i)) : fmt::format("t{}i{}", t, i);
      std::string via = some_name(static_cast<size_t>(t * 7 + i * 3));
      auto r = call(ann_, "POST", "/v1/ns/" + via + "/rename", R"({"folder":")" + to + "\"}");
      seen.push_back(seen_of("rename via " + via + " to " + to, r, R"({"folder":")" + to + "\"}"));
      std::lock_guard lock(given_lock);
      // Appended even if the rename failed: such a failure already fails the status check.
      given.push_back(to);
    }
    return seen;
  };
  auto member = [&](int t) {
    std::vector<Seen> seen;
    for (int i = 0; i < 30; ++i) {
      std::string via = some_name(static_cast<size_t>(t + i * 5));
      switch (i % 3) {
        case 0:
          seen.push_back(seen_of("info via " + via, call(rob_, "GET", "/v1/ns/" + via + "/info"), ""));
          break;
        case 1:
          seen.push_back(seen_of("own name via " + via,
                                 call(rob_, "PUT", "/v1/ns/" + via + "/name", R"({"name":"Work"})"),
                                 R"({"name":"Work"})"));
          break;
        default:
          seen.push_back(seen_of("changes via " + via, call(rob_, "GET", "/v1/ns/" + via + "/changes"), ""));
          break;
      }
    }
    return seen;
  };
  std::vector<std::future<std::vector<Seen>>> runs;
  for (int t = 0; t < 4; ++t) runs.push_back(std::async(std::launch::async, renamer, t));
  for (int t = 0; t < 2; ++t) runs.push_back(std::async(std::launch::async, member, t));
  for (auto& run : runs) {
    for (const Seen& s : run.get()) {
      // Every request must be 200, whichever name it came through. A rename's body must name its
      // target.
      EXPECT_EQ(s.status, 200) << s.what << ": " << s.body;
      if (!s.want_body.empty()) {
        EXPECT_EQ(s.body, s.want_body) << s.what;
      }
    }
  }

  // The store and the former-name map agree: every name given reaches the
  // one folder, under its current name.
  auto all = repo().folder_names();
  ASSERT_TRUE(all);
  std::vector<std::string> current;
  for (const std::string& n : *all) {
    // cloud and docs are the fixture's other folders; the rest must be exactly the folder being
    // renamed.
    if (n != "cloud" && n != "docs") current.push_back(n);
  }
  ASSERT_EQ(current.size(), 1u);
  FormerNames want;
  for (const std::string& n : given) {
    // Every other name ever given must point straight at the current name, with no chains.
    if (n != current[0]) want[n] = current[0];
  }
  EXPECT_EQ(state_->former_names, want);
  auto former = repo().former_names(current[0]);
  ASSERT_TRUE(former);
  // The store keeps as many former names as the map holds.
  EXPECT_EQ(former->size(), want.size());
}

}  // namespace
}  // namespace tolvo::server
