// The frame every handler follows: take the inputs, run all store and file
// work as one job on the blocking pool, turn its outcome into a reply. Which
// connection a job's store calls use (readers.h): a job that writes, or
// reads and then writes, runs here with the store mutex held on the writer
// (run_blocking, or run_store_job when it is short); a job that only reads
// runs on a leased read connection without the store mutex
// (run_read_job); the short point reads that only look a row up (run_read)
// run on the I/O thread's own read connection, and go to the pool only
// when it is busy.
#ifndef TOLVO_SERVER_FRAME_H_
#define TOLVO_SERVER_FRAME_H_

#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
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

// Writes "error: ", text and a newline to standard error in one write, so
// that the lines of concurrent requests never interleave. Every "error: "
// line of the server goes through here.
void report_error(std::string_view text);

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

// Runs job on the pool and hands its outcome to the waiting coroutine by a
// plain post to the coroutine's executor: no channel, no lock of its own.
template <typename F>
auto run_job(BlockingPool& pool, F job, bool serial) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  static_assert(IsResult<R>::value, "a blocking job returns a Result");
  auto shared_job = std::make_shared<F>(std::move(job));
  auto initiation = [&pool, shared_job, serial](auto handler) {
    using Handler = decltype(handler);
    // Shared by run and drop: the pool calls one of them.
    struct Waiting {
      Handler handler;
    };
    auto waiting = std::make_shared<Waiting>(Waiting{std::move(handler)});
    auto complete = [](const std::shared_ptr<Waiting>& waiting, R outcome) {
      auto ex = boost::asio::get_associated_executor(waiting->handler);
      boost::asio::post(ex, [handler = std::move(waiting->handler), outcome = std::move(outcome)]() mutable {
        std::move(handler)(std::move(outcome));
      });
    };
    // The outcome is handed on within run, so that a serial job keeps its
    // turn until then and the worker goes straight on to the next serial
    // job: a post to a connection's own io_context (one thread each) is
    // cheaper than waking another worker to take the turn over, and the
    // store work stays on one warm thread.
    pool.submit(BlockingPool::Job{
        .run =
            [waiting, shared_job, complete] {
              std::optional<R> outcome;
              try {
                outcome.emplace((*shared_job)());
              } catch (...) {
                outcome.emplace(fail(job_threw(std::current_exception())));
              }
              complete(waiting, std::move(*outcome));
            },
        .drop = [waiting, complete] { complete(waiting, R(fail(job_not_run()))); },
        .serial = serial,
    });
  };
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
      std::move(initiation), boost::asio::use_awaitable);
}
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
  return internal::run_job(pool, std::move(job), false);
}

// run_blocking for a short job that makes nothing but store calls, holding
// the store mutex for them, and never waits for another such job: it runs as
// a serial job of the pool (see BlockingPool::Job), so that jobs like it
// queue in order instead of each blocking a thread on the store mutex. A
// job that only reads goes through run_read_job (readers.h) instead: reads
// on read connections need no turn.
template <typename F>
auto run_store_job(BlockingPool& pool, F job) -> Task<std::invoke_result_t<F&>> {
  return internal::run_job(pool, std::move(job), true);
}

}  // namespace tolvo::server

#endif  // TOLVO_SERVER_FRAME_H_
