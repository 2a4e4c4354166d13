#include "server/build_router.h"

namespace tolvo::server {

Handler build_router(std::shared_ptr<AppState> state) {
  auto router = std::make_shared<Router>();
  return [router, state](Request& request) { return router->handle(request); };
}

}  // namespace tolvo::server
