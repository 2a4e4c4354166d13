#include "web/web_routes.h"

#include <optional>
#include <utility>

#include "util/error.h"
#include "web/deleted_api.h"
#include "web/downloads.h"
#include "web/edit_api.h"
#include "web/read_routes.h"
#include "web/shares_api.h"

namespace tolvo::web {
namespace {

using protocol::Access;
using server::Method;

constexpr ViewRoute kContentRoutes[] = {
    {Method::kGet, "/item/{object}", Access::kRead, nullptr, get_item},
    {Method::kGet, "/dir/{object}", Access::kRead, nullptr, get_dir},
    {Method::kGet, "/history/{object}", Access::kRead, nullptr, get_history},
    {Method::kGet, "/content/{object}", Access::kRead, nullptr, get_content},
    {Method::kGet, "/zip/{object}", Access::kRead, nullptr, get_zip},
    {Method::kPost, "/mkdir", Access::kWrite, nullptr, post_mkdir},
    {Method::kPost, "/move", Access::kWrite, nullptr, post_move},
    {Method::kPost, "/delete", Access::kWrite, nullptr, post_delete},
    {Method::kPost, "/restore", Access::kWrite, nullptr, post_restore},
};

constexpr ViewRoute kMembersOnlyRoutes[] = {
    {Method::kGet, "/shares", Access::kManage, nullptr, get_shares},
    {Method::kPost, "/shares", Access::kManage, nullptr, post_share},
    {Method::kDelete, "/shares/{share}", Access::kManage, nullptr, delete_share},
    {Method::kGet, "/deleted", Access::kRead, nullptr, get_deleted},
    {Method::kPost, "/undelete", Access::kWrite, nullptr, post_undelete},
};

constexpr ViewRoute kLinkInfoRoute{Method::kGet, "", Access::kRead, nullptr, get_link_info};

// The 403 of a View below what the route needs.
std::optional<server::Response> level_refusal(const ViewRoute& route, const server::Request& request) {
  auto view = server::extract_view(request);
  if (!view) return std::move(view.error());
  return server::require_level(*view, route.need, route.member_refusal);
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
  return [state = std::move(state), route](server::Request& request) {
    return server::follow(prepare_view_route(state, route, request));
  };
}

}  // namespace tolvo::web
