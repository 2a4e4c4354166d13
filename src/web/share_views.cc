/*
 * Builds and checks the Views behind shares and public links. A share row becomes a View; whether
 * a share still holds is decided against one state of the store; a View can be checked again
 * before a later write. The two route layers admit requests. Each layer reads its path parameter,
 * runs one read job on a pool reader that calls share_view_job or link_view_job, and on success
 * stores the View in request.ext and passes the request to next. On a refusal it replies at once,
 * without next. The time is read once from the state's clock when the job is built.
 */
#include "web/share_views.h"

#include <string>
#include <utility>

#include "protocol/hex.h"
#include "server/frame.h"
#include "server/level_check.h"
#include "server/pipeline.h"
#include "server/readers.h"
#include "store/repo.h"
#include "util/clock.h"

namespace tolvo::web {

using protocol::Access;
using protocol::Id;
using server::AppState;
using server::Handler;
using server::Request;
using server::Response;
using server::Task;
using server::View;
using server::ViewVia;

// A row counts as a public link when link is set or it has no recipient. A share's via keeps the
// row id, so view_write_refusal can look the row up again.
View view_from_share(const store::ShareRow& share) {
  if (share.link || !share.recipient) {
    return View{.folder = share.folder, .user = std::nullopt, .root = share.object,
                .level = Access::kRead, .via = ViewVia::link()};
  }
  return View{.folder = share.folder, .user = share.recipient, .root = share.object,
              .level = share.access, .via = ViewVia::shared(share.id)};
}

Result<bool> share_is_live(store::Store& store, const store::ShareRow& share, int64_t now) {
  // Checked first, so an expired row costs no store call; an expiry equal to now already fails.
  if (share.expires && *share.expires <= now) return false;
  auto level = store.access(share.folder, share.creator);
  if (!level) return fail(std::move(level.error()));
  // A store error is passed on; a creator with no level, or any level but manage, makes the share
  // not live.
  if (!*level || **level != Access::kManage) return false;
  // A zero object stands for the folder's root, which needs no link check.
  if (share.object.is_zero()) return true;
  auto links = store.links_of(share.folder, share.object);
  if (!links) return fail(std::move(links.error()));
  // Live while the object has at least one link in the folder.
  return !links->empty();
}

std::optional<Id> parse_share_id(std::string_view text) {
  Id id;
  // Any other length, or a non-hex digit, gives none.
  if (!protocol::hex_decode_into(text, id.bytes)) return std::nullopt;
  return id;
}

Result<std::optional<View>> share_view_job(store::Store& store, const Id& id, std::string_view caller,
                                           int64_t now) {
  auto row = store.share(id);
  if (!row) return fail(std::move(row.error()));
  // A missing row is no View, not an error.
  if (!*row) return std::optional<View>();
  const store::ShareRow& share = **row;
  // A link row has no recipient, so it is refused here as well.
  if (!share.recipient || *share.recipient != caller) return std::optional<View>();
  auto live = share_is_live(store, share, now);
  if (!live) return fail(std::move(live.error()));
  if (!*live) return std::optional<View>();
  return std::optional<View>(view_from_share(share));
}

Result<std::optional<LinkViewFound>> link_view_job(store::Store& store, std::string_view link, int64_t now) {
  auto row = store.share_by_link(link);
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::optional<LinkViewFound>();
  auto live = share_is_live(store, **row, now);
  if (!live) return fail(std::move(live.error()));
  if (!*live) return std::optional<LinkViewFound>();
  // The expiry travels with the View so the layer can attach it as LinkExpires.
  return std::optional<LinkViewFound>(LinkViewFound{view_from_share(**row), (*row)->expires});
}

Result<std::optional<std::string>> view_write_refusal(store::Store& store, const View& view, int64_t now) {
  using Refusal = std::optional<std::string>;
  // fresh starts as a copy, so a public link's view is judged exactly as it was stored.
  View fresh = view;
  if (view.via.kind == ViewVia::Kind::kFolder) {
    // A folder view without a user is looked up for the empty user name.
    const std::string user = view.user.value_or(std::string());
    auto found = server::folder_access_read(store, view.folder, user);
    if (!found) return fail(std::move(found.error()));
    if (!*found) return Refusal(server::no_folder_for(view.folder, user));
    // The lookup's current folder id replaces the stored one before the level is checked.
    fresh.folder = std::move((*found)->current);
    fresh.level = (*found)->level;
  } else if (view.via.kind == ViewVia::Kind::kShare) {
    auto found = share_view_job(store, view.via.share, view.user.value_or(std::string()), now);
    if (!found) return fail(std::move(found.error()));
    if (!*found) return Refusal(std::string(kNoSuchShare));
    // A share's view is rebuilt whole from its row, level included.
    fresh = std::move(**found);
  }
  // A public link's view stays as it was made: it never writes.
  if (fresh.level >= Access::kWrite) return Refusal();
  return Refusal(server::level_refusal_text(fresh, Access::kWrite));
}

namespace {

int64_t now_of(const AppState& state) { return state.clock->unix_seconds(); }

// The share's View, or the refusal.
Task<std::optional<Response>> admit_share(std::shared_ptr<AppState> state, Request& request) {
  auto caller = server::extract_caller(request);
  if (!caller) co_return std::move(caller.error());
  const std::string* text = request.param("share");
  if (text == nullptr) co_return server::internal_error(Error::msg("the request carries no share in its path"));
  std::optional<Id> id = parse_share_id(*text);
  if (!id) co_return server::plain_text(404, kNoSuchShare);
  // The job captures copies of id, user and now, because it runs on a pool reader while this
  // coroutine is suspended.
  auto read = [id = *id, user = *caller, now = now_of(*state)](store::Store& store) {
    return share_view_job(store, id, user, now);
  };
  auto found = co_await server::run_read_job(state, std::move(read));
  if (!found) co_return server::internal_error(found.error());
  if (!*found) co_return server::plain_text(404, kNoSuchShare);
  // Replaces any View already attached.
  request.ext.view = std::move(**found);
  // None means the request is admitted.
  co_return std::nullopt;
}

// Gives either a reply made at once or next's task; the layer hands the result to server::follow.
Task<Task<Response>> enter_share(std::shared_ptr<AppState> state, const Handler& next, Request& request) {
  std::optional<Response> refusal = co_await admit_share(std::move(state), request);
  if (refusal) co_return server::reply_now(std::move(*refusal));
  co_return next(request);
}

Task<std::optional<Response>> admit_link(std::shared_ptr<AppState> state, Request& request) {
  const std::string* text = request.param("link");
  if (text == nullptr) co_return server::internal_error(Error::msg("the request carries no link in its path"));
  // The link text is copied into the job; it never appears in an error message.
  auto read = [link = *text, now = now_of(*state)](store::Store& store) { return link_view_job(store, link, now); };
  auto found = co_await server::run_read_job(state, std::move(read));
  if (!found) co_return server::internal_error(found.error());
  if (!*found) co_return server::plain_text(404, kNoSuchLink);
  request.ext.view = std::move((*found)->view);
  // Stored so later handlers can see when the link expires.
  request.ext.link_expires = server::LinkExpires{(*found)->expires};
  co_return std::nullopt;
}

Task<Task<Response>> enter_link(std::shared_ptr<AppState> state, const Handler& next, Request& request) {
  std::optional<Response> refusal = co_await admit_link(std::move(state), request);
  if (refusal) co_return server::reply_now(std::move(*refusal));
  co_return next(request);
}

}  // namespace

// state and next are moved into the handler, and each request gets a copy of state.
Handler share_view_layer(std::shared_ptr<AppState> state, Handler next) {
  return [state = std::move(state), next = std::move(next)](Request& request) {
    return server::follow(enter_share(state, next, request));
  };
}

Handler link_view_layer(std::shared_ptr<AppState> state, Handler next) {
  return [state = std::move(state), next = std::move(next)](Request& request) {
    return server::follow(enter_link(state, next, request));
  };
}

}  // namespace tolvo::web
