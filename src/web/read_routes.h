// The read handlers of the view routes: an item, a folder's listing, an
// object's history, and what a public link points to.
//
// Each handler reads the request's View (and {object}) and makes one read
// on a pool reader (run_read_job), all its statements in one read
// transaction, so the path, the row, the listing and the level it returns
// come from one state of the store. The
// jobs return the finished reply: 200 with JSON, or a plain-text refusal
// whose 404 says the same whether the thing is missing or only outside the
// view. A store error is the job's error, which the handler turns into
// internal_error.
#ifndef TOLVO_WEB_READ_ROUTES_H_
#define TOLVO_WEB_READ_ROUTES_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "protocol/id.h"
#include "protocol/web_api.h"
#include "server/app_state.h"
#include "server/extensions.h"
#include "server/http.h"
#include "server/pipeline.h"
#include "store/store.h"
#include "util/error.h"
#include "web/sliced_read.h"

namespace tolvo::web {

inline constexpr std::string_view kNoSuchObject = "no such object here";
inline constexpr std::string_view kNoSuchFolder = "no such folder here";
inline constexpr std::string_view kNotAFolder = "that is not a folder";
inline constexpr std::string_view kNoHistory = "no history here";
inline constexpr std::string_view kNoSuchLinkHere = "no such link here";

// ---- Jobs, in one state of the store (a read transaction or the store
// mutex) ----

// 200 ItemView; 404 kNoSuchObject when object is not below the view's root.
Result<server::Response> item_job(store::Store& store, const server::View& view, const protocol::Id& object);

// 200 DirView; 404 kNoSuchFolder when object is not below the view's root,
// 400 kNotAFolder when its stored kind is not dir. Every entry is listed, by
// name bytes, with no filter.
Result<server::Response> dir_job(store::Store& store, const server::View& view, const protocol::Id& object);
// The entries as items, one for one and in order.
std::vector<protocol::WebItem> dir_entries(const server::View& view, const std::vector<store::DirEntry>& rows);

// dir_job's reply as a sliced read (sliced_read.h) of slice_rows rows a
// slice: the same reply, its room held for a bound from the entries' key
// (their count and name bytes) and the link targets as they are read,
// counted against party (server/party.h).
// Without a pool reader, or with the database busy, dir_job runs in one go
// on the writer instead.
server::Task<server::Response> dir_listing(std::shared_ptr<server::AppState> state, server::View view,
                                           protocol::Id object, std::shared_ptr<const std::atomic<bool>> gone,
                                           size_t slice_rows = kListingSliceRows, ListingProbe* probe = nullptr,
                                           std::string party = {});

// 200 HistoryReply, newest commit first; 404 kNoSuchObject when object is
// not below the view's root (its own row is not read).
Result<server::Response> history_job(store::Store& store, const server::View& view, const protocol::Id& object);
// history_job's reply as a sliced read (sliced_read.h), as dir_listing
// reads a listing: its room held for the journal's seek, and for a bound
// from the revisions' index (their count) and the device names and users
// as they are read.
server::Task<server::Response> history_listing(std::shared_ptr<server::AppState> state, server::View view,
                                               protocol::Id object, std::shared_ptr<const std::atomic<bool>> gone,
                                               size_t slice_rows = kListingSliceRows,
                                               ListingProbe* probe = nullptr, std::string party = {});
// The rows as entries, one for one and in order; kind is each revision's
// own content's.
std::vector<protocol::HistoryEntry> history_entries(std::vector<store::HistoryRow> rows);

// 200 LinkInfo of the view's root with expires; 404 kNoSuchLinkHere when the
// root has no row.
Result<server::Response> link_info_job(store::Store& store, const server::View& view,
                                       std::optional<int64_t> expires);

// ---- Endpoints of the view routes (see web_routes.h) ----

// GET {view}/item/{object}: 404 kNoSuchObject for an {object} that names
// nothing.
server::Task<server::Prepared> get_item(std::shared_ptr<server::AppState> state, server::Request& request);
// GET {view}/dir/{object}: 404 kNoSuchFolder for an {object} that names
// nothing.
server::Task<server::Prepared> get_dir(std::shared_ptr<server::AppState> state, server::Request& request);
// GET {view}/history/{object}: 404 kNoHistory through a public link, before
// {object} is looked at; then 404 kNoSuchObject for one that names nothing.
server::Task<server::Prepared> get_history(std::shared_ptr<server::AppState> state, server::Request& request);
// GET /v1/links/{link}: reads the View and LinkExpires of the link's layer.
server::Task<server::Prepared> get_link_info(std::shared_ptr<server::AppState> state, server::Request& request);

}  // namespace tolvo::web

#endif  // TOLVO_WEB_READ_ROUTES_H_
