/*
 * Supplies the process-wide Random backed by getrandom and the deterministic byte stream of
 * FakeRandom.
 */
#include "util/random.h"

#include <errno.h>
#include <sys/random.h>

namespace tolvo {
namespace {

class SystemRandom final : public Random {
 public:
  Status fill(std::span<uint8_t> out) override {
    size_t done = 0;
    while (done < out.size()) {
      // getrandom may return fewer bytes than asked, so the loop resumes at the offset reached,
      // and a call interrupted by a signal is simply retried.
      ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(Error::last_os().context("getrandom"));
      }
      done += static_cast<size_t>(n);
    }
    return {};
  }
};

}  // namespace

Random& Random::system() {
  // One instance for the whole process, built on first use; it has no fields.
  static SystemRandom random;
  return random;
}

Status FakeRandom::fill(std::span<uint8_t> out) {
  for (auto& b : out) {
    // splitmix64: good enough spread for test identifiers.
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    // Each output byte takes one step of the counter, so the same seed always yields the same
    // sequence.
    b = static_cast<uint8_t>(z ^ (z >> 31));
  }
  return {};
}

}  // namespace tolvo
