/*
 * Remembers, least recently used first out, which chunk hashes were found to match a file with a
 * given stamp. The list `order_` keeps entries with the most recently used first, and `by_hash_`
 * maps each hash to its list node, so a lookup or a move to the front costs no search. Both are
 * changed only under `mu_`.
 */
#include "store/checked_chunks.h"

namespace tolvo::store {

FileStamp FileStamp::of(const struct stat& st) {
  // Times become nanoseconds: a file at 5 s and 250 ns gives 5,000,000,250, so two changes within
  // one second still give different stamps.
  constexpr int64_t kNs = 1'000'000'000;
  return FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                   static_cast<uint64_t>(st.st_size),
                   static_cast<int64_t>(st.st_mtim.tv_sec) * kNs + st.st_mtim.tv_nsec,
                   static_cast<int64_t>(st.st_ctim.tv_sec) * kNs + st.st_ctim.tv_nsec};
}

bool CheckedChunks::holds(const protocol::Hash& hash, const FileStamp& stamp) {
  std::lock_guard lock(mu_);
  auto it = by_hash_.find(hash);
  // A hash remembered for another file (a different stamp) misses and is not moved to the front.
  if (it == by_hash_.end() || it->second->stamp != stamp) return false;
  order_.splice(order_.begin(), order_, it->second);
  return true;
}

void CheckedChunks::add(const protocol::Hash& hash, const FileStamp& stamp) {
  // With capacity zero nothing is remembered and `added_` stays unchanged.
  if (capacity_ == 0) return;
  std::lock_guard lock(mu_);
  ++added_;
  // A hash already present is updated in place, so one hash never has two entries; this still
  // counts in `added_`.
  if (auto it = by_hash_.find(hash); it != by_hash_.end()) {
    it->second->stamp = stamp;
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  order_.push_front(Entry{hash, stamp});
  by_hash_.emplace(hash, order_.begin());
  // At most one entry is over capacity here. The new entry is at the front, so the back is the
  // least recently used: with capacity 2 holding a then b, adding c drops b.
  if (order_.size() > capacity_) {
    by_hash_.erase(order_.back().hash);
    order_.pop_back();
  }
}

size_t CheckedChunks::size() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

uint64_t CheckedChunks::added() const {
  std::lock_guard lock(mu_);
  return added_;
}

}  // namespace tolvo::store
