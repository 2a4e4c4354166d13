// The edit routes under every view prefix (a member's folder, a share, a
// public link): POST mkdir, move, delete and restore. Each handler takes
// the View, reads its JSON body (400/413/415/422 before anything else), then
// passes require_level (write) with the refusal that fits the view, and
// only then runs its job (edits.h) on the blocking pool. A public link's
// view never writes, so through a link every edit is a 403.
#ifndef TOLVO_WEB_EDIT_API_H_
#define TOLVO_WEB_EDIT_API_H_

#include <memory>

#include "server/app_state.h"
#include "server/http.h"

namespace tolvo::web {

server::Task<server::Response> post_mkdir(std::shared_ptr<server::AppState> state, server::Request& request);
server::Task<server::Response> post_move(std::shared_ptr<server::AppState> state, server::Request& request);
server::Task<server::Response> post_delete(std::shared_ptr<server::AppState> state, server::Request& request);
server::Task<server::Response> post_restore(std::shared_ptr<server::AppState> state, server::Request& request);

}  // namespace tolvo::web

#endif  // TOLVO_WEB_EDIT_API_H_
