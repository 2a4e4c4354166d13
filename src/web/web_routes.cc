/*
 * Builds the web's tables of view routes and mounts them under the prefixes whose layers make a
 * View. Each table row gives the method, the suffix below the prefix, the least level the route
 * needs, no forbidden-text function, an empty optional, and the handler. content_group turns the
 * content table into a group with the web view body limit, and it is mounted once per prefix. The
 * add_* functions each take the shared application state and a router, and hand that state to
 * every layer, group and lambda they register.
 */
#include "web/web_routes.h"

#include <utility>

#include "protocol/request.h"
#include "util/error.h"
#include "web/client_files.h"
#include "web/deleted_api.h"
#include "web/downloads.h"
#include "web/edit_api.h"
#include "web/read_routes.h"
#include "web/share_views.h"
#include "web/shares_api.h"
#include "web/uploads_api.h"

namespace tolvo::web {
namespace {

using protocol::Access;
using server::Method;

// The view routes take the limit of the group they are mounted as.
constexpr server::ViewRoute kContentRoutes[] = {
    {Method::kGet, "/item/{object}", Access::kRead, nullptr, std::nullopt, get_item},
    {Method::kGet, "/dir/{object}", Access::kRead, nullptr, std::nullopt, get_dir},
    {Method::kGet, "/history/{object}", Access::kRead, nullptr, std::nullopt, get_history},
    {Method::kGet, "/content/{object}", Access::kRead, nullptr, std::nullopt, get_content},
    {Method::kGet, "/zip/{object}", Access::kRead, nullptr, std::nullopt, get_zip},
    {Method::kPost, "/mkdir", Access::kWrite, nullptr, std::nullopt, post_mkdir},
    {Method::kPost, "/move", Access::kWrite, nullptr, std::nullopt, post_move},
    {Method::kPost, "/delete", Access::kWrite, nullptr, std::nullopt, post_delete},
    {Method::kPost, "/restore", Access::kWrite, nullptr, std::nullopt, post_restore},
    {Method::kPost, "/uploads", Access::kWrite, nullptr, std::nullopt, post_upload},
    {Method::kPut, "/uploads/{upload}", Access::kWrite, nullptr, std::nullopt, put_upload_part},
    {Method::kGet, "/uploads/{upload}", Access::kRead, nullptr, std::nullopt, get_upload},
    {Method::kDelete, "/uploads/{upload}", Access::kRead, nullptr, std::nullopt, delete_upload},
    {Method::kPost, "/uploads/{upload}/commit", Access::kWrite, nullptr, std::nullopt, post_upload_commit},
};

// Mounted only under /v1/ns/{ns}, so a share or a link never reaches these routes. The share
// routes need manage, listing deleted items needs read and undeleting needs write, all with the
// default body limit rather than the web view limit.
constexpr server::ViewRoute kMembersOnlyRoutes[] = {
    {Method::kGet, "/shares", Access::kManage, nullptr, std::nullopt, get_shares},
    {Method::kPost, "/shares", Access::kManage, nullptr, std::nullopt, post_share},
    {Method::kDelete, "/shares/{share}", Access::kManage, nullptr, std::nullopt, delete_share},
    {Method::kGet, "/deleted", Access::kRead, nullptr, std::nullopt, get_deleted},
    {Method::kPost, "/undelete", Access::kWrite, nullptr, std::nullopt, post_undelete},
};

// Its suffix is empty, so the route answers at /v1/links/{link} itself, as the link's info.
constexpr server::ViewRoute kLinkRoutes[] = {
    {Method::kGet, "", Access::kRead, nullptr, std::nullopt, get_link_info},
};

// Builds a new group on each call. Each of the three mounts of content_routes gets its own group
// with the same web view body limit.
server::RouteGroup content_group(const std::shared_ptr<server::AppState>& state) {
  return server::view_route_group(state, content_routes(), protocol::kWebViewBodyLimit);
}

}  // namespace

// Spans over the constexpr arrays. The tests walk these spans, so a row added here is tested
// without editing the test's list of routes.
std::span<const server::ViewRoute> content_routes() { return kContentRoutes; }
std::span<const server::ViewRoute> members_only_routes() { return kMembersOnlyRoutes; }
std::span<const server::ViewRoute> link_routes() { return kLinkRoutes; }

// The layer owns its state by move and binds it into every handler it wraps, leaving the work to
// share_view_layer.
server::Layer share_view(std::shared_ptr<server::AppState> state) {
  return [state = std::move(state)](server::Handler next) { return share_view_layer(state, std::move(next)); };
}

server::Layer link_view(std::shared_ptr<server::AppState> state) {
  return [state = std::move(state)](server::Handler next) { return link_view_layer(state, std::move(next)); };
}

// One folder layer object is shared by both mounts at the same prefix. The two groups differ only
// in their routes and body limits.
void add_manage_routes(std::shared_ptr<server::AppState> state, server::Router& signed_in) {
  server::Layer folder = server::folder_access(state);
  signed_in.mount("/v1/ns/{ns}", content_group(state), folder);
  signed_in.mount("/v1/ns/{ns}",
                  server::view_route_group(state, members_only_routes(), protocol::kDefaultBodyLimit), folder);
}

void add_web_v1_routes(std::shared_ptr<server::AppState> state, server::Router& signed_in) {
  // These routes are plain routes with no View layer, so each handler gets the state by capture
  // and reads the request itself.
  signed_in.route({Method::kGet}, "/v1/users", [state](server::Request& request) { return get_users(state, request); });
  signed_in.route({Method::kGet}, "/v1/shared",
                  [state](server::Request& request) { return get_shared_with_me(state, request); });
  // Only the content group is mounted for a share, so members-only suffixes below it answer as
  // endpoints that do not exist.
  signed_in.mount("/v1/shared/{share}", content_group(state), share_view(state));
}

void add_web_root_routes(std::shared_ptr<server::AppState> state, server::Router& open) {
  // / and /s/{link} serve the same page.
  auto page = [](server::Request&) { return server::reply_now(index_page()); };
  open.route({Method::kGet}, "/", page);
  open.route({Method::kGet}, "/s/{link}", page);
  open.route({Method::kGet}, "/web/{file}", [](server::Request& request) {
    const std::string* file = request.param("file");
    // A missing file parameter becomes an empty name for web_asset rather than a null dereference.
    return server::reply_now(web_asset(file ? std::string_view(*file) : std::string_view()));
  });
  server::Layer link = link_view(state);
  // The link's own route gets the default limit, and the content group mounted next at the same
  // prefix gets the web view limit. Both sit behind the same link layer object.
  open.mount("/v1/links/{link}", server::view_route_group(state, link_routes(), protocol::kDefaultBodyLimit), link);
  open.mount("/v1/links/{link}", content_group(state), link);
}

}  // namespace tolvo::web
