// A whole sync between two devices through the API alone: a small device
// client (device_testing.h) cuts files into chunks and manifests, asks which
// chunks the folder lacks, uploads them in packs and commits; the other
// device follows the changes feed with a long poll, downloads what it lacks,
// rebuilds the tree and compares every byte. Then changes go the other way,
// and a competing update ends in a refused batch and a conflict copy.
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/app_testing.h"
#include "server/device_testing.h"
#include "util/eventually_testing.h"

namespace tolvo::server {
namespace {

using testing::Device;
using testing::Node;
using testing::Send;
using testing::Tree;
using testing::bytes_of;

// How long a device's requests wait for their replies: a long poll spans
// the other device's whole push, which on a loaded machine under a
// sanitizer takes far longer than send()'s usual wait. The one guard's
// length, as a poll ends as soon as its news come.
constexpr int kReplyWait = std::chrono::duration_cast<std::chrono::seconds>(tolvo::testing::kEventually).count();
// The long poll itself, short of that so that a poll with no news ends in
// its empty reply rather than in the client's timeout.
constexpr int kPollWait = kReplyWait - 20;

class SyncTest : public testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    read_timeout_s_ = kReplyWait;
    ann_ = add_user("ann");
    ASSERT_TRUE(repo().add_folder("home", {"ann"}));
  }
  std::string ann_;
};

TEST_F(SyncTest, TwoDevicesSyncATree) {
  Send send = [this](const std::string& method, const std::string& target, std::vector<std::string> headers,
                     std::optional<std::string> body) { return this->send(method, target, headers, body); };
  Device a(send, ann_, "home", 0xA);
  Device b(send, ann_, "home", 0xB);

  Tree tree;
  uint32_t seed = 0;
  for (int d = 0; d < 10; ++d) {
    std::string dir = fmt::format("dir{}", d);
    tree[dir] = {Node::kDir, ""};
    tree[dir + "/inner"] = {Node::kDir, ""};
    tree[dir + "/inner/deeper"] = {Node::kDir, ""};
    for (int f = 0; f < 20; ++f) {
      std::string base = f % 3 == 0 ? dir + "/inner" : f % 3 == 1 ? dir + "/inner/deeper" : dir;
      size_t size = f % 5 == 0 ? 0 : static_cast<size_t>(100 + 997 * f);
      tree[fmt::format("{}/file{}.txt", base, f)] = {Node::kFile, bytes_of(size, ++seed)};
    }
    tree[dir + "/link"] = {Node::kLink, "inner/file0.txt"};
  }
  tree["big1.bin"] = {Node::kFile, bytes_of(3 * 1024 * 1024 + 17, ++seed)};
  tree["big2.bin"] = {Node::kFile, bytes_of(5 * 1024 * 1024, ++seed)};
  tree["same.bin"] = tree["big1.bin"];  // chunks the folder already has
  tree["dangling"] = {Node::kLink, "../nowhere"};
  ASSERT_GT(tree.size(), 200u);

  // B waits for news before A commits anything.
  auto waiting = std::async(std::launch::async, [&b] { return b.pull(kPollWait); });
  for (const auto& [path, node] : tree) a.create(path, node);
  EXPECT_EQ(a.push(), R"({"result":"committed","seq":1})");
  EXPECT_TRUE(waiting.get());
  b.catch_up();
  EXPECT_TRUE(b.rebuild() == tree);

  // B renames, moves, deletes and updates; A follows.
  a.catch_up();
  b.move("dir0/file2.txt", "dir0/renamed.txt");
  b.move("dir1/inner", "dir2/moved-inner");
  b.remove("dir3/link");
  b.remove("dir3/file5.txt");
  b.update("big2.bin", {Node::kFile, bytes_of(2 * 1024 * 1024 + 1, ++seed)});
  b.update("dir4/file2.txt", {Node::kFile, ""});
  EXPECT_EQ(b.push(), R"({"result":"committed","seq":2})");
  Tree after = tree;
  after["dir0/renamed.txt"] = after["dir0/file2.txt"];
  after.erase("dir0/file2.txt");
  for (auto it = after.begin(); it != after.end();) {
    if (it->first.starts_with("dir1/inner")) {
      after["dir2/moved-inner" + it->first.substr(10)] = it->second;
      it = after.erase(it);
    } else {
      ++it;
    }
  }
  after.erase("dir3/link");
  after.erase("dir3/file5.txt");
  after["big2.bin"] = {Node::kFile, bytes_of(2 * 1024 * 1024 + 1, seed)};
  after["dir4/file2.txt"] = {Node::kFile, ""};
  EXPECT_TRUE(a.pull(30));
  EXPECT_TRUE(a.rebuild() == after);

  // A competing update: both start from the same head, A commits first.
  b.catch_up();
  a.update("dir5/file8.txt", {Node::kFile, "from a"});
  b.update("dir5/file8.txt", {Node::kFile, "from b"});
  EXPECT_EQ(a.push(), R"({"result":"committed","seq":3})");
  std::string refused = b.push();
  EXPECT_NE(refused.find(R"("result":"rejected")"), std::string::npos) << refused;
  // B keeps its version beside A's as a conflict copy.
  b.catch_up();
  b.create_conflict_copy("dir5/file8 (conflict).txt", {Node::kFile, "from b"}, "dir5/file8.txt");
  EXPECT_EQ(b.push(), R"({"result":"committed","seq":4})");
  after["dir5/file8.txt"] = {Node::kFile, "from a"};
  after["dir5/file8 (conflict).txt"] = {Node::kFile, "from b"};
  a.catch_up();
  EXPECT_TRUE(a.rebuild() == after);
  auto conflicts = call(ann_, "GET", "/v1/ns/home/conflicts");
  ASSERT_TRUE(conflicts);
  EXPECT_NE(conflicts->body.find(R"("seq":4)"), std::string::npos) << conflicts->body;
}

}  // namespace
}  // namespace tolvo::server
