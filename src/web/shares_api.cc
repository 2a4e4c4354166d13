#include "web/shares_api.h"

#include <utility>

#include "protocol/request.h"
#include "protocol/web_api.h"
#include "server/frame.h"
#include "server/level_check.h"
#include "server/pipeline.h"
#include "util/clock.h"
#include "web/share_views.h"
#include "web/shares.h"

namespace tolvo::web {

using protocol::Access;
using server::Response;
using server::Task;

namespace {

// Waits for a store job and turns its outcome into the reply.
template <typename Job>
Task<Response> answer(std::shared_ptr<server::AppState> state, Job job) {
  auto reply = co_await server::run_store_job(*state->blocking, std::move(job));
  if (!reply) co_return server::internal_error(reply.error());
  co_return std::move(*reply);
}

}  // namespace

Task<Response> get_users(std::shared_ptr<server::AppState> state, server::Request& request) {
  (void)request;
  auto job = [state]() { return users_job(*state); };
  co_return co_await answer(state, std::move(job));
}

Task<Response> get_shared_with_me(std::shared_ptr<server::AppState> state, server::Request& request) {
  auto caller = server::extract_caller(request);
  if (!caller) co_return std::move(caller.error());
  int64_t now = Clock::system().unix_seconds();
  auto job = [state, caller = std::move(*caller), now]() { return shared_with_me_job(*state, caller, now); };
  co_return co_await answer(state, std::move(job));
}

Task<Response> get_shares(std::shared_ptr<server::AppState> state, server::Request& request) {
  auto view = server::extract_view(request);
  if (!view) co_return std::move(view.error());
  auto query = server::read_query_record<protocol::SharesQuery>(request);
  if (!query) co_return std::move(query.error());
  if (auto refusal = server::require_level(*view, Access::kManage)) co_return std::move(*refusal);
  auto object = shares_query_object(query->object);
  if (!object) co_return std::move(object.error());
  auto job = [state, view = std::move(*view), object = *object]() { return shares_job(*state, view, object); };
  co_return co_await answer(state, std::move(job));
}

Task<Response> post_share(std::shared_ptr<server::AppState> state, server::Request& request) {
  auto view = server::extract_view(request);
  if (!view) co_return std::move(view.error());
  auto body = co_await server::read_json_record<protocol::NewShare>(request);
  if (!body) co_return std::move(body.error());
  if (auto refusal = server::require_level(*view, Access::kManage)) co_return std::move(*refusal);
  if (auto refusal = new_share_refusal(*body, Clock::system().unix_seconds())) co_return std::move(*refusal);
  auto job = [state, view = std::move(*view), body = std::move(*body)]() {
    return new_share_job(*state, view, body);
  };
  co_return co_await answer(state, std::move(job));
}

Task<Response> delete_share(std::shared_ptr<server::AppState> state, server::Request& request) {
  auto view = server::extract_view(request);
  if (!view) co_return std::move(view.error());
  if (auto refusal = server::require_level(*view, Access::kManage)) co_return std::move(*refusal);
  const std::string* text = request.param("share");
  std::optional<protocol::Id> id = text ? parse_share_id(*text) : std::nullopt;
  if (!id) co_return not_here("such share");
  auto job = [state, view = std::move(*view), id = *id]() { return delete_share_job(*state, view, id); };
  co_return co_await answer(state, std::move(job));
}

}  // namespace tolvo::web
