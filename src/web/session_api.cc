/*
 * Serves the /v1/session routes: sign-in by a token or a one-use ticket, sign-out, and handing a
 * signed-in device a new ticket, plus the cookie check that other requests use. Sign-in turns the
 * body into a token digest, asks the store whether that digest belongs to a user, and only then
 * sets a cookie signed with the session key. load_session must install the WebSession in the app
 * state first; until then sign-in and ticket requests answer 500 and cookie checks answer 401.
 */
#include "web/session_api.h"

#include <string>
#include <string_view>
#include <utility>

#include "protocol/blake3.h"
#include "server/auth.h"
#include "server/frame.h"
#include "server/pipeline.h"
#include "store/folders.h"
#include "store/users.h"
#include "web/web_state.h"

namespace tolvo::web {
namespace {

constexpr std::string_view kWrongToken = "missing or wrong token";
constexpr std::string_view kOneOfThem = "sign in with a token or a ticket, one of them";
constexpr std::string_view kLinkUsed =
    "that sign-in link has been used or has expired: open the page from Tolvo again";
constexpr std::string_view kSignedOut = "signed out: sign in again";
constexpr std::string_view kNeedsWebHeader = "a request signed in by the session cookie needs the header x-tolvo-web: 1";
constexpr std::string_view kTooManyTickets = "too many sign-in tickets are waiting: try again in two minutes";

// Keeps the table's ticket lifetime equal to the expires_in that new_ticket reports to the client.
static_assert(kTicketLifetime == std::chrono::seconds(protocol::kTicketSeconds));

bool is_letters_and_digits(std::string_view text) {
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  // An empty token is refused here, so a blank or all-space token answers 401 and is never
  // digested.
  return !text.empty();
}

}  // namespace

std::expected<protocol::Hash, server::Response> sign_in_digest(WebSession& session, const Clock& clock,
                                                               const protocol::SignIn& body) {
  if (body.token) {
    // Sending both fields is refused like sending neither, so the server never has to choose
    // between them.
    if (body.ticket) return std::unexpected(server::plain_text(401, kOneOfThem));
    const std::string_view token = store::trim_white_space(*body.token);
    if (!is_letters_and_digits(token)) return std::unexpected(server::plain_text(401, kWrongToken));
    return store::token_digest(token);
  }
  if (!body.ticket) return std::unexpected(server::plain_text(401, kOneOfThem));
  auto digest = session.redeem_ticket(clock, *body.ticket);
  if (!digest) return std::unexpected(server::plain_text(401, kLinkUsed));
  return *digest;
}

server::Task<server::Response> sign_in(std::shared_ptr<server::AppState> state, server::Request& request) {
  std::shared_ptr<WebSession> session = web_state(*state).session;
  if (!session) co_return server::internal_error(Error::msg("the server has no web session"));
  const Clock& clock = *state->clock;
  auto body = co_await server::read_json_record<protocol::SignIn>(request);
  if (!body) co_return std::move(body.error());
  auto digest = sign_in_digest(*session, clock, *body);
  if (!digest) co_return std::move(digest.error());
  // The digest is copied into the job, so the job does not refer to the coroutine's locals.
  auto job = [presented = *digest](store::Store& store) { return store.user_for_token(presented); };
  auto user = co_await server::run_job(state, std::move(job));
  if (!user) co_return server::internal_error(user.error());
  if (!*user) co_return server::plain_text(401, kWrongToken);
  // Expiry is the current Unix time plus 30 days: at 1000 it is 2,593,000.
  const int64_t expiry = clock.unix_seconds() + kSessionSeconds;
  const std::string value = make_session_value(session->key(), *digest, static_cast<uint64_t>(expiry));
  // Max-Age matches the span added to the expiry, so the browser drops the cookie about when its
  // MAC stops verifying.
  co_return server::empty_reply(204).with_header("set-cookie", session_set_cookie(value, kSessionSeconds));
}

server::Response sign_out() {
  // An empty value with Max-Age 0 asks the browser to delete the cookie; the empty value passes
  // session_set_cookie's check.
  return server::empty_reply(204).with_header("set-cookie", session_set_cookie("", 0));
}

server::Response new_ticket(WebSession& session, const Clock& clock, const server::Request& request) {
  if (!request.ext.presented) return server::internal_error(Error::msg("a ticket asked for outside authentication"));
  auto ticket = session.issue_ticket(clock, request.ext.presented->digest);
  if (!ticket) return server::internal_error(ticket.error());
  // A full ticket table is a 503, which the client may retry once older tickets expire.
  if (!*ticket) return server::plain_text(503, kTooManyTickets);
  protocol::TicketReply reply{.ticket = std::move(**ticket), .expires_in = protocol::kTicketSeconds};
  std::string body;
  reply.to_json(body);
  return server::json_reply(200, std::move(body));
}

std::expected<protocol::Hash, server::Response> session_credential(const WebSession& session,
                                                                   const Clock& clock,
                                                                   const server::Request& request) {
  auto value = find_session_cookie(request.headers);
  if (!value) return std::unexpected(server::plain_text(401, kWrongToken));
  // Only methods other than GET and HEAD need the header, and it is checked before the MAC, so
  // such a request without it is 403 even when its cookie is forged.
  if (request.method != server::Method::kGet && request.method != server::Method::kHead) {
    const std::string* web = request.header("x-tolvo-web");
    if (web == nullptr || *web != "1") return std::unexpected(server::plain_text(403, kNeedsWebHeader));
  }
  auto credential = session.verify(clock, *value);
  if (!credential) return std::unexpected(server::plain_text(401, kSignedOut));
  return *credential;
}

Status load_session(server::AppState& state, const std::filesystem::path& data) {
  auto key = load_session_key(data, Random::system());
  if (!key) return fail(std::move(key.error()));
  web_state(state).session = std::make_shared<WebSession>(*key, Random::system());
  return {};
}

std::expected<protocol::Hash, server::Response> verify_session_cookie(const server::AppState& state,
                                                                      const server::Request& request) {
  const WebSession* session = web_state(state).session.get();
  // Without a loaded session every cookie counts as a missing token (401), not a server fault.
  if (session == nullptr) return std::unexpected(server::plain_text(401, kWrongToken));
  return session_credential(*session, *state.clock, request);
}

namespace {

server::Task<server::Response> ticket_for(std::shared_ptr<server::AppState> state, server::Request& request) {
  std::shared_ptr<WebSession> session = web_state(*state).session;
  // new_ticket finishes at once, so its reply is wrapped as an already-done task.
  if (!session) return server::reply_now(server::internal_error(Error::msg("the server has no web session")));
  return server::reply_now(new_ticket(*session, *state->clock, request));
}

}  // namespace

// Sign-in and sign-out need no credential; the ticket route sits among the signed_in routes
// because new_ticket answers 500 when request.ext.presented is absent.
void add_session_routes(std::shared_ptr<server::AppState> state, server::AppRoutes& routes) {
  using server::Method;
  routes.open.route({Method::kPost}, "/v1/session", [state](server::Request& request) { return sign_in(state, request); });
  routes.open.route({Method::kDelete}, "/v1/session",
                    [](server::Request&) { return server::reply_now(sign_out()); });
  routes.signed_in.route({Method::kPost}, "/v1/session/ticket",
                         [state](server::Request& request) { return ticket_for(state, request); });
}

}  // namespace tolvo::web
