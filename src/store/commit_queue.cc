#include "store/commit_queue.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

namespace tolvo::store {

struct CommitQueue::Waiting {
  const GroupedCommit* commit;
  std::condition_variable wake;
  std::optional<Result<CommitOutcome>> outcome;
};

Result<CommitOutcome> CommitQueue::commit(const GroupedCommit& c) {
  Waiting me{&c, {}, std::nullopt};
  std::unique_lock lock(mu_);
  queue_.push_back(&me);
  while (!me.outcome && queue_.front() != &me) me.wake.wait(lock);
  if (!me.outcome) lead(lock);
  return std::move(*me.outcome);
}

size_t CommitQueue::queued() {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void CommitQueue::lead(std::unique_lock<std::mutex>& lock) {
  std::vector<GroupedCommit> group;
  size_t ops = 0;
  for (const Waiting* w : queue_) {
    size_t n = w->commit->request->ops.size();
    if (!group.empty() && ops + n > max_group_ops_) break;
    group.push_back(*w->commit);
    ops += n;
  }
  lock.unlock();
  auto outcomes = write_(group);
  lock.lock();
  if (outcomes && outcomes->size() != group.size()) {
    fatal(fmt::format("a group of {} commits was written with {} outcomes", group.size(),
                      outcomes->size()));
  }
  for (size_t i = 0; i < group.size(); ++i) {
    Waiting* w = queue_.front();
    queue_.pop_front();
    if (outcomes) {
      w->outcome = std::move((*outcomes)[i]);
    } else {
      w->outcome = Result<CommitOutcome>(std::unexpected(outcomes.error()));
    }
    w->wake.notify_one();
  }
  if (!queue_.empty()) queue_.front()->wake.notify_one();
}

}  // namespace tolvo::store
