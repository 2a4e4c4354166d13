// The member routes of what was deleted in a folder, under /v1/ns/{ns}
// only: the index spans the whole folder, so a share or a link must never
// reach them.
//
// GET deleted?days=N: any member; the query is read first (400). 200
// DeletedReply.
// POST undelete {objects}: the body is read first (400/413/415/422), then
// the level check (write, 403), then an empty list is 400 "name something
// to bring back", then undelete_job.
// Both run their job on the blocking pool (it waits on the folder's index
// mutex, then reads the journal's new pages: the listing on pool readers,
// undelete on the writer under the store mutex, which it then writes
// through) and answer a failed one with internal_error.
#ifndef TOLVO_WEB_DELETED_API_H_
#define TOLVO_WEB_DELETED_API_H_

#include <memory>

#include "server/app_state.h"
#include "server/http.h"
#include "server/pipeline.h"
#include "web/deleted_index.h"

namespace tolvo::web {

// The server's deleted-items indexes. A state without them is a wiring
// fault, which ends the process.
DeletedIndexes& deleted_indexes(const server::AppState& state);

server::Task<server::Prepared> get_deleted(std::shared_ptr<server::AppState> state, server::Request& request);
server::Task<server::Prepared> post_undelete(std::shared_ptr<server::AppState> state, server::Request& request);

}  // namespace tolvo::web

#endif  // TOLVO_WEB_DELETED_API_H_
