/*
 * Tests that BodyPool reuses the memory of large strings. A given string's memory comes back from
 * take() even at a smaller asked length. Strings under kMinPooled, or past the pool's bound, are
 * freed rather than kept. A kept string smaller than the asked length stays idle while a new one
 * is made.
 */
#include "server/body_pool.h"

#include <string>

#include <gtest/gtest.h>

namespace tolvo::server {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

TEST(BodyPoolTest, ReusesTheMemoryOfAGivenBodyAtTheAskedLength) {
  BodyPool pool(8 * kMiB);
  std::string a = pool.take(2 * kMiB);
  ASSERT_EQ(a.size(), 2 * kMiB);
  const char* memory = a.data();
  pool.give(std::move(a));
  EXPECT_GE(pool.idle_bytes(), 2 * kMiB);
  std::string b = pool.take(kMiB + 5);
  EXPECT_EQ(b.size(), kMiB + 5);
  // The same pointer shows reuse: the idle 2 MiB string is the only one with capacity of at least
  // kMiB + 5.
  EXPECT_EQ(b.data(), memory);
  EXPECT_EQ(pool.idle_bytes(), 0u);
}

TEST(BodyPoolTest, KeepsOnlyLargeStringsWithinItsBound) {
  BodyPool pool(3 * kMiB);
  pool.give(std::string(kMiB - 1, 'x'));
  EXPECT_EQ(pool.idle_bytes(), 0u);
  pool.give(pool.take(2 * kMiB));
  const size_t kept = pool.idle_bytes();
  EXPECT_GE(kept, 2 * kMiB);
  pool.give(pool.take(2 * kMiB));  // the kept one, back again
  EXPECT_EQ(pool.idle_bytes(), kept);
  std::string first = pool.take(2 * kMiB);
  // The first take empties the pool, so second is a fresh allocation.
  std::string second = pool.take(2 * kMiB);
  pool.give(std::move(first));
  pool.give(std::move(second));  // over the bound: freed
  EXPECT_EQ(pool.idle_bytes(), kept);
}

TEST(BodyPoolTest, APooledStringTooSmallIsNotHandedOut) {
  BodyPool pool(16 * kMiB);
  pool.give(pool.take(kMiB));
  std::string big = pool.take(4 * kMiB);
  EXPECT_EQ(big.size(), 4 * kMiB);
  EXPECT_GE(pool.idle_bytes(), kMiB);  // the small one stays
  // 10 bytes is under kMinPooled, so take() never looks at the idle strings.
  EXPECT_EQ(pool.take(10).size(), 10u);
}

}  // namespace
}  // namespace tolvo::server
