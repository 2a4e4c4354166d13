// Storing a complete upload: the detached job that turns a part file into a
// file of the folder.
//
// The bytes are cut into chunks (the whole file as one chunk up to 512 KiB,
// FastCDC beyond), hashed once as they are cut, and written to the folder's
// chunk store in batches of at least 32 MiB; then the manifest is stored as
// a chunk, the target is checked again under the store mutex, and one
// create or update is committed through web_commit. Memory stays bounded:
// the part file is read in buffers, never whole, and a batch holds less
// than 40 MiB; one batch is written while the next is cut, so a job holds
// at most two.
//
// Nobody awaits the job: its outcome reaches the client only through the
// upload's status. The part file is deleted whatever the outcome; chunks
// written before a failure stay (they are named by their hashes and may
// serve any later file).
#ifndef TOLVO_WEB_STORE_UPLOAD_H_
#define TOLVO_WEB_STORE_UPLOAD_H_

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/web_api.h"
#include "server/app_state.h"
#include "server/extensions.h"
#include "util/error.h"
#include "web/uploads.h"
#include "web/web_commit.h"

namespace tolvo::web {

// A file of at most this many bytes is one chunk.
inline constexpr uint64_t kOneChunkLimit = 524288;
// Pending chunks are written once they reach this many bytes.
inline constexpr uint64_t kChunkBatchBytes = 33554432;
// The metadata of a file an upload creates.
inline constexpr uint32_t kUploadFileMode = 0644;
inline constexpr uint32_t kUploadTimePrecisionNs = 1000000;

struct UploadOutcome {
  struct Stored {
    protocol::UploadDone done;
  };
  // A text for the user: the target changed while the bytes came.
  struct Refused {
    std::string text;
  };
  std::variant<Stored, Refused, Error> value;
};

// Stores the upload's part file into view's folder and commits it as the
// view's user's web change. The upload's mutex is taken only to read its
// plan and to add to `stored` after each batch.
//
// Errors: "open {path}"; "the upload's file is not the size it was given";
// "reading the upload: {read error}" while cutting; "the upload holds {cut}
// bytes, not {size}"; chunk store and store errors unchanged. Refusals, in
// the order checked: the view no longer lets its user write, with the text
// a request through it now gets (view_write_refusal, share_views.h): asked
// when the job's turn comes, before anything is read, again with the
// target's check and again with the commit, which nothing is written
// without; "the folder it was going in is gone", "what it would
// replace was moved or deleted while it uploaded", "the name was taken while
// it uploaded: nothing was replaced", "only a file is replaced by an
// upload", "the file changed while it uploaded: nothing was replaced", and
// "nothing was replaced: {text}" when the commit refuses.
UploadOutcome store_upload(server::AppState& state, const server::View& view, SharedUpload& upload,
                           WebSources sources = {});

// Runs store_upload and records its outcome: done, or failed with the
// refusal's text, or failed with "the server's disk is full" or the error
// chain (then "error: upload {id}: {chain}" goes to err). Deletes the part
// file in every case.
void store_upload_job(server::AppState& state, const server::View& view, std::string_view id,
                      SharedUpload& upload, std::ostream& err, WebSources sources = {});

}  // namespace tolvo::web

#endif  // TOLVO_WEB_STORE_UPLOAD_H_
