// A flat table of routes: a method set and a path pattern per route, each
// with its handler and body limit.
//
// Patterns are '/'-separated segments, literal or "{name}". A literal segment
// matches its text exactly as sent (no decoding, no folding of "//" or of a
// trailing '/'); a parameter matches one non-empty segment, which is
// percent-decoded into Request::params. A route with GET answers HEAD too.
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

class Router {
 public:
  Router();

  // Adds a route; body_limit none means kDefaultBodyLimit. A pattern given
  // twice with different methods makes two routes of one path.
  Router& route(std::initializer_list<Method> methods, std::string_view pattern, Handler handler,
                std::optional<uint64_t> body_limit = std::nullopt);
  // The handler of a path that no route matches; 404 "no such endpoint"
  // unless set.
  Router& fallback(Handler handler);

  // Matches path, then method: the route's handler with params and body limit
  // set; a known path under another method gets 405 with an empty body and
  // `allow` naming the path's methods (GET, HEAD, POST, PUT, DELETE order); a
  // parameter that does not decode to UTF-8 gets 400 "Invalid URL: ...".
  // The match is made when this is called, not when the task first runs;
  // the task is the handler's own.
  Task<Response> handle(Request& request) const;

 private:
  struct Route {
    std::vector<Method> methods;
    std::vector<std::string> segments;  // "{name}" for a parameter
    Handler handler;
    uint64_t body_limit;
  };
  // Whether path fits the route; fills params with the raw segments.
  static bool matches(const Route& route, const std::vector<std::string_view>& path,
                      std::vector<std::pair<std::string, std::string>>& params);

  std::vector<Route> routes_;
  Handler fallback_;
};

// Decodes %XX escapes; a '%' not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace tolvo::server

#endif  // TOLVO_SERVER_ROUTER_H_
