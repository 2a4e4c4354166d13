#include "server/memory_trim.h"

#include <malloc.h>

#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "util/eventually_testing.h"

namespace tolvo::server {
namespace {

// Waits (without asserting how long it takes) until the walks pass n.
bool trims_reach(uint64_t n) {
  return tolvo::testing::eventually([n] { return memory_trims() >= n; });
}

// A crowd's room given back is walked at once; what little is left after
// it is walked once the reads are over; pieces smaller than a stream's
// blocks never wake the walk.
TEST(MemoryTrimTest, LargeRoomGivenBackIsWalked) {
  const uint64_t before = memory_trims();
  for (int i = 0; i < 16; ++i) note_large_free(kTrimPiece);
  ASSERT_TRUE(trims_reach(before + 1));
  note_large_free(kTrimPiece);
  ASSERT_TRUE(trims_reach(before + 2));
  for (int i = 0; i < 1000; ++i) note_large_free(kTrimPiece - 1);
  std::this_thread::sleep_for(3 * kTrimEvery);
  EXPECT_EQ(memory_trims(), before + 2);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The arenas glibc has made so far: malloc_info lists each as a heap.
int arenas() {
  char* text = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  if (out == nullptr) return -1;
  malloc_info(0, out);
  std::fclose(out);
  int n = 0;
  for (std::string_view rest(text, size); rest.find("<heap nr=") != std::string_view::npos; ++n)
    rest.remove_prefix(rest.find("<heap nr=") + 1);
  std::free(text);
  return n;
}
#endif

// Threads that all allocate at once share kArenas arenas, where glibc
// alone makes up to eight a CPU.
TEST(MemoryTrimTest, ThreadsShareBoundedArenas) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator has no arenas";
#else
  if (arenas() > kArenas) GTEST_SKIP() << "glibc settled its bound before this test";
  ASSERT_TRUE(bound_arenas());
  constexpr int kThreads = 3 * kArenas;
  // Each holds its block until all have theirs, so none finds an arena
  // another thread left.
  std::barrier all(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&all] {
      void* block = std::malloc(1 << 20);
      all.arrive_and_wait();
      std::free(block);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(arenas(), kArenas);
#endif
}

}  // namespace
}  // namespace tolvo::server
