// The endpoints of the edit routes, which hang in the view-route table
// (web_routes.h) under every view prefix with need write: POST mkdir, move,
// delete and restore. Each reads the View and its JSON body (400/413/415/422
// before anything else); the table's frame then passes require_level
// (write), with the refusal that fits the view, before the action runs the
// job (edits.h) on the blocking pool. A public link's view never writes, so
// through a link every edit is a 403.
#ifndef TOLVO_WEB_EDIT_API_H_
#define TOLVO_WEB_EDIT_API_H_

#include <memory>

#include "server/app_state.h"
#include "server/http.h"
#include "server/pipeline.h"

namespace tolvo::web {

server::Task<server::Prepared> post_mkdir(std::shared_ptr<server::AppState> state, server::Request& request);
server::Task<server::Prepared> post_move(std::shared_ptr<server::AppState> state, server::Request& request);
server::Task<server::Prepared> post_delete(std::shared_ptr<server::AppState> state, server::Request& request);
server::Task<server::Prepared> post_restore(std::shared_ptr<server::AppState> state, server::Request& request);

}  // namespace tolvo::web

#endif  // TOLVO_WEB_EDIT_API_H_
