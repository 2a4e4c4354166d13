/*
 * Puts commits from any thread on one queue and lets one thread at a time write them. A submit
 * either takes the free writer's turn, takes over from a writer waiting for its group to fill, or
 * only queues. write_all then writes groups from the front through write_, hands out outcomes
 * outside the mutex, and may wait for the next group to fill.
 */
#include "store/commit_queue.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

namespace tolvo::store {

namespace {

// Groups written without waiting after a wait for a group ran out.
constexpr size_t kSkipFillsAfterMiss = 8;

}  // namespace

void CommitQueue::submit(const GroupedCommit& c, Done done) { submit(c, std::move(done), true); }

void CommitQueue::submit(const GroupedCommit& c, Done done, bool may_fill) {
  std::unique_lock lock(mu_);
  queue_.push_back(Entry{c, std::move(done)});
  // No writer: this thread takes the turn and writes, starting with its own commit.
  if (!writing_) {
    writing_ = true;
  } else if (filling_ && queue_.size() >= fill_to_) {
    // The group is full: this thread writes it, and the one that waited
    // for it leaves.
    filling_ = false;
    // Marks the waiting writer's ticket as taken, so that writer returns from write_all and this
    // thread writes in its place, with writing_ still set.
    taken_ = fill_ticket_;
    filled_.notify_all();
  } else {
    return;
  }
  write_all(lock, may_fill);
}

Result<CommitOutcome> CommitQueue::commit(const GroupedCommit& c) {
  struct Wait {
    std::mutex mu;
    std::condition_variable done;
    std::optional<Result<CommitOutcome>> outcome;
  } wait;
  // may_fill is false because a thread waiting for its own outcome should never also wait for
  // other commits to fill a group.
  submit(
      c,
      [&wait](Result<CommitOutcome> outcome) {
        std::lock_guard lock(wait.mu);
        wait.outcome = std::move(outcome);
        wait.done.notify_one();
      },
      false);
  std::unique_lock lock(wait.mu);
  // The predicate covers an outcome given before the wait began, which happens when this thread
  // wrote its own group.
  wait.done.wait(lock, [&] { return wait.outcome.has_value(); });
  return std::move(*wait.outcome);
}

size_t CommitQueue::queued() {
  std::lock_guard lock(mu_);
  return queue_.size();
}

size_t CommitQueue::filling_to() {
  std::lock_guard lock(mu_);
  return filling_ ? fill_to_ : 0;
}

void CommitQueue::write_all(std::unique_lock<std::mutex>& lock, bool may_fill) {
  std::vector<GroupedCommit> group;
  std::vector<Done> done;
  while (!queue_.empty()) {
    group.clear();
    size_t ops = 0;
    for (const Entry& e : queue_) {
      size_t n = e.commit.request->ops.size();
      // The first entry always joins, so a larger commit goes alone. For example, with a bound of
      // 10 and entries of 3, 3, 3 and 11 operations, the group takes the first three.
      if (!group.empty() && ops + n > max_group_ops_) break;
      group.push_back(e.commit);
      ops += n;
    }
    lock.unlock();
    const auto started = std::chrono::steady_clock::now();
    auto outcomes = write_(group);
    const auto took = std::chrono::steady_clock::now() - started;
    if (outcomes && outcomes->size() != group.size()) {
      fatal(fmt::format("a group of {} commits was written with {} outcomes", group.size(),
                        outcomes->size()));
    }
    lock.lock();
    // Only this thread takes from the front, so the group is still there.
    done.clear();
    for (size_t i = 0; i < group.size(); ++i) {
      done.push_back(std::move(queue_.front().done));
      queue_.pop_front();
    }
    lock.unlock();
    for (size_t i = 0; i < done.size(); ++i) {
      if (outcomes) {
        done[i](std::move((*outcomes)[i]));
      } else {
        // A group that failed whole hands the same error to every member.
        done[i](Result<CommitOutcome>(std::unexpected(outcomes.error())));
      }
    }
    lock.lock();
    // Counts the members just answered plus those now queued. For example, one written and one
    // queued gives 2, and the writer waits for the queue to hold 2.
    const size_t in_play = queue_.size() + group.size();
    if (!may_fill || in_play < 2 || queue_.size() >= in_play) continue;
    if (skip_fills_ > 0) {
      --skip_fills_;
      continue;
    }
    const uint64_t ticket = ++fill_ticket_;
    filling_ = true;
    fill_to_ = in_play;
    const auto fill_for = fill_for_ ? *fill_for_ : std::min<std::chrono::steady_clock::duration>(took, kMaxFill);
    // Returning leaves writing_ set, because the turn now belongs to the thread that filled the
    // group.
    if (filled_.wait_for(lock, fill_for, [&] { return taken_ >= ticket; })) return;
    filling_ = false;
    skip_fills_ = kSkipFillsAfterMiss;
  }
  writing_ = false;
}

}  // namespace tolvo::store
