// The end of a web handler's frame: run its one job on the blocking pool
// and answer with the Response the job made, or with internal_error when
// the job failed or never ran. The job is taken by value and must own what
// it needs; bind a lambda to a named variable before passing it (a lambda
// written inside a co_await expression is destroyed twice). A job that only
// reads the store runs on a pool reader (read_job_reply); one that writes,
// or reads and then writes, on the writer.
#ifndef TOLVO_WEB_JOB_REPLY_H_
#define TOLVO_WEB_JOB_REPLY_H_

#include <memory>
#include <utility>

#include "server/app_state.h"
#include "server/frame.h"
#include "server/http.h"
#include "server/readers.h"

namespace tolvo::web {

// For a short job of store calls only (run_store_job).
template <typename Job>
server::Task<server::Response> store_job_reply(std::shared_ptr<server::AppState> state, Job job) {
  auto reply = co_await server::run_store_job(*state->blocking, std::move(job));
  if (!reply) co_return server::internal_error(reply.error());
  co_return std::move(*reply);
}

// For a job that also works on files or takes long (run_blocking).
template <typename Job>
server::Task<server::Response> blocking_job_reply(std::shared_ptr<server::AppState> state, Job job) {
  auto reply = co_await server::run_blocking(*state->blocking, std::move(job));
  if (!reply) co_return server::internal_error(reply.error());
  co_return std::move(*reply);
}

// For a job that only reads the store, a Result<Response>(store::Store&)
// (run_read_job: a pool reader, one read transaction).
template <typename Read>
server::Task<server::Response> read_job_reply(std::shared_ptr<server::AppState> state, Read read) {
  auto reply = co_await server::run_read_job(std::move(state), std::move(read));
  if (!reply) co_return server::internal_error(reply.error());
  co_return std::move(*reply);
}

}  // namespace tolvo::web

#endif  // TOLVO_WEB_JOB_REPLY_H_
