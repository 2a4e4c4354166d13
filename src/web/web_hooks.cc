#include "web/web_hooks.h"

namespace tolvo::web {

void add_web_hooks(server::StartHooks&) {}

void add_web_routes(std::shared_ptr<server::AppState>, server::AppRoutes&) {}

}  // namespace tolvo::web
