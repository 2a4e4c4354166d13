#include "server/page_reads.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/frame.h"

namespace tolvo::server {

namespace asio = boost::asio;

struct PageReads::Flight {
  PageAsk ask;
  uint64_t counter = 0;  // the counter value seen before the read began

  std::mutex mu;
  SharedPage outcome;  // set once, when the read ends
  struct Joiner {
    asio::any_io_executor executor;
    asio::any_completion_handler<void(SharedPage)> handler;
  };
  std::vector<Joiner> waiting;

  // Every joiner resumes on its own executor, not on the pool's thread.
  static void hand(Joiner joiner, SharedPage page) {
    asio::post(joiner.executor, [handler = std::move(joiner.handler), page = std::move(page)]() mutable {
      std::move(handler)(std::move(page));
    });
  }

  void finish(Result<PageReply> result) {
    auto page = std::make_shared<const Result<PageReply>>(std::move(result));
    std::vector<Joiner> joined;
    {
      std::lock_guard lock(mu);
      outcome = page;
      joined.swap(waiting);
    }
    for (auto& handler : joined) hand(std::move(handler), page);
  }
};

namespace {

struct JoinFlight {
  std::shared_ptr<PageReads::Flight> flight;
  asio::any_io_executor executor;  // the caller's

  template <typename Handler>
  void operator()(Handler&& handler) const {
    // Built in place: Boost 1.81's move assignment of
    // any_completion_handler wraps the handler in itself without end.
    asio::any_io_executor ex = asio::get_associated_executor(handler, executor);
    PageReads::Flight::Joiner h{
        .executor = std::move(ex),
        .handler = asio::any_completion_handler<void(SharedPage)>(std::forward<Handler>(handler))};
    SharedPage page;
    {
      std::lock_guard lock(flight->mu);
      page = flight->outcome;
      if (!page) {
        flight->waiting.push_back(std::move(h));
        return;
      }
    }
    PageReads::Flight::hand(std::move(h), std::move(page));
  }
};

}  // namespace

Task<SharedPage> PageReads::read(BlockingPool& pool, PageAsk ask, uint64_t counter, Reader reader) {
  std::shared_ptr<Flight> flight;
  bool start = false;
  {
    std::lock_guard lock(joinable_->mu);
    auto& flights = joinable_->flights;
    auto it = std::find_if(flights.begin(), flights.end(),
                           [&](const std::shared_ptr<Flight>& f) { return f->ask == ask; });
    if (it != flights.end() && (*it)->counter >= counter) {
      flight = *it;
    } else {
      flight = std::make_shared<Flight>();
      flight->ask = std::move(ask);
      flight->counter = counter;
      if (it != flights.end())
        *it = flight;
      else
        flights.push_back(flight);
      start = true;
    }
  }
  if (start) {
    // The job ends the flight whatever becomes of this caller, so that
    // those who joined are always answered.
    auto forget = [joinable = joinable_, flight] {
      std::lock_guard lock(joinable->mu);
      std::erase(joinable->flights, flight);
    };
    pool.submit(BlockingPool::Job{
        .run =
            [flight, forget, reader = std::move(reader)] {
              std::optional<Result<PageReply>> r;
              try {
                r.emplace(reader());
              } catch (...) {
                r.emplace(fail(internal::job_threw(std::current_exception())));
              }
              forget();
              flight->finish(std::move(*r));
            },
        .drop =
            [flight, forget] {
              forget();
              flight->finish(fail(internal::job_not_run()));
            },
    });
  }
  // The executor taken in a statement of its own: g++ 12 destroys the
  // members of an aggregate built around a co_await twice.
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  JoinFlight join{flight, executor};
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(SharedPage)>(
      std::move(join), asio::use_awaitable);
}

size_t PageReads::in_flight() const {
  std::lock_guard lock(joinable_->mu);
  return joinable_->flights.size();
}

}  // namespace tolvo::server
