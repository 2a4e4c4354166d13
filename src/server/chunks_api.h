// The chunk routes of the sync API under /v1/ns/{ns}: which chunks a folder
// lacks (missing), storing a pack of chunks (upload), and fetching chunks as
// a pack (download). The route table gives the level each needs: write for
// missing and upload, any member for download. The folder is always the
// View's, the folder's current name.
#ifndef TOLVO_SERVER_CHUNKS_API_H_
#define TOLVO_SERVER_CHUNKS_API_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/id.h"
#include "server/app_state.h"
#include "server/pipeline.h"
#include "util/error.h"

namespace tolvo::server {

// POST chunks/upload: the raw body, whatever its content type, read whole
// before the level check. 204 once every chunk of a valid pack is stored
// durably; 400 with an empty body and no content type when the body is no
// valid pack, with nothing stored and the chunk store not opened. The body
// is parsed in place and stays alive until the store call returns.
Task<Prepared> post_chunks_upload(std::shared_ptr<AppState> state, Request& request);
// POST chunks/missing: body HashList; 200 HashList of the hashes whose
// chunk is absent or damaged, in the order asked, repeats kept.
Task<Prepared> post_chunks_missing(std::shared_ptr<AppState> state, Request& request);
// POST chunks/download: body HashList. Every listed chunk is looked up
// first: 404 "no chunk {}" for the first absent one, nothing sent. Then 200
// `application/octet-stream` with an exact Content-Length, and the records
// in the order asked (a repeat repeated), streamed a block at a time
// (PackBlocks, pack_blocks.h): each chunk is read and checked against its
// hash as it goes out, and a reader that stops reading holds the stream's
// few blocks and no thread, however many hashes it asked for. A chunk
// found damaged (or changed in size) on the way ends the connection early,
// so the client sees a short body and never a wrong one, and "error: a
// download ended short: " with the chain goes to standard error; within the
// first block it is still the reply's 500.
Task<Prepared> post_chunks_download(std::shared_ptr<AppState> state, Request& request);

// The blocking jobs.

// True when body was a valid pack and every chunk of it is stored; false
// when it is no valid pack (then nothing is stored and the folder's chunk
// store is not opened).
Result<bool> chunks_upload_job(AppState& state, std::string_view folder, std::string_view body);
Result<std::vector<protocol::Hash>> chunks_missing_job(AppState& state, std::string_view folder,
                                                       const std::vector<protocol::Hash>& hashes);

// What the download learns before it answers: the first hash without a
// chunk, or the size of every listed chunk in order.
struct AbsentChunk {
  protocol::Hash hash;
};
struct ChunkSizes {
  std::vector<uint64_t> sizes;
  // Sum of the sizes and 36 bytes per record.
  uint64_t pack_len = 0;
};
// The whole look-up at once (ChunkSizeWalk to the end).
Result<std::variant<AbsentChunk, ChunkSizes>> chunks_download_job(
    AppState& state, std::string_view folder, const std::vector<protocol::Hash>& hashes);

// A download's look-up of its chunks' sizes, a slice at a time, so that a
// long list gives the cores back between slices (each slice is one cpu job,
// and the next queues behind the jobs that came meanwhile). A hash repeated
// in the list is looked up once: its first position's size serves the
// others. Takes 8 bytes a position beside the list while it walks.
class ChunkSizeWalk {
 public:
  using LookUp = std::function<Result<std::optional<uint64_t>>(const protocol::Hash&)>;
  // A slice ends after this many look-ups, or this many positions.
  static constexpr size_t kSliceLookUps = 256;
  static constexpr size_t kSlicePositions = 16384;

  ChunkSizeWalk(std::shared_ptr<const std::vector<protocol::Hash>> hashes, LookUp look_up);
  // Walks one slice on: none while positions are left; else what the
  // download learns, as chunks_download_job. A failed look-up fails it.
  Result<std::optional<std::variant<AbsentChunk, ChunkSizes>>> step();

 private:
  std::shared_ptr<const std::vector<protocol::Hash>> hashes_;
  LookUp look_up_;
  // Open addressing over the list: each slot 0 or 1 + the first position
  // of a hash seen.
  std::vector<uint32_t> slots_;
  ChunkSizes out_;
  size_t next_ = 0;
};

}  // namespace tolvo::server

#endif  // TOLVO_SERVER_CHUNKS_API_H_
