#include "server/watch.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolvo::server {

namespace asio = boost::asio;

struct Waker::Impl {
  explicit Impl(asio::any_io_executor ex) : executor(ex), channel(ex, 1) {}
  asio::any_io_executor executor;
  // Capacity one: a wake with nobody waiting stays until the next wait, and
  // further ones fold into it.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

Waker::Waker(asio::any_io_executor executor) : impl_(std::make_unique<Impl>(executor)) {}
Waker::~Waker() = default;

void Waker::wake() { (void)impl_->channel.try_send(boost::system::error_code{}); }

asio::awaitable<bool> Waker::wait(std::optional<std::chrono::steady_clock::duration> timeout) {
  constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
  if (!timeout) {
    (void)co_await impl_->channel.async_receive(kNoThrow);
    co_return true;
  }
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(impl_->executor, *timeout);
  auto which = co_await (impl_->channel.async_receive(kNoThrow) || timer.async_wait(kNoThrow));
  co_return which.index() == 0;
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
