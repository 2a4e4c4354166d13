// The start-up steps of serve that stand on the storage: opening the data
// directory, the former folder names and whether anyone can sign in.
#ifndef TOLVO_APP_START_HOOKS_H_
#define TOLVO_APP_START_HOOKS_H_

#include "server/app_state.h"
#include "server/serve.h"
#include "store/repo.h"
#include "util/error.h"

namespace tolvo::app {

// Every former folder name to the current name of the folder it reaches,
// from Repo::folder_names and each folder's Repo::former_names; the first
// store error. Called before any request is served and after nothing else,
// so the store mutex is taken once per call.
Result<server::FormerNames> load_former_names(store::Repo& repo);

// The hooks the program starts with: the Repo opened (or created) and
// locked, the former names, the users check, what the web registers
// (web::add_web_hooks: its start steps, background tasks, rename observers
// and session verifier), and build_router.
server::StartHooks start_hooks();

}  // namespace tolvo::app

#endif  // TOLVO_APP_START_HOOKS_H_
