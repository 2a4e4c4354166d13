// Unsigned arithmetic that stops at the ends instead of wrapping, for sizes
// that come from files, stored rows or peers and are not trusted to fit:
// a bound that saturates is still a bound.
#ifndef TOLVO_UTIL_SATURATING_H_
#define TOLVO_UTIL_SATURATING_H_

#include <cstdint>

namespace tolvo {

uint64_t sat_add(uint64_t a, uint64_t b);
uint64_t sat_sub(uint64_t a, uint64_t b);  // 0 when b > a
uint64_t sat_mul(uint64_t a, uint64_t b);

}  // namespace tolvo

#endif  // TOLVO_UTIL_SATURATING_H_
