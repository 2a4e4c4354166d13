// The layers every request passes on its way to a handler, the extensions
// they attach, and the frame of the routes of a view.
//
// Order, outermost first: former_name_layer (so that the rewritten path is
// the one routed); no_referrer_layer (every reply below it carries
// `referrer-policy`); route matching; authenticate_layer for every route
// that needs a sign-in, for the fallback and for a known path asked with
// another method; a view's layer for the routes mounted under its prefix
// (folder_access_layer under /v1/ns/{ns}); then the route's own frame
// (view_route), which reads the route's inputs before it compares the
// view's level with what the route needs, so a broken body is refused
// before a 403.
#ifndef TOLVO_SERVER_PIPELINE_H_
#define TOLVO_SERVER_PIPELINE_H_

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/access.h"
#include "protocol/request.h"
#include "server/app_state.h"
#include "server/frame.h"
#include "server/http.h"
#include "server/level_check.h"
#include "server/router.h"
#include "store/store.h"
#include "util/error.h"

namespace tolvo::server {

// ---- Replies ----

// A status with a JSON body and `content-type` "application/json".
Response json_reply(int status, std::string body);
// The reply of a body or query string that cannot be read.
Response rejection_reply(const protocol::RequestRejection& rejection);

// ---- Layers ----

// A request for /v1/ns/{former name}/... is served as /v1/ns/{current
// name}/... with the query kept as it was (an empty one too), and AskedAs
// holds the segment as sent. The segment is looked up as it stands in the
// path, not percent-decoded. A rewritten target that is no valid request
// target is answered 400 here, outside no_referrer_layer.
Handler former_name_layer(std::shared_ptr<AppState> state, Handler next);

// Sets `referrer-policy` "no-referrer" on every reply of next, replacing
// any the reply carried, and adds
// `www-authenticate` "Bearer" to a 401 that names no scheme itself.
Handler no_referrer_layer(Handler next);

// The caller's level on the folder {ns}, from one state of the store: none
// when the caller is no member (or there is no such folder); otherwise the
// level and the folder's current name. folder_access_read makes the calls
// on the store it is given (the caller sees that they see one state: a read
// transaction of a reader, or one holding of the store mutex).
struct FolderAccessFound {
  protocol::Access level;
  std::string current;
};
Result<std::optional<FolderAccessFound>> folder_access_read(store::Store& store, std::string_view folder,
                                                            std::string_view user);
// The text of that 404: "no folder {asked} for user {user}".
std::string no_folder_for(std::string_view asked, std::string_view user);

// For a route under /v1/ns/{ns} whose path and method matched: 404 "no
// folder {} for user {}" (AskedAs when the path was rewritten, else {ns};
// then the caller) before anything of the request is read when the caller
// has no level on the folder; otherwise attaches Allowed and the member
// View and passes the request on. Any level passes: the route's frame
// compares it with what the route needs.
Handler folder_access_layer(std::shared_ptr<AppState> state, Handler next);
// The same as a Layer, for Router::mount.
Layer folder_access(std::shared_ptr<AppState> state);

// ---- What handlers take from the request ----

// The extension, or the 500 of a request that skipped the layer that sets
// it (a route mounted outside its layers).
std::expected<std::string, Response> extract_caller(const Request& request);
std::expected<protocol::Access, Response> extract_allowed(const Request& request);
std::expected<View, Response> extract_view(const Request& request);

// The route's query record; the 400 reply when it does not read.
template <typename T>
std::expected<T, Response> read_query_record(const Request& request) {
  auto q = protocol::read_query<T>(request.query().value_or(std::string_view()));
  if (!q) return std::unexpected(rejection_reply(q.error()));
  return std::move(*q);
}

// Bodies of this size or more are decoded on the blocking pool: decoding
// one of many megabytes on the I/O thread would hold up every other
// connection of that thread meanwhile.
inline constexpr size_t kPoolDecodedBody = size_t{1} << 20;

namespace internal {
// For tests: hook runs on the pool before each decode there (none: nothing).
void set_pool_decode_hook(std::function<void()> hook);
void run_pool_decode_hook();

// T::from_json_body of body, on the request's decode pool when it has one,
// among its cpu jobs (a burst of large bodies takes the cores, not a thread
// each); the connection waits for it, its neighbours do not.
template <typename T>
Task<std::expected<T, protocol::RequestRejection>> decode_on_pool(Request& request, std::string body) {
  using Decoded = std::expected<T, protocol::RequestRejection>;
  if (request.decode_pool == nullptr) co_return T::from_json_body(body);
  auto text = std::make_shared<const std::string>(std::move(body));
  auto job = [text]() -> Result<std::shared_ptr<Decoded>> {
    run_pool_decode_hook();
    return std::make_shared<Decoded>(T::from_json_body(*text));
  };
  // A body of many megabytes is one long job: it waits behind short
  // requests' jobs as a long request's slices do (a turn a megabyte).
  const auto turn = static_cast<unsigned>(std::min<size_t>(text->size() >> 20, BlockingPool::kLongTurn));
  auto decoded = co_await run_on_pool(*request.decode_pool, std::move(job), false, true, turn);
  // Only when the pool shut down before it ran: decoded here instead.
  if (!decoded) co_return T::from_json_body(*text);
  co_return std::move(**decoded);
}
}  // namespace internal

// The content type (415), then the body within the route's limit (413,
// 400), then T::from_json_body (400, 422); a body of kPoolDecodedBody or
// more is decoded on the request's decode pool. The body's room in the body
// room (body_room.h) is held until the record is decoded; the _held form
// hands it on with the record, for a route that keeps a large record
// waiting (it may shrink the hold to what the record takes).
bool has_json_content_type(const Request& request);
protocol::RequestRejection body_rejection(const BodyRejection& rejection);
template <typename T>
struct HeldRecord {
  T record;
  std::shared_ptr<BodyRoom::Hold> room;
};
template <typename T>
Task<std::expected<HeldRecord<T>, Response>> read_json_record_held(Request& request) {
  if (!has_json_content_type(request))
    co_return std::unexpected(rejection_reply(protocol::RequestRejection::not_json_content_type()));
  auto body = co_await request.read_body_held();
  if (!body) co_return std::unexpected(body.error().refusal());
  std::optional<std::expected<T, protocol::RequestRejection>> record;
  if (body->bytes.size() < kPoolDecodedBody)
    record.emplace(T::from_json_body(body->bytes));
  else
    record.emplace(co_await internal::decode_on_pool<T>(request, std::move(body->bytes)));
  if (!*record) co_return std::unexpected(rejection_reply(record->error()));
  co_return HeldRecord<T>{std::move(**record), std::move(body->room)};
}
template <typename T>
Task<std::expected<T, Response>> read_json_record(Request& request) {
  auto held = co_await read_json_record_held<T>(request);
  if (!held) co_return std::unexpected(std::move(held.error()));
  co_return std::move(held->record);
}

// ---- The frame of the routes of a view ----

// What answers a request once its inputs are read and its caller admitted.
// Called once; the action is destroyed as soon as it has made its task,
// before the task runs, so the task must own what it needs (a coroutine
// taking its inputs by value, never a coroutine lambda that reads its own
// captures).
using Action = std::function<Task<Response>()>;
// The inputs read: the action, or the reply that refuses them.
using Prepared = std::expected<Action, Response>;
// Reads everything its route takes from the request (extensions, path,
// query, then body) and binds it into the action; does no store work.
using Endpoint = Task<Prepared> (*)(std::shared_ptr<AppState> state, Request& request);

// One route of a table of routes that a View's layer admits to: declared
// once and mounted under every prefix whose layer attaches a View
// (/v1/ns/{ns} behind folder_access_layer, and the web's share and link
// prefixes behind theirs).
struct ViewRoute {
  Method method;
  // The pattern after the prefix, e.g. "/info".
  std::string_view suffix;
  // The least level of the View the route needs.
  protocol::Access need;
  // The 403 text for a member view below need, from the folder's current
  // name and the caller; null gives require_level's texts, which also
  // answer a share's or a link's view below need (level_check.h).
  MemberRefusal forbidden;
  // None: the limit of the group the table is mounted as.
  std::optional<uint64_t> body_limit;
  Endpoint endpoint;
};

// The frame of one such route, below its view's layer: the endpoint's
// inputs, then the level check with the route's own 403, then the action.
Handler view_route(std::shared_ptr<AppState> state, const ViewRoute& route);

// A table as a group to mount: each route in its frame, body_limit for the
// routes that set none.
RouteGroup view_route_group(std::shared_ptr<AppState> state, std::span<const ViewRoute> routes,
                            uint64_t body_limit);

}  // namespace tolvo::server

#endif  // TOLVO_SERVER_PIPELINE_H_
