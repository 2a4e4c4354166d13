#include "web/read_routes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "protocol/json_writer.h"
#include "server/frame.h"
#include "server/reply_room.h"
#include "store/repo.h"
#include "web/job_reply.h"
#include "web/locate.h"
#include "web/web_item.h"

namespace tolvo::web {

using protocol::Id;
using server::AppState;
using server::Prepared;
using server::Request;
using server::Response;
using server::Task;
using server::View;
using server::ViewVia;

namespace {

template <typename T>
Response json_of(const T& reply) {
  return json_reply_within_room(reply);
}

Response not_found(std::string_view text) { return server::plain_text(404, text); }

// Takes room for a reply of at most bound before its rows are read
// (JobRoom::reserve): none when the room is short, and a reply without a
// body that read_job_reply never sends.
std::optional<Response> room_short(uint64_t bound) {
  if (server::JobRoom::reserve(bound)) return std::nullopt;
  return server::empty_reply(503);
}

}  // namespace

Result<Response> item_job(store::Store& store, const View& view, const Id& object) {
  auto located = locate_in_view(store, view, object);
  if (!located) return fail(std::move(located.error()));
  if (!*located) return not_found(kNoSuchObject);
  const Located& at = **located;
  protocol::ItemView reply{
      .item = web_item(view, object, at.path.back().name, at.row),
      .path = path_steps(view, at.path),
      .access = view.level,
  };
  return json_of(reply);
}

std::vector<protocol::WebItem> dir_entries(const View& view, const std::vector<store::DirEntry>& rows) {
  std::vector<protocol::WebItem> items;
  items.reserve(rows.size());
  for (const store::DirEntry& row : rows) items.push_back(web_item(view, row));
  return items;
}

Result<Response> dir_job(store::Store& store, const View& view, const Id& object) {
  auto located = locate_in_view(store, view, object);
  if (!located) return fail(std::move(located.error()));
  if (!*located) return not_found(kNoSuchFolder);
  const Located& at = **located;
  if (at.row.kind != protocol::ObjectKind::kDir) return server::plain_text(400, kNotAFolder);
  protocol::DirView reply{
      .dir = web_item(view, object, at.path.back().name, at.row),
      .path = path_steps(view, at.path),
      .entries = {},
      .access = view.level,
  };
  // The entries are what can be large: their room is held before they are
  // read, for the most their stored sizes can take.
  auto sizes = store.dir_sizes(view.folder, object);
  if (!sizes) return fail(std::move(sizes.error()));
  if (auto short_of = room_short(reply.json_len() + protocol::web_items_json_bound(sizes->rows, sizes->text_bytes)))
    return std::move(*short_of);
  auto rows = store.list_dir(view.folder, object);
  if (!rows) return fail(std::move(rows.error()));
  reply.entries = dir_entries(view, *rows);
  return json_of(reply);
}

std::vector<protocol::HistoryEntry> history_entries(std::vector<store::HistoryRow> rows) {
  std::vector<protocol::HistoryEntry> entries;
  entries.reserve(rows.size());
  for (store::HistoryRow& row : rows) {
    const protocol::Content& content = row.body.content;
    const auto* file = content.file_if();
    entries.push_back(protocol::HistoryEntry{
        .revision = row.id,
        .seq = row.seq,
        .time = row.time,
        .user = std::move(row.user),
        .device_name = std::move(row.device_name),
        .kind = content.kind(),
        .size = file ? std::optional<uint64_t>(file->size) : std::nullopt,
        .mode = row.body.metadata.mode,
        .mtime = row.body.metadata.mtime,
    });
  }
  return entries;
}

Result<Response> history_job(store::Store& store, const View& view, const Id& object) {
  auto path = path_to_root(store, view, object);
  if (!path) return fail(std::move(path.error()));
  if (!*path) return not_found(kNoSuchObject);
  // The revisions' commits are looked for in the journal, which may cost
  // SQLite the folder's largest row (store/journal_rows.h).
  auto seek = store.journal_row_bound(view.folder);
  if (!seek) return fail(std::move(seek.error()));
  if (!server::JobRoom::hold(*seek)) return server::empty_reply(503);
  auto sizes = store.history_sizes(view.folder, object);
  if (!sizes) return fail(std::move(sizes.error()));
  if (auto short_of = room_short(protocol::HistoryReply{}.json_len() +
                                 protocol::history_entries_json_bound(sizes->rows, sizes->text_bytes)))
    return std::move(*short_of);
  auto rows = store.history(view.folder, object);
  if (!rows) return fail(std::move(rows.error()));
  return json_of(protocol::HistoryReply{history_entries(std::move(*rows))});
}

Result<Response> link_info_job(store::Store& store, const View& view, std::optional<int64_t> expires) {
  auto located = locate_in_view(store, view, view.root);
  if (!located) return fail(std::move(located.error()));
  if (!*located) return not_found(kNoSuchLinkHere);
  const Located& at = **located;
  return json_of(protocol::LinkInfo{web_item(view, view.root, at.path.back().name, at.row), expires});
}

namespace {

using Job = Result<Response> (*)(store::Store&, const View&, const Id&);

// Takes its inputs by value: the action that calls it is gone before it runs.
Task<Response> answer(std::shared_ptr<AppState> state, View view, Id object, Job job) {
  auto read = [view = std::move(view), object, job](store::Store& store) { return job(store, view, object); };
  co_return co_await read_job_reply(state, std::move(read));
}

// The View and the object an {object} route names, or the refusal, with
// missing as the 404's text.
Prepared object_route(const std::shared_ptr<AppState>& state, Request& request, std::string_view missing,
                      Job job) {
  auto view = server::extract_view(request);
  if (!view) return std::unexpected(std::move(view.error()));
  const std::string* text = request.param("object");
  std::optional<Id> object = text ? resolve_object(*view, *text) : std::nullopt;
  if (!object) return std::unexpected(not_found(missing));
  return server::Action([state, view = std::move(*view), object = *object, job]() {
    return answer(state, view, object, job);
  });
}

Task<Response> answer_link(std::shared_ptr<AppState> state, View view, std::optional<int64_t> expires) {
  auto read = [view = std::move(view), expires](store::Store& store) {
    return link_info_job(store, view, expires);
  };
  co_return co_await read_job_reply(state, std::move(read));
}

}  // namespace

Task<Prepared> get_item(std::shared_ptr<AppState> state, Request& request) {
  co_return object_route(state, request, kNoSuchObject, item_job);
}

Task<Prepared> get_dir(std::shared_ptr<AppState> state, Request& request) {
  co_return object_route(state, request, kNoSuchFolder, dir_job);
}

Task<Prepared> get_history(std::shared_ptr<AppState> state, Request& request) {
  auto view = server::extract_view(request);
  if (!view) co_return std::unexpected(std::move(view.error()));
  if (view->via.kind == ViewVia::Kind::kLink) co_return std::unexpected(not_found(kNoHistory));
  co_return object_route(state, request, kNoSuchObject, history_job);
}

Task<Prepared> get_link_info(std::shared_ptr<AppState> state, Request& request) {
  auto view = server::extract_view(request);
  if (!view) co_return std::unexpected(std::move(view.error()));
  if (!request.ext.link_expires)
    co_return std::unexpected(server::internal_error(Error::msg("the request carries no link expiry")));
  co_return server::Action([state, view = std::move(*view), expires = request.ext.link_expires->at]() {
    return answer_link(state, view, expires);
  });
}

}  // namespace tolvo::web
