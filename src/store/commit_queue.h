// CommitQueue: commits from many threads written in groups.
//
// Each commit costs its transaction's fsync, and a disk syncs a few thousand
// times a second at best; one after the other, sixteen devices committing
// at once get no more than one does. So commits join a queue, and one
// thread at a time writes: it takes every commit queued at that moment (up
// to a bound on their operations; a larger commit goes alone) and writes
// them as one group, while the commits arriving meanwhile queue up for the
// next group. When the group is written (and durable: the writer returns
// after its COMMIT), each member's outcome is handed to it, and the same
// thread goes on with the next group, if any, until the queue is empty.
//
// Who writes: the thread whose commit finds no group being written writes,
// at once; a commit that finds one being written is queued and left to that
// thread. Under load, then, one thread writes group after group, with no
// thread woken between two groups, and a single commit on an idle queue is
// written by its own thread with no hand-off at all.
//
// Filling a group: the members of a group get their outcomes while the
// commits that arrived during its write wait for the next group, and so
// devices that commit back to back split into two cohorts, each in every
// other group, each commit waiting a whole group before its own. So after a
// group of submit()ted commits, when more than one commit is in play (those
// queued now and those just answered, whose devices are likely to commit
// again), the writer waits for the queue to hold them all, for as long as
// the last group took to write (what each of them would otherwise wait)
// and never over kMaxFill; the commit that completes the group takes over
// the writing at once. A wait that runs out writes what came and turns the
// waiting off for the next few groups: devices that do not come back cost
// little.
//
// A member's outcome is the one it would have had alone, written after the
// commits ahead of it in the queue (Store::commit_group); when the group
// fails whole, every member gets that error.
//
// The queue's mutex is held only to join, to take a group and to hand out
// outcomes, never while writing nor while a member's completion runs: the
// writer takes the store mutex, and the two are never held together. Both
// calls may write groups of other threads' commits for as long as commits
// keep coming: call them from a thread that may block (a pool worker),
// never from an I/O thread.
#ifndef TOLVO_STORE_COMMIT_QUEUE_H_
#define TOLVO_STORE_COMMIT_QUEUE_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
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
  // Takes a commit's outcome. Runs on the thread that wrote the commit's
  // group, holding no lock of ours; must not throw, and should be short
  // (a post to another thread): the next group waits for it.
  using Done = std::function<void(Result<CommitOutcome>)>;

  // A group stops growing at this many operations, so that one group's
  // transaction stays short beside the other users of the store mutex.
  static constexpr size_t kMaxGroupOps = 65536;

  // How long a writer waits at most for its next group to fill.
  static constexpr std::chrono::microseconds kMaxFill{10000};

  // fill_for, when given, is how long a writer waits for its next group to
  // fill, whatever the groups take to write (for tests).
  explicit CommitQueue(Writer write, size_t max_group_ops = kMaxGroupOps,
                       std::optional<std::chrono::microseconds> fill_for = std::nullopt)
      : write_(std::move(write)), max_group_ops_(max_group_ops), fill_for_(fill_for) {}

  CommitQueue(const CommitQueue&) = delete;
  CommitQueue& operator=(const CommitQueue&) = delete;

  // Queues c; done gets its outcome once its group is written, possibly
  // before submit returns. What c borrows must live until done is called.
  void submit(const GroupedCommit& c, Done done);

  // Returns once the group holding c is written: submit, then a wait. A
  // caller that writes groups here never waits for a group to fill: the
  // caller is waiting for its own outcome.
  Result<CommitOutcome> commit(const GroupedCommit& c);

  // How many commits are queued or being written, for tests.
  size_t queued();
  // How many commits a writer waits for, 0 when none waits; for tests.
  size_t filling_to();

 private:
  struct Entry {
    GroupedCommit commit;
    Done done;
  };

  void submit(const GroupedCommit& c, Done done, bool may_fill);

  // Writes group after group until the queue is empty, waiting for groups
  // to fill when may_fill. Requires the queue's mutex through lock and the
  // writer's turn (writing_) held by this thread; lets the mutex go while
  // writing and while completions run. Returns holding the mutex again,
  // having cleared writing_ or handed the turn to the thread that filled
  // the group.
  void write_all(std::unique_lock<std::mutex>& lock, bool may_fill);

  const Writer write_;
  const size_t max_group_ops_;
  const std::optional<std::chrono::microseconds> fill_for_;
  std::mutex mu_;
  // The writer waiting for its group to fill, until the queue holds
  // fill_to_ commits; cleared by the commit that takes the turn over,
  // which sets taken_ to the wait's ticket: a writer whose wait was taken
  // over leaves even when it wakes late, after another wait began.
  std::condition_variable filled_;
  bool filling_ = false;
  size_t fill_to_ = 0;
  uint64_t fill_ticket_ = 0;
  uint64_t taken_ = 0;
  // Groups still to go without waiting, after a wait that ran out.
  size_t skip_fills_ = 0;
  // Commits queued or being written, in order; a group's members leave the
  // front when their outcomes are handed out.
  std::deque<Entry> queue_;
  bool writing_ = false;
};

}  // namespace tolvo::store

#endif  // TOLVO_STORE_COMMIT_QUEUE_H_
