// The frame every handler follows: take the inputs, run all store and file
// work as one job on the blocking pool, turn its outcome into a reply.
#ifndef TOLVO_SERVER_FRAME_H_
#define TOLVO_SERVER_FRAME_H_

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/blocking_pool.h"
#include "server/http.h"
#include "util/error.h"

namespace tolvo::server {

// The reply to a failure nobody expected: 507 "the server's disk is full"
// when the chain holds a full disk or an exceeded quota, with nothing logged;
// otherwise "error: " and the chain on standard error, and 500 with the chain
// as its text.
Response internal_error(const Error& error);

namespace internal {
// The error of a job that was dropped before it ran: the pool was shutting
// down.
Error job_not_run();
// The error of a job that threw instead of returning.
Error job_threw(std::exception_ptr e);

template <typename T>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<Result<T>> : std::true_type {};
}  // namespace internal

// Runs job, a callable returning some Result<T>, as one job on the pool and
// waits for it without blocking the calling thread. Gives the job's result;
// an error when the job threw (nothing thrown crosses back) or never ran
// because the pool shut down. A caller that goes away does not stop the job:
// it runs to its end and its result is dropped. The job owns all it needs.
//
// Pass a named job (`auto job = [...]{...}; co_await run_blocking(pool,
// std::move(job))`), never a lambda written inside the co_await: g++ 12
// destroys such a temporary twice, which drops its captured shared
// pointers one time too many.
template <typename F>
auto run_blocking(BlockingPool& pool, F job) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  static_assert(internal::IsResult<R>::value, "a blocking job returns a Result");
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, R)>;
  auto ex = co_await boost::asio::this_coro::executor;
  // Room for the one outcome, so that the worker never waits on the caller.
  auto channel = std::make_shared<Channel>(ex, 1);
  auto shared_job = std::make_shared<F>(std::move(job));
  pool.submit(BlockingPool::Job{
      .run =
          [channel, shared_job] {
            std::optional<R> r;
            try {
              r.emplace((*shared_job)());
            } catch (...) {
              r.emplace(fail(internal::job_threw(std::current_exception())));
            }
            (void)channel->try_send(boost::system::error_code{}, std::move(*r));
          },
      .drop =
          [channel] {
            (void)channel->try_send(boost::system::error_code{}, R(fail(internal::job_not_run())));
          },
  });
  auto [ec, outcome] = co_await channel->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return fail(internal::job_not_run());
  co_return std::move(outcome);
}

}  // namespace tolvo::server

#endif  // TOLVO_SERVER_FRAME_H_
