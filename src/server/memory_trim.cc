#include "server/memory_trim.h"

#include <malloc.h>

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
    {
      std::lock_guard lock(mu_);
      pending_ += bytes;
      if (!started_) {
        started_ = true;
        std::thread([this] { run(); }).detach();
      }
    }
    cv_.notify_one();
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
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return pending_ > 0; });
      // Enough given back: walk now. Less: walk once nothing more has been
      // given back for a period, which is the last walk after a crowd.
      while (pending_ < kTrimAfter) {
        const uint64_t seen = pending_;
        if (cv_.wait_for(lock, kTrimEvery, [&] { return pending_ >= kTrimAfter; })) break;
        if (pending_ == seen) break;
      }
      pending_ = 0;
      lock.unlock();
      run_hooks();
      malloc_trim(0);
      trims_.fetch_add(1);
      // At most one walk a period, however much is given back meanwhile.
      std::this_thread::sleep_for(kTrimEvery);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t pending_ = 0;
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

void note_large_free(uint64_t bytes) {
  if (bytes < kTrimPiece) return;
  trimmer().note(bytes);
}

void ask_memory_trim() { trimmer().note(1); }

uint64_t memory_trims() { return trimmer().trims(); }

std::shared_ptr<void> on_memory_trim(std::function<void()> hook) { return trimmer().add_hook(std::move(hook)); }

}  // namespace tolvo::server
