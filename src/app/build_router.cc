/*
 * Builds the application handler: the sync routes, then the web routes, gathered in one AppRoutes
 * and assembled with their layers.
 */
#include "app/build_router.h"

#include "server/routes.h"
#include "web/web_hooks.h"

namespace tolvo::app {

server::Handler build_router(std::shared_ptr<server::AppState> state) {
  server::AppRoutes routes;
  server::add_sync_routes(state, routes);
  web::add_web_routes(state, routes);
  return server::assemble_application(std::move(state), std::move(routes));
}

}  // namespace tolvo::app
