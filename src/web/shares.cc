/*
 * Builds the replies of the share routes from store rows: the user list, what is shared with a
 * caller, a folder's shares and links, and creating or deleting one. Each job works on a store its
 * caller already holds and returns either a finished Response or an error; refusals that need no
 * store (new_share_refusal, shares_query_object) are separate functions run before a job.
 * web_share is the single shaping of a stored row for managers, used by both listing and creation,
 * and step_names turns a located path into the display text web_share stores in path.
 */
#include "web/shares.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "protocol/base64.h"
#include "protocol/name.h"
#include "server/frame.h"
#include "server/pipeline.h"
#include "store/repo.h"
#include "web/share_views.h"
#include "web/web_item.h"

namespace tolvo::web {

using protocol::Access;
using protocol::Id;
using server::Response;

namespace {

// 32 bytes encode to 43 URL-safe base64 characters without padding.
constexpr size_t kLinkBytes = 32;

// Serialises any reply type with a to_json(std::string&) member into a JSON response of the given
// status.
template <typename Reply>
Response json_reply_of(int status, const Reply& reply) {
  std::string body;
  reply.to_json(body);
  return server::json_reply(status, std::move(body));
}

}  // namespace

Response not_here(std::string_view what) { return server::plain_text(404, fmt::format("no {} here", what)); }

// A failed fill returns its error instead of encoding the zeroed array.
Result<std::string> new_link_text(Random& random) {
  std::array<uint8_t, kLinkBytes> bytes{};
  auto filled = random.fill(bytes);
  if (!filled) return fail(std::move(filled.error()));
  return protocol::base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Example: steps for root, "a", "b" in folder docs, where the root step has no name, give
// "docs/a/b"; web_share drops the root step, so its paths begin below the root.
std::string step_names(const server::View& view, const std::vector<ViewStep>& steps) {
  std::string out;
  for (size_t i = 0; i < steps.size(); ++i) {
    if (i > 0) out += '/';
    out += steps[i].name ? protocol::display_name(steps[i].name->bytes()) : view.folder;
  }
  return out;
}

Result<protocol::WebShare> web_share(store::Store& store, const store::ShareRow& row,
                                     const std::optional<std::string>& link_url) {
  // An object that is absent is no error; kind falls back to file below.
  auto object = store.object(row.folder, row.object);
  if (!object) return fail(std::move(object.error()));
  // A user-less read View of the whole folder, so the path is found from the folder's root
  // whatever a share's own root or recipient.
  const server::View whole{row.folder, std::nullopt, Id::zero(), Access::kRead, server::ViewVia::folder()};
  auto path = path_to_root(store, whole, row.object);
  if (!path) return fail(std::move(path.error()));
  protocol::WebShare share;
  share.id = row.id;
  share.object = row.object;
  share.kind = *object ? (*object)->kind : protocol::ObjectKind::kFile;
  // The first step is the root itself; skipping it gives "" for a share of the root and "a/b"
  // below it. When the object no longer lies below the root, path stays unset.
  if (*path) share.path = step_names(whole, std::vector<ViewStep>((*path)->begin() + 1, (*path)->end()));
  share.user = row.recipient;
  share.access = row.access;
  share.by = row.creator;
  share.created = row.created;
  share.expires = row.expires;
  share.link = row.link;
  // url only when the row is a link and a base URL is configured.
  if (row.link && link_url) share.url = protocol::public_link_url(*link_url, *row.link);
  return share;
}

Result<Response> users_job(store::Store& store) {
  std::vector<store::UserRow> rows;
  {
    auto users = store.users();
    if (!users) return fail(std::move(users.error()));
    rows = std::move(*users);
  }
  protocol::UsersReply reply;
  reply.users.reserve(rows.size());
  for (store::UserRow& u : rows) reply.users.push_back(std::move(u.name));
  return json_reply_of(200, reply);
}

// For each share of caller in the store's order, skips one that no longer holds at now, builds the
// recipient's View and locates the object in it; a share whose object that View cannot reach is
// left out, and any store error aborts the whole reply.
Result<Response> shared_with_me_job(store::Store& store, std::string_view caller, int64_t now) {
  protocol::SharedReply reply;
  {
    auto rows = store.shares_for(caller);
    if (!rows) return fail(std::move(rows.error()));
    for (const store::ShareRow& row : *rows) {
      auto live = share_is_live(store, row, now);
      if (!live) return fail(std::move(live.error()));
      if (!*live) continue;
      const server::View view = view_from_share(row);
      auto located = locate_in_view(store, view, row.object);
      if (!located) return fail(std::move(located.error()));
      if (!*located) continue;
      // access is the level of the View built from the row, the same level a request through the
      // share would get.
      reply.shares.push_back(protocol::SharedWithMe{
          .id = row.id,
          .item = web_item(view, row.object, (*located)->path.back().name, (*located)->row),
          .by = row.creator,
          .access = view.level,
          .expires = row.expires,
      });
    }
  }
  return json_reply_of(200, reply);
}

// Only lower-case "root" names the root; "ROOT" or "root " fall to the 404, while 32 hex digits of
// either case parse as an Id.
std::expected<std::optional<Id>, Response> shares_query_object(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::optional<Id>();
  if (*text == "root") return std::optional<Id>(Id::zero());
  if (auto id = parse_share_id(*text)) return std::optional<Id>(*id);
  return std::unexpected(not_here("such object"));
}

// Lists every row of the folder, or of one object, with no liveness filter, each shaped by
// web_share.
Result<Response> shares_job(server::AppState& state, store::Store& store, const server::View& view, std::optional<Id> object) {
  protocol::SharesReply reply;
  {
    auto rows = store.shares_of(view.folder, object);
    if (!rows) return fail(std::move(rows.error()));
    reply.shares.reserve(rows->size());
    for (const store::ShareRow& row : *rows) {
      auto shown = web_share(store, row, state.link_url);
      if (!shown) return fail(std::move(shown.error()));
      reply.shares.push_back(std::move(*shown));
    }
  }
  return json_reply_of(200, reply);
}

// The order matters: manage is reported before a missing user, and a write link before its expiry.
// An expiry equal to now already counts as passed, matching the exclusive expiry of live shares.
std::optional<Response> new_share_refusal(const protocol::NewShare& body, int64_t now) {
  Access access = body.access.value_or(Access::kRead);
  if (access == Access::kManage)
    return server::plain_text(400, "a share reads or writes; to have someone manage the folder, give them the folder");
  if (access == Access::kWrite && !body.user) return server::plain_text(400, "a public link only reads");
  if (body.expires && *body.expires <= now) return server::plain_text(400, "that time has passed");
  return std::nullopt;
}

Result<Response> new_share_job(server::AppState& state, store::Store& store, const server::View& view, const protocol::NewShare& body,
                               WebSources sources) {
  protocol::WebShare shown;
  {
    // Located within the manager's View; nullopt means the object is not below its root.
    auto path = path_to_root(store, view, body.object);
    if (!path) return fail(std::move(path.error()));
    if (!*path) return not_here("such object");
    if (body.user) {
      auto users = store.users();
      if (!users) return fail(std::move(users.error()));
      bool known = false;
      // Exact comparison, so "Rob" does not find "rob".
      for (const store::UserRow& u : *users) known = known || u.name == *body.user;
      if (!known) return server::plain_text(404, fmt::format("no user {}", *body.user));
    }
    std::optional<std::string> link;
    // Only a share without a user gets a link text; a user share has none.
    if (!body.user) {
      auto text = new_link_text(*sources.random);
      if (!text) return fail(std::move(text.error()));
      link = std::move(*text);
    }
    auto id = random_id(*sources.random);
    if (!id) return fail(std::move(id.error()));
    if (!view.user) return fail("a public link changes nothing");
    // created comes from the job's clock, not from the time the handler checked the expiry
    // against.
    store::ShareRow row{
        .id = *id,
        .folder = view.folder,
        .object = body.object,
        .recipient = body.user,
        .link = std::move(link),
        .access = body.access.value_or(Access::kRead),
        .creator = *view.user,
        .created = sources.clock->unix_seconds(),
        .expires = body.expires,
    };
    auto added = store.add_share(row);
    if (!added) return fail(std::move(added.error()));
    auto made = web_share(store, row, state.link_url);
    if (!made) return fail(std::move(made.error()));
    shown = std::move(*made);
  }
  return json_reply_of(201, shown);
}

// remove_share is limited to the view's folder, so an id from another folder gets the same 404 as
// an unknown one.
Result<Response> delete_share_job(store::Store& store, const server::View& view, const Id& share) {
  bool removed = false;
  {
    auto r = store.remove_share(view.folder, share);
    if (!r) return fail(std::move(r.error()));
    removed = *r;
  }
  if (!removed) return not_here("such share");
  Response r;
  r.status = 204;
  return r;
}

}  // namespace tolvo::web
