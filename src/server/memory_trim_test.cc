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

// Room given back is walked once the giving back is over; pieces smaller
// than a stream's least block never wake the walk.
TEST(MemoryTrimTest, RoomGivenBackIsWalked) {
  const uint64_t before = memory_trims();
  for (int i = 0; i < 16; ++i) note_large_free(kTrimPiece);
  ASSERT_TRUE(trims_reach(before + 1));
  note_large_free(kQuietPiece);
  ASSERT_TRUE(trims_reach(before + 2));
  for (int i = 0; i < 1000; ++i) note_large_free(kQuietPiece - 1);
  std::this_thread::sleep_for(3 * kTrimEvery);
  EXPECT_EQ(memory_trims(), before + 2);
}

// Large room is walked as soon as kTrimAfter of it has come back; a
// crowd's small blocks, which it takes again as it gives them back, only
// once it stops giving them back.
TEST(TrimPacingTest, LargeRoomAtOnceSmallBlocksOnceTheyStopComing) {
  using Clock = TrimPacing::Clock;
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  TrimPacing pacing;
  const Clock::time_point t0 = Clock::now();
  EXPECT_EQ(pacing.due(), Clock::time_point::max());
  EXPECT_TRUE(pacing.given_back(kQuietPiece, t0));
  EXPECT_EQ(pacing.due(), t0 + kTrimEvery);
  // Small blocks keep coming: the walk moves with them.
  for (int ms = 100; ms <= 5000; ms += 100) EXPECT_FALSE(pacing.given_back(kQuietPiece, t0 + milliseconds(ms)));
  EXPECT_EQ(pacing.due(), t0 + milliseconds(5000) + kTrimEvery);
  // Large room, up to the bound: due at once.
  const uint64_t pieces = kTrimAfter / kTrimPiece;
  for (uint64_t i = 0; i + 1 < pieces; ++i) pacing.given_back(kTrimPiece, t0 + milliseconds(5100));
  EXPECT_EQ(pacing.due(), t0 + milliseconds(5100) + kTrimEvery);
  EXPECT_TRUE(pacing.given_back(kTrimPiece, t0 + milliseconds(5200)));
  EXPECT_EQ(pacing.due(), t0 + milliseconds(5200));

  // After a walk, nothing is due until room comes back, and then not
  // within a period of the walk.
  pacing.begin();
  EXPECT_EQ(pacing.due(), Clock::time_point::max());
  pacing.walked(t0 + milliseconds(5201), milliseconds(1));
  for (uint64_t i = 0; i < pieces; ++i) pacing.given_back(kTrimPiece, t0 + milliseconds(5300));
  EXPECT_EQ(pacing.due(), t0 + milliseconds(5201) + kTrimEvery);
  // A walk asked for on its own waits for the giving back to end.
  pacing.begin();
  pacing.walked(t0 + milliseconds(5300), milliseconds(1));
  EXPECT_TRUE(pacing.given_back(0, t0 + seconds(20)));
  EXPECT_EQ(pacing.due(), t0 + seconds(21));
}

// A walk that took long (a crowd's blocks scattered through the arenas)
// puts the next one for large room off by a thousand times its length,
// while room keeps coming back; once it stops, the walk comes a period
// after.
TEST(TrimPacingTest, ALongWalkPutsOffTheNextWhileRoomKeepsComingBack) {
  using Clock = TrimPacing::Clock;
  using std::chrono::milliseconds;
  TrimPacing pacing;
  const Clock::time_point t0 = Clock::now();
  const uint64_t pieces = kTrimAfter / kTrimPiece;
  for (uint64_t i = 0; i < pieces; ++i) pacing.given_back(kTrimPiece, t0);
  ASSERT_EQ(pacing.due(), t0);
  pacing.begin();
  const milliseconds took(600);
  const Clock::time_point end = t0 + took;
  pacing.walked(end, took);

  Clock::time_point now = end;
  for (int round = 0; round < 5; ++round) {
    for (uint64_t i = 0; i < pieces; ++i) {
      now += milliseconds(2);
      pacing.given_back(kTrimPiece, now);
    }
    EXPECT_EQ(pacing.due(), now + kTrimEvery) << "round " << round;
  }
  // Room still coming back when the spacing ends: walked then.
  const Clock::time_point spaced = end + kWalkSpacing * took;
  pacing.given_back(kTrimPiece, spaced - milliseconds(1));
  EXPECT_EQ(pacing.due(), spaced);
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
