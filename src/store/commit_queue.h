// CommitQueue: commits from many threads written in groups.
//
// Each commit costs its transaction's fsync, and a disk syncs a few thousand
// times a second at best; one after the other, sixteen devices committing
// at once get no more than one does. So a thread that commits joins a
// queue. The thread at its front leads: it takes every commit queued at that
// moment (up to a bound on their operations; a larger commit goes alone) and
// writes them as one group, while the commits arriving meanwhile queue up
// for the next group. When the group is written (and durable: the writer
// returns after its COMMIT), the leader hands each member its outcome and
// wakes the new front, if any, to lead the next group.
//
// A member's outcome is the one it would have had alone, written after the
// commits ahead of it in the queue (Store::commit_group); when the group
// fails whole, every member gets that error.
//
// The queue's mutex is held only to join, to take a group and to hand out
// outcomes, never while writing: the writer takes the store mutex, and the
// two are never held together. Threads wait on the queue without limit: call
// commit() from a thread that may block (a pool worker), never from an I/O
// thread.
#ifndef TOLVO_STORE_COMMIT_QUEUE_H_
#define TOLVO_STORE_COMMIT_QUEUE_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "store/store.h"
#include "util/error.h"

namespace tolvo::store {

class CommitQueue {
 public:
  // Writes one group and returns what Store::commit_group returns: one
  // outcome per commit, in order, or one error for all.
  using Writer =
      std::function<Result<std::vector<Result<CommitOutcome>>>(std::span<const GroupedCommit>)>;

  // A group stops growing at this many operations, so that one group's
  // transaction stays short beside the other users of the store mutex.
  static constexpr size_t kMaxGroupOps = 65536;

  explicit CommitQueue(Writer write, size_t max_group_ops = kMaxGroupOps)
      : write_(std::move(write)), max_group_ops_(max_group_ops) {}

  CommitQueue(const CommitQueue&) = delete;
  CommitQueue& operator=(const CommitQueue&) = delete;

  // Returns once the group holding c is written. What c borrows must live
  // until then.
  Result<CommitOutcome> commit(const GroupedCommit& c);

  // How many commits are queued or being written, for tests.
  size_t queued();

 private:
  struct Waiting;

  // Takes the group at the front and writes it. Requires the queue's mutex
  // through lock, which is let go while writing and held again on return.
  void lead(std::unique_lock<std::mutex>& lock);

  const Writer write_;
  const size_t max_group_ops_;
  std::mutex mu_;
  std::deque<Waiting*> queue_;
};

}  // namespace tolvo::store

#endif  // TOLVO_STORE_COMMIT_QUEUE_H_
