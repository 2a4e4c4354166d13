// Watch channels: one sender holds a value, any number of receivers wait for
// it to change. Used for the commit counter and the stopping flag.
//
// A receiver starts out having seen the value current when it subscribed, so
// a change between subscribing and waiting is never lost. Changes that come
// while nobody waits coalesce: a waiter sees the latest value once. Sending
// needs no receiver.
#ifndef TOLVO_SERVER_WATCH_H_
#define TOLVO_SERVER_WATCH_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "util/error.h"

namespace tolvo::server {

// Wakes one waiting coroutine when any channel it is subscribed to changes.
// A wake that comes while nobody waits is kept for the next wait.
class Waker {
 public:
  explicit Waker(boost::asio::any_io_executor executor);
  ~Waker();

  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  // Thread-safe.
  void wake();
  // Completes at the next wake (or at once when one is pending); false when
  // the timeout ran out first. Wakes may be spurious: callers check what
  // they wait for. One wait at a time.
  boost::asio::awaitable<bool> wait(std::optional<std::chrono::steady_clock::duration> timeout);

 private:
  // Shared with the timer's handler, which may outlive the Waker briefly.
  struct Impl;
  struct StartWait;
  std::shared_ptr<Impl> impl_;
};

namespace internal {
// The part of a channel that does not depend on the value's type.
struct WatchCore {
  std::mutex mu;
  uint64_t version = 0;
  bool closed = false;  // the sender is gone
  std::vector<std::weak_ptr<Waker>> wakers;

  // The size of wakers at which subscribe next drops the expired ones.
  size_t prune_at = 16;

  // Called with mu held after a change; wakes and prunes.
  void notify_locked();
  // Called with mu held: adds a waker. A channel that rarely changes (the
  // stopping flag) would otherwise keep one expired entry for every waiter
  // it ever had; pruning once the list has doubled keeps the cost linear.
  void add_locked(std::weak_ptr<Waker> waker);
};
}  // namespace internal

template <typename T>
class WatchReceiver;

template <typename T>
class WatchSender {
 public:
  explicit WatchSender(T initial) : shared_(std::make_shared<Shared>()) { shared_->value = std::move(initial); }
  ~WatchSender() {
    if (!shared_) return;
    std::lock_guard lock(shared_->core.mu);
    shared_->core.closed = true;
    shared_->core.notify_locked();
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;

  // Replaces the value.
  void send(T value) {
    std::lock_guard lock(shared_->core.mu);
    shared_->value = std::move(value);
    ++shared_->core.version;
    shared_->core.notify_locked();
  }
  // Changes the value in place under the channel's lock, so that concurrent
  // changes each count once.
  void send_modify(const std::function<void(T&)>& change) {
    std::lock_guard lock(shared_->core.mu);
    change(shared_->value);
    ++shared_->core.version;
    shared_->core.notify_locked();
  }
  T borrow() const {
    std::lock_guard lock(shared_->core.mu);
    return shared_->value;
  }
  // A receiver that has seen the current value; waker, when given, is woken
  // at every later change.
  WatchReceiver<T> subscribe(std::shared_ptr<Waker> waker = nullptr) const {
    std::lock_guard lock(shared_->core.mu);
    if (waker) shared_->core.add_locked(waker);
    return WatchReceiver<T>(shared_, shared_->core.version, std::move(waker));
  }
  // The wakers the channel holds, expired ones included; for tests.
  size_t wakers_held() const {
    std::lock_guard lock(shared_->core.mu);
    return shared_->core.wakers.size();
  }
  // The wakers still alive: how many waiters a change would wake now; for
  // tests that wait until a request listens.
  size_t wakers_live() const {
    std::lock_guard lock(shared_->core.mu);
    size_t live = 0;
    for (const auto& w : shared_->core.wakers) live += w.expired() ? 0 : 1;
    return live;
  }

 private:
  friend class WatchReceiver<T>;
  struct Shared {
    internal::WatchCore core;
    T value{};
  };
  std::shared_ptr<Shared> shared_;
};

template <typename T>
class WatchReceiver {
 public:
  // Whether a value not yet seen was sent.
  bool has_changed() const {
    std::lock_guard lock(shared_->core.mu);
    return shared_->core.version != seen_;
  }
  // The current value, now counted as seen.
  T borrow_and_update() {
    std::lock_guard lock(shared_->core.mu);
    seen_ = shared_->core.version;
    return shared_->value;
  }
  bool sender_gone() const {
    std::lock_guard lock(shared_->core.mu);
    return shared_->core.closed;
  }
  // Waits for a value not yet seen and marks it seen: true; false when the
  // sender is gone with nothing unseen. Needs the receiver's own waker.
  boost::asio::awaitable<bool> changed() {
    for (;;) {
      {
        std::lock_guard lock(shared_->core.mu);
        if (shared_->core.version != seen_) {
          seen_ = shared_->core.version;
          co_return true;
        }
        if (shared_->core.closed) co_return false;
      }
      if (!waker_) fatal("a watch receiver waits without a waker");
      co_await waker_->wait(std::nullopt);
    }
  }

 private:
  friend class WatchSender<T>;
  using Shared = typename WatchSender<T>::Shared;
  WatchReceiver(std::shared_ptr<Shared> shared, uint64_t seen, std::shared_ptr<Waker> waker)
      : shared_(std::move(shared)), seen_(seen), waker_(std::move(waker)) {}

  std::shared_ptr<Shared> shared_;
  uint64_t seen_;
  std::shared_ptr<Waker> waker_;
};

}  // namespace tolvo::server

#endif  // TOLVO_SERVER_WATCH_H_
