// The session routes and the cookie's branch of authentication.
//
// POST /v1/session signs a browser in with a token or a ticket and sets the
// cookie; DELETE /v1/session asks the browser to drop it; both need no
// sign-in. POST /v1/session/ticket, behind authentication, gives a signed-in
// device a one-use ticket to hand to a browser.
//
// The sign-in body must come as JSON (415 otherwise): a cross-site form can
// only send other content types, so this is what keeps another site from
// signing a browser into an account of its choosing. No reply here carries
// a token, a ticket or a cookie value other than the one it sets.
#ifndef TOLVO_WEB_SESSION_API_H_
#define TOLVO_WEB_SESSION_API_H_

#include <expected>
#include <filesystem>
#include <memory>

#include "protocol/id.h"
#include "protocol/web_api.h"
#include "server/app_state.h"
#include "server/http.h"
#include "server/routes.h"
#include "web/session.h"

namespace tolvo::web {

// What sign-in decides before the store is asked: the digest of the token
// to look up, or the refusal.
//   token and ticket both, or neither: 401 "sign in with a token or a
//     ticket, one of them";
//   a token that, trimmed of Unicode white space as the command line trims
//     it, is empty or holds anything but ASCII letters and digits: 401
//     "missing or wrong token";
//   a ticket that is unknown, used or expired: 401 "that sign-in link has
//     been used or has expired: open the page from Tolvo again" (the ticket
//     is used up either way).
std::expected<protocol::Hash, server::Response> sign_in_digest(WebSession& session, const Clock& clock,
                                                               const protocol::SignIn& body);

// POST /v1/session: body SignIn; sign_in_digest, then the token's owner
// (401 "missing or wrong token" when nobody owns it); 204 with `set-cookie`
// for a cookie of kSessionSeconds.
server::Task<server::Response> sign_in(std::shared_ptr<server::AppState> state, server::Request& request);

// DELETE /v1/session: 204 with the `set-cookie` that empties the cookie.
// Changes nothing on the server.
server::Response sign_out();

// POST /v1/session/ticket: a ticket for the token the request was
// authenticated with: 200 TicketReply, or 503 "too many sign-in tickets are
// waiting: try again in two minutes".
server::Response new_ticket(WebSession& session, const Clock& clock, const server::Request& request);

// The cookie's branch of authentication, for a request without a usable
// `authorization` header: the credential the session cookie carries, or
// the refusal, decided in this order:
//   no session cookie: 401 "missing or wrong token";
//   a method other than GET and HEAD whose first `x-tolvo-web` header is
//     not "1": 403 "a request signed in by the session cookie needs the
//     header x-tolvo-web: 1" (before the value is looked at, so a forged
//     cookie learns nothing);
//   a value that fails verify(): 401 "signed out: sign in again".
// The owner of the credential is still to be looked up.
std::expected<protocol::Hash, server::Response> session_credential(const WebSession& session,
                                                                   const Clock& clock,
                                                                   const server::Request& request);

// ---- How the session joins the server ----

// The start step: the key of <data>/web/session.key (load_session_key, from
// the system's random source when one is made) into the web state. Its
// failure stops start-up.
Status load_session(server::AppState& state, const std::filesystem::path& data);

// AppState::session_verifier: session_credential with the web state's
// session and the server's clock. A state that has no session (made
// without its start step) knows no cookie: 401 "missing or wrong token".
std::expected<protocol::Hash, server::Response> verify_session_cookie(const server::AppState& state,
                                                                      const server::Request& request);

// POST and DELETE /v1/session among the open routes, POST
// /v1/session/ticket among the signed-in ones; body limits the default.
void add_session_routes(std::shared_ptr<server::AppState> state, server::AppRoutes& routes);

}  // namespace tolvo::web

#endif  // TOLVO_WEB_SESSION_API_H_
