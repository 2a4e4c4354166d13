/*
 * Tests `ChunkStoreCache` through a fixture whose lookup resolves names from a fixed map, fails
 * for unknown names and counts its calls in `lookups_`. Two names, "cloud" and "old", share one
 * directory. The tests cover failed lookups, emptying of incoming on first use, sharing between
 * names and between threads, and retrying after a failed preparation.
 */
#include "store/chunk_cache.h"

#include <atomic>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store/fs.h"
#include "store/test_util.h"

namespace tolvo::store {
namespace {

// A stand-in for the repository's folder lookup: "cloud" and its former name
// "old" share directory 636c6f7564.
class ChunkStoreCacheTest : public ::testing::Test {
 protected:
  ChunkStoreCacheTest() : ns_(tmp_.path() + "/ns"), cache_(ns_) {
    EXPECT_TRUE(create_dirs(ns_, 0777));
  }

  Result<std::shared_ptr<const ChunkStore>> get(std::string_view name) {
    // Each call counts a lookup, so a test can tell a cache hit (no new lookup) from a miss.
    return cache_.get(name, [&](std::string_view folder) -> Result<std::string> {
      ++lookups_;
      auto it = dirs_.find(std::string(folder));
      if (it == dirs_.end()) return fail("no namespace " + std::string(folder));
      return ns_ + "/" + it->second;
    });
  }
  std::string incoming(const std::string& dir) const { return ns_ + "/" + dir + "/incoming"; }

  testing::TempDir tmp_;
  std::string ns_;
  ChunkStoreCache cache_;
  // "cloud" and "old" map to the same directory, so they must get the same store.
  std::map<std::string, std::string> dirs_ = {{"cloud", "636c6f7564"}, {"old", "636c6f7564"},
                                              {"b", "62"}};
  std::atomic<int> lookups_{0};
};

TEST_F(ChunkStoreCacheTest, UnknownFolderCreatesAndCachesNothing) {
  auto r = get("nope");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fmt(), "no namespace nope");
  // An unknown folder leaves the ns directory empty.
  EXPECT_TRUE(list_dir(ns_).value().empty());
  ASSERT_FALSE(get("nope"));
  // Both failed calls reached the lookup: an error is never cached.
  EXPECT_EQ(lookups_.load(), 2);
}

TEST_F(ChunkStoreCacheTest, FirstUseRemovesLeftoversAndLaterUsesAreLookups) {
  ASSERT_TRUE(create_dirs(incoming("62"), 0777));
  // A leftover in incoming, as a crash might leave, must be removed by the first `get`.
  std::ofstream(incoming("62") + "/crashed.0123456789abcdef") << "half";
  auto first = get("b");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->dir(), ns_ + "/62");
  EXPECT_TRUE(list_dir(incoming("62")).value().empty());

  // A file written after preparation must survive: the second `get` is a hit, so lookups stay at 1
  // and incoming keeps its one file.
  std::ofstream(incoming("62") + "/in-flight") << "x";
  auto again = get("b");
  ASSERT_TRUE(again);
  EXPECT_EQ(first->get(), again->get());
  EXPECT_EQ(lookups_.load(), 1);
  EXPECT_EQ(list_dir(incoming("62")).value().size(), 1u);
}

// A store job holding the store got by one name sits between its temporary
// write and its rename while another request reaches the folder by its
// former name, or by its name again after a rename dropped the entry.
TEST_F(ChunkStoreCacheTest, AnotherNameOfAPreparedFolderNeverEmptiesIncoming) {
  auto cloud = get("cloud");
  ASSERT_TRUE(cloud);
  std::ofstream(incoming("636c6f7564") + "/in-flight") << "x";

  auto old = get("old");
  ASSERT_TRUE(old);
  EXPECT_EQ(cloud->get(), old->get());
  // `forget` drops only the name. `by_dir` still holds the store, so the next `get` of "cloud"
  // looks it up again but reuses that store without emptying incoming.
  cache_.forget("cloud");
  auto cloud_again = get("cloud");
  ASSERT_TRUE(cloud_again);
  EXPECT_EQ(cloud->get(), cloud_again->get());
  EXPECT_EQ(list_dir(incoming("636c6f7564")).value().size(), 1u);
}

TEST_F(ChunkStoreCacheTest, ManyThreadsAskingForANewFolderShareOneStore) {
  std::vector<std::thread> threads;
  std::vector<const ChunkStore*> got(16);
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      // Odd indexes ask for "cloud" and even ones for "old": eight threads each, all racing to
      // prepare one directory.
      auto r = get(i % 2 ? "cloud" : "old");
      got[i] = r ? r->get() : nullptr;
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_NE(got[0], nullptr);
  for (const ChunkStore* s : got) EXPECT_EQ(s, got[0]);
}

TEST_F(ChunkStoreCacheTest, AFailedPreparationCachesNothing) {
  // A plain file where the store directory goes makes preparation fail with an OS error.
  std::ofstream(ns_ + "/62") << "a file where the directory goes";
  auto r = get("b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::kOs);
  ASSERT_TRUE(remove_file(ns_ + "/62"));
  ASSERT_TRUE(get("b"));
  // Two lookups show that the failed `get` left nothing cached.
  EXPECT_EQ(lookups_.load(), 2);
}

}  // namespace
}  // namespace tolvo::store
