// The web's routers: the tables of view routes, declared once and mounted
// under every prefix that makes a View (/v1/ns/{ns} for a member,
// /v1/shared/{share} for a share's recipient, /v1/links/{link} for a public
// link), each mount behind the layer that makes its View, and the web's
// other routes beside the sync API.
//
// A view route names the least level it needs and, when a member's refusal
// should say more than require_level's texts (level_check.h), its own. Its
// frame (server::view_route) reads the route's inputs first, then compares
// the View's level, then runs the action: a broken body is refused before a
// 403.
//
// What stands in front of each group, outermost first (the whole
// application also has the former-name and no-referrer layers):
//   content_routes under /v1/ns/{ns}: authentication, folder access; 64 MiB
//   members_only_routes under /v1/ns/{ns}: the same; 2 MiB
//   content_routes under /v1/shared/{share}: authentication, share view; 64 MiB
//   link_routes and content_routes under /v1/links/{link}: link view;
//     2 MiB for the link's own route, 64 MiB for the view routes
// A route joins a table when its handler exists; the tables hold no stubs.
#ifndef TOLVO_WEB_WEB_ROUTES_H_
#define TOLVO_WEB_WEB_ROUTES_H_

#include <memory>
#include <span>

#include "server/app_state.h"
#include "server/pipeline.h"
#include "server/router.h"
#include "server/routes.h"

namespace tolvo::web {

// The web's view routes are the server's (pipeline.h): one frame and one
// level check for every route behind a View.
using server::ViewRoute;
using server::view_route;

// The routes of every View, whatever made it, with bodies up to
// protocol::kWebViewBodyLimit.
std::span<const server::ViewRoute> content_routes();

// The routes only a member's View has, beside content_routes under
// /v1/ns/{ns}, with bodies up to the default limit.
std::span<const server::ViewRoute> members_only_routes();

// The route of /v1/links/{link} itself, behind the link's layer like the
// view routes below it.
std::span<const server::ViewRoute> link_routes();

// The layers of the share and link prefixes (share_views.h).
server::Layer share_view(std::shared_ptr<server::AppState> state);
server::Layer link_view(std::shared_ptr<server::AppState> state);

// Mounts the member's view routes (content_routes and members_only_routes)
// under /v1/ns/{ns} in the signed-in router.
void add_manage_routes(std::shared_ptr<server::AppState> state, server::Router& signed_in);
// The signed-in web routes outside a folder (/v1/users, /v1/shared), and
// the share's view routes.
void add_web_v1_routes(std::shared_ptr<server::AppState> state, server::Router& signed_in);
// The routes that need no sign-in: the page (at / and /s/{link}), its
// files, and the link's routes.
void add_web_root_routes(std::shared_ptr<server::AppState> state, server::Router& open);

}  // namespace tolvo::web

#endif  // TOLVO_WEB_WEB_ROUTES_H_
