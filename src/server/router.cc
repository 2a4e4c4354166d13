/*
 * Matches request paths against an ordered list of routes and hands each request to the first
 * route whose path and method both fit. Paths are split into string_views of the request's own
 * path, so rest_of can rebuild a tail from pointers. matches only collects parameters raw; handle
 * percent-decodes and UTF-8-checks them once the method fits. For a mounted route handle decodes
 * only the prefix's, and decode_suffix, which mount places below the mount's layer, decodes the
 * suffix's. A path that fits some route under no fitting method gets 405; any other goes to the
 * fallback.
 */
#include "server/router.h"

#include <algorithm>

#include <fmt/format.h>

#include "protocol/utf8.h"
#include "util/error.h"

namespace tolvo::server {
namespace {

// Every result has at least one segment: "" and "/" give {""}, and "/a/" gives {"a", ""}, so a
// trailing '/' leaves an empty last segment that literals and parameters never match.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  // A path starts with '/'; the first segment is what follows it.
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool is_tail(std::string_view segment) {
  return segment.size() >= 3 && segment.starts_with("{*") && segment.back() == '}';
}

bool is_param(std::string_view segment) {
  // A tail is excluded, so every segment is a literal, a parameter or a tail; "{}" is a parameter
  // with an empty name.
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}' && !is_tail(segment);
}

std::string param_name(std::string_view segment) {
  segment.remove_prefix(is_tail(segment) ? 2 : 1);
  segment.remove_suffix(1);
  return std::string(segment);
}

// The path from segment i to its end, as sent.
std::string_view rest_of(const std::vector<std::string_view>& path, size_t i) {
  // Valid only because every segment views the one request path: for {"files", "a", "b"} and i = 1
  // this spans "a/b", up to the last segment's end.
  const char* end = path.back().data() + path.back().size();
  return std::string_view(path[i].data(), static_cast<size_t>(end - path[i].data()));
}

// Decodes raw into params under name; the 400 of a value that is no UTF-8.
std::optional<Response> decode_param(std::vector<std::pair<std::string, std::string>>& params,
                                     std::string name, std::string_view raw) {
  std::string value = percent_decode(raw);
  if (!protocol::is_valid_utf8(value))
    return plain_text(400, "Invalid URL: a path segment is not UTF-8 once percent-decoded");
  params.emplace_back(std::move(name), std::move(value));
  return std::nullopt;
}

// A mounted route's handler below its layer: decodes the parameters of the
// route's suffix (pattern segments from `from` on), then hands over.
Handler decode_suffix(std::vector<std::string> segments, size_t from, Handler handler) {
  return [segments = std::move(segments), from, handler = std::move(handler)](Request& request) {
    std::vector<std::string_view> path = split_path(request.path());
    // Bounded by both sizes. The route has already matched, so for a tail route the path may be
    // longer than the pattern, and the tail segment takes the rest.
    for (size_t i = from; i < segments.size() && i < path.size(); ++i) {
      const std::string& want = segments[i];
      std::optional<Response> refusal;
      if (is_tail(want)) {
        refusal = decode_param(request.params, param_name(want), rest_of(path, i));
      } else if (is_param(want)) {
        refusal = decode_param(request.params, param_name(want), path[i]);
      }
      if (refusal) return reply_now(std::move(*refusal));
    }
    return handler(request);
  };
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Task<Response> no_such_endpoint(Request&) { return reply_now(plain_text(404, "no such endpoint")); }

std::string_view method_name(Method method) {
  switch (method) {
    case Method::kGet: return "GET";
    case Method::kHead: return "HEAD";
    case Method::kPost: return "POST";
    case Method::kPut: return "PUT";
    case Method::kDelete: return "DELETE";
    case Method::kOther: break;
  }
  return "";
}

// The 405 names what the path does answer, so that a client or proxy can
// tell a wrong method from a missing resource. Methods come in the enum's
// order, whatever order the routes were added in.
Response method_not_allowed(std::vector<Method> allowed) {
  // Sorting by enum value and then dropping repeats turns routes {DELETE} and {POST, GET, HEAD},
  // whose methods arrive as DELETE, POST, GET, HEAD, into "GET, HEAD, POST, DELETE".
  std::ranges::sort(allowed);
  auto [end, last] = std::ranges::unique(allowed);
  allowed.erase(end, last);
  std::string list;
  for (Method m : allowed) {
    if (m == Method::kOther) continue;
    if (!list.empty()) list += ", ";
    list += method_name(m);
  }
  return empty_reply(405).with_header("allow", std::move(list));
}

}  // namespace

Task<Response> reply_now(Response response) { co_return std::move(response); }

Task<Response> follow(Task<Task<Response>> choose) {
  Task<Response> chosen = co_await std::move(choose);
  co_return co_await std::move(chosen);
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Two characters must follow the '%': for "%41", i + 2 is 2 < 3; for "%4" it is 2, not below
    // 2, so the '%' is kept.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Skips the two hex digits. The output is not rescanned, so "%2541" yields "%41", not "A".
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

Router::Router() : fallback_(no_such_endpoint) {}

void Router::add(std::vector<Method> methods, std::string_view pattern, Handler handler, uint64_t body_limit,
                 std::optional<size_t> decoded_here) {
  Route r;
  r.methods = std::move(methods);
  bool has_get = std::ranges::find(r.methods, Method::kGet) != r.methods.end();
  bool has_head = std::ranges::find(r.methods, Method::kHead) != r.methods.end();
  // HEAD is added only when absent, so {GET, HEAD} gets no second HEAD; HEAD alone does not add
  // GET.
  if (has_get && !has_head) r.methods.push_back(Method::kHead);
  for (std::string_view s : split_path(pattern)) r.segments.emplace_back(s);
  // A tail takes the path's rest, so it can only be last; in any other place it is fatal when the
  // route is added.
  for (size_t i = 0; i + 1 < r.segments.size(); ++i)
    if (is_tail(r.segments[i])) fatal(fmt::format("a tail parameter ends its pattern: {}", pattern));
  r.handler = std::move(handler);
  r.body_limit = body_limit;
  // A plain route has every parameter decoded in handle; mount passes its prefix's segment count
  // instead.
  r.decoded_here = decoded_here.value_or(r.segments.size());
  routes_.push_back(std::move(r));
}

Router& Router::route(std::initializer_list<Method> methods, std::string_view pattern,
                      Handler handler, std::optional<uint64_t> body_limit) {
  add(std::vector<Method>(methods), pattern, std::move(handler), body_limit.value_or(kDefaultBodyLimit),
      std::nullopt);
  return *this;
}

Router& Router::mount(std::string_view prefix, const RouteGroup& group, const Layer& layer) {
  // "/v1/ns/{ns}" gives 3, the index of the first suffix segment in every mounted pattern.
  size_t prefix_segments = split_path(prefix).size();
  for (const RouteGroup::Entry& entry : group.routes_) {
    std::string pattern = std::string(prefix) + entry.suffix;
    std::vector<std::string> segments;
    for (std::string_view s : split_path(pattern)) segments.emplace_back(s);
    Handler below = decode_suffix(std::move(segments), prefix_segments, entry.handler);
    // The layer wraps the decoding step, so a suffix parameter is decoded only if the layer calls
    // through.
    Handler handler = layer ? layer(std::move(below)) : std::move(below);
    add(entry.methods, pattern, std::move(handler), entry.body_limit.value_or(group.body_limit_),
        prefix_segments);
  }
  return *this;
}

RouteGroup& RouteGroup::route(std::initializer_list<Method> methods, std::string_view suffix,
                              Handler handler, std::optional<uint64_t> body_limit) {
  routes_.push_back(Entry{std::vector<Method>(methods), std::string(suffix), std::move(handler), body_limit});
  return *this;
}

Router& Router::fallback(Handler handler) {
  fallback_ = std::move(handler);
  return *this;
}

bool Router::matches(const Route& route, const std::vector<std::string_view>& path,
                     std::vector<std::pair<std::string, std::string>>& params) {
  // A tail route needs at least its own number of segments, any other route exactly that number:
  // "/web/{*file}" rejects "/web" on count, and rejects "/web/", whose rest is "", in the loop.
  bool tail = !route.segments.empty() && is_tail(route.segments.back());
  if (tail ? path.size() < route.segments.size() : path.size() != route.segments.size()) return false;
  // params is shared by every route tried, so an earlier failed match leaves nothing behind.
  params.clear();
  for (size_t i = 0; i < route.segments.size(); ++i) {
    const std::string& want = route.segments[i];
    if (is_tail(want)) {
      std::string_view rest = rest_of(path, i);
      if (rest.empty()) return false;
      // Kept raw; handle decodes it only once the method fits too.
      if (i < route.decoded_here) params.emplace_back(param_name(want), std::string(rest));
    } else if (is_param(want)) {
      if (path[i].empty()) return false;
      if (i < route.decoded_here) params.emplace_back(param_name(want), std::string(path[i]));
    } else if (want != path[i]) {
      return false;
    }
  }
  return true;
}

// Not a coroutine: the chosen handler's task is handed back as it is, so
// no frame of the router waits beside a long-running handler.
Task<Response> Router::handle(Request& request) const {
  std::vector<std::string_view> path = split_path(request.path());
  std::vector<std::pair<std::string, std::string>> params;
  bool path_known = false;
  std::vector<Method> allowed;
  for (const Route& route : routes_) {
    // Routes are tried in the order added. A path that fits under the wrong method only adds that
    // route's methods to allowed and goes on, so a later route of the same path can still take the
    // request.
    if (!matches(route, path, params)) continue;
    path_known = true;
    if (std::ranges::find(route.methods, request.method) == route.methods.end()) {
      allowed.insert(allowed.end(), route.methods.begin(), route.methods.end());
      continue;
    }
    request.params.clear();
    for (auto& [name, raw] : params) {
      // Decoding comes after the method check, so a non-UTF-8 parameter under a wrong method still
      // gets a 405.
      if (auto refusal = decode_param(request.params, std::move(name), raw)) return reply_now(std::move(*refusal));
    }
    request.body_limit = route.body_limit;
    return route.handler(request);
  }
  if (path_known) return reply_now(method_not_allowed(std::move(allowed)));
  return fallback_(request);
}

}  // namespace tolvo::server
