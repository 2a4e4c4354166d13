#include "server/pipeline.h"

#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "server/frame.h"
#include "server/level_check.h"
#include "server/readers.h"
#include "store/repo.h"

namespace tolvo::server {
namespace {

constexpr std::string_view kFolderPrefix = "/v1/ns/";

// What a request target may hold: visible ASCII, no space.
bool is_target_text(std::string_view text) {
  if (text.empty() || text.front() != '/') return false;
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7F) return false;
  }
  return true;
}

Response missing_extension(std::string_view name) {
  return internal_error(Error::msg(fmt::format("the request carries no {}", name)));
}

}  // namespace

Response json_reply(int status, std::string body) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers.push_back({"content-type", "application/json"});
  return r;
}

Response rejection_reply(const protocol::RequestRejection& rejection) {
  return plain_text(rejection.status(), rejection.text());
}

// Rewrites a former folder name in the path to the current one; the 400 of
// a rewritten target that would not be one.
std::optional<Response> rewrite_former_name(AppState& state, Request& request) {
  std::string_view path = request.path();
  if (!path.starts_with(kFolderPrefix)) return std::nullopt;
  std::string_view rest = path.substr(kFolderPrefix.size());
  std::string_view segment = rest.substr(0, rest.find('/'));
  std::optional<std::string> current;
  {
    std::shared_lock lock(state.former_names_lock);
    auto it = state.former_names.find(std::string(segment));
    if (it != state.former_names.end()) current = it->second;
  }
  if (!current) return std::nullopt;
  std::string_view tail = rest.substr(segment.size());
  std::optional<std::string_view> query = request.query();
  std::string target;
  target.reserve(kFolderPrefix.size() + current->size() + tail.size() +
                 (query ? 1 + query->size() : 0));
  target.append(kFolderPrefix).append(*current).append(tail);
  if (query) target.append("?").append(*query);
  if (!is_target_text(target))
    return plain_text(400, "Invalid URL: the folder's current name makes no valid request target");
  request.ext.asked_as = AskedAs{std::string(segment)};
  request.target = std::move(target);
  return std::nullopt;
}

// No coroutine: the rewrite needs no wait, and the next handler's task is
// handed back as it is.
Handler former_name_layer(std::shared_ptr<AppState> state, Handler next) {
  return [state = std::move(state), next = std::move(next)](Request& request) -> Task<Response> {
    request.decode_pool = state->blocking.get();
    request.spool = state->spool.get();
    if (auto refusal = rewrite_former_name(*state, request)) return reply_now(std::move(*refusal));
    return next(request);
  };
}

namespace {

Task<Response> with_no_referrer(Task<Response> answer) {
  Response r = co_await std::move(answer);
  // One policy for the whole server, whatever a handler set: a page or file
  // it serves must never leak its address (which may hold a link) onward.
  std::erase_if(r.headers, [](const Header& h) { return iequals(h.name, "referrer-policy"); });
  r.headers.push_back({"referrer-policy", "no-referrer"});
  // Every refusal of credentials, whichever layer or handler made it, names
  // the scheme that would be accepted, as clients and proxies expect.
  if (r.status == 401 && r.header("www-authenticate") == nullptr)
    r.headers.push_back({"www-authenticate", "Bearer"});
  co_return r;
}

}  // namespace

namespace internal {
namespace {
std::mutex decode_hook_mu;
std::function<void()> decode_hook;
}  // namespace

void set_pool_decode_hook(std::function<void()> hook) {
  std::lock_guard lock(decode_hook_mu);
  decode_hook = std::move(hook);
}

void run_pool_decode_hook() {
  std::function<void()> hook;
  {
    std::lock_guard lock(decode_hook_mu);
    hook = decode_hook;
  }
  if (hook) hook();
}
}  // namespace internal

Handler no_referrer_layer(Handler next) {
  return [next = std::move(next)](Request& request) { return with_no_referrer(next(request)); };
}

Result<std::optional<FolderAccessFound>> folder_access_read(store::Store& store, std::string_view folder,
                                                            std::string_view user) {
  auto level = store.access(folder, user);
  if (!level) return fail(std::move(level.error()));
  if (!*level) return std::optional<FolderAccessFound>();
  // The same state: a rename between the two calls cannot pair the level
  // with another folder's name.
  auto current = store.current_folder_name(folder);
  if (!current) return fail(std::move(current.error()));
  if (!*current) return std::optional<FolderAccessFound>();
  return std::optional<FolderAccessFound>(FolderAccessFound{**level, std::move(**current)});
}

std::string no_folder_for(std::string_view asked, std::string_view user) {
  return fmt::format("no folder {} for user {}", asked, user);
}

namespace {

// The 404 of a caller who is no member, or the extensions of a member.
std::optional<Response> admission(Request& request, std::string_view ns, std::string_view caller,
                                  Result<std::optional<FolderAccessFound>> found) {
  if (!found) return internal_error(found.error());
  if (!*found) {
    std::string_view asked = request.ext.asked_as ? std::string_view(request.ext.asked_as->name) : ns;
    return plain_text(404, no_folder_for(asked, caller));
  }
  request.ext.allowed = Allowed{(*found)->level};
  request.ext.view = View{
      .folder = std::move((*found)->current),
      .user = std::string(caller),
      .root = protocol::Id::zero(),
      .level = (*found)->level,
      .via = ViewVia::folder(),
  };
  return std::nullopt;
}

// folder_access_layer's check: the refusal, or none with Allowed and View
// attached.
Task<std::optional<Response>> admit_to_folder(std::shared_ptr<AppState> state, Request& request) {
  auto caller = extract_caller(request);
  if (!caller) co_return std::move(caller.error());
  const std::string* ns = request.param("ns");
  if (ns == nullptr) co_return missing_extension("folder in its path");
  auto read = [folder = *ns, user = *caller](store::Store& store) {
    return folder_access_read(store, folder, user);
  };
  auto found = co_await run_read(state, std::move(read), true);
  co_return admission(request, *ns, *caller, std::move(found));
}

Task<Task<Response>> enter_folder(std::shared_ptr<AppState> state, const Handler& next, Request& request) {
  std::optional<Response> refusal = co_await admit_to_folder(std::move(state), request);
  if (refusal) co_return reply_now(std::move(*refusal));
  co_return next(request);
}

}  // namespace

Handler folder_access_layer(std::shared_ptr<AppState> state, Handler next) {
  return [state = std::move(state), next = std::move(next)](Request& request) {
    return follow(enter_folder(state, next, request));
  };
}

Layer folder_access(std::shared_ptr<AppState> state) {
  return [state = std::move(state)](Handler next) { return folder_access_layer(state, std::move(next)); };
}

std::expected<std::string, Response> extract_caller(const Request& request) {
  if (!request.ext.caller) return std::unexpected(missing_extension("caller"));
  return request.ext.caller->name;
}

std::expected<protocol::Access, Response> extract_allowed(const Request& request) {
  if (!request.ext.allowed) return std::unexpected(missing_extension("level on the folder"));
  return request.ext.allowed->level;
}

std::expected<View, Response> extract_view(const Request& request) {
  if (!request.ext.view) return std::unexpected(missing_extension("view"));
  return *request.ext.view;
}

bool has_json_content_type(const Request& request) {
  protocol::HeaderList headers;
  headers.reserve(request.headers.size());
  for (const Header& h : request.headers) headers.emplace_back(h.name, h.value);
  return protocol::is_json_content_type(headers);
}

protocol::RequestRejection body_rejection(const BodyRejection& rejection) {
  if (rejection.kind == BodyRejection::Kind::kTooLarge) return protocol::RequestRejection::body_too_large();
  return protocol::RequestRejection::body_unreadable(rejection.reason);
}

namespace {

// The 403 of a view below what the route needs: the same check as every
// web route's, with the route's own text for a member.
std::optional<Response> level_refusal(const ViewRoute& route, const Request& request) {
  auto view = extract_view(request);
  if (!view) return std::move(view.error());
  return require_level(*view, route.need, route.forbidden);
}

// Everything of a view route before its action: the action's task, or the
// task of the refusal. The action is let go once its task is made.
Task<Task<Response>> prepare_view_route(std::shared_ptr<AppState> state, const ViewRoute& route,
                                        Request& request) {
  Prepared prepared = co_await route.endpoint(std::move(state), request);
  if (!prepared) co_return reply_now(std::move(prepared.error()));
  std::optional<Response> refusal = level_refusal(route, request);
  if (refusal) co_return reply_now(std::move(*refusal));
  co_return (*prepared)();
}

}  // namespace

Handler view_route(std::shared_ptr<AppState> state, const ViewRoute& route) {
  return [state = std::move(state), route](Request& request) {
    return follow(prepare_view_route(state, route, request));
  };
}

RouteGroup view_route_group(std::shared_ptr<AppState> state, std::span<const ViewRoute> routes,
                            uint64_t body_limit) {
  RouteGroup group(body_limit);
  for (const ViewRoute& route : routes) group.route({route.method}, route.suffix, view_route(state, route), route.body_limit);
  return group;
}

}  // namespace tolvo::server
