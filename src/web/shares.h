// Shares and public links as their folder's managers make, list and remove
// them, the users a share may name, and the "no {} here" reply of the web
// routes.
//
// A share id is 16 random bytes, shown as 32 lower-case hex digits and read
// in either case. A link text is 32 random bytes in URL-safe base64 without
// padding (43 characters): a bearer secret, kept in the store in the clear
// because managers are shown it again, but never put into an error or a
// log line.
//
// The jobs run on the blocking pool and make all their store calls under
// one holding of the store mutex. They return the finished reply or an
// error for internal_error. The level (manage) and the checks of a new
// share's body are the handlers', before any job.
#ifndef TOLVO_WEB_SHARES_H_
#define TOLVO_WEB_SHARES_H_

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/id.h"
#include "protocol/web_api.h"
#include "server/app_state.h"
#include "server/extensions.h"
#include "server/http.h"
#include "store/store.h"
#include "util/error.h"
#include "util/random.h"
#include "web/locate.h"
#include "web/web_commit.h"

namespace tolvo::web {

// 404 with the text "no {what} here".
server::Response not_here(std::string_view what);

// 43 characters of URL-safe base64 of 32 random bytes.
Result<std::string> new_link_text(Random& random);

// The display texts of the steps, joined by "/": each step's name through
// display_name, the view's folder for a step without one.
std::string step_names(const server::View& view, const std::vector<ViewStep>& steps);

// A stored share as its managers see it. kind is the object's stored kind,
// "file" when it no longer exists; path is the display path below the
// folder's root ("" for the root), none when the object lies below it no
// more; url "{link_url}/s/{link}" for a link when link_url is given. Store
// mutex held by the caller.
Result<protocol::WebShare> web_share(store::Store& store, const store::ShareRow& row,
                                     const std::optional<std::string>& link_url);

// The jobs of the share routes run under one holding of the store mutex
// (server::run_job), on the store given.

// GET /v1/users: 200 UsersReply, every user name in the store's order.
Result<server::Response> users_job(store::Store& store);

// GET /v1/shared: 200 {"shares": what is shared with caller, in the store's
// order (created, then id), each as its recipient sees it; a share that
// does not hold at now, or whose object no longer lies in its view, is
// left out.
Result<server::Response> shared_with_me_job(store::Store& store, std::string_view caller, int64_t now);

// The object the query of GET shares asks for: none (absent or empty: every
// share), the folder's root for "root", the Id of 32 hex digits; 404 "no
// such object here" for any other text.
std::expected<std::optional<protocol::Id>, server::Response> shares_query_object(
    const std::optional<std::string>& text);

// GET shares: 200 {"shares": every stored share of the view's folder (of
// object when given), dead ones too, by created, then id}.
Result<server::Response> shares_job(server::AppState& state, store::Store& store, const server::View& view,
                                    std::optional<protocol::Id> object);

// POST shares, the handler's checks in order once the level passed: 400
// "a share reads or writes; to have someone manage the folder, give them
// the folder" for access manage; 400 "a public link only reads" for write
// without a user; 400 "that time has passed" for expires <= now.
std::optional<server::Response> new_share_refusal(const protocol::NewShare& body, int64_t now);

// POST shares: 404 "no such object here" when the object is not below the
// folder's root; 404 "no user {}" when no user has exactly that name; else
// the share is stored and the reply is 201 WebShare.
Result<server::Response> new_share_job(server::AppState& state, store::Store& store, const server::View& view,
                                       const protocol::NewShare& body, WebSources sources = {});

// DELETE shares/{share}: 204 with no body, or 404 "no such share here" when
// the folder has no share of that id.
Result<server::Response> delete_share_job(store::Store& store, const server::View& view,
                                          const protocol::Id& share);

}  // namespace tolvo::web

#endif  // TOLVO_WEB_SHARES_H_
