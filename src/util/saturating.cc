/*
 * Overflow in add or multiply yields the largest uint64; a subtraction that would go below zero
 * yields zero.
 */
#include "util/saturating.h"

#include <limits>

namespace tolvo {
namespace {
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
}  // namespace

uint64_t sat_add(uint64_t a, uint64_t b) {
  uint64_t r;
  // The builtin reports overflow instead of wrapping, so kMax + 1 returns kMax.
  return __builtin_add_overflow(a, b, &r) ? kMax : r;
}

uint64_t sat_sub(uint64_t a, uint64_t b) { return b > a ? 0 : a - b; }

uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? kMax : r;
}

}  // namespace tolvo
