#include "app/build_router.h"

#include "server/routes.h"

namespace tolvo::app {

server::Handler build_router(std::shared_ptr<server::AppState> state) {
  return server::sync_application(std::move(state));
}

}  // namespace tolvo::app
