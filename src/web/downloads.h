// The download routes of every view: one file revision's bytes
// (GET {view}/content/{object}) and a folder tree as a ZIP archive
// (GET {view}/zip/{object}).
//
// The bytes are made a block at a time by jobs on the blocking pool
// (server::ResumableStream): a job makes blocks while the reply's channel has
// room and then gives its thread back, so a client that does not read holds
// no thread, only the one block its write waits on. The first block is made
// before the reply is answered (not for a HEAD, which reads nothing), so a failure
// before the first byte (a file's manifest missing) is answered as any
// handler failure. Once the headers are out a failure cannot change the
// status: the body ends short (the connection closes before the declared
// length, or without the last chunk of a chunked reply) and
// "error: a download ended short: " with the error chain goes to standard
// error, unless the client had gone away.
//
// A content request whose folder store and manifest are already in memory
// is answered without a hop to the pool while nothing would wait: the
// revision is looked up on the I/O thread's own reader, and a body of at
// most one block (a range, a small file) is read from the page cache, when
// it is a few chunks of a manifest of bounded size (read_few_chunks in
// file_bytes.h). When a byte of it is not in memory, a chunk it covers in
// part is too large to check there, or it needs more chunk reads than
// that, one cpu job on the pool reads it whole before the reply is
// answered: damage found in it is answered as any handler failure.
#ifndef TOLVO_WEB_DOWNLOADS_H_
#define TOLVO_WEB_DOWNLOADS_H_

#include <memory>

#include "server/app_state.h"
#include "server/http.h"
#include "server/pipeline.h"

namespace tolvo::web {

// GET {view}/content/{object}?revision=&download=: 404 "no such file here"
// for an {object} that names nothing, 404 "no such revision here" for a
// revision that is not 32 hex digits; then the file (content.h), one byte
// range (206, or 416 with only content-range and no body), honoured only
// while `if-range`, when sent, names the served revision.
server::Task<server::Prepared> get_content(std::shared_ptr<server::AppState> state,
                                           server::Request& request);

// GET {view}/zip/{object}: 404 "no such folder here" for an {object} that
// names nothing; then the folder (content.h) as a chunked archive named
// after it.
server::Task<server::Prepared> get_zip(std::shared_ptr<server::AppState> state,
                                       server::Request& request);

}  // namespace tolvo::web

#endif  // TOLVO_WEB_DOWNLOADS_H_
