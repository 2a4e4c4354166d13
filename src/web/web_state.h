// The web's own state: what the browser-facing subsystems keep beside the
// server's AppState, in its web slot. Each subsystem adds its member here
// and fills it in a start step of its own (web_hooks.cc).
#ifndef TOLVO_WEB_WEB_STATE_H_
#define TOLVO_WEB_WEB_STATE_H_

#include <memory>

#include "server/app_state.h"
#include "web/deleted_index.h"

namespace tolvo::web {

class UploadRegistry;
class WebSession;

struct WebState {
  // Resumable uploads in progress.
  std::shared_ptr<UploadRegistry> uploads;
  // The session key and the waiting sign-in tickets.
  std::shared_ptr<WebSession> session;
  // Per folder, the index of what is deleted; empty at start, so every web
  // state has one.
  std::shared_ptr<DeletedIndexes> deleted = std::make_shared<DeletedIndexes>();
};

// The web state in state's web slot: made by the web's first start step,
// or put there by a test. A state without one is a wiring fault, which
// ends the process.
WebState& web_state(const server::AppState& state);

// Puts web into state's web slot, replacing what was there.
void set_web_state(server::AppState& state, std::shared_ptr<WebState> web);

}  // namespace tolvo::web

#endif  // TOLVO_WEB_WEB_STATE_H_
