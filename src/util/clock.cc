/*
 * Supplies the real Clock: wall time from system_clock, clamped to zero before 1970, and monotonic
 * time from steady_clock.
 */
#include "util/clock.h"

namespace tolvo {
namespace {

class SystemClock final : public Clock {
 public:
  int64_t unix_seconds() const override {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    int64_t s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return s < 0 ? 0 : s;
  }
  std::chrono::nanoseconds unix_time() const override {
    auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    return since.count() < 0 ? std::chrono::nanoseconds(0) : since;
  }
  std::chrono::steady_clock::time_point monotonic() const override {
    return std::chrono::steady_clock::now();
  }
};

}  // namespace

const Clock& Clock::system() {
  // A function-local static is built once, thread-safely since C++11, so every caller shares one
  // object.
  static const SystemClock clock;
  return clock;
}

}  // namespace tolvo
