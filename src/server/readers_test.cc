#include "server/readers.h"

#include "server/memory_trim.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/app_testing.h"
#include "protocol/base64.h"
#include "server/busy_vfs_testing.h"
#include "server/journal_api.h"
#include "server/memory_trim.h"
#include "store/data_dir.h"
#include "store/db.h"
#include "store/repo_sync.h"
#include "store/test_util.h"
#include "util/eventually_testing.h"

namespace tolvo::server {
namespace {

using testing::RawResponse;

std::string id(int n) { return fmt::format("{:032x}", n); }

// A batch with op_id n that makes a directory named name under the root.
std::string mkdir_batch(int n, std::string_view name) {
  return fmt::format(
      R"({{"op_id":"{}","device":"{}","device_name":"laptop","ops":[{{"op":"create","object":"{}",)"
      R"("revision":"{}","body":{{"content":{{"type":"dir"}},"metadata":{{"mode":1,"mtime":{{"sec":0,"nsec":0}}}}}},)"
      R"("link":{{"parent":"{}","name":"{}"}}}}]}})",
      id(1000 + n), id(7), id(2000 + n), id(3000 + n), id(0), protocol::base64_encode(name));
}

// The number after "key": in a JSON body.
uint64_t number_of(const std::string& body, std::string_view key) {
  std::string needle = fmt::format("\"{}\":", key);
  size_t at = body.find(needle);
  if (at == std::string::npos) return 0;
  return std::stoull(body.substr(at + needle.size()));
}

// Every number after "key": in a JSON body, in order.
std::vector<uint64_t> numbers_of(const std::string& body, std::string_view key) {
  std::vector<uint64_t> out;
  std::string needle = fmt::format("\"{}\":", key);
  for (size_t at = body.find(needle); at != std::string::npos; at = body.find(needle, at + 1))
    out.push_back(std::stoull(body.substr(at + needle.size())));
  return out;
}

// Every string after "key": in a JSON body, in order.
std::vector<std::string> strings_of(const std::string& body, std::string_view key) {
  std::vector<std::string> out;
  std::string needle = fmt::format("\"{}\":\"", key);
  for (size_t at = body.find(needle); at != std::string::npos; at = body.find(needle, at + 1)) {
    size_t from = at + needle.size();
    out.push_back(body.substr(from, body.find('"', from) - from));
  }
  return out;
}

class ReadersTest : public testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    ann_ = add_user("ann");
    rob_ = add_user("rob");
    ASSERT_TRUE(repo().add_folder("docs", {"ann"}));
    ASSERT_TRUE(repo().set_access("docs", "rob", protocol::Access::kWrite));
  }

  int status(const std::string& token, const std::string& method, const std::string& target) {
    auto r = call(token, method, target);
    return r ? r->status : 0;
  }

  // An 8 MiB row in the database file itself, not only its log, for reads
  // that walk many pages.
  static void add_big_table(const std::string& path) {
    auto writer = store::Connection::open(path);
    ASSERT_TRUE(writer) << writer.error().fmt();
    for (const char* sql : {"CREATE TABLE big (x BLOB)", "INSERT INTO big VALUES (randomblob(8 * 1024 * 1024))",
                            "PRAGMA wal_checkpoint(TRUNCATE)"}) {
      auto st = writer->exec(sql);
      ASSERT_TRUE(st) << sql << ": " << st.error().fmt();
    }
  }

  std::string ann_, rob_;
};

// Every committer reads the folder's head right after each commit reply,
// on whichever I/O thread its new connection lands, while readers of the
// same folder keep every I/O thread busy: the head is never behind the seq
// just answered.
TEST_F(ReadersTest, AReadAfterACommitReplySeesTheCommit) {
  constexpr int kCommitters = 6;
  constexpr int kCommits = 12;
  std::atomic<bool> done{false};
  std::atomic<int> behind{0}, failed{0};
  std::vector<std::thread> load;
  for (int i = 0; i < 3; ++i)
    load.emplace_back([&] {
      while (!done) {
        auto me = call(rob_, "GET", "/v1/me");
        if (!me || me->status != 200) ++failed;
      }
    });
  std::vector<std::thread> committers;
  for (int c = 0; c < kCommitters; ++c)
    committers.emplace_back([&, c] {
      for (int i = 0; i < kCommits; ++i) {
        int n = c * kCommits + i + 1;
        auto r = call(c % 2 ? ann_ : rob_, "POST", "/v1/ns/docs/commit", mkdir_batch(n, fmt::format("d{}", n)));
        if (!r || r->status != 200) {
          ++failed;
          continue;
        }
        uint64_t seq = number_of(r->body, "seq");
        auto info = call(c % 2 ? rob_ : ann_, "GET", "/v1/ns/docs/info");
        if (!info || info->status != 200) {
          ++failed;
          continue;
        }
        if (number_of(info->body, "head") < seq) ++behind;
      }
    });
  for (auto& t : committers) t.join();
  done = true;
  for (auto& t : load) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(behind, 0);
  EXPECT_EQ(status(ann_, "GET", "/v1/ns/docs/info"), 200);
  auto info = call(ann_, "GET", "/v1/ns/docs/info");
  ASSERT_TRUE(info);
  EXPECT_EQ(number_of(info->body, "head"), uint64_t{kCommitters * kCommits});
  // The reads ran on the I/O threads' own connections.
  EXPECT_GT(state_->readers->open_count(), 0u);
}

// Changes pages are read on pool readers while commits go on: a committer's
// next page after its commit reply holds that commit, and followers (some
// plain reads, some long polls) see every commit exactly once, in seq
// order without gaps, each page's head never behind its rows.
TEST_F(ReadersTest, ChangesPagesSeeEveryAnsweredCommitWhileCommitsGoOn) {
  constexpr int kCommitters = 4;
  constexpr int kCommits = 15;
  constexpr uint64_t kTotal = kCommitters * kCommits;
  constexpr int kFollowers = 6;
  std::atomic<int> failed{0}, missing{0};
  std::vector<std::thread> committers;
  for (int c = 0; c < kCommitters; ++c)
    committers.emplace_back([&, c] {
      for (int i = 0; i < kCommits; ++i) {
        int n = c * kCommits + i + 1;
        auto r = call(c % 2 ? ann_ : rob_, "POST", "/v1/ns/docs/commit", mkdir_batch(n, fmt::format("d{}", n)));
        if (!r || r->status != 200) {
          ++failed;
          continue;
        }
        uint64_t seq = number_of(r->body, "seq");
        auto page = call(c % 2 ? rob_ : ann_, "GET", fmt::format("/v1/ns/docs/changes?after={}&limit=1", seq - 1));
        if (!page || page->status != 200) {
          ++failed;
          continue;
        }
        auto seqs = numbers_of(page->body, "seq");
        auto op_ids = strings_of(page->body, "op_id");
        if (seqs != std::vector<uint64_t>{seq} || op_ids != std::vector<std::string>{id(1000 + n)}) ++missing;
      }
    });
  std::vector<std::set<std::string>> seen(kFollowers);
  std::atomic<int> out_of_order{0};
  std::vector<std::thread> followers;
  for (int f = 0; f < kFollowers; ++f)
    followers.emplace_back([&, f] {
      uint64_t after = 0;
      while (after < kTotal && failed == 0) {
        std::string wait = f % 2 ? "&wait=30" : "";
        auto page = call(rob_, "GET", fmt::format("/v1/ns/docs/changes?after={}&limit=4{}", after, wait));
        if (!page || page->status != 200) {
          ++failed;
          return;
        }
        auto seqs = numbers_of(page->body, "seq");
        auto op_ids = strings_of(page->body, "op_id");
        uint64_t head = number_of(page->body, "head");
        if (op_ids.size() != seqs.size()) ++out_of_order;
        for (size_t i = 0; i < seqs.size(); ++i) {
          if (seqs[i] != after + 1 || head < seqs[i]) ++out_of_order;
          after = seqs[i];
          if (i < op_ids.size() && !seen[f].insert(op_ids[i]).second) ++out_of_order;
        }
      }
    });
  for (auto& t : committers) t.join();
  for (auto& t : followers) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(out_of_order, 0);
  std::set<std::string> all;
  for (int n = 1; n <= static_cast<int>(kTotal); ++n) all.insert(id(1000 + n));
  for (const auto& s : seen) EXPECT_EQ(s, all);
  // The pages were read on pool readers, which went back to the free list.
  EXPECT_GT(state_->readers->idle_count(), 0u);
  EXPECT_LE(state_->readers->idle_count(), Readers::kIdleLimit);
}

// Leases held at once are distinct connections; given back, at most
// kIdleLimit stay open and the next lease takes one of them.
TEST_F(ReadersTest, LeasesAreDistinctAndTheIdleOnesBounded) {
  for (size_t held : {size_t{1}, Readers::kIdleLimit, Readers::kIdleLimit + 3}) {
    Readers readers(store::database_path(dir_.string()));
    std::set<store::Store*> given;
    {
      std::vector<Readers::Lease> leases;
      for (size_t i = 0; i < held; ++i) {
        leases.push_back(readers.lease());
        ASSERT_TRUE(leases.back());
        given.insert(&*leases.back());
        auto head = (*leases.back()).head("docs");
        ASSERT_TRUE(head) << head.error().fmt();
      }
      EXPECT_EQ(given.size(), held);
      EXPECT_EQ(readers.idle_count(), 0u);
    }
    EXPECT_EQ(readers.idle_count(), std::min(held, Readers::kIdleLimit)) << held;
    Readers::Lease again = readers.lease();
    ASSERT_TRUE(again);
    EXPECT_TRUE(given.contains(&*again)) << held;
  }
}

// Readers of their own whose pages the memory trim's walks let go of only
// when the test says: while the gate is closed, a walk waits before it
// reaches their hook. A long lease asks for a walk, which comes a second
// later; a test slower than that between the lease and its look at the
// pages would otherwise find them gone. Hooks run in the order they were
// added, so the gate's own are added before and after the readers'.
class TrimGate {
 public:
  explicit TrimGate(const std::string& db_path) {
    front_ = on_memory_trim([this] {
      std::unique_lock lock(mu_);
      opened_.wait(lock, [this] { return !closed_; });
      ++passed_;
    });
    readers_ = std::make_unique<Readers>(db_path);
    back_ = on_memory_trim([this] {
      std::lock_guard lock(mu_);
      ++through_;
    });
  }
  // Open first: a walk held at the gate holds the lock that letting go of
  // a hook takes.
  ~TrimGate() {
    open();
    back_.reset();
    readers_.reset();
    front_.reset();
  }
  TrimGate(const TrimGate&) = delete;
  TrimGate& operator=(const TrimGate&) = delete;

  Readers& readers() { return *readers_; }

  // From its return no walk reaches the readers until open(): one already
  // past the gate has gone through their hook.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    EXPECT_TRUE(tolvo::testing::eventually([this] {
      std::lock_guard lock(mu_);
      return passed_ == through_;
    }));
  }
  void open() {
    {
      std::lock_guard lock(mu_);
      closed_ = false;
    }
    opened_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable opened_;
  bool closed_ = false;
  uint64_t passed_ = 0, through_ = 0;
  std::shared_ptr<void> front_;
  std::unique_ptr<Readers> readers_;
  std::shared_ptr<void> back_;
};

// A mapped reader leased for a long read keeps the database pages it
// mapped while it sits idle for the next listing, and lets go of them once
// idle for a while: at the memory trim's next walk, which its giving back
// asks for. A copying reader (the default) maps nothing of what it walks.
TEST_F(ReadersTest, AnIdleMappedReaderLetsGoOfItsPages) {
  const std::string path = store::database_path(dir_.string());
  ASSERT_NO_FATAL_FAILURE(add_big_table(path));
  TrimGate trims(path);
  Readers& readers = trims.readers();
  auto read_big = [](Readers::Lease& lease) {
    auto stmt = lease.connection().connection().prepare("SELECT x FROM big");
    ASSERT_TRUE(stmt) << stmt.error().fmt();
    ASSERT_TRUE(stmt->first_row());
  };
  {
    Readers::Lease lease = readers.lease();
    ASSERT_TRUE(lease);
    read_big(lease);
    EXPECT_LT(store::testing::mapped_kib("/meta.sqlite"), 4096u);
  }
  auto long_lease = [&] {
    Readers::Lease lease = readers.lease(Readers::Pages::kMapped);
    ASSERT_TRUE(lease);
    read_big(lease);
    std::this_thread::sleep_for(Readers::kUnmapAfter + std::chrono::milliseconds(5));
  };
  // The walk the lease asks for waits until the pages were seen kept.
  trims.close();
  long_lease();
  EXPECT_EQ(readers.idle_count(), 1u);
  EXPECT_EQ(readers.idle_count(Readers::Pages::kMapped), 1u);
  // Kept for the next read, and not let go of before it has been idle long.
  EXPECT_GE(store::testing::mapped_kib("/meta.sqlite"), 4096u);
  readers.unmap_idle(std::chrono::hours(1));
  EXPECT_GE(store::testing::mapped_kib("/meta.sqlite"), 4096u);
  readers.unmap_idle(std::chrono::seconds(0));
  EXPECT_LT(store::testing::mapped_kib("/meta.sqlite"), 4096u);
  EXPECT_EQ(readers.idle_count(Readers::Pages::kMapped), 1u);

  // Through the memory trim: a walk comes once the reads are over, and
  // lets go of the pages of a reader idle kUnmapIdle by then.
  long_lease();
  EXPECT_GE(store::testing::mapped_kib("/meta.sqlite"), 4096u);
  const uint64_t walks = memory_trims();
  trims.open();
  // The walk counts itself after its hooks ran: wait for both.
  tolvo::testing::eventually(
      [&] { return store::testing::mapped_kib("/meta.sqlite") < 4096u && memory_trims() >= walks + 1; });
  EXPECT_LT(store::testing::mapped_kib("/meta.sqlite"), 4096u);
  EXPECT_GE(memory_trims(), walks + 1);
  EXPECT_EQ(readers.idle_count(Readers::Pages::kMapped), 1u);
}

// An I/O thread's own reader copies what it reads, as the pool's do by
// default: mapped, SQLite would unmap and map the file again at its first
// read after every commit, at nearly every request beside commits.
TEST_F(ReadersTest, AnIoThreadsReaderMapsNothing) {
  const std::string path = store::database_path(dir_.string());
  ASSERT_NO_FATAL_FAILURE(add_big_table(path));
  Readers readers(path);
  std::thread io([&] {
    store::ReadConnection* own = readers.this_thread();
    ASSERT_NE(own, nullptr);
    auto stmt = own->connection().prepare("SELECT x FROM big");
    ASSERT_TRUE(stmt) << stmt.error().fmt();
    ASSERT_TRUE(stmt->first_row());
    EXPECT_LT(store::testing::mapped_kib("/meta.sqlite"), 4096u);
  });
  io.join();
}

// The management commands work beside a running server on a connection of
// their own; what they change counts from the server's next request.
TEST_F(ReadersTest, CommandLineChangesCountAtTheNextRequest) {
  auto beside = store::Repo::open_existing(dir_.string());
  ASSERT_TRUE(beside) << beside.error().fmt();
  ASSERT_FALSE((*beside)->locked());
  // Every I/O thread has read once, so its reader is open and warm.
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(status(rob_, "GET", "/v1/me"), 200);
    ASSERT_EQ(status(rob_, "GET", "/v1/ns/docs/info"), 200);
  }

  ASSERT_TRUE((*beside)->set_access("docs", "rob", std::nullopt));
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(status(rob_, "GET", "/v1/ns/docs/info"), 404);
    auto me = call(rob_, "GET", "/v1/me");
    ASSERT_TRUE(me);
    EXPECT_EQ(me->body, R"({"user":"rob","folders":[]})");
  }
  ASSERT_TRUE((*beside)->set_access("docs", "rob", protocol::Access::kRead));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(status(rob_, "GET", "/v1/ns/docs/info"), 200);

  auto tokens = (*beside)->tokens();
  ASSERT_TRUE(tokens);
  for (const store::TokenRow& row : *tokens) {
    if (row.user == "rob") {
      ASSERT_TRUE((*beside)->remove_token(row));
    }
  }
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(status(rob_, "GET", "/v1/me"), 401);
    EXPECT_EQ(status(rob_, "GET", "/v1/ns/docs/info"), 401);
  }
  ASSERT_TRUE((*beside)->add_token("rob", "another-of-rob", "test"));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(status("another-of-rob", "GET", "/v1/me"), 200);
  EXPECT_EQ(status(ann_, "GET", "/v1/me"), 200);
}

// Without readers (a reader that cannot be opened) every read goes to the
// pool and is answered the same.
class NoReadersTest : public testing::AppTest {
 protected:
  void SetUp() override {
    start([](AppState& state) { state.readers = std::make_shared<Readers>("/nonexistent/dir/meta.sqlite"); });
  }
};

TEST_F(NoReadersTest, AReaderThatCannotOpenSendsTheReadToThePool) {
  std::string token = add_user("ann");
  ASSERT_TRUE(repo().add_folder("docs", {"ann"}));
  for (int i = 0; i < 4; ++i) {
    auto me = call(token, "GET", "/v1/me");
    ASSERT_TRUE(me);
    EXPECT_EQ(me->status, 200);
    EXPECT_NE(me->body.find(R"({"folder":"docs","access":"manage")"), std::string::npos) << me->body;
    auto info = call(token, "GET", "/v1/ns/docs/info");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->status, 200);
  }
  EXPECT_EQ(state_->readers->open_count(), 0u);
}

// Readers that find the database busy send their reads to the writer, and
// the replies are the same. The VFS goes in after the writer is open and
// before anything reads, so only the readers (opened on demand later) go
// through it. A reader reads its file again after a commit, so each busy
// read below follows a commit; no background task runs, since one reading
// the new commit on an idle reader would spare the test's read its files.
class BusyReadersTest : public testing::AppTest {
 protected:
  void SetUp() override {
    start([this](AppState&) { vfs_ = std::make_unique<testing::BusyVfs>(); }, 4, false);
    ann_ = add_user("ann");
    ASSERT_TRUE(repo().add_folder("docs", {"ann"}));
  }

  // The next commit, whatever the VFS does to the readers.
  void commit() {
    ++commits_;
    auto r = call(ann_, "POST", "/v1/ns/docs/commit", mkdir_batch(commits_, fmt::format("d{}", commits_)));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
  }

  // Declared after the fixture's state: goes after TearDown closed the
  // readers.
  std::unique_ptr<testing::BusyVfs> vfs_;
  std::string ann_;
  int commits_ = 0;
};

// read_job on a thread that may wait: a busy reader's read runs again on
// the writer; otherwise it runs once, on a reader.
TEST_F(BusyReadersTest, ReadJobFallsBackToTheWriterWhenBusy) {
  for (int i = 0; i < 3; ++i) commit();
  store::Store* writer = &**state_->repo->store();
  for (bool busy : {true, false, true, false}) {
    // A reader open and idle, then a commit it has not read.
    auto warm = [](store::Store& store) { return store.head("docs"); };
    ASSERT_TRUE(read_job(*state_, warm));
    commit();
    vfs_->arm(busy);
    uint64_t refused = vfs_->refusals();
    std::vector<bool> on_writer;  // per call of the read
    auto read = [&](store::Store& store) {
      on_writer.push_back(&store == writer);
      return store::read_changes_page(store, "docs", 1, 100, kChangesPageBudget, true);
    };
    auto page = read_job(*state_, read);
    vfs_->arm(false);
    ASSERT_TRUE(page) << page.error().fmt();
    // Busy: the reader's try, then the writer's; a reader opened while
    // busy (another job took the idle one) fails before the read is called.
    ASSERT_FALSE(on_writer.empty());
    EXPECT_EQ(on_writer.back(), busy);
    EXPECT_EQ(std::count(on_writer.begin(), on_writer.end(), true), busy ? 1 : 0);
    EXPECT_EQ(vfs_->refusals() > refused, busy);
    ASSERT_EQ(page->changes.size(), static_cast<size_t>(commits_ - 1));
    EXPECT_EQ(page->changes.front().seq, 2u);
    EXPECT_EQ(page->changes.back().seq, static_cast<uint64_t>(commits_));
    EXPECT_EQ(page->head, static_cast<uint64_t>(commits_));
  }
}

// Over HTTP: every request's inline point reads (token, access, info,
// /v1/me) and the pool's reads (changes, conflicts, the web's views and
// deleted list) answer right when the readers are busy, the same as once
// they are not.
TEST_F(BusyReadersTest, RepliesAreTheSameWhenReadersAreBusy) {
  for (int i = 0; i < 3; ++i) commit();
  const std::string targets[] = {
      "/v1/me",
      "/v1/ns/docs/info",
      "/v1/ns/docs/changes?after=1",
      "/v1/ns/docs/changes?after=0&ops=false",
      "/v1/ns/docs/changes?after=0&wait=5",
      "/v1/ns/docs/conflicts",
      "/v1/ns/docs/dir/root",
      "/v1/ns/docs/item/" + id(2001),
      "/v1/ns/docs/history/" + id(2002),
      "/v1/ns/docs/deleted",
      "/v1/ns/nodocs/info",
  };
  for (const std::string& target : targets) {
    vfs_->arm(true);
    commit();
    uint64_t refused = vfs_->refusals();
    auto busy = call(ann_, "GET", target);
    ASSERT_TRUE(busy) << target;
    EXPECT_GT(vfs_->refusals(), refused) << target;
    vfs_->arm(false);
    auto calm = call(ann_, "GET", target);
    ASSERT_TRUE(calm) << target;
    EXPECT_EQ(busy->status, target.find("nodocs") == std::string::npos ? 200 : 404) << target << " " << busy->body;
    EXPECT_EQ(busy->status, calm->status) << target;
    EXPECT_EQ(busy->body, calm->body) << target;
  }
}

}  // namespace
}  // namespace tolvo::server
