// How the web joins the server at start-up: the one entry that app calls,
// so that the server never names a web type.
#ifndef TOLVO_WEB_WEB_HOOKS_H_
#define TOLVO_WEB_WEB_HOOKS_H_

#include <memory>

#include "server/app_state.h"
#include "server/routes.h"
#include "server/serve.h"

namespace tolvo::web {

// Registers the web's start steps (the first makes the web state,
// web_state.h), background tasks, folder-rename observers and
// session-cookie verifier into hooks. Each web subsystem adds its own
// registrations here.
void add_web_hooks(server::StartHooks& hooks);

// Adds the web's routes beside the sync API's: the routes that need no
// sign-in to routes.open, the others to routes.signed_in, the routes of a
// view mounted once per prefix behind that prefix's layer.
void add_web_routes(std::shared_ptr<server::AppState> state, server::AppRoutes& routes);

}  // namespace tolvo::web

#endif  // TOLVO_WEB_WEB_HOOKS_H_
