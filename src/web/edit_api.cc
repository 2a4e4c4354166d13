/*
 * Turns the four edit POSTs into prepared actions that run a job against the shared application
 * state. read_edit reads the View and then the JSON body, and returns either error straight away.
 * On success it returns an Action holding both inputs. When that Action is invoked it calls
 * answer_edit, which wraps the body's job function in a closure and hands it to server::job_reply.
 */
#include "web/edit_api.h"

#include <utility>

#include "server/frame.h"
#include "web/edits.h"
#include "web/job_reply.h"

namespace tolvo::web {

using server::AppState;
using server::Prepared;
using server::Request;
using server::Response;
using server::Task;
using server::View;

namespace {

// A plain function pointer, so every capture below holds only copyable values.
template <typename Body>
using EditJob = Result<Response> (*)(AppState&, const View&, const Body&, WebSources);

// Takes its inputs by value: the action that calls it is gone before it runs.
template <typename Body>
Task<Response> answer_edit(std::shared_ptr<AppState> state, View view, Body body, EditJob<Body> run) {
  // Capturing the shared_ptr keeps AppState alive for as long as the closure exists, wherever
  // job_reply runs it.
  auto job = [state, view = std::move(view), body = std::move(body), run]() {
    return run(*state, view, body, WebSources{.clock = state->clock});
  };
  co_return co_await server::job_reply(state, std::move(job));
}

template <typename Body>
Task<Prepared> read_edit(std::shared_ptr<AppState> state, Request& request, EditJob<Body> run) {
  // The view is read before the body, so a request with a bad view fails without its body being
  // read.
  auto view = server::extract_view(request);
  if (!view) co_return std::unexpected(std::move(view.error()));
  auto body = co_await server::read_json_record<Body>(request);
  if (!body) co_return std::unexpected(std::move(body.error()));
  // The lambda is not mutable, so its captures are const and each call copies view and body into
  // answer_edit's by-value parameters.
  co_return server::Action([state, view = std::move(*view), body = std::move(*body), run]() {
    return answer_edit<Body>(state, view, body, run);
  });
}

}  // namespace

// The four endpoints differ only in the body type they parse and the job they pass on.
Task<Prepared> post_mkdir(std::shared_ptr<AppState> state, Request& request) {
  return read_edit<protocol::Mkdir>(std::move(state), request, mkdir_job);
}

Task<Prepared> post_move(std::shared_ptr<AppState> state, Request& request) {
  return read_edit<protocol::MoveRequest>(std::move(state), request, move_job);
}

Task<Prepared> post_delete(std::shared_ptr<AppState> state, Request& request) {
  return read_edit<protocol::DeleteRequest>(std::move(state), request, delete_job);
}

Task<Prepared> post_restore(std::shared_ptr<AppState> state, Request& request) {
  return read_edit<protocol::RestoreRequest>(std::move(state), request, restore_job);
}

}  // namespace tolvo::web
