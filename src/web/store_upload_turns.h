// Store jobs in turn: storing an upload reads its whole part file, holds
// up to two batches of chunks and spreads their writes over many threads,
// so a burst of commits, each started at once, would hold all of that
// times the burst. At most `limit` store jobs run on the blocking pool at
// once; the others wait here, in the order their commits came, costing
// only their closures (their uploads show "storing" with nothing stored
// meanwhile).
#ifndef TOLVO_WEB_STORE_UPLOAD_TURNS_H_
#define TOLVO_WEB_STORE_UPLOAD_TURNS_H_

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "server/blocking_pool.h"

namespace tolvo::web {

class StoreTurns {
 public:
  // limit 0 is the machine's number of cores (at least one).
  explicit StoreTurns(size_t limit);

  StoreTurns(const StoreTurns&) = delete;
  StoreTurns& operator=(const StoreTurns&) = delete;

  size_t limit() const { return shared_->limit; }

  // Runs run on pool as soon as fewer than limit jobs given here run, after
  // every job given before it. A job the pool drops (it is shutting down)
  // drops every job still waiting here too, without running them. run must
  // not throw. The pool must outlive the jobs given to it, as it does.
  void submit(server::BlockingPool& pool, std::function<void()> run);

  // For tests: the jobs running or handed to the pool, and those waiting.
  size_t running() const;
  size_t waiting() const;

 private:
  // Kept by every job on the pool, so that the turns of jobs under way
  // outlive this object.
  struct Shared {
    explicit Shared(size_t l) : limit(l) {}
    const size_t limit;
    mutable std::mutex mu;
    size_t running = 0;                         // guarded by mu
    std::deque<std::function<void()>> waiting;  // guarded by mu
  };

  static void launch(const std::shared_ptr<Shared>& shared, server::BlockingPool& pool,
                     std::function<void()> run);
  // A job ended: the next waiting one takes its turn, if any.
  static void next(const std::shared_ptr<Shared>& shared, server::BlockingPool& pool);
  static void abandon(const std::shared_ptr<Shared>& shared);

  std::shared_ptr<Shared> shared_;
};

}  // namespace tolvo::web

#endif  // TOLVO_WEB_STORE_UPLOAD_TURNS_H_
