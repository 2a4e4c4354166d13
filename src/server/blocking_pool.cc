#include "server/blocking_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "util/error.h"

namespace tolvo::server {

// Shared with the worker threads, which are detached: the last of them may
// still be returning when the pool is gone.
struct BlockingPool::Shared {
  std::mutex mu;
  std::condition_variable work;     // a job queued, or shutting down
  std::condition_variable all_out;  // the last worker left
  std::deque<Job> queue;
  size_t live = 0;
  size_t idle = 0;
  bool stopping = false;
  size_t max_threads;
  std::chrono::steady_clock::duration idle_exit;
};

BlockingPool::BlockingPool(size_t max_threads, std::chrono::steady_clock::duration idle_exit)
    : shared_(std::make_shared<Shared>()) {
  shared_->max_threads = max_threads == 0 ? 1 : max_threads;
  shared_->idle_exit = idle_exit;
}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::submit(Job job) {
  std::unique_lock lock(shared_->mu);
  if (shared_->stopping) {
    lock.unlock();
    job.drop();
    return;
  }
  shared_->queue.push_back(std::move(job));
  // Idle workers each take one queued job; only jobs beyond them need a new
  // thread.
  if (shared_->queue.size() > shared_->idle && shared_->live < shared_->max_threads) {
    std::thread t;
    try {
      t = std::thread(worker, shared_);
    } catch (const std::system_error&) {
      // No thread now: the job waits for a running worker.
      shared_->work.notify_one();
      return;
    }
    ++shared_->live;
    t.detach();
  } else {
    shared_->work.notify_one();
  }
}

void BlockingPool::worker(std::shared_ptr<Shared> s) {
  std::unique_lock lock(s->mu);
  for (;;) {
    if (!s->queue.empty()) {
      Job job = std::move(s->queue.front());
      s->queue.pop_front();
      lock.unlock();
      job.run();
      job = Job{};  // release what the job held before the pool may end
      lock.lock();
      continue;
    }
    if (s->stopping) break;
    ++s->idle;
    bool woke = s->work.wait_for(lock, s->idle_exit,
                                 [&] { return !s->queue.empty() || s->stopping; });
    --s->idle;
    if (!woke) break;
  }
  --s->live;
  if (s->live == 0) s->all_out.notify_all();
}

void BlockingPool::shutdown() {
  std::deque<Job> dropped;
  {
    std::unique_lock lock(shared_->mu);
    shared_->stopping = true;
    dropped.swap(shared_->queue);
    shared_->work.notify_all();
  }
  for (Job& job : dropped) job.drop();
  dropped.clear();
  std::unique_lock lock(shared_->mu);
  shared_->all_out.wait(lock, [&] { return shared_->live == 0; });
}

size_t BlockingPool::threads() const {
  std::lock_guard lock(shared_->mu);
  return shared_->live;
}

}  // namespace tolvo::server
