// The HTTP application of the sync API, and how an application is put
// together from routers and the layers around them (pipeline.h gives their
// order).
#ifndef TOLVO_SERVER_ROUTES_H_
#define TOLVO_SERVER_ROUTES_H_

#include <memory>
#include <span>

#include "server/app_state.h"
#include "server/pipeline.h"
#include "server/router.h"

namespace tolvo::server {

// Every route under /v1/ns/{ns}, with the level it needs and its body
// limit.
std::span<const ViewRoute> folder_routes();

// The routes of the application before its layers are laid over them.
struct AppRoutes {
  // Routes that need no sign-in (the page and its files, signing in, public
  // links): matched first; a path they do not know goes to signed_in.
  Router open;
  // Routes behind authenticate_layer, which also runs for their fallback
  // (404 "no such endpoint") and their 405 answers.
  Router signed_in;
};

// The sync API: /v1/me and /v1/folders, and the folder routes mounted at
// /v1/ns/{ns} behind folder_access_layer.
void add_sync_routes(std::shared_ptr<AppState> state, AppRoutes& routes);

// former_name_layer, then no_referrer_layer, then the open routes, then
// authenticate_layer over the signed-in ones. Holds its share of state for
// as long as it lives.
Handler assemble_application(std::shared_ptr<AppState> state, AppRoutes routes);

// The sync API alone, assembled.
Handler sync_application(std::shared_ptr<AppState> state);

}  // namespace tolvo::server

#endif  // TOLVO_SERVER_ROUTES_H_
