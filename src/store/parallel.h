// run_parallel: one step of a chunk batch (hashing, temporary writes,
// directory syncs) spread over short-lived worker threads.
#ifndef TOLVO_STORE_PARALLEL_H_
#define TOLVO_STORE_PARALLEL_H_

#include <cstddef>
#include <functional>
#include <thread>

#include "util/error.h"

namespace tolvo::store {

inline constexpr size_t kMaxWorkers = 64;

// Starts a thread running body, or throws std::system_error when the system
// has no thread to give.
using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

// Runs step on the indices 0..count-1 and returns the first error recorded.
//
// No item: nothing runs. One item: step runs on the calling thread. More:
// min(count, kMaxWorkers) threads share an atomic next-index counter; a
// thread that cannot be started is skipped, and when none starts the caller
// runs the loop itself. A worker stops once any error is recorded (an item
// already under way still completes). Which error wins when several items
// fail is the first recorded, not necessarily the lowest index. The caller
// waits for every worker before returning, so step may borrow its state.
Status run_parallel(size_t count, const std::function<Status(size_t)>& step);

// The same with the thread start replaced, for tests.
Status run_parallel(size_t count, const std::function<Status(size_t)>& step,
                    const ThreadStarter& start);

}  // namespace tolvo::store

#endif  // TOLVO_STORE_PARALLEL_H_
