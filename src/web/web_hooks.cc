#include "web/web_hooks.h"

#include "web/shares_api.h"

namespace tolvo::web {

using server::Method;
using server::Request;

void add_web_hooks(server::StartHooks&) {}

void add_web_routes(std::shared_ptr<server::AppState> state, server::AppRoutes& routes) {
  routes.signed_in.route({Method::kGet}, "/v1/users", [state](Request& request) { return get_users(state, request); });
  routes.signed_in.route({Method::kGet}, "/v1/shared",
                         [state](Request& request) { return get_shared_with_me(state, request); });
}

}  // namespace tolvo::web
