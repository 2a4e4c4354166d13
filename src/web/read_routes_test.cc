#include "web/read_routes.h"

#include <atomic>
#include <memory>
#include <optional>
#include <tuple>
#include <string>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "server/busy_vfs_testing.h"
#include "server/readers.h"
#include "server/reply_room.h"
#include "store/data_dir.h"
#include "store/db.h"
#include "util/eventually_testing.h"

#include "web/share_views.h"
#include "web/sliced_read_testing.h"
#include "web/web_testing.h"

namespace tolvo::web {
namespace {

using protocol::Access;
using protocol::Id;
using server::Response;
using server::View;
using testing::counted_id;
using testing::seeded_member;

class ReadRoutesTest : public testing::WebTest {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    if (HasFatalFailure()) return;
    root_revision_ = seed().head("docs", Id::zero());
  }

  View member(Access level = Access::kManage) {
    return seeded_member("ann", level);
  }
  View share() {
    auto v = with_store([&](store::Store& s) { return share_view_job(s, tree_.share_a_read, "dan", 0); });
    EXPECT_TRUE(v && *v);
    return **v;
  }
  View link(const std::string& text = "link-to-a") {
    auto v = with_store([&](store::Store& s) { return link_view_job(s, text, 0); });
    EXPECT_TRUE(v && *v);
    return (*v)->view;
  }

  using Job = Result<Response> (*)(store::Store&, const View&, const Id&);
  std::string reply(Job job, const View& view, const Id& object, int status = 200) {
    Result<Response> r = with_store([&](store::Store& s) { return job(s, view, object); });
    if (!r) return "error: " + r.error().fmt();
    EXPECT_EQ(r->status, status) << r->body;
    return r->body;
  }
  std::string gold(std::string_view text) { return testing::golden(text, root_revision_); }

  Id root_revision_;
};

constexpr std::string_view kItemA =
    R"({"object":"{o1}","revision":"{r1}","kind":"dir","name":"YQ==","display":"a",)"
    R"("mtime":{"sec":1600000001,"nsec":0},"mode":493})";

TEST_F(ReadRoutesTest, MemberRootItem) {
  EXPECT_EQ(reply(item_job, member(Access::kWrite), Id::zero()),
            gold(R"({"item":{"object":"00000000000000000000000000000000","revision":"{root}","kind":"dir",)"
                 R"("display":"docs","mtime":{"sec":0,"nsec":0},"mode":0},)"
                 R"("path":[{"object":"00000000000000000000000000000000","display":"docs"}],"access":"write"})"));
}

TEST_F(ReadRoutesTest, DeepFileItemUnderEachView) {
  std::string item =
      R"({"object":"{o3}","revision":"{r3}","kind":"file","name":"ZGVlcC50eHQ=","display":"deep.txt",)"
      R"("size":7,"mtime":{"sec":1600000003,"nsec":0},"mode":420})";
  std::string below_a =
      R"({"object":"{o1}","display":"a"},{"object":"{o2}","display":"b"},{"object":"{o3}","display":"deep.txt"}])";
  EXPECT_EQ(reply(item_job, member(), tree_.deep),
            gold(R"({"item":)" + item + R"(,"path":[{"object":"00000000000000000000000000000000","display":"docs"},)" +
                 below_a + R"(,"access":"manage"})"));
  EXPECT_EQ(reply(item_job, share(), tree_.deep), gold(R"({"item":)" + item + R"(,"path":[)" + below_a + R"(,"access":"read"})"));
  EXPECT_EQ(reply(item_job, link(), tree_.deep), gold(R"({"item":)" + item + R"(,"path":[)" + below_a + R"(,"access":"read"})"));
}

TEST_F(ReadRoutesTest, SharedDirListing) {
  std::string expected =
      std::string(R"({"dir":)") + std::string(kItemA) + R"(,"path":[{"object":"{o1}","display":"a"}],"entries":[)" +
      R"({"object":"{o2}","revision":"{r2}","kind":"dir","name":"Yg==","display":"b","mtime":{"sec":1600000002,"nsec":0},"mode":493},)"
      R"({"object":"{o4}","revision":"{r4}","kind":"file","name":"ZW1wdHk=","display":"empty","size":0,"mtime":{"sec":1600000004,"nsec":0},"mode":420},)"
      R"({"object":"{o8}","revision":"{r9}","kind":"file","name":"bm90ZXMtbGluaw==","display":"notes-link","size":9,"mtime":{"sec":1600000009,"nsec":0},"mode":420},)"
      R"({"object":"{o5}","revision":"{r5}","kind":"symlink","name":"dG8tZg==","display":"to-f","mtime":{"sec":1600000005,"nsec":0},"mode":511,"target":"Zv8=","target_display":"f\\xff"}],)"
      R"("access":"read"})";
  EXPECT_EQ(reply(dir_job, share(), tree_.a), gold(expected));
  EXPECT_EQ(reply(dir_job, link(), tree_.a), gold(expected));
}

TEST_F(ReadRoutesTest, ListingIsInNameByteOrderAndUnfiltered) {
  seed().mkdir("docs", Id::zero(), ".hidden");
  std::string body = reply(dir_job, member(), Id::zero());
  std::vector<std::string> order;
  for (const char* name : {"\".hidden\"", "\"B\"", "\"_\"", "\"a\"", "\"notes.txt\""}) {
    size_t at = body.find(std::string("\"display\":") + name);
    ASSERT_NE(at, std::string::npos) << name << " in " << body;
    order.push_back(std::to_string(at));
  }
  for (size_t i = 1; i < order.size(); ++i) EXPECT_LT(std::stoul(order[i - 1]), std::stoul(order[i]));
}

// The sliced listing, run to its end as the route runs it; on pool readers
// unless the state has none.
class SlicedListingTest : public ReadRoutesTest {
 protected:
  void use_readers() {
    state_->readers = std::make_shared<server::Readers>(store::database_path(state_->repo->data()));
  }
  // The idle mapped readers. The memory trim takes idle readers out for a
  // moment while it lets go of their pages (a loaded machine lets a lease
  // run long enough for that), so wait for them to come back.
  size_t idle_mapped_readers() {
    size_t n = 0;
    tolvo::testing::eventually(
        [&] { return (n = state_->readers->idle_count(server::Readers::Pages::kMapped)) >= 2; });
    return n;
  }
  using Listing = server::Task<Response> (*)(std::shared_ptr<server::AppState>, View, Id,
                                             std::shared_ptr<const std::atomic<bool>>, size_t, ListingProbe*,
                                             std::string);
  Response listing(const View& view, const Id& object, size_t slice_rows, ListingProbe* probe = nullptr,
                   std::shared_ptr<std::atomic<bool>> gone = nullptr, Listing read = dir_listing) {
    static boost::asio::io_context io;
    io.restart();
    std::optional<Response> reply;
    boost::asio::co_spawn(io, read(state_, view, object, gone, slice_rows, probe, "reader"),
                          [&](std::exception_ptr e, Response r) {
                            if (!e) reply = std::move(r);
                          });
    io.run();
    return reply ? std::move(*reply) : server::plain_text(599, "no reply");
  }
};

// Slices smaller than, as large as and larger than a folder of four
// entries (one a link with its target) and one of five: the same replies as
// one read in one go, on a pool reader and on the writer.
TEST_F(SlicedListingTest, SameRepliesWhateverTheSlices) {
  seed().mkdir("docs", Id::zero(), ".hidden");
  // An empty folder whose name the JSON must escape.
  const Id empty = seed().mkdir("docs", Id::zero(), "\"entries\":[] \\ \n");
  for (bool readers : {false, true}) {
    if (readers) use_readers();
    for (const Id& dir : {tree_.a, Id::zero(), empty}) {
      const std::string whole = reply(dir_job, member(), dir);
      for (size_t slice : {size_t{1}, size_t{3}, size_t{4}, size_t{5}, size_t{6}, kListingSliceRows}) {
        Response r = listing(member(), dir, slice);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, whole) << "slice " << slice << (readers ? " on a reader" : " on the writer");
      }
    }
    for (const auto& [object, status, text] : {std::tuple{tree_.deep, 400, kNotAFolder},
                                               std::tuple{counted_id(0x0b, 999), 404, kNoSuchFolder}}) {
      Response r = listing(member(), object, 2);
      EXPECT_EQ(r.status, status);
      EXPECT_EQ(r.body, text);
    }
  }
}

// A folder whose links' targets make most of its listing (over 1 MiB,
// which only the rows tell): the room the reply carries covers its body
// whatever the slices, though the targets are learned as the entries are
// written, beside the next slice's read; and the reply is the one-go one.
TEST_F(SlicedListingTest, LinkTargetsLearnedWhileWritingRaiseTheRoom) {
  const Id dir = seed().mkdir("docs", Id::zero(), "links");
  for (int i = 0; i < 40; ++i) seed().symlink("docs", dir, fmt::format("l{:02}", i), std::string(4000, '\x01'));
  use_readers();
  const std::string whole = reply(dir_job, member(), dir);
  ASSERT_GT(whole.size(), server::ReplyRoom::kLargeReply);
  for (size_t slice : {size_t{1}, size_t{7}, size_t{40}, kListingSliceRows}) {
    Response r = listing(member(), dir, slice);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, whole) << "slice " << slice;
    ASSERT_NE(r.room, nullptr) << "slice " << slice;
    EXPECT_GE(std::static_pointer_cast<server::ReplyRoom::Grant>(r.room)->bytes(), r.body.size()) << "slice " << slice;
  }
  EXPECT_EQ(server::reply_room().held(), 0u);
}

// A damaged row fails the listing with the one-go reply's failure, that of
// the first damaged row, whatever the slice it falls in, though names and
// bodies are checked beside the next slice's read and the rest as rows are
// read: a damaged last name; a damaged kind before it; a damaged first
// body before both.
TEST_F(SlicedListingTest, ADamagedRowFailsTheListingAsInOneGo) {
  seed().mkdir("docs", Id::zero(), ".hidden");  // the root: .hidden, B, _, a, notes.txt
  use_readers();
  auto conn = store::Connection::open(store::database_path(state_->repo->data()));
  ASSERT_TRUE(conn) << conn.error().fmt();
  const std::string damages[] = {
      "UPDATE entries SET name = x'7a2f' WHERE parent = zeroblob(16) AND name = CAST('notes.txt' AS BLOB)",
      "UPDATE objects SET kind = 'folder' WHERE id = "
      "(SELECT object FROM entries WHERE parent = zeroblob(16) AND name = CAST('a' AS BLOB))",
      "UPDATE revisions SET body = x'01ff' WHERE id = (SELECT o.head FROM objects o JOIN entries e "
      "ON e.ns = o.ns AND e.object = o.id WHERE e.parent = zeroblob(16) AND e.name = CAST('.hidden' AS BLOB))",
  };
  const char* named[] = {"a stored name is not valid", "unknown object kind",
                         "a revision's body in the database does not parse"};
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(conn->exec(damages[i])) << damages[i];
    // The one-go job's failure, which its route answers with a 500 of the
    // chain.
    const std::string failed = reply(dir_job, member(), Id::zero());
    ASSERT_TRUE(failed.starts_with("error: " + std::string(named[i]))) << failed;
    for (size_t slice : {size_t{1}, size_t{2}, size_t{4}, kListingSliceRows}) {
      Response r = listing(member(), Id::zero(), slice);
      EXPECT_EQ(r.status, 500) << "slice " << slice;
      EXPECT_EQ("error: " + r.body, failed) << "slice " << slice;
    }
  }
  EXPECT_EQ(server::reply_room().held(), 0u);
}

// The same for histories: of two revisions (notes) and of the root's many.
TEST_F(SlicedListingTest, SameHistoriesWhateverTheSlices) {
  for (bool readers : {false, true}) {
    if (readers) use_readers();
    for (const Id& object : {tree_.notes, Id::zero()}) {
      const std::string whole = reply(history_job, member(), object);
      for (size_t slice : {size_t{1}, size_t{2}, size_t{3}, kListingSliceRows}) {
        Response r = listing(member(), object, slice, nullptr, nullptr, history_listing);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, whole) << "slice " << slice << (readers ? " on a reader" : " on the writer");
      }
    }
    Response r = listing(member(), counted_id(0x0b, 999), 2, nullptr, nullptr, history_listing);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, kNoSuchObject);
  }
}

// A folder of 24 entries (one a link) read in two parts, the later on a
// second reader, for slices small enough: the one-go reply; two readers
// were leased at once. A commit made before the second reader starts
// leaves it elsewhere than the first: the first reads both parts, and the
// reply is the one-go one of before the commit.
TEST_F(SlicedListingTest, ALargeFolderIsReadInTwoPartsAsInOneGo) {
  const Id dir = seed().mkdir("docs", Id::zero(), "many");
  for (int i = 0; i < 23; ++i) seed().mkdir("docs", dir, fmt::format("f{:02}", i));
  seed().symlink("docs", dir, "f11 link", std::string(300, 'x'));
  const std::string whole = reply(dir_job, member(), dir);
  for (size_t slice : {size_t{1}, size_t{2}, size_t{3}}) {
    use_readers();
    Response r = listing(member(), dir, slice);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, whole) << "slice " << slice;
    EXPECT_EQ(idle_mapped_readers(), 2u) << "slice " << slice;
  }
  int made = 0;
  for (size_t slice : {size_t{1}, size_t{3}}) {
    use_readers();
    const std::string before = reply(dir_job, member(), dir);
    ListingProbe probe;
    probe.before_side = [&] { seed().mkdir("docs", dir, fmt::format("g{:02}", made++)); };
    Response r = listing(member(), dir, slice, &probe);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, before) << "slice " << slice;
    EXPECT_NE(reply(dir_job, member(), dir), before);
  }
  EXPECT_EQ(made, 2);
  EXPECT_EQ(server::reply_room().held(), 0u);
}

// Damaged rows in either part of a folder read in two: the failure is that
// of the first damaged row by name, as in one go, though the second part
// is read and written beside the first. Each damage is added to those
// before, each earlier than the last: a kind (checked as rows are read)
// in the second part, a body (checked as they are written) in it, a kind
// in the first part, a name in it.
TEST_F(SlicedListingTest, DamagedRowsInEitherPartFailAsInOneGo) {
  const Id dir = seed().mkdir("docs", Id::zero(), "many");
  for (int i = 0; i < 24; ++i) seed().mkdir("docs", dir, fmt::format("f{:02}", i));
  auto conn = store::Connection::open(store::database_path(state_->repo->data()));
  ASSERT_TRUE(conn) << conn.error().fmt();
  const auto object_of = [](const char* name) {
    return fmt::format("(SELECT object FROM entries WHERE name = CAST('{}' AS BLOB))", name);
  };
  const std::string damages[] = {
      "UPDATE objects SET kind = 'k20' WHERE id = " + object_of("f20"),
      "UPDATE revisions SET body = x'01ff' WHERE id = (SELECT head FROM objects WHERE id = " + object_of("f15") + ")",
      "UPDATE objects SET kind = 'k05' WHERE id = " + object_of("f05"),
      "UPDATE entries SET name = x'66303200' WHERE name = CAST('f02' AS BLOB)",
  };
  const char* named[] = {"unknown object kind \"k20\"", "a revision's body in the database does not parse",
                         "unknown object kind \"k05\"", "a stored name is not valid"};
  for (size_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(conn->exec(damages[i])) << damages[i];
    const std::string failed = reply(dir_job, member(), dir);
    ASSERT_TRUE(failed.starts_with("error: " + std::string(named[i]))) << failed;
    for (size_t slice : {size_t{1}, size_t{2}, size_t{3}, kListingSliceRows}) {
      use_readers();
      Response r = listing(member(), dir, slice);
      EXPECT_EQ(r.status, 500) << "slice " << slice;
      EXPECT_EQ("error: " + r.body, failed) << "slice " << slice;
    }
  }
  EXPECT_EQ(server::reply_room().held(), 0u);
}

// A client gone while a folder is read in two parts: both readers stop
// within their slices, before the folder is read, and give their readers
// back.
TEST_F(SlicedListingTest, BothPartsStopOnceTheClientIsGone) {
  const Id dir = seed().mkdir("docs", Id::zero(), "many");
  for (int i = 0; i < 40; ++i) seed().mkdir("docs", dir, fmt::format("f{:02}", i));
  for (uint64_t gone_at : {3, 12, 25}) {
    use_readers();
    testing::GoneAtRow at(gone_at);
    Response r = listing(member(), dir, 2, &at.probe, at.gone);
    EXPECT_EQ(r.status, 503) << gone_at;
    // Each reader may have been asking for its next row as it went.
    EXPECT_LE(at.probe.rows.load(), gone_at + 1) << gone_at;
    EXPECT_EQ(idle_mapped_readers(), 2u) << gone_at;
  }
  EXPECT_EQ(server::reply_room().held(), 0u);
}

// A pool reader whose reads fail busy (through the VFS, the memory map
// notwithstanding) sends the listing to the writer, with the same reply.
TEST_F(SlicedListingTest, BusyReadersSendTheListingToTheWriter) {
  const std::string whole = reply(dir_job, member(), tree_.a);
  {
    server::testing::BusyVfs vfs;
    use_readers();
    vfs.arm(true);
    Response r = listing(member(), tree_.a, 2);
    EXPECT_GT(vfs.refusals(), 0u);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, whole);
    state_->readers.reset();
  }
}

// A client gone halfway: the row being asked for when it went is not read,
// nor any after it, and no slice runs after.
TEST_F(SlicedListingTest, StopsWithinTheSliceItsClientWentIn) {
  seed().mkdir("docs", Id::zero(), ".hidden");  // five entries: slices of 2, 2, 1
  use_readers();
  for (uint64_t gone_at : {1, 2, 3, 5}) {
    testing::GoneAtRow at(gone_at);
    Response r = listing(member(), Id::zero(), 2, &at.probe, at.gone);
    EXPECT_EQ(r.status, 503) << gone_at;
    EXPECT_EQ(at.probe.rows, gone_at - 1) << gone_at;
    EXPECT_EQ(at.probe.slices, at.slices_then) << gone_at;
  }
}

TEST_F(ReadRoutesTest, Refusals) {
  struct Case {
    const char* what;
    Job job;
    View view;
    Id object;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {"item outside the share", item_job, share(), tree_.big_b, 404, "no such object here"},
      {"item: folder root in a share", item_job, share(), Id::zero(), 404, "no such object here"},
      {"item of nothing", item_job, member(), counted_id(0x0b, 999), 404, "no such object here"},
      {"dir of a file", dir_job, member(), tree_.deep, 400, "that is not a folder"},
      {"dir of a symlink", dir_job, share(), tree_.to_f, 400, "that is not a folder"},
      {"dir outside the share", dir_job, share(), tree_.big_b, 404, "no such folder here"},
      {"dir of nothing", dir_job, member(), counted_id(0x0b, 999), 404, "no such folder here"},
      {"dir: root of a file link", dir_job, link("link-to-notes"), tree_.notes, 400, "that is not a folder"},
      {"history outside the share", history_job, share(), tree_.big_b, 404, "no such object here"},
      {"history of nothing", history_job, member(), counted_id(0x0b, 999), 404, "no such object here"},
  };
  for (const Case& c : cases) EXPECT_EQ(reply(c.job, c.view, c.object, c.status), c.text) << c.what;
}

TEST_F(ReadRoutesTest, HistoryNewestFirstWithWhatTheJournalSays) {
  EXPECT_EQ(reply(history_job, share(), tree_.notes),
            gold(R"({"revisions":[)"
                 R"({"revision":"{r9}","seq":9,"time":1700000009,"user":"bob","device_name":"seeder","kind":"file","size":9,"mode":420,"mtime":{"sec":1600000009,"nsec":0}},)"
                 R"({"revision":"{r8}","seq":8,"time":1700000008,"device_name":"seeder","kind":"file","size":5,"mode":420,"mtime":{"sec":1600000008,"nsec":0}}]})"));
}

TEST_F(ReadRoutesTest, RootHistoryEndsWithTheFirstRevisionNoCommitMade) {
  std::string body = reply(history_job, member(), Id::zero());
  EXPECT_TRUE(body.ends_with(gold(R"({"revision":"{root}","seq":0,"time":0,"device_name":"","kind":"dir","mode":0,)"
                                  R"("mtime":{"sec":0,"nsec":0}}]})")))
      << body;
}

TEST_F(ReadRoutesTest, HistoryShowsEachRevisionsOwnKind) {
  // The stored history of an object keeps the kind of each revision's
  // content; history_entries takes it from there, not from the object.
  store::HistoryRow dir_row{.id = counted_id(0x0e, 1), .object = counted_id(0x0b, 1), .seq = 3,
                            .body = testing::WebSeed::dir_body(1, 0700), .time = 5, .device_name = "d",
                            .user = std::nullopt};
  store::HistoryRow link_row{.id = counted_id(0x0e, 2), .object = counted_id(0x0b, 1), .seq = 2,
                             .body = testing::WebSeed::symlink_body("t"), .time = 4, .device_name = "d",
                             .user = "u"};
  auto entries = history_entries({dir_row, link_row});
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].kind, protocol::ObjectKind::kDir);
  EXPECT_EQ(entries[0].size, std::nullopt);
  EXPECT_EQ(entries[1].kind, protocol::ObjectKind::kSymlink);
  EXPECT_EQ(entries[1].user, "u");
}

TEST_F(ReadRoutesTest, LinkInfoWithAndWithoutExpiry) {
  auto info = [&](const View& view, std::optional<int64_t> expires) {
    auto r = with_store([&](store::Store& s) { return link_info_job(s, view, expires); });
    return r ? r->body : "error: " + r.error().fmt();
  };
  EXPECT_EQ(info(link(), std::nullopt), gold(std::string(R"({"item":)") + std::string(kItemA) + "}"));
  EXPECT_EQ(info(link("link-to-notes"), testing::SeededTree::kLinkExpiry),
            gold(R"({"item":{"object":"{o8}","revision":"{r9}","kind":"file","name":"bm90ZXMudHh0",)"
                 R"("display":"notes.txt","size":9,"mtime":{"sec":1600000009,"nsec":0},"mode":420},)"
                 R"("expires":1900000000})"));
  // A link to the folder's root shows the folder's name.
  seed().link_share("docs", Id::zero(), "link-to-root", "ann");
  std::string root = info(link("link-to-root"), std::nullopt);
  EXPECT_NE(root.find(R"("display":"docs")"), std::string::npos) << root;
  EXPECT_EQ(root.find(R"("name")"), std::string::npos) << root;
}

TEST_F(ReadRoutesTest, LinkInfoOfARootWithoutARow) {
  View gone = link();
  gone.root = counted_id(0x0b, 999);
  auto r = with_store([&](store::Store& s) { return link_info_job(s, gone, std::nullopt); });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "no such link here");
}

}  // namespace
}  // namespace tolvo::web
