/*
 * Builds the sync API's HTTP application: a table of folder routes, the signed-in routes that
 * mount that table under /v1/ns/{ns}, and the assembly of the open and signed-in routers inside
 * their layers. A request passes former_name_layer, then no_referrer_layer, then the open router.
 * A path the open router does not match falls back to authenticate_layer and then the signed-in
 * router. Every handler lambda captures the state's shared_ptr, so the assembled application keeps
 * the state alive. add_sync_routes must fill AppRoutes before assemble_application consumes it.
 */
#include "server/routes.h"

#include <string>

#include "protocol/request.h"
#include "server/auth.h"
#include "server/chunks_api.h"
#include "server/folders_api.h"
#include "server/journal_api.h"
#include "server/members_api.h"

namespace tolvo::server {
namespace {

using protocol::Access;

// GET routes read no body; the limit is the default one.
constexpr ViewRoute kFolderRoutes[] = {
    {Method::kGet, "/info", Access::kRead, nullptr, protocol::kDefaultBodyLimit, get_info},
    {Method::kPost, "/commit", Access::kWrite, read_only_refusal, protocol::kSyncBodyLimit, post_commit},
    {Method::kGet, "/changes", Access::kRead, nullptr, protocol::kDefaultBodyLimit, get_changes},
    {Method::kGet, "/conflicts", Access::kRead, nullptr, protocol::kDefaultBodyLimit, get_conflicts},
    {Method::kPost, "/chunks/missing", Access::kWrite, read_only_refusal, protocol::kSyncBodyLimit, post_chunks_missing},
    {Method::kPost, "/chunks/upload", Access::kWrite, read_only_refusal, protocol::kSyncBodyLimit, post_chunks_upload},
    {Method::kPost, "/chunks/download", Access::kRead, nullptr, protocol::kSyncBodyLimit, post_chunks_download},
    {Method::kGet, "/access", Access::kRead, nullptr, protocol::kDefaultBodyLimit, get_access},
    {Method::kPut, "/access/{user}", Access::kManage, access_refusal, protocol::kSyncBodyLimit, put_access},
    {Method::kDelete, "/access/{user}", Access::kManage, access_refusal, protocol::kSyncBodyLimit, delete_access},
    {Method::kPut, "/name", Access::kRead, nullptr, protocol::kSyncBodyLimit, put_name},
    {Method::kDelete, "/name", Access::kRead, nullptr, protocol::kSyncBodyLimit, delete_name},
    {Method::kPost, "/rename", Access::kManage, rename_refusal, protocol::kSyncBodyLimit, post_rename},
};

}  // namespace

// The span views a namespace-scope constexpr array, so it stays valid for the whole program; each
// call sees the same 13 routes.
std::span<const ViewRoute> folder_routes() { return kFolderRoutes; }

void add_sync_routes(std::shared_ptr<AppState> state, AppRoutes& routes) {
  // Each lambda holds its own copy of the shared_ptr, so the route keeps the state alive for as
  // long as the router holds it.
  routes.signed_in.route({Method::kGet}, "/v1/me", [state](Request& request) { return get_me(state, request); });
  routes.signed_in.route({Method::kPost}, "/v1/folders",
                         [state](Request& request) { return post_folders(state, request); });
  // folder_access(state) guards the whole mounted group, so every folder route goes through it
  // before its own level check.
  routes.signed_in.mount("/v1/ns/{ns}", view_route_group(state, folder_routes(), protocol::kSyncBodyLimit),
                         folder_access(state));
}

Handler assemble_application(std::shared_ptr<AppState> state, AppRoutes routes) {
  // The router moves into a shared_ptr and the lambda captures only the pointer, so every copy of
  // the handler dispatches through one router.
  auto signed_in = std::make_shared<Router>(std::move(routes.signed_in));
  Handler routed = [signed_in](Request& request) { return signed_in->handle(request); };
  // A path the open routes do not know is the signed-in part's,
  // authentication first.
  auto open = std::make_shared<Router>(std::move(routes.open));
  // Authentication runs only as this fallback, so open routes never require sign-in, while the
  // signed-in part's 404 and 405 answers come after authentication.
  open->fallback(authenticate_layer(state, std::move(routed)));
  Handler app = [open](Request& request) { return open->handle(request); };
  // The outermost wrapper sees the request first: former_name_layer, then no_referrer_layer, then
  // the open router.
  return former_name_layer(state, no_referrer_layer(std::move(app)));
}

// add_sync_routes fills only signed_in, so the assembled application's open router has no routes
// and sends every path to authentication.
Handler sync_application(std::shared_ptr<AppState> state) {
  AppRoutes routes;
  add_sync_routes(state, routes);
  return assemble_application(std::move(state), std::move(routes));
}

}  // namespace tolvo::server
