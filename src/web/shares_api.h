// The routes of shares and public links, and the two lists a signed-in user
// reads for the share dialog and for what others gave them:
//   GET /v1/users                       every user's name
//   GET /v1/shared                      what is shared with the caller
//   GET /v1/ns/{ns}/shares              the folder's shares and links
//   POST /v1/ns/{ns}/shares             a new share (201) or public link
//   DELETE /v1/ns/{ns}/shares/{share}   one removed (204)
// The /v1/ns routes hang only under a member's folder: their View is the
// member view, and each needs manage (require_level) after its inputs are
// read. The checks of a new share's body come before any store work.
#ifndef TOLVO_WEB_SHARES_API_H_
#define TOLVO_WEB_SHARES_API_H_

#include <memory>

#include "server/app_state.h"
#include "server/http.h"

namespace tolvo::web {

server::Task<server::Response> get_users(std::shared_ptr<server::AppState> state, server::Request& request);
server::Task<server::Response> get_shared_with_me(std::shared_ptr<server::AppState> state, server::Request& request);
server::Task<server::Response> get_shares(std::shared_ptr<server::AppState> state, server::Request& request);
server::Task<server::Response> post_share(std::shared_ptr<server::AppState> state, server::Request& request);
server::Task<server::Response> delete_share(std::shared_ptr<server::AppState> state, server::Request& request);

}  // namespace tolvo::web

#endif  // TOLVO_WEB_SHARES_API_H_
