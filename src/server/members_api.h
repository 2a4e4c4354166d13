// The members routes of the sync API under /v1/ns/{ns}: who has access to
// the folder (GET access, any member), and a manager giving, changing or
// taking back a user's access (PUT and DELETE access/{user}). A folder is
// never left without a manager: the checks and the write of one request run
// under one holding of the store mutex, so two requests can never each take
// manage from one of the last two managers.
#ifndef TOLVO_SERVER_MEMBERS_API_H_
#define TOLVO_SERVER_MEMBERS_API_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/access.h"
#include "server/app_state.h"
#include "server/pipeline.h"
#include "store/store.h"
#include "util/error.h"

namespace tolvo::server {

// "only a manager of folder {} says who has access to it, and user {} is
// not one".
std::string access_refusal(std::string_view folder, std::string_view user);

// GET access: 200, the bare array of UserAccess by user name, bytewise.
Task<Prepared> get_access(std::shared_ptr<AppState> state, Request& request);
// PUT access/{user}: body Grant. DELETE access/{user}: no body. Both need
// manage (the route's 403). Then 404 "no user {}" when no user has exactly
// that name; for DELETE 404 "user {} has no access to folder {}" when the
// user has no grant; 409 "user {} is the last manager of folder {}: make
// another one first" when the user is the only manager and would lose
// manage (the caller too); else the grant is made, changed (the same level:
// nothing changes) or removed, and 204.
Task<Prepared> put_access(std::shared_ptr<AppState> state, Request& request);
Task<Prepared> delete_access(std::shared_ptr<AppState> state, Request& request);

// The jobs, run under one holding of the store mutex (run_job): access_job
// makes its checks and its write on one state; level none takes the grant
// away.
Result<Response> get_access_job(store::Store& store, std::string_view folder);
Result<Response> access_job(store::Store& store, std::string_view user, std::string_view folder,
                            std::optional<protocol::Access> level);

}  // namespace tolvo::server

#endif  // TOLVO_SERVER_MEMBERS_API_H_
