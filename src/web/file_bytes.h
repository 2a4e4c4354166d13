// A file revision's bytes, read from its manifest's chunks into any byte
// sink: a response body, a CRC-32, a counter or a vector.
//
// A file is its manifest's segments laid at their offsets with zero bytes
// wherever no segment lies, up to the manifest's size. Reading a range reads
// only the chunks that overlap it, each once, and never holds more than one
// chunk and one block of zeros.
#ifndef TOLVO_WEB_FILE_BYTES_H_
#define TOLVO_WEB_FILE_BYTES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/id.h"
#include "protocol/manifest.h"
#include "store/chunks.h"
#include "util/error.h"

namespace tolvo::web {

// Where bytes go. An error stops whoever writes.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Takes all of bytes or fails; an empty view is a no-op.
  virtual Status write_all(std::string_view bytes) = 0;
  // Passes on whatever is held back; nothing for a writer that holds none.
  virtual Status flush() { return {}; }
};

// Zeros are written in pieces of at most this many bytes, from one block.
inline constexpr size_t kZeroBlock = 262'144;

// "chunk {hash} is not on the server".
Error chunk_missing_context(const protocol::ChunkRef& chunk);

// The manifest stored as a chunk under hash. Errors: the chunk store's read
// error unchanged; "manifest {hash} is not on the server"; the manifest's
// own refusal under the context "manifest {hash}".
Result<protocol::Manifest> load_manifest(const store::ChunkStore& chunks,
                                         const protocol::Hash& hash);

// Writes the file's bytes from start up to end (exclusive; the caller keeps
// start <= end <= manifest.size) into out. Chunks wholly outside the range
// are not read. Errors: the chunk store's read error unchanged,
// chunk_missing_context, "chunk {hash} is not the length its manifest says",
// or out's own, whichever comes first.
Status write_file_bytes(const store::ChunkStore& chunks, const protocol::Manifest& manifest,
                        uint64_t start, uint64_t end, ByteWriter& out);
// The same reading each chunk into chunk_buffer, which a caller that reads
// many files keeps from one to the next (its contents are unspecified
// afterwards).
Status write_file_bytes(const store::ChunkStore& chunks, const protocol::Manifest& manifest,
                        uint64_t start, uint64_t end, ByteWriter& out, std::string& chunk_buffer);

// The body of one file download: load_manifest, then a check that the
// manifest's size is the revision's size ("manifest {hash} says {n} bytes,
// its revision {size}"), then write_file_bytes of [start, end) and a flush.
Status write_content(const store::ChunkStore& chunks, const protocol::Hash& manifest,
                     uint64_t size, uint64_t start, uint64_t end, ByteWriter& out);

}  // namespace tolvo::web

#endif  // TOLVO_WEB_FILE_BYTES_H_
