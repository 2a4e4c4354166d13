// The member routes of what was deleted in a folder, under /v1/ns/{ns}
// only: the index spans the whole folder, so a share or a link must never
// reach them.
//
// GET deleted?days=N: any member; the query is read first (400). 200
// DeletedReply.
// POST undelete {objects}: the body is read first (400/413/415/422), then
// the level check (write, 403), then an empty list is 400 "name something
// to bring back", then undelete_job.
// The listing runs as cpu jobs of the pool (deleted_listing), each holding
// the folder's index mutex for itself and reading the journal's new pages
// on pool readers; undelete runs one job on the writer (it waits on the
// index mutex, then reads the new pages under the store mutex, which it
// then writes through). Both answer a failure with internal_error.
#ifndef TOLVO_WEB_DELETED_API_H_
#define TOLVO_WEB_DELETED_API_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "server/app_state.h"
#include "server/http.h"
#include "server/pipeline.h"
#include "web/deleted_index.h"
#include "web/sliced_read.h"

namespace tolvo::web {

// The server's deleted-items indexes. A state without them is a wiring
// fault, which ends the process.
DeletedIndexes& deleted_indexes(const server::AppState& state);

// The reply of GET deleted for the folder, made a slice at a time
// (sliced_read.h): a journal page, or slice_rows records or entries
// written, a slice. Its room is held for a bound from the records listed
// and their names, raised by the paths as they are made, and counted
// against party (server/party.h). Stops once gone
// is set (an empty 503).
server::Task<server::Response> deleted_listing(std::shared_ptr<server::AppState> state, std::string folder,
                                               std::optional<uint32_t> days,
                                               std::shared_ptr<const std::atomic<bool>> gone,
                                               size_t slice_rows = kListingSliceRows, ListingProbe* probe = nullptr,
                                               std::string party = {});

server::Task<server::Prepared> get_deleted(std::shared_ptr<server::AppState> state, server::Request& request);
server::Task<server::Prepared> post_undelete(std::shared_ptr<server::AppState> state, server::Request& request);

}  // namespace tolvo::web

#endif  // TOLVO_WEB_DELETED_API_H_
