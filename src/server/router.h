// A table of routes: a method set and a path pattern per route, each with
// its handler and body limit, and groups of routes declared once and
// mounted under path prefixes, each mount behind a layer of its own.
//
// Patterns are '/'-separated segments, literal or "{name}", and may end in
// a tail "{*name}". A literal segment matches its text exactly as sent (no
// decoding, no folding of "//" or of a trailing '/'); a parameter matches
// one non-empty segment, a tail the whole non-empty rest of the path, '/'
// included. Parameters are percent-decoded into Request::params and must be
// UTF-8 once decoded (400 "Invalid URL: ..." otherwise). A route with GET
// answers HEAD too.
//
// A mounted route's prefix parameters are decoded when the route matches;
// the parameters of its suffix only once the mount's layer has let the
// request through, so that a bad parameter under a folder or share the
// layer refuses gets the layer's refusal.
#ifndef TOLVO_SERVER_ROUTER_H_
#define TOLVO_SERVER_ROUTER_H_

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http.h"

namespace tolvo::server {

using Handler = std::function<Task<Response>(Request&)>;

// A task that answers response at once: what a handler that is no coroutine
// returns when it refuses a request itself.
Task<Response> reply_now(Response response);

// Runs choose, then the task it chose. A layer that must wait before it
// knows which task answers (a lookup, then a refusal or the next handler)
// puts that wait in choose, whose frame is gone before the chosen task
// runs: only this small frame waits beside a long-running handler.
Task<Response> follow(Task<Task<Response>> choose);

// What a layer does: given the handler below it, the handler with the
// layer in front.
using Layer = std::function<Handler(Handler next)>;

// Routes declared once, to be mounted under one or more prefixes
// (Router::mount).
class RouteGroup {
 public:
  // body_limit applies to every route of the group that sets none itself.
  explicit RouteGroup(uint64_t body_limit = kDefaultBodyLimit) : body_limit_(body_limit) {}

  // Adds a route; suffix is the pattern after the prefix ("/item/{object}"),
  // "" for the prefix itself.
  RouteGroup& route(std::initializer_list<Method> methods, std::string_view suffix, Handler handler,
                    std::optional<uint64_t> body_limit = std::nullopt);

  uint64_t body_limit() const { return body_limit_; }

 private:
  friend class Router;
  struct Entry {
    std::vector<Method> methods;
    std::string suffix;
    Handler handler;
    std::optional<uint64_t> body_limit;
  };
  uint64_t body_limit_;
  std::vector<Entry> routes_;
};

class Router {
 public:
  Router();

  // Adds a route; body_limit none means kDefaultBodyLimit. A pattern given
  // twice with different methods makes two routes of one path.
  Router& route(std::initializer_list<Method> methods, std::string_view pattern, Handler handler,
                std::optional<uint64_t> body_limit = std::nullopt);
  // Adds every route of group under prefix (a pattern, e.g. "/v1/ns/{ns}"),
  // each behind its own copy of layer (none: no layer), with the group's
  // body limit unless the route sets its own. The layer runs only for a
  // request whose path and method matched, after the prefix's parameters
  // are decoded and before the suffix's are. A group may be mounted many
  // times.
  Router& mount(std::string_view prefix, const RouteGroup& group, const Layer& layer = {});
  // The handler of a path that no route matches; 404 "no such endpoint"
  // unless set.
  Router& fallback(Handler handler);

  // Matches path, then method: the route's handler with params and body limit
  // set; a known path under another method gets 405 with an empty body and
  // `allow` naming the path's methods (GET, HEAD, POST, PUT, DELETE order); a
  // parameter that does not decode to UTF-8 gets 400 "Invalid URL: ...",
  // a mounted route's suffix parameter only after the mount's layer.
  // The match is made when this is called, not when the task first runs;
  // the task is the handler's own.
  Task<Response> handle(Request& request) const;

 private:
  struct Route {
    std::vector<Method> methods;
    std::vector<std::string> segments;  // "{name}" for a parameter, "{*name}" for a tail
    Handler handler;
    uint64_t body_limit;
    // The segments whose parameters the router decodes itself: all of them
    // but a mounted route's suffix.
    size_t decoded_here;
  };
  void add(std::vector<Method> methods, std::string_view pattern, Handler handler, uint64_t body_limit,
           std::optional<size_t> decoded_here);
  // Whether path fits the route; fills params with the raw segments of the
  // first decoded_here pattern segments.
  static bool matches(const Route& route, const std::vector<std::string_view>& path,
                      std::vector<std::pair<std::string, std::string>>& params);

  std::vector<Route> routes_;
  Handler fallback_;
};

// Decodes %XX escapes; a '%' not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace tolvo::server

#endif  // TOLVO_SERVER_ROUTER_H_
