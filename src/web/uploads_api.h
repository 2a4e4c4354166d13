// The upload routes' decisions, below HTTP: starting an upload, taking a
// part, its status, cancelling and committing it. Each takes the request's
// view and the upload id from the path, and gives the finished reply (or an
// error for internal_error).
//
// An upload is found only through the view that started it; any other id
// is 404 "no such upload here". Starting, putting a part and committing need
// write access through the view (require_level), so that a view demoted
// after the start cannot go on; status and cancel need only the view.
#ifndef TOLVO_WEB_UPLOADS_API_H_
#define TOLVO_WEB_UPLOADS_API_H_

#include <cstdint>
#include <memory>
#include <ostream>
#include <string_view>

#include "protocol/web_api.h"
#include "server/app_state.h"
#include "server/extensions.h"
#include "server/http.h"
#include "server/pipeline.h"
#include "util/error.h"
#include "web/uploads.h"
#include "web/web_commit.h"

namespace tolvo::web {

// On the blocking pool, after require_level: checks the target on a pool
// reader (read_job; on the writer only when no reader can be had), looking
// up the one name, never listing the parent (folder_in_view's 404/400; 409
// "what it would replace is not there now: reload", "that name is taken",
// "only a file is replaced by an upload", "the file has changed since you
// looked: reload, and choose again"), then starts the upload: 201
// UploadCreated.
Result<server::Response> start_upload_job(server::AppState& state, const server::View& view,
                                          const protocol::UploadStart& body);

// The bytes that the buffers of parts on their way hold now, all uploads
// together. A part is given buffers only once it holds its upload, so parts
// refused for arriving beside another add nothing; they grow only as its
// bytes arrive, each step taking its room in the body room first
// (server/body_room.h), and go back there as the part ends.
uint64_t part_buffer_bytes();

// The reply to a refused part: 404 "no such upload here", 409 "this upload
// has all its bytes", 409 PartReceived, 400 "more bytes than the upload
// said it has".
server::Response part_refusal_reply(const PartRefusal& refusal);

// A part's begin_part failure as a reply, or the error for internal_error.
Result<server::Response> part_failure_reply(std::variant<PartRefusal, Error> failure);

// 200 UploadStatus. Touches no upload's activity.
server::Response upload_status(server::AppState& state, const server::View& view, std::string_view id);

// 204, or 409 "this upload is being stored, and finishes on its own".
server::Response cancel_upload(server::AppState& state, const server::View& view, std::string_view id);

// After require_level. 202 {"state"} with the current state when the upload
// is no longer receiving; with all its bytes, 202 {"state":"storing"} and
// store_upload_job started on state's blocking pool when its turn comes
// (the registry's store_turns), unawaited, its unexpected errors written to
// err; else 409 "{received} of its {size} bytes have come".
server::Response commit_upload(std::shared_ptr<server::AppState> state, const server::View& view,
                               std::string_view id, std::ostream& err, WebSources sources = {});

// ---- The routes, relative to a view's prefix ----

// POST uploads: an UploadStart body; 201 UploadCreated.
server::Task<server::Prepared> post_upload(std::shared_ptr<server::AppState> state, server::Request& request);
// PUT uploads/{upload}?offset=N: the part's bytes, any content type,
// written to the part file as they arrive (never held whole); 200
// PartReceived. A body that breaks off, fails to write or makes no progress
// for the registry's part_stall leaves the upload as it was (the stall also
// ends the connection). The part holds its upload before it reads a byte:
// a part arriving meanwhile is refused with 409 at once.
server::Task<server::Prepared> put_upload_part(std::shared_ptr<server::AppState> state, server::Request& request);
// GET uploads/{upload}: 200 UploadStatus.
server::Task<server::Prepared> get_upload(std::shared_ptr<server::AppState> state, server::Request& request);
// DELETE uploads/{upload}: 204.
server::Task<server::Prepared> delete_upload(std::shared_ptr<server::AppState> state, server::Request& request);
// POST uploads/{upload}/commit: 202; a body is ignored.
server::Task<server::Prepared> post_upload_commit(std::shared_ptr<server::AppState> state,
                                                  server::Request& request);

}  // namespace tolvo::web

#endif  // TOLVO_WEB_UPLOADS_API_H_
