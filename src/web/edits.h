// The edits a browser makes to a folder through a view: a new folder, a move
// or rename, the deletion of an entry with everything below it, and an
// earlier revision brought back. Each is built as protocol operations,
// checked under one holding of the store mutex, and committed after that
// holding through web_commit, whose commit-time checks catch whatever
// changed in between (its refusals answer 409 with web_commit's texts).
//
// The placement checks are the only way an edit names a place, so that a
// share's writer never reaches outside the shared subtree, and the root of
// a view can be neither moved nor deleted.
//
// Every job runs on the blocking pool, after the handler has read the body
// and passed require_level (write). It returns the finished reply (200 with
// the JSON reply, or a plain-text 400/404/409) or an error for
// internal_error.
#ifndef TOLVO_WEB_EDITS_H_
#define TOLVO_WEB_EDITS_H_

#include <optional>
#include <string_view>
#include <vector>

#include "protocol/id.h"
#include "protocol/record.h"
#include "protocol/web_api.h"
#include "server/app_state.h"
#include "server/extensions.h"
#include "server/http.h"
#include "store/store.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/random.h"
#include "web/web_commit.h"

namespace tolvo::web {

// The body of a folder made on the web: a directory with mode 0o755, mtime
// now (with its nanoseconds), time_precision_ns 1 and nothing else.
protocol::RevisionBody new_folder_body(const Clock& clock);

// None when id is a directory below the view's root (the root itself
// included); else 404 "no such folder here" (not below the root, or no such
// object) or 400 "that is not a folder". Store mutex held by the caller.
Result<std::optional<server::Response>> folder_in_view(store::Store& store, const server::View& view,
                                                      const protocol::Id& id);

// Whether link is an entry of object whose parent lies below the view's
// root. The folder's root and the view's root are never: they have no entry
// a view may move or delete. Store mutex held by the caller.
Result<bool> link_in_view(store::Store& store, const server::View& view, const protocol::Id& object,
                          const protocol::Link& link);

// The unlinks that delete link of object with everything below it, children
// before their directory, siblings in name order, the asked entry last.
// Entries below carry the head seen in the listing as base; the asked entry
// carries base. A directory met twice (a damaged tree that loops) is an
// error, so the walk always ends. Store mutex held by the caller.
Result<std::vector<protocol::Op>> subtree_delete_ops(store::Store& store, std::string_view folder,
                                                     const protocol::Id& object, const protocol::Link& link,
                                                     std::optional<protocol::Id> base);

// 200 MkdirReply {object, seq}.
Result<server::Response> mkdir_job(server::AppState& state, const server::View& view,
                                   const protocol::Mkdir& body, WebSources sources = {});
// 200 SeqReply; 404 "no such entry here"; the parent of to as
// folder_in_view; 400 "that is where it is already".
Result<server::Response> move_job(server::AppState& state, const server::View& view,
                                  const protocol::MoveRequest& body, WebSources sources = {});
// 200 DeleteReply {seq, objects: the number of entries removed}; 404 "no
// such entry here".
Result<server::Response> delete_job(server::AppState& state, const server::View& view,
                                    const protocol::DeleteRequest& body, WebSources sources = {});
// 200 RestoreReply {seq, revision: the new head}; 404 "no such object
// here", "no such revision here" (also one of another object); 400 "that is
// the revision it has now".
Result<server::Response> restore_job(server::AppState& state, const server::View& view,
                                     const protocol::RestoreRequest& body, WebSources sources = {});

}  // namespace tolvo::web

#endif  // TOLVO_WEB_EDITS_H_
