#include "web/edit_api.h"

#include <utility>

#include "server/frame.h"
#include "server/level_check.h"
#include "server/pipeline.h"
#include "web/edits.h"

namespace tolvo::web {

using server::Response;

namespace {

// The frame every edit shares; job(state, view, body) is one of edits.h.
template <typename Body, typename Job>
server::Task<Response> edit(std::shared_ptr<server::AppState> state, server::Request& request, Job run) {
  auto view = server::extract_view(request);
  if (!view) co_return std::move(view.error());
  auto body = co_await server::read_json_record<Body>(request);
  if (!body) co_return std::move(body.error());
  if (auto refusal = server::require_level(*view, protocol::Access::kWrite)) co_return std::move(*refusal);
  auto job = [state, view = std::move(*view), body = std::move(*body), run]() {
    return run(*state, view, body, WebSources{});
  };
  auto reply = co_await server::run_blocking(*state->blocking, std::move(job));
  if (!reply) co_return server::internal_error(reply.error());
  co_return std::move(*reply);
}

}  // namespace

server::Task<Response> post_mkdir(std::shared_ptr<server::AppState> state, server::Request& request) {
  return edit<protocol::Mkdir>(std::move(state), request, mkdir_job);
}

server::Task<Response> post_move(std::shared_ptr<server::AppState> state, server::Request& request) {
  return edit<protocol::MoveRequest>(std::move(state), request, move_job);
}

server::Task<Response> post_delete(std::shared_ptr<server::AppState> state, server::Request& request) {
  return edit<protocol::DeleteRequest>(std::move(state), request, delete_job);
}

server::Task<Response> post_restore(std::shared_ptr<server::AppState> state, server::Request& request) {
  return edit<protocol::RestoreRequest>(std::move(state), request, restore_job);
}

}  // namespace tolvo::web
