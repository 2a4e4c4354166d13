/*
 * Checks that system bytes differ between two draws and that two FakeRandoms with one seed give
 * equal bytes.
 */
#include "util/random.h"

#include <array>

#include <gtest/gtest.h>

namespace tolvo {
namespace {

TEST(RandomTest, SystemFillsAndDiffers) {
  std::array<uint8_t, 32> a{}, b{};
  ASSERT_TRUE(Random::system().fill(a));
  ASSERT_TRUE(Random::system().fill(b));
  EXPECT_NE(a, b);
}

TEST(RandomTest, FakeIsRepeatable) {
  std::array<uint8_t, 16> a{}, b{};
  FakeRandom r1(7), r2(7);
  ASSERT_TRUE(r1.fill(a));
  ASSERT_TRUE(r2.fill(b));
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace tolvo
