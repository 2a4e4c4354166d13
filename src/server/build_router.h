// The HTTP application: every route of the server with its layers.
#ifndef TOLVO_SERVER_BUILD_ROUTER_H_
#define TOLVO_SERVER_BUILD_ROUTER_H_

#include <memory>

#include "server/app_state.h"
#include "server/router.h"

namespace tolvo::server {

// The application serve runs on its listener (routes.h). It holds its share
// of state for as long as it lives.
Handler build_router(std::shared_ptr<AppState> state);

}  // namespace tolvo::server

#endif  // TOLVO_SERVER_BUILD_ROUTER_H_
