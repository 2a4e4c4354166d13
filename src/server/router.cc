#include "server/router.h"

#include <algorithm>

#include "protocol/utf8.h"

namespace tolvo::server {
namespace {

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

bool is_param(std::string_view segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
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
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

Router::Router() : fallback_(no_such_endpoint) {}

Router& Router::route(std::initializer_list<Method> methods, std::string_view pattern,
                      Handler handler, std::optional<uint64_t> body_limit) {
  Route r;
  r.methods.assign(methods.begin(), methods.end());
  bool has_get = std::ranges::find(r.methods, Method::kGet) != r.methods.end();
  bool has_head = std::ranges::find(r.methods, Method::kHead) != r.methods.end();
  if (has_get && !has_head) r.methods.push_back(Method::kHead);
  for (std::string_view s : split_path(pattern)) r.segments.emplace_back(s);
  r.handler = std::move(handler);
  r.body_limit = body_limit.value_or(kDefaultBodyLimit);
  routes_.push_back(std::move(r));
  return *this;
}

Router& Router::fallback(Handler handler) {
  fallback_ = std::move(handler);
  return *this;
}

bool Router::matches(const Route& route, const std::vector<std::string_view>& path,
                     std::vector<std::pair<std::string, std::string>>& params) {
  if (route.segments.size() != path.size()) return false;
  params.clear();
  for (size_t i = 0; i < path.size(); ++i) {
    const std::string& want = route.segments[i];
    if (is_param(want)) {
      if (path[i].empty()) return false;
      params.emplace_back(want.substr(1, want.size() - 2), std::string(path[i]));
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
    if (!matches(route, path, params)) continue;
    path_known = true;
    if (std::ranges::find(route.methods, request.method) == route.methods.end()) {
      allowed.insert(allowed.end(), route.methods.begin(), route.methods.end());
      continue;
    }
    for (auto& [name, value] : params) {
      value = percent_decode(value);
      if (!protocol::is_valid_utf8(value))
        return reply_now(plain_text(400, "Invalid URL: a path segment is not UTF-8 once percent-decoded"));
    }
    request.params = std::move(params);
    request.body_limit = route.body_limit;
    return route.handler(request);
  }
  if (path_known) return reply_now(method_not_allowed(std::move(allowed)));
  return fallback_(request);
}

}  // namespace tolvo::server
