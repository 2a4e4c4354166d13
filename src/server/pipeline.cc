#include "server/pipeline.h"

#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "server/frame.h"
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

Handler former_name_layer(std::shared_ptr<AppState> state, Handler next) {
  return [state = std::move(state), next = std::move(next)](Request& request) -> Task<Response> {
    std::string_view path = request.path();
    if (!path.starts_with(kFolderPrefix)) co_return co_await next(request);
    std::string_view rest = path.substr(kFolderPrefix.size());
    std::string_view segment = rest.substr(0, rest.find('/'));
    std::optional<std::string> current;
    {
      std::shared_lock lock(state->former_names_lock);
      auto it = state->former_names.find(std::string(segment));
      if (it != state->former_names.end()) current = it->second;
    }
    if (!current) co_return co_await next(request);
    std::string target = std::string(kFolderPrefix) + *current + std::string(rest.substr(segment.size()));
    if (auto query = request.query()) target += "?" + std::string(*query);
    if (!is_target_text(target))
      co_return plain_text(400, "Invalid URL: the folder's current name makes no valid request target");
    request.ext.asked_as = AskedAs{std::string(segment)};
    request.target = std::move(target);
    co_return co_await next(request);
  };
}

Handler no_referrer_layer(Handler next) {
  return [next = std::move(next)](Request& request) -> Task<Response> {
    Response r = co_await next(request);
    r.headers.push_back({"referrer-policy", "no-referrer"});
    co_return r;
  };
}

Result<std::optional<FolderAccessFound>> folder_access_job(AppState& state, std::string_view folder,
                                                           std::string_view user) {
  auto store = state.repo->store();
  auto level = (*store)->access(folder, user);
  if (!level) return fail(std::move(level.error()));
  if (!*level) return std::optional<FolderAccessFound>();
  // The same holding: a rename between the two calls cannot pair the level
  // with another folder's name.
  auto current = (*store)->current_folder_name(folder);
  if (!current) return fail(std::move(current.error()));
  if (!*current) return std::optional<FolderAccessFound>();
  return std::optional<FolderAccessFound>(FolderAccessFound{**level, std::move(**current)});
}

Handler folder_access_layer(std::shared_ptr<AppState> state, Handler next) {
  return [state = std::move(state), next = std::move(next)](Request& request) -> Task<Response> {
    auto caller = extract_caller(request);
    if (!caller) co_return std::move(caller.error());
    const std::string* ns = request.param("ns");
    if (ns == nullptr) co_return missing_extension("folder in its path");
    auto job = [state, folder = *ns, user = *caller]() { return folder_access_job(*state, folder, user); };
    auto found = co_await run_store_job(*state->blocking, std::move(job));
    if (!found) co_return internal_error(found.error());
    if (!*found) {
      const std::string& asked = request.ext.asked_as ? request.ext.asked_as->name : *ns;
      co_return plain_text(404, fmt::format("no folder {} for user {}", asked, *caller));
    }
    request.ext.allowed = Allowed{(*found)->level};
    request.ext.view = View{
        .folder = std::move((*found)->current),
        .user = *caller,
        .root = protocol::Id::zero(),
        .level = (*found)->level,
        .via = ViewVia::folder(),
    };
    co_return co_await next(request);
  };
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

Handler folder_route(std::shared_ptr<AppState> state, const FolderRoute& route) {
  Handler gate = [state, route](Request& request) -> Task<Response> {
    Prepared prepared = co_await route.endpoint(state, request);
    if (!prepared) co_return std::move(prepared.error());
    auto level = extract_allowed(request);
    if (!level) co_return std::move(level.error());
    if (*level < route.need) {
      auto view = extract_view(request);
      if (!view) co_return std::move(view.error());
      auto caller = extract_caller(request);
      if (!caller) co_return std::move(caller.error());
      co_return plain_text(403, route.forbidden(view->folder, *caller));
    }
    Action action = std::move(*prepared);
    co_return co_await action();
  };
  return folder_access_layer(std::move(state), std::move(gate));
}

}  // namespace tolvo::server
