#include "server/blocking_pool.h"

#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "util/error.h"

namespace tolvo::server {
namespace {

// How long a worker that ran out of jobs looks for the next one before it
// sleeps, and how many look at once: a request's jobs come in quick
// succession, and a wake-up through the kernel costs more than the job.
constexpr auto kLookFor = std::chrono::microseconds(100);
constexpr size_t kMaxLooking = 2;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// The cores this process may run on: those of its affinity mask (a server
// pinned to a few cores, or in a container's set), else every core.
size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  return std::max<size_t>(1, std::thread::hardware_concurrency());
}

}  // namespace

// Shared with the worker threads, which are detached: the last of them may
// still be returning when the pool is gone.
//
// Every worker is in one of these states, counted under mu: running a job;
// looking (spinning without the lock, counted in `looking`); on its way to
// the queue (started or woken, counted in `coming`); asleep (counted in
// `idle`; those of them already handed a wake-up are counted in `wakes` too
// and are on their way). A submitted job wakes or starts a worker only when
// the runnable jobs outnumber the workers looking or on their way.
struct BlockingPool::Shared {
  std::mutex mu;
  std::condition_variable work;     // a wake-up handed out, or shutting down
  std::condition_variable all_out;  // the last worker left
  std::deque<Job> queue;
  std::deque<Job> serial;
  bool serial_running = false;
  // The queued cpu jobs by turn, the last holding every turn from
  // kLongTurn on.
  std::array<std::deque<Job>, kLongTurn + 1> cpu;
  size_t cpu_running = 0;
  size_t cpu_limit = 1;
  // Of those running, the ones from kLongTurn on, and how many of them may.
  size_t long_running = 0;
  size_t long_limit = 1;
  size_t live = 0;
  size_t idle = 0;
  size_t wakes = 0;
  size_t looking = 0;
  size_t coming = 0;
  // runnable(), for the looking workers to read without the lock.
  std::atomic<size_t> ready{0};
  // The queued cpu jobs, for cpu jobs to read without the lock.
  std::atomic<size_t> cpu_queued{0};
  bool stopping = false;
  size_t max_threads;
  std::chrono::steady_clock::duration idle_exit;

  static size_t level(const Job& job) { return std::min<size_t>(job.turn, kLongTurn); }

  // The cpu jobs that could start now. Requires mu.
  size_t cpu_startable() const {
    size_t early = 0;
    for (size_t i = 0; i < kLongTurn; ++i) early += cpu[i].size();
    const size_t long_free = long_limit - std::min(long_limit, long_running);
    const size_t cpu_free = cpu_limit - std::min(cpu_limit, cpu_running);
    return std::min(early + std::min(cpu[kLongTurn].size(), long_free), cpu_free);
  }

  void count_cpu_queued() {
    size_t n = 0;
    for (const auto& q : cpu) n += q.size();
    cpu_queued.store(n, std::memory_order_relaxed);
  }

  // Jobs a worker could start now. Requires mu.
  size_t runnable() const {
    return queue.size() + (!serial_running && !serial.empty() ? 1 : 0) + cpu_startable();
  }

  // The next cpu job that may start: the earliest turn's first. Requires mu.
  std::optional<Job> take_cpu() {
    if (cpu_running >= cpu_limit) return std::nullopt;
    for (size_t i = 0; i <= kLongTurn; ++i) {
      if (cpu[i].empty() || (i == kLongTurn && long_running >= long_limit)) continue;
      std::optional<Job> job(std::move(cpu[i].front()));
      cpu[i].pop_front();
      count_cpu_queued();
      ++cpu_running;
      if (i == kLongTurn) ++long_running;
      return job;
    }
    return std::nullopt;
  }

  // Takes the next job a worker may start: serial ones first, then the
  // others, then cpu ones while fewer than their limit run. Requires mu.
  std::optional<Job> take() {
    std::optional<Job> job;
    if (!serial_running && !serial.empty()) {
      job.emplace(std::move(serial.front()));
      serial.pop_front();
      serial_running = true;
    } else if (!queue.empty()) {
      job.emplace(std::move(queue.front()));
      queue.pop_front();
    } else {
      job = take_cpu();
    }
    ready.store(runnable(), std::memory_order_relaxed);
    return job;
  }
};

BlockingPool::BlockingPool(size_t max_threads, std::chrono::steady_clock::duration idle_exit, size_t cpu_limit)
    : shared_(std::make_shared<Shared>()) {
  shared_->max_threads = max_threads == 0 ? 1 : max_threads;
  shared_->idle_exit = idle_exit;
  // A thread is always left for other work, however small the pool: a
  // commit never waits for a burst of streams to end.
  const size_t most_cpu = std::max<size_t>(1, shared_->max_threads - 1);
  shared_->cpu_limit = std::min(cpu_limit != 0 ? cpu_limit : usable_cores(), most_cpu);
  shared_->long_limit = std::max<size_t>(1, shared_->cpu_limit - 1);
}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::submit(Job job) {
  Shared& s = *shared_;
  std::unique_lock lock(s.mu);
  if (s.stopping) {
    lock.unlock();
    job.drop();
    return;
  }
  if (job.serial) {
    s.serial.push_back(std::move(job));
  } else if (job.cpu) {
    s.cpu[Shared::level(job)].push_back(std::move(job));
    s.count_cpu_queued();
  } else {
    s.queue.push_back(std::move(job));
  }
  s.ready.store(s.runnable(), std::memory_order_relaxed);
  call_worker(shared_);
}

void BlockingPool::call_worker(const std::shared_ptr<Shared>& shared) {
  Shared& s = *shared;
  if (s.runnable() <= s.looking + s.coming + s.wakes) return;
  if (s.idle > s.wakes) {
    ++s.wakes;
    s.work.notify_one();
    return;
  }
  if (s.live >= s.max_threads) return;  // the job waits for a running worker
  std::thread t;
  try {
    t = std::thread(worker, shared);
  } catch (const std::system_error&) {
    return;  // no thread now: the job waits for a running worker
  }
  ++s.live;
  ++s.coming;
  t.detach();
}

void BlockingPool::worker(std::shared_ptr<Shared> shared) {
  Shared& s = *shared;
  std::unique_lock lock(s.mu);
  --s.coming;
  for (;;) {
    if (std::optional<Job> job = s.take()) {
      lock.unlock();
      job->run();
      // A serial or cpu job hands its turn back under the same hold of the
      // lock as this worker's next take: the next such job stays on this
      // warm worker instead of going to a looking one.
      const bool serial = job->serial;
      const bool cpu = job->cpu && !serial;
      const bool long_turn = Shared::level(*job) == kLongTurn;
      job.reset();  // release what the job held before the pool may end
      lock.lock();
      if (serial) s.serial_running = false;
      if (cpu) {
        --s.cpu_running;
        if (long_turn) --s.long_running;
      }
      if (serial || cpu) s.ready.store(s.runnable(), std::memory_order_relaxed);
      continue;
    }
    if (s.stopping) break;
    if (s.looking < kMaxLooking) {
      ++s.looking;
      lock.unlock();
      auto until = std::chrono::steady_clock::now() + kLookFor;
      for (int i = 0; s.ready.load(std::memory_order_relaxed) == 0; ++i) {
        cpu_relax();
        if (i % 64 == 63 && std::chrono::steady_clock::now() > until) break;
      }
      lock.lock();
      --s.looking;
      if (s.runnable() > 0) continue;
      if (s.stopping) break;
    }
    ++s.idle;
    bool woke = s.work.wait_for(lock, s.idle_exit, [&] { return s.wakes > 0 || s.stopping; });
    --s.idle;
    if (s.wakes > 0) {
      --s.wakes;
      continue;
    }
    if (!woke || s.stopping) break;
  }
  --s.live;
  if (s.live == 0) s.all_out.notify_all();
}

void BlockingPool::shutdown() {
  std::deque<Job> dropped;
  {
    std::unique_lock lock(shared_->mu);
    shared_->stopping = true;
    dropped.swap(shared_->queue);
    for (Job& job : shared_->serial) dropped.push_back(std::move(job));
    shared_->serial.clear();
    for (auto& turn : shared_->cpu) {
      for (Job& job : turn) dropped.push_back(std::move(job));
      turn.clear();
    }
    shared_->cpu_queued.store(0, std::memory_order_relaxed);
    shared_->ready.store(0, std::memory_order_relaxed);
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

size_t BlockingPool::cpu_limit() const { return shared_->cpu_limit; }

size_t BlockingPool::cpu_waiting() const { return shared_->cpu_queued.load(std::memory_order_relaxed); }

}  // namespace tolvo::server
