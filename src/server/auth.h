// Authentication: a bearer token, or the session cookie of the web client,
// to the Caller and Presented of a request. The lookup of every request
// runs on the I/O thread's read connection (run_read, readers.h), without
// the pool and the store mutex; on the pool, on the writer under the store
// mutex, only when that connection is busy or cannot be opened. What the
// request does next runs where readers.h and blocking_pool.h say: its
// large reads on the pool's read connections, its writes on the writer.
#ifndef TOLVO_SERVER_AUTH_H_
#define TOLVO_SERVER_AUTH_H_

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "protocol/id.h"
#include "server/app_state.h"
#include "server/http.h"
#include "server/router.h"
#include "util/error.h"

namespace tolvo::server {

// The credential a request presents, before it is looked up: the digest, or
// the reply that refuses the request.
//
// The first `authorization` header whose value is only visible ASCII and
// tabs decides: it must begin with "Bearer " exactly, and the rest, trimmed,
// is the token (401 "missing or wrong token" otherwise); the cookie is then
// not looked at. A header with any other byte counts as absent, and the
// session cookie decides (session_credential).
std::expected<protocol::Hash, Response> presented_credential(const AppState& state,
                                                             const Request& request);

// The session cookie's branch: AppState::session_verifier, which the web
// registers (it finds the cookie, checks the x-tolvo-web rule and verifies
// the value); without one, 401 "missing or wrong token".
std::expected<protocol::Hash, Response> session_credential(const AppState& state,
                                                           const Request& request);

// presented_credential, then the lookup of its user on the I/O thread's read
// connection (run_read, as above): 401 "missing or wrong token" when no user
// owns the credential, the failure reply of a failed lookup; otherwise
// attaches Caller and Presented and passes the request on. Nothing is
// cached: each request reads the tokens afresh (in the read transaction of
// its turn of the event loop), so a token removed beside the running server
// fails at its next request.
Handler authenticate_layer(std::shared_ptr<AppState> state, Handler next);

}  // namespace tolvo::server

#endif  // TOLVO_SERVER_AUTH_H_
