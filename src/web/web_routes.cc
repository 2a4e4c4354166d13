#include "web/web_routes.h"

#include <optional>
#include <utility>

#include "server/level_check.h"
#include "util/error.h"
#include "web/deleted_api.h"
#include "web/read_routes.h"

namespace tolvo::web {
namespace {

using protocol::Access;
using server::Method;

constexpr ViewRoute kContentRoutes[] = {
    {Method::kGet, "/item/{object}", Access::kRead, nullptr, get_item},
    {Method::kGet, "/dir/{object}", Access::kRead, nullptr, get_dir},
    {Method::kGet, "/history/{object}", Access::kRead, nullptr, get_history},
};

std::string write_refusal(const server::View& view) { return server::level_refusal_text(view, Access::kWrite); }

// The shares of a folder join here.
constexpr ViewRoute kMembersOnlyRoutes[] = {
    {Method::kGet, "/deleted", Access::kRead, nullptr, get_deleted},
    {Method::kPost, "/undelete", Access::kWrite, write_refusal, post_undelete},
};

constexpr ViewRoute kLinkInfoRoute{Method::kGet, "", Access::kRead, nullptr, get_link_info};

// The 403 of a View below what the route needs.
std::optional<server::Response> level_refusal(const ViewRoute& route, const server::Request& request) {
  auto view = server::extract_view(request);
  if (!view) return std::move(view.error());
  if (view->level >= route.need) return std::nullopt;
  return server::plain_text(403, route.forbidden(*view));
}

server::Task<server::Task<server::Response>> prepare_view_route(std::shared_ptr<server::AppState> state,
                                                                const ViewRoute& route,
                                                                server::Request& request) {
  server::Prepared prepared = co_await route.endpoint(std::move(state), request);
  if (!prepared) co_return server::reply_now(std::move(prepared.error()));
  std::optional<server::Response> refusal = level_refusal(route, request);
  if (refusal) co_return server::reply_now(std::move(*refusal));
  co_return (*prepared)();
}

}  // namespace

std::span<const ViewRoute> content_routes() { return kContentRoutes; }
std::span<const ViewRoute> members_only_routes() { return kMembersOnlyRoutes; }
const ViewRoute& link_info_route() { return kLinkInfoRoute; }

server::Handler view_route(std::shared_ptr<server::AppState> state, const ViewRoute& route) {
  if (route.need > Access::kRead && route.forbidden == nullptr)
    fatal("a view route that needs more than reading has no refusal text");
  return [state = std::move(state), route](server::Request& request) {
    return server::follow(prepare_view_route(state, route, request));
  };
}

}  // namespace tolvo::web
