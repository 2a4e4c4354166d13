#include "server/memory_trim.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace tolvo::server {
namespace {

// Never destroyed, nor its thread joined: room may be given back by
// threads still running while the process exits.
class Trimmer {
 public:
  void note(uint64_t bytes) {
    bool sooner;
    {
      std::lock_guard lock(mu_);
      sooner = pacing_.given_back(bytes, TrimPacing::Clock::now());
      if (!started_) {
        started_ = true;
        std::thread([this] { run(); }).detach();
      }
    }
    if (sooner) cv_.notify_one();
  }

  uint64_t trims() const { return trims_.load(); }

  std::shared_ptr<void> add_hook(std::function<void()> hook) {
    std::lock_guard lock(hooks_mu_);
    const uint64_t id = next_hook_++;
    hooks_.emplace(id, std::move(hook));
    // The handle removes the hook when it goes, under the lock a run holds.
    return std::shared_ptr<void>(nullptr, [this, id](void*) {
      std::lock_guard lock(hooks_mu_);
      hooks_.erase(id);
    });
  }

 private:
  void run_hooks() {
    std::lock_guard lock(hooks_mu_);
    for (auto& [id, hook] : hooks_) hook();
  }

  void run() {
    using Clock = TrimPacing::Clock;
    std::unique_lock lock(mu_);
    for (;;) {
      const Clock::time_point due = pacing_.due();
      if (due == Clock::time_point::max()) {
        cv_.wait(lock);
        continue;
      }
      // Looked at again when it comes: pieces given back meanwhile move a
      // walk that waits for the giving back to end.
      if (Clock::now() < due) {
        cv_.wait_until(lock, due);
        continue;
      }
      pacing_.begin();
      lock.unlock();
      run_hooks();
      const Clock::time_point start = Clock::now();
      malloc_trim(0);
      const Clock::time_point end = Clock::now();
      trims_.fetch_add(1);
      lock.lock();
      pacing_.walked(end, end - start);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  TrimPacing pacing_;
  bool started_ = false;
  std::atomic<uint64_t> trims_{0};
  // Taken alone, never with mu_.
  std::mutex hooks_mu_;
  std::map<uint64_t, std::function<void()>> hooks_;
  uint64_t next_hook_ = 0;
};

Trimmer& trimmer() {
  static Trimmer* t = new Trimmer;
  return *t;
}

}  // namespace

Status bound_arenas() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  if (mallopt(M_ARENA_MAX, kArenas) != 1) return fail("glibc refused a bound on its arenas");
#endif
  return {};
}

bool TrimPacing::given_back(uint64_t bytes, Clock::time_point now) {
  const Clock::time_point before = due();
  last_at_ = now;
  if (bytes >= kTrimPiece) {
    large_ += bytes;
    if (large_ >= kTrimAfter && full_at_ == Clock::time_point::max()) full_at_ = now;
  }
  return due() < before;
}

TrimPacing::Clock::time_point TrimPacing::due() const {
  if (last_at_ == Clock::time_point::max()) return Clock::time_point::max();
  Clock::time_point at = last_at_ + kTrimEvery;
  if (full_at_ != Clock::time_point::max()) at = std::min(at, std::max(full_at_, spaced_until_));
  // At most one walk a period, whatever was given back.
  if (walked_at_ != Clock::time_point::min()) at = std::max(at, walked_at_ + kTrimEvery);
  return at;
}

void TrimPacing::begin() {
  large_ = 0;
  full_at_ = Clock::time_point::max();
  last_at_ = Clock::time_point::max();
}

void TrimPacing::walked(Clock::time_point end, Clock::duration took) {
  walked_at_ = end;
  spaced_until_ = end + std::max<Clock::duration>(kTrimEvery, kWalkSpacing * took);
}

void note_large_free(uint64_t bytes) {
  if (bytes < kQuietPiece) return;
  trimmer().note(bytes);
}

void ask_memory_trim() { trimmer().note(0); }

uint64_t memory_trims() { return trimmer().trims(); }

std::shared_ptr<void> on_memory_trim(std::function<void()> hook) { return trimmer().add_hook(std::move(hook)); }

}  // namespace tolvo::server
