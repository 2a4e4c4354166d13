#include "store/commit_queue.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

namespace tolvo::store {

void CommitQueue::submit(const GroupedCommit& c, Done done) {
  std::unique_lock lock(mu_);
  queue_.push_back(Entry{c, std::move(done)});
  if (writing_) return;
  writing_ = true;
  write_all(lock);
}

Result<CommitOutcome> CommitQueue::commit(const GroupedCommit& c) {
  struct Wait {
    std::mutex mu;
    std::condition_variable done;
    std::optional<Result<CommitOutcome>> outcome;
  } wait;
  submit(c, [&wait](Result<CommitOutcome> outcome) {
    std::lock_guard lock(wait.mu);
    wait.outcome = std::move(outcome);
    wait.done.notify_one();
  });
  std::unique_lock lock(wait.mu);
  wait.done.wait(lock, [&] { return wait.outcome.has_value(); });
  return std::move(*wait.outcome);
}

size_t CommitQueue::queued() {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void CommitQueue::write_all(std::unique_lock<std::mutex>& lock) {
  std::vector<GroupedCommit> group;
  std::vector<Done> done;
  while (!queue_.empty()) {
    group.clear();
    size_t ops = 0;
    for (const Entry& e : queue_) {
      size_t n = e.commit.request->ops.size();
      if (!group.empty() && ops + n > max_group_ops_) break;
      group.push_back(e.commit);
      ops += n;
    }
    lock.unlock();
    auto outcomes = write_(group);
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
        done[i](Result<CommitOutcome>(std::unexpected(outcomes.error())));
      }
    }
    lock.lock();
  }
  writing_ = false;
}

}  // namespace tolvo::store
