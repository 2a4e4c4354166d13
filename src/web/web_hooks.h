// How the web joins the server at start-up: the one entry that app calls,
// so that the server never names a web type.
#ifndef TOLVO_WEB_WEB_HOOKS_H_
#define TOLVO_WEB_WEB_HOOKS_H_

#include "server/serve.h"

namespace tolvo::web {

// Registers the web's start steps, background tasks, folder-rename
// observers and session-cookie verifier into hooks. Each web subsystem adds
// its own registrations here.
void add_web_hooks(server::StartHooks& hooks);

}  // namespace tolvo::web

#endif  // TOLVO_WEB_WEB_HOOKS_H_
