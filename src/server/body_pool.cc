#include "server/body_pool.h"

#include <utility>

namespace tolvo::server {

std::string BodyPool::take(size_t length, size_t most) {
  std::string s;
  if (length >= kMinPooled) {
    std::lock_guard lock(mu_);
    size_t best = idle_.size();
    for (size_t i = 0; i < idle_.size(); ++i) {
      if (idle_[i].capacity() >= length && idle_[i].capacity() <= most &&
          (best == idle_.size() || idle_[i].capacity() < idle_[best].capacity()))
        best = i;
    }
    if (best != idle_.size()) {
      s = std::move(idle_[best]);
      idle_[best] = std::move(idle_.back());
      idle_.pop_back();
      idle_bytes_ -= s.capacity();
    }
  }
  // Not zero-filled: the caller overwrites every byte. (The length is
  // returned as captured: g++ 12's library passes the grown capacity, not
  // the asked size.)
  s.resize_and_overwrite(length, [length](char*, size_t) { return length; });
  return s;
}

void BodyPool::give(std::string s) {
  const size_t capacity = s.capacity();
  if (capacity < kMinPooled) return;
  std::lock_guard lock(mu_);
  if (idle_bytes_ + capacity > max_bytes_) return;
  s.clear();
  idle_bytes_ += capacity;
  idle_.push_back(std::move(s));
}

size_t BodyPool::idle_bytes() const {
  std::lock_guard lock(mu_);
  return idle_bytes_;
}

BodyPool& large_bodies() {
  static BodyPool pool(size_t{256} << 20);
  return pool;
}

}  // namespace tolvo::server
