// ChunkStore: one folder's file content as content-addressed files.
//
//   <store dir>/chunks/<xx>/<64 hex>   a chunk's bytes, nothing else; <xx>
//                                      is the first two digits of its Hash
//   <store dir>/incoming/<64 hex>.<16 hex>   a write in progress
//
// A chunk file's name only ever comes from a Hash (Hash::fmt), never from
// outside text. Nothing here, nor anywhere else, deletes a chunk file once
// it is in place: the commit pre-check relies on a chunk it found staying
// there. A damaged file is replaced only when a later batch brings the same
// chunk.
//
// A ChunkStore holds its directory's path and the memory of the chunk files
// it has read whole and found intact (CheckedChunks, whose mutex is the only
// lock it takes); any number of threads may use one at once, several
// store() calls on the same folder included (temporary names never collide,
// and two renames of the same chunk put the same bytes in place).
//
// Errors described as "plain" are the operating system's error alone.
#ifndef TOLVO_STORE_CHUNKS_H_
#define TOLVO_STORE_CHUNKS_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/chunk_pack.h"
#include "protocol/id.h"
#include "store/checked_chunks.h"
#include "util/error.h"

namespace tolvo::store {

// A chunk handed to ChunkStore::store: its claimed Hash and its bytes
// (borrowed; any length, zero included).
struct Chunk {
  protocol::Hash hash;
  std::string_view bytes;
};

class ChunkStore {
 public:
  // dir is the folder's store directory; its preparation is
  // prepare_store_dir's job.
  explicit ChunkStore(std::string dir) : dir_(std::move(dir)) {}

  const std::string& dir() const { return dir_; }

  // <store dir>/chunks/<first 2 hex>/<64 hex>.
  std::string chunk_path(const protocol::Hash& hash) const;

  // Stores a batch durably: when it succeeds, the bytes of every new chunk
  // file and its directory entry have been synced.
  //
  // Every chunk is hashed first; one that does not match fails the whole
  // batch with "chunk {hash} does not match its hash" before anything is
  // written. A hash repeated in the batch counts once (its first
  // occurrence). A chunk already on disk with the same bytes is not written
  // again. Each new chunk goes to a temporary file under incoming, which is
  // synced, renamed into place (in batch order), and then its fan-out
  // directory is synced (once per batch). A failed temporary write removes
  // every temporary file of the batch and changes no chunk file; a failed
  // rename keeps the chunks renamed before it (their directories still
  // synced) and removes the rest's temporary files. A rename error beats a
  // later sync error.
  Status store(std::span<const Chunk> batch) const;

  // The same for chunks ChunkPack::parse has already checked against their
  // hashes: they are not hashed again (a chunk upload would otherwise hash
  // every byte twice); everything after the check is as above.
  Status store(std::span<const protocol::VerifiedChunk> batch) const;

  // The chunk's bytes; none when there is no such file; plain read errors;
  // "chunk {hash} is damaged on disk: its content does not match its hash"
  // when the bytes hash to something else.
  Result<std::optional<std::string>> read(const protocol::Hash& hash) const;

  // Reads the chunk into out, for a caller that knows its length and owns
  // the buffer: the file's length, none when there is no such file. When the
  // length is out.size(), out holds the bytes, checked against hash (the
  // "damaged on disk" error above otherwise); any other length leaves out
  // unspecified.
  Result<std::optional<uint64_t>> read_into(const protocol::Hash& hash, std::span<char> out) const;

  // Reads out.size() bytes from offset of the chunk named hash, of `length`
  // bytes (its manifest's), only once the whole file is known to hash to
  // hash: checked now (read whole, a piece at a time, and then remembered)
  // or remembered from a check of this very file (checked()). Returns the
  // file's length; none when there is no such file; a file of another
  // length is neither read nor checked (out unspecified: the caller reports
  // the length); plain read errors; the "damaged on disk" error above. A
  // part past `length` is a broken invariant (fatal).
  Result<std::optional<uint64_t>> read_checked_at(const protocol::Hash& hash, uint64_t length, uint64_t offset,
                                                  std::span<char> out) const;

  // What read_cached_at found.
  struct CachedRead {
    enum class Kind { kRead, kMissing, kNotCached, kDamaged };
    Kind kind = Kind::kNotCached;
    // The file's length, for kRead.
    uint64_t length = 0;
    // For kRead, the stamp of the file read (FileStamp::of its fstat).
    FileStamp stamp;
  };

  // Reads out.size() bytes from offset into out for a thread that must
  // never wait for the disk (an event loop's): the file is opened only when
  // its path resolves from the kernel's caches, and read only from the page
  // cache. kMissing when there is no such file; kRead with the file's
  // length and stamp, out holding the bytes when the length covers the part
  // asked for (bytes unchecked); kNotCached, out unspecified, when either would
  // have to wait or anything else fails (a kernel without such calls
  // included): the caller reads where waiting is fine, and that read
  // reports any error.
  CachedRead read_cached_at(const protocol::Hash& hash, uint64_t offset, std::span<char> out) const;

  // read_checked_at for a thread that must never wait, reading as
  // read_cached_at does: a chunk not remembered is checked only when it is
  // at most max_check bytes (else kNotCached, nothing read); kDamaged when
  // it does not hash to hash; kRead with the file's length, out holding the
  // bytes when that length is `length`.
  CachedRead read_cached_checked_at(const protocol::Hash& hash, uint64_t length, uint64_t offset,
                                    std::span<char> out, uint64_t max_check) const;

  // The chunk files found intact so far.
  CheckedChunks& checked() const { return checked_; }

  // The chunk file's length (links followed), bytes unchecked; none when
  // there is no such file.
  Result<std::optional<uint64_t>> size(const protocol::Hash& hash) const;

  // True when the file exists and hashes to hash; false when it is missing
  // or differs.
  Result<bool> is_intact(const protocol::Hash& hash) const;

  // For the consistency check of every chunk file: true when intact, false
  // when missing, the "damaged on disk" error when it differs. The file's
  // cached pages are dropped after reading, so that a check of the whole
  // store does not push everything else out of the page cache.
  Result<bool> verify(const protocol::Hash& hash) const;

  // The Hash of every chunk file, in directory-listing order. A name that is
  // not exactly 64 hex digits (either case) fails with "stray file in chunk
  // store: {name}" over the hex decoder's message. Entries directly under
  // chunks must be directories (else the OS's "not a directory"); which
  // fan-out directory a file sits in and its file type are not checked.
  Result<std::vector<protocol::Hash>> walk() const;

 private:
  // store() after the hash check.
  Status write_checked(std::span<const Chunk> batch) const;

  std::string dir_;
  mutable CheckedChunks checked_;
};

// Prepares a folder's store directory before its first use in this
// process: creates chunks and incoming (mode 0777 before the umask), syncs
// every fan-out directory, removes every leftover of an interrupted write
// from incoming, and syncs the store directory. Errors are plain, or
// "fsync directory {}" for a sync. It must not run on a directory while a
// store() on it may be between its temporary write and its rename.
Status prepare_store_dir(const std::string& dir);

}  // namespace tolvo::store

#endif  // TOLVO_STORE_CHUNKS_H_
