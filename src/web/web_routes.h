// The view routes: one table of what a browser may do inside a View,
// declared once and mounted under every prefix that makes a View
// (/v1/ns/{ns} for a member, /v1/shared/{share} for a share's recipient,
// /v1/links/{link} for a public link), behind the layer that makes it.
//
// Each route names the least level it needs and, when a member's refusal
// should say more than require_level's texts (level_check.h), its own. The
// frame (view_route) reads the route's inputs first (path, query, body),
// then compares the View's level with what the route needs, then runs the
// action: a broken body is refused before a 403, as the sync routes do.
//
// A route is added to a table when its handler exists; the tables hold no
// stubs.
#ifndef TOLVO_WEB_WEB_ROUTES_H_
#define TOLVO_WEB_WEB_ROUTES_H_

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "protocol/access.h"
#include "server/app_state.h"
#include "server/extensions.h"
#include "server/http.h"
#include "server/level_check.h"
#include "server/pipeline.h"
#include "server/router.h"

namespace tolvo::web {

struct ViewRoute {
  server::Method method;
  // The pattern after the view prefix, e.g. "/item/{object}".
  std::string_view suffix;
  // The least level the route needs.
  protocol::Access need;
  // The 403 text for a member below need, from the folder and the user;
  // null gives require_level's texts, which also answer every share and
  // link below need.
  server::MemberRefusal member_refusal;
  // Reads the route's inputs and binds its action.
  server::Endpoint endpoint;
};

// The routes of every View, whatever made it; their bodies are limited to
// protocol::kWebViewBodyLimit.
std::span<const ViewRoute> content_routes();

// The routes only a member's View has, beside content_routes under
// /v1/ns/{ns}; their bodies take the default limit.
std::span<const ViewRoute> members_only_routes();

// GET /v1/links/{link} itself, behind the link's layer like the view
// routes below it.
const ViewRoute& link_info_route();

// The whole chain of a view route behind its layer: the endpoint's inputs,
// then the level check with the route's own 403, then the action. A request
// without a View (a route mounted outside its layer) is a 500.
server::Handler view_route(std::shared_ptr<server::AppState> state, const ViewRoute& route);

}  // namespace tolvo::web

#endif  // TOLVO_WEB_WEB_ROUTES_H_
