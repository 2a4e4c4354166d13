// The web's changes against the application as serve assembles it: the
// edit routes under the three view prefixes, the shares and users routes,
// and the changes feed that devices follow.
#include <array>
#include <cctype>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "protocol/base64.h"
#include "util/clock.h"
#include "util/eventually_testing.h"
#include "web/web_commit.h"
#include "web/web_testing.h"

namespace tolvo::web {
namespace {

using protocol::Access;
using protocol::Id;
using server::testing::RawResponse;

// 32 bytes all set to byte; builds the hash a test expects to see in an error message.
std::array<uint8_t, 32> filled(uint8_t byte) {
  std::array<uint8_t, 32> bytes;
  bytes.fill(byte);
  return bytes;
}

std::string b64(std::string_view bytes) { return protocol::base64_encode(bytes); }

// A link as the edit routes take it: the parent as its formatted Id, and the name base64-encoded.
std::string link_json(const Id& parent, std::string_view name) {
  return fmt::format(R"({{"parent":"{}","name":"{}"}})", parent.fmt(), b64(name));
}

std::string mkdir_body(const Id& parent, std::string_view name) {
  return fmt::format(R"({{"parent":"{}","name":"{}"}})", parent.fmt(), b64(name));
}

// from and to are already JSON objects, so they go in without quotes.
std::string move_body(const Id& object, const std::string& from, const std::string& to) {
  return fmt::format(R"({{"object":"{}","from":{},"to":{}}})", object.fmt(), from, to);
}

// The text of a string field of a JSON reply.
std::string field(const std::string& body, std::string_view key) {
  std::string at = fmt::format(R"("{}":")", key);
  size_t start = body.find(at);
  if (start == std::string::npos) return "";
  start += at.size();
  // Reads up to the next double quote; an absent key yields an empty string.
  return body.substr(start, body.find('"', start) - start);
}

class WebChangesHttpTest : public testing::WebAppTest {
 protected:
  // Gives the server a public-link base, so each created link carries a url built from it.
  void adjust(server::AppState& state) override { state.link_url = "https://files.example"; }
  // Without them: a long poll is seen to wait by the listeners of the
  // commit counter, which are then the polls alone.
  bool background() const override { return false; }

  // A failed call is reported and turned into a default response, so the status checks after it
  // fail instead of crashing.
  RawResponse post(const std::string& token, const std::string& target, const std::string& body) {
    auto r = call(token, "POST", target, body);
    EXPECT_TRUE(r.has_value()) << target;
    return r.value_or(RawResponse{});
  }

  // 0 when docs has no head yet.
  uint64_t head() { return repo().head("docs").value_or(0); }

  // The entry named name in parent.
  Id entry(const Id& parent, std::string_view name) {
    // Lists parent in folder docs and returns the entry whose raw name bytes match; if none
    // matches, a failure is recorded and the zero Id comes back.
    return with_store([&](store::Store& store) {
      auto listed = store.list_dir("docs", parent);
      EXPECT_TRUE(listed.has_value());
      for (const store::DirEntry& e : *listed)
        if (e.name.bytes() == name) return e.object;
      ADD_FAILURE() << "no entry " << name;
      return Id::zero();
    });
  }

  std::string share_prefix(const Id& share) { return "/v1/shared/" + share.fmt(); }
};

// cat only reads docs, so each of the four edits is refused with 403 and a message naming the
// folder and the user. Malformed JSON gets 400 rather than 403, so the body is checked before the
// permission. A request without a Content-Type gets 415.
TEST_F(WebChangesHttpTest, AReaderIsRefusedAfterItsBody) {
  const uint64_t before = head();
  const std::string bodies[] = {
      mkdir_body(tree_.a, "n"),
      move_body(tree_.empty, link_json(tree_.a, "empty"), link_json(tree_.a, "full")),
      fmt::format(R"({{"object":"{}","link":{}}})", tree_.empty.fmt(), link_json(tree_.a, "empty")),
      fmt::format(R"({{"object":"{}","revision":"{}"}})", tree_.notes.fmt(), tree_.notes_first.fmt()),
  };
  const char* edits[] = {"mkdir", "move", "delete", "restore"};
  for (size_t i = 0; i < 4; ++i) {
    const std::string target = std::string("/v1/ns/docs/") + edits[i];
    RawResponse r = post(tree_.cat, target, bodies[i]);
    EXPECT_EQ(r.status, 403) << target;
    EXPECT_EQ(r.body, "folder docs is read-only for user cat") << target;
    RawResponse broken = post(tree_.cat, target, "{\"parent\":");
    EXPECT_EQ(broken.status, 400) << target;
    auto untyped = send("POST", target, {"Authorization: Bearer " + tree_.cat}, bodies[i]);
    ASSERT_TRUE(untyped.has_value());
    EXPECT_EQ(untyped->status, 415) << target;
  }
  // None of the refused requests committed anything.
  EXPECT_EQ(head(), before);
}

TEST_F(WebChangesHttpTest, AWritingShareEditsInsideItsSubtree) {
  const std::string prefix = share_prefix(tree_.share_a_write);
  RawResponse made = post(tree_.dan, prefix + "/mkdir", mkdir_body(tree_.b, "new"));
  ASSERT_EQ(made.status, 200) << made.body;
  const Id made_id = entry(tree_.b, "new");
  // The mkdir reply gives the new object and its commit's sequence, which is the folder's new
  // head.
  EXPECT_EQ(made.body, fmt::format(R"({{"object":"{}","seq":{}}})", made_id.fmt(), head()));
  EXPECT_EQ(made.headers["content-type"], "application/json");

  struct Case {
    std::string edit;
    std::string body;
    int status;
    std::string text;
  };
  // The folder root lies outside the share, so it reads as missing (404) rather than forbidden. A
  // file as parent gives 400, and a taken name or a folder moved into itself gives 409. Restoring
  // the first revision of notes names a chunk the server lacks.
  const Case cases[] = {
      {"mkdir", mkdir_body(Id::zero(), "new"), 404, "no such folder here"},
      {"mkdir", mkdir_body(tree_.empty, "new"), 400, "that is not a folder"},
      {"mkdir", mkdir_body(tree_.a, "b"), 409, "that name is taken: reload to see what has it"},
      {"move", move_body(tree_.a, link_json(Id::zero(), "a"), link_json(Id::zero(), "z")), 404, "no such entry here"},
      {"move", move_body(tree_.empty, link_json(tree_.a, "empty"), link_json(Id::zero(), "empty")), 404,
       "no such folder here"},
      {"move", move_body(tree_.b, link_json(tree_.a, "b"), link_json(made_id, "b")), 409,
       "a folder cannot go inside itself"},
      {"move", move_body(tree_.empty, link_json(tree_.a, "empty"), link_json(tree_.a, "empty")), 400,
       "that is where it is already"},
      {"move", move_body(tree_.empty, link_json(tree_.a, "empty"), link_json(tree_.a, "b")), 409,
       "that name is taken: reload to see what has it"},
      {"delete", fmt::format(R"({{"object":"{}","link":{}}})", tree_.notes.fmt(), link_json(Id::zero(), "notes.txt")),
       404, "no such entry here"},
      {"restore", fmt::format(R"({{"object":"{}","revision":"{}"}})", tree_.notes.fmt(), tree_.notes_second.fmt()),
       400, "that is the revision it has now"},
      {"restore", fmt::format(R"({{"object":"{}","revision":"{}"}})", tree_.notes.fmt(), tree_.notes_first.fmt()),
       409, "chunk " + protocol::Hash{filled(5)}.fmt() + " is not on the server"},
      {"restore", fmt::format(R"({{"object":"{}","revision":"{}"}})", tree_.big_b.fmt(), tree_.notes_first.fmt()),
       404, "no such object here"},
      {"restore", fmt::format(R"({{"object":"{}","revision":"{}"}})", tree_.empty.fmt(), tree_.notes_first.fmt()),
       404, "no such revision here"},
  };
  const uint64_t before = head();
  for (const Case& c : cases) {
    RawResponse r = post(tree_.dan, prefix + "/" + c.edit, c.body);
    EXPECT_EQ(r.status, c.status) << c.edit << ": " << c.body;
    EXPECT_EQ(r.body, c.text) << c.edit << ": " << c.body;
  }
  // Every refused edit leaves the head where it was.
  EXPECT_EQ(head(), before);

  // b holds deep.txt and the new folder: one commit removes all three.
  RawResponse gone = post(tree_.dan, prefix + "/delete",
                          fmt::format(R"({{"object":"{}","link":{}}})", tree_.b.fmt(), link_json(tree_.a, "b")));
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(gone.body, fmt::format(R"({{"seq":{},"objects":3}})", before + 1));
  // One page from before: a single change carrying three ops, made by the web device for dan.
  auto page = repo().changes("docs", before, 10, 1 << 20);
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->changes.size(), 1u);
  EXPECT_EQ(page->changes[0].ops.size(), 3u);
  EXPECT_EQ(page->changes[0].device_name, "web");
  EXPECT_EQ(page->changes[0].device, web_device_id("dan"));
  EXPECT_EQ(page->changes[0].user, "dan");
}

TEST_F(WebChangesHttpTest, ADeviceFollowingTheFolderSeesWebChanges) {
  const uint64_t start = head();
  // A long poll waiting at the head wakes for a web mkdir.
  std::future<std::optional<RawResponse>> poll = std::async(std::launch::async, [this, start] {
    return call(tree_.bob, "GET", fmt::format("/v1/ns/docs/changes?after={}&wait=60", start));
  });
  // It listens before it first reads the head, so from then on the mkdir
  // reaches it, whenever it comes.
  ASSERT_TRUE(tolvo::testing::eventually([&] { return state_->commits.wakers_live() >= 1; }));
  RawResponse made = post(tree_.ann, "/v1/ns/docs/mkdir", mkdir_body(tree_.a, "web"));
  ASSERT_EQ(made.status, 200) << made.body;
  // The 30 s bound keeps a missed wake from hanging the run, while the poll itself may wait up to
  // 60 s.
  ASSERT_EQ(poll.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  std::optional<RawResponse> woken = poll.get();
  ASSERT_TRUE(woken.has_value());
  // The woken page holds the mkdir as seq start + 1, made by the device named web.
  EXPECT_NE(woken->body.find(fmt::format(R"("seq":{},)", start + 1)), std::string::npos) << woken->body;
  EXPECT_NE(woken->body.find(R"("device_name":"web")"), std::string::npos) << woken->body;

  RawResponse moved = post(tree_.ann, "/v1/ns/docs/move",
                           move_body(tree_.empty, link_json(tree_.a, "empty"), link_json(tree_.b, "full")));
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(moved.body, fmt::format(R"({{"seq":{}}})", start + 2));
  RawResponse gone = post(tree_.ann, "/v1/ns/docs/delete",
                          fmt::format(R"({{"object":"{}","link":{}}})", tree_.b.fmt(), link_json(tree_.a, "b")));
  ASSERT_EQ(gone.status, 200) << gone.body;

  auto page = call(tree_.bob, "GET", fmt::format("/v1/ns/docs/changes?after={}", start));
  ASSERT_TRUE(page.has_value());
  const std::string device = web_device_id("ann").fmt();
  size_t at = 0;
  // Each search starts where the last match was, so the three ops must appear in this order.
  for (const char* op : {R"("op":"create")", R"("op":"move")", R"("op":"unlink")"}) {
    at = page->body.find(op, at);
    EXPECT_NE(at, std::string::npos) << op << " in " << page->body;
  }
  EXPECT_NE(page->body.find(R"("device":")" + device + R"(","device_name":"web")"), std::string::npos);
  // Three commits since start, so the head is start + 3.
  EXPECT_NE(page->body.find(fmt::format(R"("head":{})", start + 3)), std::string::npos) << page->body;
}

TEST_F(WebChangesHttpTest, SharesAndLinks) {
  // A link opens without a sign-in; its address is shown once the server
  // has a public-link base (below: none).
  RawResponse made = post(tree_.ann, "/v1/ns/docs/shares", fmt::format(R"({{"object":"{}"}})", tree_.b.fmt()));
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string link = field(made.body, "link");
  EXPECT_EQ(link.size(), 43u);
  // The url joins the server's link base, /s/ and the link.
  EXPECT_EQ(field(made.body, "url"), "https://files.example/s/" + link);
  // A public link carries no user field.
  EXPECT_EQ(made.body.find(R"("user")"), std::string::npos);
  EXPECT_NE(made.body.find(R"("kind":"dir","path":"a/b","access":"read","by":"ann")"), std::string::npos) << made.body;
  // The link opens without a token.
  EXPECT_EQ(get("/v1/links/" + link).status, 200);

  struct Refusal {
    std::string token;
    std::string body;
    int status;
    std::string text;
  };
  // Only a manager may share (403). An unknown user or object gives 404. A public link cannot
  // grant write, and an expiry already past is refused (400).
  const Refusal refusals[] = {
      {tree_.bob, fmt::format(R"({{"object":"{}"}})", tree_.b.fmt()), 403,
       "only a manager of folder docs shares what is in it"},
      {tree_.ann, fmt::format(R"({{"object":"{}","user":"Dan"}})", tree_.b.fmt()), 404, "no user Dan"},
      {tree_.ann, fmt::format(R"({{"object":"{}"}})", std::string(32, '7')), 404, "no such object here"},
      {tree_.ann, fmt::format(R"({{"object":"{}","access":"write"}})", tree_.b.fmt()), 400, "a public link only reads"},
      {tree_.ann, fmt::format(R"({{"object":"{}","expires":1}})", tree_.b.fmt()), 400, "that time has passed"},
  };
  for (const Refusal& r : refusals) {
    RawResponse got = post(r.token, "/v1/ns/docs/shares", r.body);
    EXPECT_EQ(got.status, r.status) << r.body;
    EXPECT_EQ(got.body, r.text) << r.body;
  }
  // A malformed body gets 400 even from bob, who may not share at all, so the body is checked
  // first.
  EXPECT_EQ(post(tree_.bob, "/v1/ns/docs/shares", "{").status, 400);

  // A share to cat: in cat's list and opening its view, until removed.
  RawResponse to_cat =
      post(tree_.ann, "/v1/ns/docs/shares", fmt::format(R"({{"object":"{}","user":"cat"}})", tree_.b.fmt()));
  ASSERT_EQ(to_cat.status, 201) << to_cat.body;
  const std::string id = field(to_cat.body, "id");
  RawResponse mine = get("/v1/shared", tree_.cat);
  EXPECT_EQ(mine.status, 200);
  EXPECT_TRUE(mine.body.starts_with(R"({"shares":[{"id":")" + id + R"(","item":{"object":")" + tree_.b.fmt()))
      << mine.body;
  // The share's id opens its view prefix for cat.
  EXPECT_EQ(get(share_prefix(*Id::from_hex(id)) + "/item/root", tree_.cat).status, 200);
  RawResponse listed = get("/v1/ns/docs/shares?object=" + tree_.b.fmt(), tree_.ann);
  EXPECT_EQ(listed.status, 200);
  EXPECT_NE(listed.body.find(id), std::string::npos);
  EXPECT_EQ(get("/v1/ns/docs/shares?object=nothing", tree_.ann).body, "no such object here");
  EXPECT_EQ(get("/v1/ns/docs/shares", tree_.cat).body, "only a manager of folder docs shares what is in it");

  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Removal by the upper-case id succeeds, so share ids here match regardless of case; the second
  // delete then finds nothing.
  auto removed = call(tree_.ann, "DELETE", "/v1/ns/docs/shares/" + upper);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->status, 204);
  EXPECT_EQ(removed->body, "");
  auto again = call(tree_.ann, "DELETE", "/v1/ns/docs/shares/" + id);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, 404);
  EXPECT_EQ(again->body, "no such share here");
  // Once removed, cat's view through the share gives 404.
  RawResponse closed = get(share_prefix(*Id::from_hex(id)) + "/item/root", tree_.cat);
  EXPECT_EQ(closed.status, 404);
  EXPECT_EQ(closed.body, "no such share here");

  // The shares routes hang only under a member's folder.
  EXPECT_EQ(get("/v1/links/" + link + "/shares").status, 401);
  EXPECT_EQ(get("/v1/links/" + link + "/shares", tree_.ann).status, 404);
  EXPECT_EQ(get(share_prefix(tree_.share_a_write) + "/shares", tree_.dan).status, 404);

  RawResponse users = get("/v1/users", tree_.dan);
  EXPECT_EQ(users.status, 200);
  EXPECT_EQ(users.body, R"({"users":["ann","bob","cat","dan"]})");
}

// A server started without a public-link base shows no address.
class NoLinkUrlTest : public WebChangesHttpTest {
 protected:
  // Clearing link_url leaves links without a url field, both in the create reply and in the
  // listing.
  void adjust(server::AppState& state) override { state.link_url.reset(); }
};

TEST_F(NoLinkUrlTest, LinksHaveNoAddress) {
  RawResponse made = post(tree_.ann, "/v1/ns/docs/shares", fmt::format(R"({{"object":"{}"}})", tree_.b.fmt()));
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(field(made.body, "link").size(), 43u);
  EXPECT_EQ(made.body.find(R"("url")"), std::string::npos) << made.body;
  RawResponse listed = get("/v1/ns/docs/shares", tree_.ann);
  EXPECT_EQ(listed.body.find(R"("url")"), std::string::npos) << listed.body;
}

// The server's clock decides what has passed.
class ShareClockTest : public WebChangesHttpTest {
 protected:
  // The server reads time from a fake clock fixed at 2000000000.
  void adjust(server::AppState& state) override { state.clock = &clock_; }
  FakeClock clock_{2'000'000'000};
};

TEST_F(ShareClockTest, ExpiryMustBeLaterThanNow) {
  // An expiry equal to now counts as passed; one unit later is accepted, and the reply records
  // created as the clock's now.
  const std::string at_now = fmt::format(R"({{"object":"{}","user":"cat","expires":2000000000}})", tree_.b.fmt());
  RawResponse refused = post(tree_.ann, "/v1/ns/docs/shares", at_now);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "that time has passed");
  const std::string later = fmt::format(R"({{"object":"{}","user":"cat","expires":2000000001}})", tree_.b.fmt());
  RawResponse made = post(tree_.ann, "/v1/ns/docs/shares", later);
  EXPECT_EQ(made.status, 201) << made.body;
  EXPECT_NE(made.body.find(R"("created":2000000000,"expires":2000000001)"), std::string::npos) << made.body;
}

}  // namespace
}  // namespace tolvo::web
