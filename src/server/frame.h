// The frame every handler follows: take the inputs, run all store and file
// work as one job, turn its outcome into a reply. A job is one of three
// kinds, by what it does (CONTRIBUTING.md has the table):
// - a short indexed point read, on the I/O thread's own read connection:
//   run_read (readers.h), reply form read_reply;
// - a read that can be large or slow, on a read connection leased on the
//   blocking pool: run_read_job (readers.h), read_job inside a pool job,
//   reply form read_job_reply (web/job_reply.h);
// - anything else, on the blocking pool: run_job, reply form job_reply. A
//   job taking store::Store& runs under one holding of the store mutex on
//   the writer (writes, and reads followed by a write on what they read); a
//   job taking nothing does file work, commits through the Repo, or holds
//   the store for a part of its work through Repo::with_store.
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

#include "server/app_state.h"
#include "server/blocking_pool.h"
#include "server/http.h"
#include "store/repo.h"
#include "store/store.h"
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

// Runs start(done) on the pool and waits for the R that start, or any
// thread it hands done to, passes to done, once. done hands the outcome to
// the waiting coroutine by a plain post to the coroutine's executor: no
// channel, no lock of its own. A job dropped before it ran (the pool shut
// down) answers job_not_run.
template <typename R, typename Start>
auto await_pool(BlockingPool& pool, Start start, bool serial, bool cpu = false, unsigned turn = 0) -> Task<R> {
  auto shared_start = std::make_shared<Start>(std::move(start));
  auto initiation = [&pool, shared_start, serial, cpu, turn](auto handler) {
    using Handler = decltype(handler);
    // Shared by run and drop: the pool calls one of them.
    struct Waiting {
      Handler handler;
    };
    auto waiting = std::make_shared<Waiting>(Waiting{std::move(handler)});
    auto done = [waiting](R outcome) {
      auto ex = boost::asio::get_associated_executor(waiting->handler);
      boost::asio::post(ex, [handler = std::move(waiting->handler), outcome = std::move(outcome)]() mutable {
        std::move(handler)(std::move(outcome));
      });
    };
    pool.submit(BlockingPool::Job{
        .run = [shared_start, done] { (*shared_start)(done); },
        .drop = [done] { done(R(fail(job_not_run()))); },
        .serial = serial,
        .cpu = cpu,
        .turn = turn,
    });
  };
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
      std::move(initiation), boost::asio::use_awaitable);
}

// What a job of run_job gives: job(store) or job().
template <typename F, bool = std::is_invocable_v<F&, store::Store&>>
struct JobOutcome {
  using type = std::invoke_result_t<F&, store::Store&>;
};
template <typename F>
struct JobOutcome<F, false> {
  using type = std::invoke_result_t<F&>;
};

}  // namespace internal

// Runs job, a callable returning some Result<T>, as one job of pool and
// waits for it without blocking the calling thread. Gives the job's result;
// an error when the job threw (nothing thrown crosses back) or never ran
// because the pool shut down. A caller that goes away does not stop the job:
// it runs to its end and its result is dropped. The job owns all it needs.
// A serial job keeps its turn (BlockingPool::Job) until its outcome is
// handed on, and the worker goes straight on to the next serial job: a post
// to a connection's own io_context is cheaper than waking another worker to
// take the turn over, and the store work stays on one warm thread.
//
// The primitive under run_job: handlers use run_job (or the reads of
// readers.h); this is for a pool of its own, such as the JSON decode pool.
// A cpu job runs among the pool's cpu jobs, at most one a core at once,
// after those of earlier turns (BlockingPool::Job).
//
// Pass a named job (`auto job = [...]{...}; co_await run_job(state,
// std::move(job))`), never a lambda written inside the co_await: g++ 12
// destroys such a temporary twice, which drops its captured shared
// pointers one time too many.
template <typename F>
auto run_on_pool(BlockingPool& pool, F job, bool serial = false, bool cpu = false, unsigned turn = 0)
    -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  static_assert(internal::IsResult<R>::value, "a blocking job returns a Result");
  auto start = [job = std::move(job)](const auto& done) mutable {
    std::optional<R> outcome;
    try {
      outcome.emplace(job());
    } catch (...) {
      outcome.emplace(fail(internal::job_threw(std::current_exception())));
    }
    done(std::move(*outcome));
  };
  return internal::await_pool<R>(pool, std::move(start), serial, cpu, turn);
}

// Runs job on the state's blocking pool (run_on_pool) and gives its
// Result. A job that takes store::Store& runs holding the store mutex for
// the whole job, on the writer, so that all its calls see one state: a
// write, or a read followed by a write on what it read. It is a serial job
// of the pool, queued in order behind jobs like it instead of each blocking
// a thread on the mutex, so it must be short, make nothing but store calls
// and never wait for another such job. A job that only reads goes through
// run_read_job (readers.h) instead: reads on read connections need no turn.
// A job that takes nothing runs as any job of the pool, side by side with
// others: file work, commits (the Repo takes the store mutex itself), and
// jobs that hold the store for a part of their work (Repo::with_store).
template <typename F>
auto run_job(std::shared_ptr<AppState> state, F job) -> Task<typename internal::JobOutcome<F>::type> {
  if constexpr (std::is_invocable_v<F&, store::Store&>) {
    auto held = [state, job = std::move(job)]() mutable { return state->repo->with_store(job); };
    co_return co_await run_on_pool(*state->blocking, std::move(held), true);
  } else {
    co_return co_await run_on_pool(*state->blocking, std::move(job), false);
  }
}

// run_job for a job of file work that keeps a core busy (reading and
// checking many chunks, the first blocks of a streamed body): one of the
// pool's cpu jobs, which run at most one a core at once, so that a burst of
// them waits its turn instead of growing the pool (BlockingPool::Job).
// turn: how many cpu jobs of the same request ran before this one (a
// request's slices pass their count, so that a short request passes them).
template <typename F>
auto run_cpu_job(std::shared_ptr<AppState> state, F job, unsigned turn = 0) -> Task<std::invoke_result_t<F&>> {
  co_return co_await run_on_pool(*state->blocking, std::move(job), false, true, turn);
}

// run_job whose job makes the reply: a Result<Response>, answered with
// internal_error when the job failed or never ran.
template <typename F>
Task<Response> job_reply(std::shared_ptr<AppState> state, F job) {
  auto reply = co_await run_job(state, std::move(job));
  if (!reply) co_return internal_error(reply.error());
  co_return std::move(*reply);
}

}  // namespace tolvo::server

#endif  // TOLVO_SERVER_FRAME_H_
