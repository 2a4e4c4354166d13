// The HTTP application of the sync API: the route table and the layers
// around it (pipeline.h gives their order).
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
std::span<const FolderRoute> folder_routes();

// The whole application: former_name_layer, no_referrer_layer, the routes
// that need no sign-in (none yet), then authenticate_layer over the signed-in
// routes, their fallback (404 "no such endpoint") and their 405 answers.
// Holds its share of state for as long as it lives.
Handler sync_application(std::shared_ptr<AppState> state);

}  // namespace tolvo::server

#endif  // TOLVO_SERVER_ROUTES_H_
