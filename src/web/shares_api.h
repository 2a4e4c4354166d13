// The routes of shares and public links, and the two lists a signed-in user
// reads for the share dialog and for what others gave them:
//   GET /v1/users                       every user's name
//   GET /v1/shared                      what is shared with the caller
//   GET /v1/ns/{ns}/shares              the folder's shares and links
//   POST /v1/ns/{ns}/shares             a new share (201) or public link
//   DELETE /v1/ns/{ns}/shares/{share}   one removed (204)
// The three /v1/ns routes are endpoints of the members-only view routes
// (web_routes.h) with need manage: their View is always a member's, the
// table's frame checks the level once their inputs are read, and their
// actions then check what needs no store (a new share's access and expiry,
// the object query, the share id) before the job.
#ifndef TOLVO_WEB_SHARES_API_H_
#define TOLVO_WEB_SHARES_API_H_

#include <memory>

#include "server/app_state.h"
#include "server/http.h"
#include "server/pipeline.h"

namespace tolvo::web {

server::Task<server::Response> get_users(std::shared_ptr<server::AppState> state, server::Request& request);
server::Task<server::Response> get_shared_with_me(std::shared_ptr<server::AppState> state, server::Request& request);

server::Task<server::Prepared> get_shares(std::shared_ptr<server::AppState> state, server::Request& request);
server::Task<server::Prepared> post_share(std::shared_ptr<server::AppState> state, server::Request& request);
server::Task<server::Prepared> delete_share(std::shared_ptr<server::AppState> state, server::Request& request);

}  // namespace tolvo::web

#endif  // TOLVO_WEB_SHARES_API_H_
