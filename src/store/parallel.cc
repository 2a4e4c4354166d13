/*
 * Spreads numbered steps over worker threads that take indices from one shared atomic counter and
 * record only the first failure, under a mutex, for the caller to return once every thread has
 * joined.
 */
#include "store/parallel.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace tolvo::store {
namespace {

// The default starter; the std::thread constructor throws std::system_error when no thread can be
// started.
std::thread start_thread(std::function<void()> body) { return std::thread(std::move(body)); }

}  // namespace

Status run_parallel(size_t count, const std::function<Status(size_t)>& step) {
  return run_parallel(count, step, start_thread);
}

Status run_parallel(size_t count, const std::function<Status(size_t)>& step,
                    const ThreadStarter& start) {
  if (count == 0) return {};
  if (count == 1) return step(0);

  std::atomic<size_t> next{0};
  std::mutex slot_mu;
  std::optional<Error> first_error;

  auto worker = [&] {
    for (;;) {
      {
        std::lock_guard<std::mutex> hold(slot_mu);
        // Checked before taking an index, so no new item starts once an error is recorded.
        if (first_error) return;
      }
      // Each index goes to exactly one worker; an index at or past count just ends that worker.
      size_t i = next.fetch_add(1);
      if (i >= count) return;
      Status st = step(i);
      if (!st) {
        std::lock_guard<std::mutex> hold(slot_mu);
        // Later failures are dropped.
        if (!first_error) first_error = std::move(st.error());
        return;
      }
    }
  };

  const size_t wanted = std::min(count, kMaxWorkers);
  std::vector<std::thread> threads;
  threads.reserve(wanted);
  for (size_t i = 0; i < wanted; ++i) {
    try {
      threads.push_back(start(worker));
    } catch (const std::system_error&) {
      // The system is out of threads; the ones that did start share the work.
    }
  }
  if (threads.empty()) worker();
  // Joining before returning keeps the locals that worker captures by reference alive while it
  // runs.
  for (auto& t : threads) t.join();

  if (first_error) return fail(std::move(*first_error));
  return {};
}

}  // namespace tolvo::store
