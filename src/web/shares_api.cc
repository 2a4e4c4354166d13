/*
 * Handlers of the share routes. The users and shared-with-me routes read what they need from the
 * request and hand a store job to job_reply directly. The three folder routes work in two steps:
 * the Prepared handler reads the View and the query, body or path parameter and returns an Action;
 * that Action, run later, checks whatever needs no store and only then queues the job, whose
 * result job_reply turns into the response.
 */
#include "web/shares_api.h"

#include <optional>
#include <string>
#include <utility>

#include "protocol/request.h"
#include "protocol/web_api.h"
#include "server/frame.h"
#include "util/clock.h"
#include "web/job_reply.h"
#include "web/share_views.h"
#include "web/shares.h"

namespace tolvo::web {

using server::AppState;
using server::Prepared;
using server::Request;
using server::Response;
using server::Task;
using server::View;

namespace {

// The actions take their inputs by value: the action that calls them is
// gone before they run.

Task<Response> answer_shares(std::shared_ptr<AppState> state, View view, std::optional<std::string> object_text) {
  // A malformed object query answers 404 without taking the store.
  auto object = shares_query_object(object_text);
  if (!object) co_return std::move(object.error());
  // The job is handed to job_reply and outlives this coroutine's locals, so it captures its inputs
  // by value.
  auto job = [state, view = std::move(view), object = *object](store::Store& store) {
    return shares_job(*state, store, view, object);
  };
  co_return co_await server::job_reply(state, std::move(job));
}

Task<Response> answer_new_share(std::shared_ptr<AppState> state, View view, protocol::NewShare body) {
  // The expiry is checked against the clock here, while the stored created time is read again
  // inside the job.
  if (auto refusal = new_share_refusal(body, state->clock->unix_seconds())) co_return std::move(*refusal);
  auto job = [state, view = std::move(view), body = std::move(body)](store::Store& store) {
    return new_share_job(*state, store, view, body, WebSources{.clock = state->clock});
  };
  co_return co_await server::job_reply(state, std::move(job));
}

Task<Response> answer_delete_share(std::shared_ptr<AppState> state, View view, std::string share) {
  // An id that does not parse gets the same 404 as one the folder does not have.
  std::optional<protocol::Id> id = parse_share_id(share);
  if (!id) co_return not_here("such share");
  auto job = [view = std::move(view), id = *id](store::Store& store) {
    return delete_share_job(store, view, id);
  };
  co_return co_await server::job_reply(state, std::move(job));
}

}  // namespace

Task<Response> get_users(std::shared_ptr<AppState> state, Request& request) {
  (void)request;
  auto job = [](store::Store& store) { return users_job(store); };
  co_return co_await server::job_reply(state, std::move(job));
}

Task<Response> get_shared_with_me(std::shared_ptr<AppState> state, Request& request) {
  auto caller = server::extract_caller(request);
  if (!caller) co_return std::move(caller.error());
  // now is read before queueing, so liveness is judged at request time rather than when the job
  // runs.
  int64_t now = state->clock->unix_seconds();
  auto job = [caller = std::move(*caller), now](store::Store& store) {
    return shared_with_me_job(store, caller, now);
  };
  co_return co_await server::job_reply(state, std::move(job));
}

Task<Prepared> get_shares(std::shared_ptr<AppState> state, Request& request) {
  auto view = server::extract_view(request);
  if (!view) co_return std::unexpected(std::move(view.error()));
  auto query = server::read_query_record<protocol::SharesQuery>(request);
  if (!query) co_return std::unexpected(std::move(query.error()));
  // Only inputs are read here; the store is not touched until the Action runs.
  co_return server::Action([state, view = std::move(*view), object = std::move(query->object)]() {
    return answer_shares(state, view, object);
  });
}

Task<Prepared> post_share(std::shared_ptr<AppState> state, Request& request) {
  auto view = server::extract_view(request);
  if (!view) co_return std::unexpected(std::move(view.error()));
  auto body = co_await server::read_json_record<protocol::NewShare>(request);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return server::Action([state, view = std::move(*view), body = std::move(*body)]() {
    return answer_new_share(state, view, body);
  });
}

Task<Prepared> delete_share(std::shared_ptr<AppState> state, Request& request) {
  auto view = server::extract_view(request);
  if (!view) co_return std::unexpected(std::move(view.error()));
  const std::string* share = request.param("share");
  // A missing share parameter becomes empty text, which parse_share_id rejects, so the Action
  // answers 404.
  co_return server::Action([state, view = std::move(*view), share = share ? *share : std::string()]() {
    return answer_delete_share(state, view, share);
  });
}

}  // namespace tolvo::web
