#include "server/socket_share.h"

#include <cstdint>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace tolvo::server {
namespace {

constexpr uint64_t kMiB = 1 << 20;

// Each writer's mark and one write together stay within its part of the
// budget, in powers of two from kMost down to kLeast.
TEST(SocketShareTest, TheBudgetIsSplitBetweenTheWriters) {
  struct Case {
    uint64_t budget;
    size_t writers;
    size_t mark;
  };
  const Case cases[] = {
      {256 * kMiB, 0, SocketShare::kMost},
      {256 * kMiB, 1, SocketShare::kMost},
      {256 * kMiB, 512, SocketShare::kMost},
      {256 * kMiB, 513, 128 * 1024},
      {256 * kMiB, 2048, 64 * 1024},
      {256 * kMiB, 8192, SocketShare::kLeast},
      {256 * kMiB, 100000, SocketShare::kLeast},
      {375 * kMiB, 10000, SocketShare::kLeast},
      {1 * kMiB, 4, SocketShare::kMost / 2},
      {0, 1, SocketShare::kLeast},
  };
  for (const Case& c : cases) {
    SocketShare share(c.budget);
    std::vector<SocketShare::Writer> writers;
    for (size_t i = 0; i < c.writers; ++i) writers.push_back(share.writing());
    EXPECT_EQ(share.writers(), c.writers);
    EXPECT_EQ(share.low_water(), c.mark) << c.budget << " bytes, " << c.writers << " writers";
  }
}

// A writer counts from its start to its end, moved or not.
TEST(SocketShareTest, AWriterCountsUntilItEnds) {
  SocketShare share(256 * kMiB);
  {
    SocketShare::Writer first = share.writing();
    SocketShare::Writer moved = std::move(first);
    EXPECT_EQ(share.writers(), 1u);
    SocketShare::Writer second = share.writing();
    second = std::move(moved);
    EXPECT_EQ(share.writers(), 1u);
    SocketShare::Writer none;
    none = SocketShare::Writer();
    EXPECT_EQ(share.writers(), 1u);
  }
  EXPECT_EQ(share.writers(), 0u);
}

}  // namespace
}  // namespace tolvo::server
