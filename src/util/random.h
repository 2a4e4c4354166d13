// Cryptographically secure random bytes from the kernel, behind a seam that
// tests replace.
#ifndef TOLVO_UTIL_RANDOM_H_
#define TOLVO_UTIL_RANDOM_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "util/error.h"

namespace tolvo {

class Random {
 public:
  virtual ~Random() = default;
  // Fills out completely or fails.
  virtual Status fill(std::span<uint8_t> out) = 0;

  // getrandom(2).
  static Random& system();
};

// Deterministic bytes for tests: a counter run through a simple mixer. Never
// for secrets.
class FakeRandom final : public Random {
 public:
  explicit FakeRandom(uint64_t seed = 1) : state_(seed) {}
  Status fill(std::span<uint8_t> out) override;

 private:
  uint64_t state_;
};

}  // namespace tolvo

#endif  // TOLVO_UTIL_RANDOM_H_
