#include "server/watch.h"

#include <algorithm>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolvo::server {

namespace asio = boost::asio;

// A waiting coroutine costs its stored completion and one timer; thousands
// of long polls each hold a Waker for minutes. Every use of the timer and of
// the stored completion happens under mu, whichever thread wakes.
struct Waker::Impl {
  explicit Impl(asio::any_io_executor ex) : timer(ex) {}

  std::mutex mu;
  bool pending = false;  // a wake that found nobody waiting
  asio::steady_timer timer;
  // The wait in progress, if any: given true by a wake, false by the timer.
  // Emplaced and reset, never assigned: Boost 1.81's move assignment of
  // any_completion_handler wraps the handler in itself without end.
  std::optional<asio::any_completion_handler<void(bool)>> waiting;
  asio::any_io_executor waiting_executor;  // where waiting resumes
  // Tells the timer's completion of an earlier wait from the present one's.
  uint64_t wait_number = 0;

  // Hands the wait its answer on its own executor, never on the caller's
  // thread, which may be a commit's.
  void complete_locked(bool woken) {
    asio::any_completion_handler<void(bool)> handler(std::move(*waiting));
    waiting.reset();
    asio::post(std::move(waiting_executor),
               [handler = std::move(handler), woken]() mutable { std::move(handler)(woken); });
    waiting_executor = nullptr;
  }
};

struct Waker::StartWait {
  std::shared_ptr<Waker::Impl> impl;
  std::optional<std::chrono::steady_clock::duration> timeout;

  template <typename Handler>
  void operator()(Handler&& handler) const;
};

Waker::Waker(asio::any_io_executor executor) : impl_(std::make_shared<Impl>(executor)) {}

Waker::~Waker() {
  // Lets a pending timer handler, which holds the state, end now.
  std::lock_guard lock(impl_->mu);
  impl_->timer.cancel();
}

void Waker::wake() {
  std::lock_guard lock(impl_->mu);
  if (!impl_->waiting) {
    impl_->pending = true;
    return;
  }
  impl_->complete_locked(true);
  impl_->timer.cancel();
}

template <typename Handler>
void Waker::StartWait::operator()(Handler&& handler) const {
  std::lock_guard lock(impl->mu);
  auto slot = asio::get_associated_cancellation_slot(handler);
  impl->waiting_executor = asio::get_associated_executor(handler, impl->timer.get_executor());
  impl->waiting.emplace(std::forward<Handler>(handler));
  if (impl->pending) {
    impl->pending = false;
    impl->complete_locked(true);
    return;
  }
  uint64_t number = ++impl->wait_number;
  // A cancelled wait (the waiting request's client went away) ends as if
  // its time ran out.
  if (slot.is_connected()) {
    slot.assign([impl = impl, number](asio::cancellation_type) {
      std::lock_guard lock(impl->mu);
      if (impl->waiting && impl->wait_number == number) {
        impl->complete_locked(false);
        impl->timer.cancel();
      }
    });
  }
  if (!timeout) return;
  impl->timer.expires_after(*timeout);
  impl->timer.async_wait([impl = impl, number](const boost::system::error_code& ec) {
    if (ec) return;  // cancelled: a wake answered, or the Waker is gone
    std::lock_guard lock(impl->mu);
    if (impl->waiting && impl->wait_number == number) impl->complete_locked(false);
  });
}

// No coroutine of its own: the awaitable of the initiation is handed back
// as it is, so that a waiting poll holds no frame here.
asio::awaitable<bool> Waker::wait(std::optional<std::chrono::steady_clock::duration> timeout) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(StartWait{impl_, timeout},
                                                                           asio::use_awaitable);
}

namespace internal {

void WatchCore::notify_locked() {
  std::erase_if(wakers, [](const std::weak_ptr<Waker>& w) {
    auto waker = w.lock();
    if (!waker) return true;
    waker->wake();
    return false;
  });
}

void WatchCore::add_locked(std::weak_ptr<Waker> waker) {
  if (wakers.size() >= prune_at) {
    std::erase_if(wakers, [](const std::weak_ptr<Waker>& w) { return w.expired(); });
    prune_at = std::max<size_t>(16, 2 * wakers.size());
  }
  wakers.push_back(std::move(waker));
}

}  // namespace internal
}  // namespace tolvo::server
