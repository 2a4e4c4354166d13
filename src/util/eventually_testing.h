// Waiting in tests for a state that another thread brings about: the test
// looks at the state itself until it holds, and the deadline is only a
// guard against a wait that would never end. A busy machine (a sanitizer
// build beside other tests on two cores) moves every moment; only what the
// test can see tells it that the moment came.
#ifndef TOLVO_UTIL_EVENTUALLY_TESTING_H_
#define TOLVO_UTIL_EVENTUALLY_TESTING_H_

#include <chrono>
#include <thread>

namespace tolvo::testing {

// How long a test waits for a state before it fails: far past what any
// state the tests wait for takes on a loaded machine, far short of the
// test's own timeout.
inline constexpr std::chrono::seconds kEventually{120};

// Whether done() held within the guard, looked at every millisecond or so.
template <typename F>
bool eventually(F done, std::chrono::steady_clock::duration guard = kEventually) {
  const auto until = std::chrono::steady_clock::now() + guard;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > until) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace tolvo::testing

#endif  // TOLVO_UTIL_EVENTUALLY_TESTING_H_
