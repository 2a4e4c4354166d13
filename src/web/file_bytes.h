// A file revision's bytes, read from its manifest's chunks into any byte
// sink: a response body, a CRC-32, a counter or a vector.
//
// A file is its manifest's segments laid at their offsets with zero bytes
// wherever no segment lies, up to the manifest's size. Reading a range reads
// only the chunks that it overlaps, each once, a block at a time, and never
// holds more than one block (and one block of zeros). A chunk read whole is
// checked against its hash as it is read, the failure coming with its last
// piece; when every piece came from one file and it hashes right, that file
// is remembered as intact (ChunkStore::checked()). A chunk the range covers
// only in part is checked whole before any of its bytes are given: read
// whole and hashed, unless this process found that very file intact before
// (ChunkStore::read_checked_at), so that ranges of a chunk once read whole,
// by a download or a range, read only their part.
#ifndef TOLVO_WEB_FILE_BYTES_H_
#define TOLVO_WEB_FILE_BYTES_H_

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "protocol/blake3.h"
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

// Where a file's chunks are read from: a folder's chunk store, or a test's
// stand-in that counts what is read.
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  // Names the store, for caches shared between stores.
  virtual const std::string& key() const = 0;
  // The whole stored bytes, checked against hash (ChunkStore::read).
  virtual Result<std::optional<std::string>> read(const protocol::Hash& hash) const = 0;
  // Reads out.size() bytes from offset into out: the chunk file's length,
  // none when there is no such file; stamp becomes the stamp of the file
  // found (store::FileStamp::of its fstat). When the length does not cover
  // the part asked for, out is unspecified. The bytes are not checked.
  virtual Result<std::optional<uint64_t>> read_at(const protocol::Hash& hash, uint64_t offset,
                                                  std::span<char> out, store::FileStamp& stamp) const = 0;
  // The same for a part of the chunk, once its whole file is known to hash
  // to its hash (ChunkStore::read_checked_at): a file of another length
  // than chunk.len is not read, only its length given; a damaged one fails
  // with "chunk {hash} is damaged on disk: its content does not match its
  // hash".
  virtual Result<std::optional<uint64_t>> read_checked_at(const protocol::ChunkRef& chunk, uint64_t offset,
                                                          std::span<char> out) const = 0;
  // Remembers that the chunk file stamped so was read whole and hashes to
  // hash (store::CheckedChunks::add), for read_checked_at.
  virtual void found_intact(const protocol::Hash& hash, const store::FileStamp& stamp) const = 0;
};

// The largest chunk a thread that must never wait reads whole to check it
// for a part: a block's worth, as much as it hashes of a chunk read whole.
inline constexpr uint64_t kLoopCheckBytes = 262'144;

// A chunk of at most this size is not remembered as intact by a download
// that hashed it whole: a range checks it whole in one read about as long
// as its own, while remembering each would cost a file of many tiny chunks
// a lock and an eviction per chunk on every download, and push out the
// larger chunks worth remembering.
inline constexpr uint64_t kSmallChunk = 65'536;

// A ChunkSource over a folder's ChunkStore.
//
// With cached_only, for a thread that must never wait for the disk (an
// event loop's): a chunk is read only when its file and bytes are in the
// kernel's caches (ChunkStore::read_cached_at), a chunk not known intact
// is checked for a part only when it is at most kLoopCheckBytes, and read()
// reads nothing.
// Anything else fails, and missed() tells that failure from the others:
// the caller reads again where waiting is fine.
class StoreChunks final : public ChunkSource {
 public:
  explicit StoreChunks(std::shared_ptr<const store::ChunkStore> chunks, bool cached_only = false)
      : chunks_(std::move(chunks)), cached_only_(cached_only) {}
  const std::string& key() const override { return chunks_->dir(); }
  Result<std::optional<std::string>> read(const protocol::Hash& hash) const override;
  Result<std::optional<uint64_t>> read_at(const protocol::Hash& hash, uint64_t offset, std::span<char> out,
                                          store::FileStamp& stamp) const override;
  Result<std::optional<uint64_t>> read_checked_at(const protocol::ChunkRef& chunk, uint64_t offset,
                                                  std::span<char> out) const override;
  void found_intact(const protocol::Hash& hash, const store::FileStamp& stamp) const override;
  bool missed() const { return missed_; }

 private:
  Error miss() const;

  std::shared_ptr<const store::ChunkStore> chunks_;
  bool cached_only_;
  mutable bool missed_ = false;
};

// Reads a file's bytes from start to end front to back, a piece at a time,
// keeping its place between pieces (no file stays open between them).
class FileReader {
 public:
  // The caller keeps start <= end <= manifest->size. Without check_hashes
  // no chunk is hashed, for a pass whose bytes are read again before any is
  // sent.
  FileReader(const ChunkSource& chunks, std::shared_ptr<const protocol::Manifest> manifest,
             uint64_t start, uint64_t end, bool check_hashes = true);

  // Appends the next min(max, bytes left) bytes to out. Errors as
  // write_file_bytes; after one the reader must not be used again.
  Status read(std::string& out, size_t max);
  uint64_t left() const { return end_ - pos_; }

 private:
  // Moves to the chunk holding pos_ or the first one after it; false when
  // none is left.
  bool seek();

  const ChunkSource& chunks_;
  std::shared_ptr<const protocol::Manifest> manifest_;
  uint64_t pos_;
  uint64_t end_;
  size_t segment_ = 0;
  size_t chunk_ = 0;
  uint64_t chunk_start_ = 0;
  // The chunk at (segment_, chunk_) is read whole from its first byte, so
  // its hash is checked as it goes; any other is read checked
  // (ChunkSource::read_checked_at).
  bool hashing_ = false;
  bool check_hashes_;
  protocol::Blake3Hasher hasher_;
  // While hashing_: the stamp of the file its first piece came from, and
  // whether every later piece came from that file too (else it is not
  // remembered as intact, whatever its hash).
  store::FileStamp stamp_;
  bool one_file_ = false;
};

// Parsed manifests of every store, by store and hash, within a bound on
// their JSON text's total size; least recently used go first. Thread-safe.
class ManifestCache {
 public:
  explicit ManifestCache(size_t limit_bytes) : limit_(limit_bytes) {}
  // As load_manifest, from the cache when it holds the manifest.
  Result<std::shared_ptr<const protocol::Manifest>> get(const ChunkSource& chunks,
                                                        const protocol::Hash& hash);
  // The cached manifest alone, or null: reads nothing.
  std::shared_ptr<const protocol::Manifest> find(const ChunkSource& chunks, const protocol::Hash& hash);
  size_t held_bytes() const;

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const protocol::Manifest> manifest;
    size_t cost = 0;
  };
  mutable std::mutex mu_;
  size_t limit_;
  size_t held_ = 0;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> by_key_;
};

// The server's cache.
ManifestCache& manifest_cache();

// "chunk {hash} is not on the server".
Error chunk_missing_context(const protocol::ChunkRef& chunk);

// The manifest stored as a chunk under hash. Errors: the chunk store's read
// error unchanged; "manifest {hash} is not on the server"; the manifest's
// own refusal under the context "manifest {hash}".
Result<protocol::Manifest> load_manifest(const store::ChunkStore& chunks,
                                         const protocol::Hash& hash);
Result<protocol::Manifest> load_manifest(const ChunkSource& chunks, const protocol::Hash& hash);

// "manifest {hash} says {n} bytes, its revision {size}" when they differ.
Status check_manifest_size(const protocol::Manifest& manifest, const protocol::Hash& hash,
                           uint64_t size);

// Writes the file's bytes from start up to end (exclusive; the caller keeps
// start <= end <= manifest.size) into out. Chunks wholly outside the range
// are not read. Errors: the chunk store's read error unchanged,
// chunk_missing_context, "chunk {hash} is not the length its manifest says",
// or out's own, whichever comes first.
Status write_file_bytes(const store::ChunkStore& chunks, const protocol::Manifest& manifest,
                        uint64_t start, uint64_t end, ByteWriter& out);
Status write_file_bytes(const ChunkSource& chunks, const protocol::Manifest& manifest,
                        uint64_t start, uint64_t end, ByteWriter& out);

// The body of one file download: load_manifest, then a check that the
// manifest's size is the revision's size ("manifest {hash} says {n} bytes,
// its revision {size}"), then write_file_bytes of [start, end) and a flush.
Status write_content(const store::ChunkStore& chunks, const protocol::Hash& manifest,
                     uint64_t size, uint64_t start, uint64_t end, ByteWriter& out);

// Bytes a reader takes at a time from a chunk: one block of a reply.
inline constexpr size_t kReadBlock = 262'144;

// What a thread that must never wait (an event loop's) may read for one
// reply: every chunk read costs it a few system calls, and finding a range
// walks the manifest's chunk references, while every other connection of
// the thread waits. A file of one-byte chunks would make a single block
// hundreds of thousands of reads.
inline constexpr size_t kLoopChunkReads = 8;
inline constexpr size_t kLoopManifestChunks = 4096;

// Whether reading [start, end) of the manifest's file reads at most
// max_reads chunks, from a manifest of at most max_refs chunk references
// in at most max_refs segments. Looks at no more references than that.
bool few_chunk_reads(const protocol::Manifest& manifest, uint64_t start, uint64_t end, size_t max_reads,
                     size_t max_refs);

// The bytes [start, end) in one string, as FileReader::read reads them (the
// same checks, the same errors). The caller keeps start <= end <=
// manifest->size.
Result<std::string> read_range(const ChunkSource& chunks, std::shared_ptr<const protocol::Manifest> manifest,
                               uint64_t start, uint64_t end);

// The bytes [start, end) for a thread that must never wait: read as
// FileReader::read reads them (the same checks, the same errors) when that
// takes at most kLoopChunkReads chunk reads from a manifest of at most
// kLoopManifestChunks chunk references; otherwise none, with nothing read,
// and the caller reads them where waiting is fine. The caller keeps
// start <= end <= manifest->size.
Result<std::optional<std::string>> read_few_chunks(const ChunkSource& chunks,
                                                   std::shared_ptr<const protocol::Manifest> manifest,
                                                   uint64_t start, uint64_t end);

}  // namespace tolvo::web

#endif  // TOLVO_WEB_FILE_BYTES_H_
