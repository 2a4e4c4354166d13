/*
 * Turns a request's credential into the account it opens: presented_credential chooses between the
 * bearer header and the session verifier, admit_caller looks the digest's user up through run_read
 * and attaches Caller and Presented, and authenticate_layer puts that step in front of a handler.
 * A refused request gets its reply at once and never reaches the next handler.
 */
#include "server/auth.h"

#include <string_view>
#include <utility>

#include "server/frame.h"
#include "server/readers.h"
#include "store/repo.h"
#include "store/users.h"

namespace tolvo::server {
namespace {

constexpr std::string_view kWrongToken = "missing or wrong token";
constexpr std::string_view kBearer = "Bearer ";

// Tab and 0x20 to 0x7E pass; a value holding, say, a NUL or a byte of 0x80 returns false, and the
// request falls to the cookie.
bool is_visible_or_tab(std::string_view value) {
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

}  // namespace

std::expected<protocol::Hash, Response> presented_credential(const AppState& state,
                                                             const Request& request) {
  const std::string* authorization = request.header("authorization");
  if (authorization == nullptr || !is_visible_or_tab(*authorization))
    return session_credential(state, request);
  std::string_view value = *authorization;
  // The match is case-sensitive: "bearer abc" gets 401 here, and the cookie is not tried.
  if (!value.starts_with(kBearer)) return std::unexpected(plain_text(401, kWrongToken));
  // token_digest trims the token as the token commands do.
  return store::token_digest(value.substr(kBearer.size()));
}

std::expected<protocol::Hash, Response> session_credential(const AppState& state, const Request& request) {
  if (state.session_verifier) return state.session_verifier(state, request);
  return std::unexpected(plain_text(401, kWrongToken));
}

namespace {

// The refusal of a request whose credential opens no account, or none with
// Caller and Presented attached.
Task<std::optional<Response>> admit_caller(std::shared_ptr<AppState> state, Request& request) {
  auto presented = presented_credential(*state, request);
  if (!presented) co_return std::move(presented.error());
  auto read = [digest = *presented](store::Store& store) { return store.user_for_token(digest); };
  auto user = co_await run_read(state, std::move(read));
  if (!user) co_return internal_error(user.error());
  // The lookup worked, but no user owns the digest.
  if (!*user) co_return plain_text(401, kWrongToken);
  request.ext.caller = Caller{std::move(**user)};
  request.ext.presented = Presented{*presented};
  co_return std::nullopt;
}

// The outer task ends with the lookup; its result is the task that makes the reply, reply_now of
// the refusal or next's, so next is called only after Caller and Presented are set.
Task<Task<Response>> authenticate(std::shared_ptr<AppState> state, const Handler& next, Request& request) {
  std::optional<Response> refusal = co_await admit_caller(std::move(state), request);
  if (refusal) co_return reply_now(std::move(*refusal));
  co_return next(request);
}

}  // namespace

Handler authenticate_layer(std::shared_ptr<AppState> state, Handler next) {
  return [state = std::move(state), next = std::move(next)](Request& request) {
    return follow(authenticate(state, next, request));
  };
}

}  // namespace tolvo::server
