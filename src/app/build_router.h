// The HTTP application: every route of the server with its layers.
#ifndef TOLVO_APP_BUILD_ROUTER_H_
#define TOLVO_APP_BUILD_ROUTER_H_

#include <memory>

#include "server/app_state.h"
#include "server/router.h"

namespace tolvo::app {

// The application serve runs on its listener: the sync API and the web
// routes, assembled with their layers (server/routes.h). It holds its share
// of state for as long as it lives.
server::Handler build_router(std::shared_ptr<server::AppState> state);

}  // namespace tolvo::app

#endif  // TOLVO_APP_BUILD_ROUTER_H_
