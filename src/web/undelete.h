// Bringing deleted items back (POST /v1/ns/{ns}/undelete).
//
// One commit of link operations: each requested item goes back to the
// folder it was in, under the name it had, or under a conflict name
// ("notes (conflict restored seq 12).txt", plain "notes.txt.conflict-
// restored-seq-12" below a folder whose name ends in ".git") when that name
// is in use there now, or is ".tolvo" in the folder's root. The deleted
// folders above an item that it needs come back with it, and so does
// everything that was deleted together with it (DeletedIndex::folded_into).
//
// Planning holds the index's mutex and the store mutex; it walks only what
// the index holds, with a visited set and a bound on the folders above an
// item, so a damaged index cannot make it loop with both locks held.
#ifndef TOLVO_WEB_UNDELETE_H_
#define TOLVO_WEB_UNDELETE_H_

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/id.h"
#include "protocol/record.h"
#include "protocol/web_api.h"
#include "server/app_state.h"
#include "server/extensions.h"
#include "server/http.h"
#include "store/store.h"
#include "util/error.h"
#include "web/deleted_index.h"
#include "web/web_commit.h"

namespace tolvo::web {

// Most deleted folders above a requested item that a plan brings back.
inline constexpr size_t kMaxRestoredAbove = 4096;

struct RestorePlan {
  std::vector<protocol::Op> ops;  // link operations, in commit order
  std::vector<protocol::UndeletedEntry> items;  // one per distinct requested Id
};

// Why nothing can be planned, for the user (409).
struct RestoreRefusal {
  std::string text;
};

// Plans bringing back `requested`, in request order; the first item that
// cannot come back decides the refusal:
//   "{id} is not deleted now: reload" (no record, or it has an entry now),
//   "the folder {name} was in is not deleted now: reload",
//   "the folders above it do not end".
// Store errors are errors. The caller holds the index's mutex and the store
// mutex; the index is up to date.
Result<std::variant<RestorePlan, RestoreRefusal>> plan_restore(store::Store& store, std::string_view folder,
                                                              const DeletedIndex& index,
                                                              const std::vector<protocol::Id>& requested);

// The undelete job, after require_level (write) and the check that the list
// is not empty: brings the view's folder's index up to date, plans under
// one store holding, commits through web_commit. 200 UndeleteReply; 409
// with a planning refusal, "nothing of that is deleted now", or
// web_commit's refusal; an error for the failure reply.
Result<server::Response> undelete_job(server::AppState& state, DeletedIndexes& indexes,
                                      const server::View& view, const std::vector<protocol::Id>& requested,
                                      WebSources sources = {});

}  // namespace tolvo::web

#endif  // TOLVO_WEB_UNDELETE_H_
