#include "web/web_hooks.h"

#include <memory>

#include "web/shares_api.h"
#include "web/web_state.h"

namespace tolvo::web {

using server::Method;
using server::Request;

void add_web_hooks(server::StartHooks& hooks) {
  // First, so that every later step finds the web state to fill.
  hooks.start_steps.push_back([](server::AppState& state, const std::filesystem::path&) -> Status {
    set_web_state(state, std::make_shared<WebState>());
    return {};
  });
}

void add_web_routes(std::shared_ptr<server::AppState> state, server::AppRoutes& routes) {
  routes.signed_in.route({Method::kGet}, "/v1/users", [state](Request& request) { return get_users(state, request); });
  routes.signed_in.route({Method::kGet}, "/v1/shared",
                         [state](Request& request) { return get_shared_with_me(state, request); });
}

}  // namespace tolvo::web
