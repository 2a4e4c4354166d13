/*
 * Checks each operation at the end of its range where it must clamp and in the plain middle where
 * it must not.
 */
#include "util/saturating.h"

#include <limits>

#include <gtest/gtest.h>

namespace tolvo {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

TEST(Saturating, StopsAtTheEnds) {
  EXPECT_EQ(sat_add(kMax, 1), kMax);
  EXPECT_EQ(sat_add(2, 3), 5u);
  EXPECT_EQ(sat_sub(3, 5), 0u);
  EXPECT_EQ(sat_sub(5, 3), 2u);
  // kMax / 2 times 3 is about one and a half times kMax, so it clamps; zero times anything stays
  // zero.
  EXPECT_EQ(sat_mul(kMax / 2, 3), kMax);
  EXPECT_EQ(sat_mul(4096, 10), 40960u);
  EXPECT_EQ(sat_mul(0, kMax), 0u);
}

}  // namespace
}  // namespace tolvo
