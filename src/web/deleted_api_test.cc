// Deleted items against the application as serve assembles it: deleting
// through the web, listing, and bringing back.
#include "web/deleted_api.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "protocol/base64.h"
#include "server/heap_testing.h"
#include "server/reply_room.h"
#include "server/reply_room_testing.h"
#include "util/eventually_testing.h"
#include "web/deleted_list.h"
#include "web/sliced_read_testing.h"
#include "web/web_testing.h"

namespace tolvo::web {
namespace {

using protocol::Id;
using server::testing::RawResponse;

class DeletedHttpTest : public testing::WebAppTest {
 protected:
  RawResponse call_ok(const std::string& token, const std::string& method, const std::string& target,
                      std::optional<std::string> body = std::nullopt) {
    auto r = call(token, method, target, std::move(body));
    EXPECT_TRUE(r.has_value()) << target;
    return r.value_or(RawResponse{});
  }

  // Deletes name in parent through the web; the commit's seq.
  uint64_t remove(const Id& object, const Id& parent, const std::string& name, const std::string& ns = "docs") {
    RawResponse r = call_ok(tree_.ann, "POST", "/v1/ns/" + ns + "/delete",
                            fmt::format(R"({{"object":"{}","link":{{"parent":"{}","name":"{}"}}}})", object.fmt(),
                                        parent.fmt(), protocol::base64_encode(name)));
    EXPECT_EQ(r.status, 200) << r.body;
    return repo().head("docs").value_or(0);
  }

  RawResponse undelete(const std::string& token, const std::vector<Id>& ids, const std::string& ns = "docs") {
    std::string list;
    for (const Id& id : ids) list += (list.empty() ? "\"" : ",\"") + id.fmt() + "\"";
    return call_ok(token, "POST", "/v1/ns/" + ns + "/undelete", R"({"objects":[)" + list + "]}");
  }

  std::vector<std::string> names_in(const Id& dir) {
    return with_store([&](store::Store& store) {
      std::vector<std::string> out;
      auto listed = store.list_dir("docs", dir);
      EXPECT_TRUE(listed.has_value());
      for (const store::DirEntry& e : *listed) out.push_back(e.name.bytes());
      return out;
    });
  }

  static std::string item(const Id& x, const std::string& display, const std::string& path, bool renamed) {
    return fmt::format(R"({{"object":"{}","display":"{}","path":"{}","renamed":{}}})", x.fmt(), display, path,
                       renamed);
  }
};

TEST_F(DeletedHttpTest, DeleteListAndBringBackUnderAConflictName) {
  uint64_t gone = remove(tree_.b, tree_.a, "b");
  // A reader lists: the folder with the file deleted with it.
  RawResponse listed = get("/v1/ns/docs/deleted", tree_.cat);
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.body, fmt::format(R"({{"items":[{{"object":"{}","kind":"dir","display":"b","path":"a","seq":{},)"
                                     R"("time":{},"user":"ann","device_name":"web","size":7,"files":1}}],)"
                                     R"("complete":true}})",
                                     tree_.b.fmt(), gone, kNow));

  // The window is the server's clock's: 31 days on, the default leaves it
  // out.
  clock_.set_unix_seconds(kNow + 31 * 86400);
  EXPECT_EQ(get("/v1/ns/docs/deleted", tree_.cat).body, R"({"items":[],"complete":true})");
  EXPECT_NE(get("/v1/ns/docs/deleted?days=31", tree_.cat).body.find(tree_.b.fmt()), std::string::npos);
  clock_.set_unix_seconds(kNow);

  // Meanwhile another b is made where it was.
  RawResponse made = call_ok(tree_.bob, "POST", "/v1/ns/docs/mkdir",
                             fmt::format(R"({{"parent":"{}","name":"Yg=="}})", tree_.a.fmt()));
  ASSERT_EQ(made.status, 200) << made.body;
  RawResponse back = undelete(tree_.bob, {tree_.b});
  ASSERT_EQ(back.status, 200) << back.body;
  std::string name = fmt::format("b (conflict restored seq {})", gone);
  EXPECT_EQ(back.body, fmt::format(R"({{"seq":{},"items":[{}]}})", repo().head("docs").value_or(0),
                                   item(tree_.b, name, "a/" + name, true)));
  EXPECT_EQ(names_in(tree_.a), (std::vector<std::string>{"b", name, "empty", "notes-link", "to-f"}));
  EXPECT_EQ(names_in(tree_.b), std::vector<std::string>{"deep.txt"});
  EXPECT_EQ(get("/v1/ns/docs/deleted", tree_.cat).body, R"({"items":[],"complete":true})");
}

TEST_F(DeletedHttpTest, AFileBringsBackTheFolderDeletedAfterIt) {
  remove(tree_.deep, tree_.b, "deep.txt");
  remove(tree_.b, tree_.a, "b");
  RawResponse back = undelete(tree_.ann, {tree_.deep});
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(back.body, fmt::format(R"({{"seq":{},"items":[{}]}})", repo().head("docs").value_or(0),
                                   item(tree_.deep, "deep.txt", "a/b/deep.txt", false)));
  EXPECT_EQ(names_in(tree_.b), std::vector<std::string>{"deep.txt"});
}

TEST_F(DeletedHttpTest, TheIndexFollowsARenamedFolder) {
  remove(tree_.big_b, Id::zero(), "B");
  ASSERT_EQ(get("/v1/ns/docs/deleted", tree_.ann).status, 200);
  RawResponse renamed = call_ok(tree_.ann, "POST", "/v1/ns/docs/rename", R"({"folder":"papers"})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  bool moved = false;
  for (auto& [name, index] : deleted_indexes(*state_).entries()) moved |= name == "papers";
  EXPECT_TRUE(moved);

  RawResponse listed = get("/v1/ns/papers/deleted", tree_.ann);
  EXPECT_NE(listed.body.find(tree_.big_b.fmt()), std::string::npos) << listed.body;
  // The former name still reaches it.
  RawResponse back = undelete(tree_.ann, {tree_.big_b}, "docs");
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_NE(back.body.find(item(tree_.big_b, "B", "B", false)), std::string::npos) << back.body;
}

// A listing of 1 MiB or more takes its room before it is built: while the
// room is held elsewhere it waits holding no listing of its own, and is
// served whole once the room comes back.
TEST_F(DeletedHttpTest, ALargeListingWaitsForRoomHoldingNothing) {
  constexpr uint32_t kFiles = 6000;
  std::vector<protocol::Op> made, gone;
  for (uint32_t i = 0; i < kFiles; ++i) {
    std::string name = fmt::format("{:05}-{}", i, std::string(240, 'x'));
    Id object = testing::counted_id(0x51, i);
    made.push_back(protocol::Op{protocol::OpCreate{object, testing::counted_id(0x52, i),
                                                   testing::WebSeed::file_body(1),
                                                   protocol::Link{tree_.a, testing::name_of(name)}, std::nullopt}});
    gone.push_back(
        protocol::Op{protocol::OpUnlink{object, protocol::Link{tree_.a, testing::name_of(name)}, std::nullopt}});
  }
  seed().time = kNow - 60;
  ASSERT_GT(seed().commit("docs", std::move(made)), 0u);
  ASSERT_GT(seed().commit("docs", std::move(gone)), 0u);
  // A listing sends nothing until it is built whole, and the first replays
  // the journal too: on a loaded machine either outlasts a socket's usual
  // wait, so the client waits as long as the tests' one guard.
  read_timeout_s_ = static_cast<int>(tolvo::testing::kEventually.count());
  // The first listing brings the folder's index up to date, which stays.
  const RawResponse whole = get("/v1/ns/docs/deleted", tree_.cat);
  ASSERT_EQ(whole.status, 200);
  ASSERT_GE(whole.body.size(), 2 * server::ReplyRoom::kLargeReply);

  server::testing::ReplyRoomLimit room_limit(whole.body.size());
  auto taken = server::reply_room().try_acquire(whole.body.size());
  ASSERT_TRUE(taken && *taken);
  const uint64_t heap_before = server::testing::heap_in_use();
  auto listed = std::async(std::launch::async, [&] { return get("/v1/ns/docs/deleted", tree_.cat); });
  tolvo::testing::eventually([] { return server::reply_room().waiting() != 0; });
  ASSERT_EQ(server::reply_room().waiting(), 1u);
  const uint64_t grown = server::testing::heap_in_use() - std::min(server::testing::heap_in_use(), heap_before);
  EXPECT_LT(grown, whole.body.size() / 2) << grown;

  taken->reset();
  const RawResponse after = listed.get();
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body, whole.body);
}

TEST_F(DeletedHttpTest, RefusalsInTheirOrder) {
  struct Case {
    const char* what;
    std::string token;
    std::string method;
    std::string target;
    std::optional<std::string> body;
    int status;
    std::string text;  // empty: not compared
  };
  const std::string live = tree_.notes.fmt();
  const Case cases[] = {
      {"days not a number", tree_.cat, "GET", "/v1/ns/docs/deleted?days=abc", {}, 400, ""},
      {"days twice", tree_.cat, "GET", "/v1/ns/docs/deleted?days=1&days=2", {}, 400, ""},
      {"broken body before the level", tree_.cat, "POST", "/v1/ns/docs/undelete", "{", 400, ""},
      {"reader with an empty list", tree_.cat, "POST", "/v1/ns/docs/undelete", R"({"objects":[]})", 403,
       "folder docs is read-only for user cat"},
      {"writer with an empty list", tree_.bob, "POST", "/v1/ns/docs/undelete", R"({"objects":[]})", 400,
       "name something to bring back"},
      {"a live object", tree_.bob, "POST", "/v1/ns/docs/undelete", R"({"objects":[")" + live + R"("]})", 409,
       live + " is not deleted now: reload"},
      {"not below a share", tree_.dan, "GET", "/v1/shared/" + tree_.share_a_write.fmt() + "/deleted", {}, 404, ""},
      {"not through a link", tree_.ann, "GET", "/v1/links/link-to-a/deleted", {}, 404, ""},
  };
  for (const Case& c : cases) {
    auto r = c.token.empty() ? send(c.method, c.target) : call(c.token, c.method, c.target, c.body);
    ASSERT_TRUE(r.has_value()) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what << ": " << r->body;
    if (!c.text.empty()) {
      EXPECT_EQ(r->body, c.text) << c.what;
    }
  }
}

// The listing made a slice at a time, as the route makes it, on an
// io_context of the test's own.
class DeletedSlicesTest : public DeletedHttpTest {
 protected:
  void SetUp() override {
    DeletedHttpTest::SetUp();
    if (HasFatalFailure()) return;
    // Deletions within the default window: a folder with the file deleted
    // with it and a file beside it; two files deleted in one commit; two
    // files of one name in two folders, deleted in one commit, which the
    // order leaves as the index holds them; one long ago.
    seed().time = kNow - 40 * 86400;
    unlink(tree_.notes, Id::zero(), "notes.txt", {{tree_.notes, tree_.a, "notes-link"}});
    seed().time = kNow - 600;
    for (int i = 0; i < 2; ++i) twins_.push_back(seed().file("docs", i == 0 ? Id::zero() : tree_.a, "twin", 4));
    unlink(tree_.deep, tree_.b, "deep.txt", {{tree_.b, tree_.a, "b"}, {tree_.empty, tree_.a, "empty"}});
    unlink(tree_.big_b, Id::zero(), "B", {{tree_.underscore, Id::zero(), "_"}});
    unlink(twins_[0], Id::zero(), "twin", {{twins_[1], tree_.a, "twin"}});
  }

  struct Unlinked {
    Id object;
    Id parent;
    std::string name;
  };
  void unlink(const Id& object, const Id& parent, const std::string& name, const std::vector<Unlinked>& more = {}) {
    std::vector<protocol::Op> ops;
    ops.push_back(protocol::Op{protocol::OpUnlink{object, protocol::Link{parent, testing::name_of(name)}, std::nullopt}});
    for (const Unlinked& u : more)
      ops.push_back(
          protocol::Op{protocol::OpUnlink{u.object, protocol::Link{u.parent, testing::name_of(u.name)}, std::nullopt}});
    ASSERT_GT(seed().commit("docs", std::move(ops)), 0u);
  }

  // The listing as one job makes it.
  std::string whole(std::optional<uint32_t> days) {
    auto reply = deleted_job(deleted_indexes(*state_), repo(), *state_->clock, "docs", days);
    EXPECT_TRUE(reply) << reply.error().fmt();
    std::string json;
    if (reply) reply->to_json(json);
    return json;
  }

  server::Response listing(std::optional<uint32_t> days, size_t slice_rows, ListingProbe* probe = nullptr,
                           std::shared_ptr<std::atomic<bool>> gone = nullptr) {
    std::optional<server::Response> reply;
    boost::asio::co_spawn(io_, deleted_listing(state_, "docs", days, gone, slice_rows, probe),
                          [&](std::exception_ptr e, server::Response r) {
                            if (!e) reply = std::move(r);
                          });
    io_.run();
    io_.restart();
    return reply ? std::move(*reply) : server::plain_text(599, "no reply");
  }

  boost::asio::io_context io_;
  std::vector<Id> twins_;
};

// Slices of one record and more, up to more than there are: the bytes of
// the listing made in one go.
TEST_F(DeletedSlicesTest, SameListingWhateverTheSlices) {
  for (std::optional<uint32_t> days : {std::optional<uint32_t>(), std::optional<uint32_t>(100)}) {
    const std::string one_go = whole(days);
    ASSERT_NE(one_go.find(twins_[1].fmt()), std::string::npos) << one_go;
    EXPECT_EQ(one_go.find(tree_.notes.fmt()) != std::string::npos, days == 100u) << one_go;
    for (size_t slice : {size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{5}, size_t{6}, kListingSliceRows}) {
      server::Response r = listing(days, slice);
      EXPECT_EQ(r.status, 200) << slice;
      EXPECT_EQ(r.body, one_go) << "slice " << slice;
    }
  }
  EXPECT_EQ(get("/v1/ns/docs/deleted", tree_.cat).body, whole(std::nullopt));
}

// A client gone halfway, while the journal is replayed or the records
// listed: the row being asked for when it went is not read, nor any after
// it, and no slice runs after.
TEST_F(DeletedSlicesTest, StopsWithinTheSliceItsClientWentIn) {
  // Rows: a journal page or two, the eight records twice, then the seven
  // entries written.
  for (uint64_t gone_at : {1, 2, 4, 11, 17, 21}) {
    testing::GoneAtRow at(gone_at);
    server::Response r = listing(std::nullopt, 2, &at.probe, at.gone);
    EXPECT_EQ(r.status, 503) << gone_at;
    EXPECT_EQ(at.probe.rows, gone_at - 1) << gone_at;
    EXPECT_EQ(at.probe.slices, at.slices_then) << gone_at;
  }
}

// The index moves on between two slices (another listing replays a commit
// made meanwhile): the listing starts over and lists that state whole,
// never part of one state and part of the other.
TEST_F(DeletedSlicesTest, StartsOverWhenTheIndexMovesOn) {
  ASSERT_EQ(listing(std::nullopt, kListingSliceRows).status, 200);  // the index up to date
  std::optional<server::Response> other;
  ListingProbe probe;
  uint64_t asked = 0;
  probe.before_row = [&] {
    // The first record's row: the records to list are taken by now.
    if (++asked != 2) return;
    unlink(tree_.to_f, tree_.a, "to-f");
    boost::asio::co_spawn(io_, deleted_listing(state_, "docs", std::nullopt, nullptr),
                          [&](std::exception_ptr e, server::Response r) {
                            if (!e) other = std::move(r);
                          });
  };
  server::Response r = listing(std::nullopt, 1, &probe);
  ASSERT_TRUE(other);
  const std::string after = whole(std::nullopt);
  EXPECT_NE(after.find(tree_.to_f.fmt()), std::string::npos) << after;
  EXPECT_EQ(other->body, after);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, after);
}

}  // namespace
}  // namespace tolvo::web
