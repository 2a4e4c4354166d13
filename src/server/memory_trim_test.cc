#include "server/memory_trim.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace tolvo::server {
namespace {

// Waits (without asserting how long it takes) until the walks pass n.
bool trims_reach(uint64_t n) {
  for (int i = 0; i < 600; ++i) {
    if (memory_trims() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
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

}  // namespace
}  // namespace tolvo::server
