/*
 * Runs store jobs on a BlockingPool with at most limit running at once and queues the rest in
 * submission order. Counters and queue live in a Shared block that every pool job holds by
 * shared_ptr. A finished job hands its turn to the oldest waiting one, and a job the pool drops
 * abandons the whole queue.
 */
#include "web/store_upload_turns.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace tolvo::web {

StoreTurns::StoreTurns(size_t limit)
    : shared_(std::make_shared<Shared>(limit != 0 ? limit
                                                  : std::max<size_t>(1, std::thread::hardware_concurrency()))) {}

void StoreTurns::submit(server::BlockingPool& pool, std::function<void()> run) {
  {
    std::lock_guard hold(shared_->mu);
    if (shared_->running >= shared_->limit) {
      shared_->waiting.push_back(std::move(run));
      return;
    }
    ++shared_->running;
  }
  // Launched outside the mutex, since handing a job to the pool needs no lock on Shared.
  launch(shared_, pool, std::move(run));
}

size_t StoreTurns::running() const {
  std::lock_guard hold(shared_->mu);
  return shared_->running;
}

size_t StoreTurns::waiting() const {
  std::lock_guard hold(shared_->mu);
  return shared_->waiting.size();
}

void StoreTurns::launch(const std::shared_ptr<Shared>& shared, server::BlockingPool& pool,
                        std::function<void()> run) {
  auto job = [shared, &pool, run = std::move(run)] {
    run();
    next(shared, pool);
  };
  // The drop callback gives back this job's turn when the pool discards it unrun.
  pool.submit(server::BlockingPool::Job{.run = std::move(job), .drop = [shared] { abandon(shared); }, .serial = false});
}

void StoreTurns::next(const std::shared_ptr<Shared>& shared, server::BlockingPool& pool) {
  std::function<void()> run;
  {
    std::lock_guard hold(shared->mu);
    if (shared->waiting.empty()) {
      --shared->running;
      return;
    }
    // The ended job's turn passes on: running stays as it is.
    run = std::move(shared->waiting.front());
    shared->waiting.pop_front();
  }
  launch(shared, pool, std::move(run));
}

void StoreTurns::abandon(const std::shared_ptr<Shared>& shared) {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard hold(shared->mu);
    --shared->running;
    // Swapping empties the queue under the lock; the dropped closures are destroyed when dropped
    // goes out of scope, after the lock is released.
    dropped.swap(shared->waiting);
  }
  // What the jobs hold (the server's state among it) goes outside the
  // mutex.
}

}  // namespace tolvo::web
