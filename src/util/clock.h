// Time as the server sees it, behind a seam that tests replace.
#ifndef TOLVO_UTIL_CLOCK_H_
#define TOLVO_UTIL_CLOCK_H_

#include <chrono>
#include <cstdint>

namespace tolvo {

class Clock {
 public:
  virtual ~Clock() = default;
  // Whole seconds since the Unix epoch; 0 for any time before 1970.
  virtual int64_t unix_seconds() const = 0;
  // Nanoseconds since the Unix epoch, for times stored with their fraction;
  // 0 for any time before 1970. A clock without a finer reading gives its
  // whole seconds.
  virtual std::chrono::nanoseconds unix_time() const { return std::chrono::seconds(unix_seconds()); }
  // A clock that never goes back, for timeouts and intervals.
  virtual std::chrono::steady_clock::time_point monotonic() const = 0;

  // The real clocks.
  static const Clock& system();
};

// A clock that stands still until a test moves it.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(int64_t unix_seconds = 0) : unix_(unix_seconds) {}
  int64_t unix_seconds() const override { return unix_; }
  std::chrono::steady_clock::time_point monotonic() const override { return mono_; }
  void set_unix_seconds(int64_t s) { unix_ = s; }
  void advance(std::chrono::steady_clock::duration d) { mono_ += d; }

 private:
  int64_t unix_;
  std::chrono::steady_clock::time_point mono_{};
};

}  // namespace tolvo

#endif  // TOLVO_UTIL_CLOCK_H_
