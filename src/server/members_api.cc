/*
 * Serves a folder's access list and lets a manager give, change or take back a user's grant. Each
 * route first reads what it needs from the request: the view, the Grant body and the user path
 * parameter. It then returns an Action whose job runs against the store through job_reply, making
 * all its reads and its write on the one store it is handed. access_refusal is the text a member
 * who is not a manager gets as a 403.
 */
#include "server/members_api.h"

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "protocol/sync_api.h"
#include "server/frame.h"
#include "store/repo.h"

namespace tolvo::server {
namespace {

using protocol::Access;

// Wraps job_reply in a coroutine so the Action lambdas can return a Task built from their captured
// state and job.
Task<Response> answer_job(std::shared_ptr<AppState> state, std::function<Result<Response>(store::Store&)> job) {
  co_return co_await job_reply(state, std::move(job));
}

// The action of PUT and DELETE: the route's frame has already refused a
// caller below manage.
Task<Prepared> set_access(std::shared_ptr<AppState> state, const Request& request,
                          std::optional<Access> level) {
  auto view = extract_view(request);
  if (!view) co_return std::unexpected(std::move(view.error()));
  const std::string* user = request.param("user");
  // A route without {user} in its path is a server fault, so it is answered as an internal error,
  // not a client error.
  if (user == nullptr) co_return std::unexpected(internal_error(Error::msg("the request carries no user in its path")));
  // The user name is copied out of the request into the job, so the job does not point into the
  // request when the action runs.
  std::function<Result<Response>(store::Store&)> job = [user = *user, folder = view->folder,
                                                        level](store::Store& store) {
    return access_job(store, user, folder, level);
  };
  co_return Action([state, job]() { return answer_job(state, job); });
}

}  // namespace

std::string access_refusal(std::string_view folder, std::string_view user) {
  return fmt::format("only a manager of folder {} says who has access to it, and user {} is not one", folder,
                     user);
}

Task<Prepared> get_access(std::shared_ptr<AppState> state, Request& request) {
  auto view = extract_view(request);
  if (!view) co_return std::unexpected(std::move(view.error()));
  std::function<Result<Response>(store::Store&)> job = [folder = view->folder](store::Store& store) {
    return get_access_job(store, folder);
  };
  co_return Action([state, job]() { return answer_job(state, job); });
}

Task<Prepared> put_access(std::shared_ptr<AppState> state, Request& request) {
  // The body is parsed before set_access runs, so a malformed (400) or ill-typed (422) body is
  // answered before any store lookup; the test shows a non-manager gets these too.
  auto grant = co_await read_json_record<protocol::Grant>(request);
  if (!grant) co_return std::unexpected(std::move(grant.error()));
  co_return co_await set_access(std::move(state), request, grant->access);
}

Task<Prepared> delete_access(std::shared_ptr<AppState> state, Request& request) {
  // No level means the grant is taken away.
  co_return co_await set_access(std::move(state), request, std::nullopt);
}

Result<Response> get_access_job(store::Store& store, std::string_view folder) {
  auto grants = store.grants(folder);
  if (!grants) return fail(std::move(grants.error()));
  std::vector<protocol::UserAccess> list;
  list.reserve(grants->size());
  // Moves each user name into the protocol form, keeping the order store.grants gives.
  for (store::UserAccess& g : *grants) list.push_back(protocol::UserAccess{std::move(g.user), g.access});
  std::string body;
  protocol::user_access_list_to_json(list, body);
  return json_reply(200, std::move(body));
}

Result<Response> access_job(store::Store& store, std::string_view user, std::string_view folder,
                            std::optional<Access> level) {
  auto users = store.users();
  if (!users) return fail(std::move(users.error()));
  // Names must match exactly, so "Eve" is not "eve". This check comes first, so an unknown user
  // gets "no user" on DELETE as well as PUT.
  bool known = std::any_of(users->begin(), users->end(), [&](const store::UserRow& u) { return u.name == user; });
  if (!known) return plain_text(404, fmt::format("no user {}", user));
  auto grants = store.grants(folder);
  if (!grants) return fail(std::move(grants.error()));
  auto held = std::find_if(grants->begin(), grants->end(), [&](const store::UserAccess& g) { return g.user == user; });
  // Removing a grant that is not there is a 404; a PUT for a known user with no grant goes on to
  // create one.
  if (held == grants->end() && !level)
    return plain_text(404, fmt::format("user {} has no access to folder {}", user, folder));
  // Only a current manager who would lose manage is checked. A nullopt level never equals kManage,
  // so DELETE counts as losing it.
  if (held != grants->end() && held->access == Access::kManage && level != Access::kManage) {
    auto managers = std::count_if(grants->begin(), grants->end(),
                                  [](const store::UserAccess& g) { return g.access == Access::kManage; });
    // The count includes the user itself, so 1 means they are the only manager. For example, ann
    // alone putting herself to write gets 409, but once rob is also a manager the count is 2 and
    // she may step down.
    if (managers == 1)
      return plain_text(409, fmt::format("user {} is the last manager of folder {}: make another one first", user,
                                         folder));
  }
  // Reached for a new grant, a change, the same level again, or a removal (level nullopt).
  if (auto st = store.set_access(folder, user, level); !st) return fail(std::move(st.error()));
  return empty_reply(204);
}

}  // namespace tolvo::server
