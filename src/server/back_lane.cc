/*
 * Keeps an io_context's waiting continuations in a queue and feeds them to the context in batches:
 * push queues a waiter and posts release only when none is queued, and release posts up to batch_
 * waiters, each on its own, then posts itself behind them while any are left.
 */
#include "server/back_lane.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

namespace tolvo::server {

namespace asio = boost::asio;

asio::io_context::id BackLane::id;

BackLane::BackLane(asio::io_context& io) : asio::io_context::service(io) {}

size_t BackLane::waiting() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

void BackLane::set_batch(size_t batch) {
  std::lock_guard lock(mu_);
  // With a batch of zero, release would hand over nothing and repost itself forever.
  batch_ = batch == 0 ? 1 : batch;
}

uint64_t BackLane::handed() const {
  std::lock_guard lock(mu_);
  return handed_;
}

void BackLane::shutdown() {
  // Destroyed outside the lock: a waiter's coroutine frame may own
  // anything, this lane's other waiters included.
  std::deque<asio::any_completion_handler<void()>> gone;
  std::lock_guard lock(mu_);
  gone.swap(waiters_);
  releasing_ = false;
}

void BackLane::push(asio::any_completion_handler<void()> handler) {
  {
    std::lock_guard lock(mu_);
    waiters_.push_back(std::move(handler));
    // The release already queued will reach this waiter; a second would hand batches twice as
    // often.
    if (releasing_) return;
    releasing_ = true;
  }
  asio::post(get_io_context(), [this] { release(); });
}

void BackLane::release() {
  std::vector<asio::any_completion_handler<void()>> now;
  bool more;
  {
    std::lock_guard lock(mu_);
    const size_t n = std::min(batch_, waiters_.size());
    now.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      now.push_back(std::move(waiters_.front()));
      waiters_.pop_front();
    }
    handed_ += n;
    more = !waiters_.empty();
    releasing_ = more;
  }
  // Posted outside the lock, one turn each. With batch 16 and 40 waiting: 16 now and a release
  // reposted, then 16, then 8 with releasing_ false.
  for (auto& handler : now) asio::post(get_io_context(), [h = std::move(handler)]() mutable { std::move(h)(); });
  if (more) asio::post(get_io_context(), [this] { release(); });
}

BackLane& lane_of(asio::io_context& io) { return asio::use_service<BackLane>(io); }

}  // namespace tolvo::server
