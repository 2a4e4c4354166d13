/*
 * Builds the server's handler by passing the shared state, moved, to sync_application and
 * returning its result.
 */
#include "server/build_router.h"

#include "server/routes.h"

namespace tolvo::server {

Handler build_router(std::shared_ptr<AppState> state) { return sync_application(std::move(state)); }

}  // namespace tolvo::server
