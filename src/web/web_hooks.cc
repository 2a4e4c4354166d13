#include "web/web_hooks.h"

#include "web/web_routes.h"

namespace tolvo::web {

void add_web_hooks(server::StartHooks&) {}

void add_web_routes(std::shared_ptr<server::AppState> state, server::AppRoutes& routes) {
  add_manage_routes(state, routes.signed_in);
  add_web_v1_routes(state, routes.signed_in);
  add_web_root_routes(state, routes.open);
}

}  // namespace tolvo::web
