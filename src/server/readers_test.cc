#include "server/readers.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/app_testing.h"
#include "protocol/base64.h"
#include "store/data_dir.h"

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

}  // namespace
}  // namespace tolvo::server
