// CheckedChunks: which chunk files of one store this process has read whole
// and found to hash to their names, so that a later read of a part of one
// need not read and hash all of it again.
//
// A chunk file is never changed in place by the store: a damaged one is
// replaced by renaming a new file over it. A check is therefore remembered
// for the file it read, named by its stamp (device, inode, length, change
// and modification times, as fstat gives them on the descriptor the part is
// then read from): a file renamed over it, or one changed in place, has
// another stamp and is checked again. What a stamp cannot tell is damage
// that leaves the file's metadata alone (the disk's own decay), and a file
// removed and made anew at the same inode number, of the same length, within
// one tick of the file system's clock.
//
// At most `capacity` checks are remembered; the least recently used go
// first. Thread-safe: one mutex, taken alone for a lookup or an insertion
// and never while another lock is held.
#ifndef TOLVO_STORE_CHECKED_CHUNKS_H_
#define TOLVO_STORE_CHECKED_CHUNKS_H_

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <unordered_map>

#include "protocol/id.h"

namespace tolvo::store {

// What names one chunk file as it is now.
struct FileStamp {
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;

  static FileStamp of(const struct stat& st);
  bool operator==(const FileStamp&) const = default;
};

class CheckedChunks {
 public:
  // Some 200 bytes an entry: the default holds 8,192 checks in about
  // 1.6 MB at most, 16 GiB of a store's chunks of the usual 2 MiB.
  static constexpr size_t kDefaultCapacity = 8'192;

  explicit CheckedChunks(size_t capacity = kDefaultCapacity) : capacity_(capacity) {}
  CheckedChunks(const CheckedChunks&) = delete;
  CheckedChunks& operator=(const CheckedChunks&) = delete;

  // Whether the file stamped so was found to hash to hash (and it becomes
  // the most recently used).
  bool holds(const protocol::Hash& hash, const FileStamp& stamp);
  // Remembers that the file stamped so hashes to hash, in place of what was
  // remembered of an earlier file of that chunk.
  void add(const protocol::Hash& hash, const FileStamp& stamp);

  size_t size() const;
  // How many checks were remembered so far, for tests and benchmarks: a
  // read that found its chunk remembered adds none.
  uint64_t added() const;

 private:
  struct Entry {
    protocol::Hash hash;
    FileStamp stamp;
  };
  mutable std::mutex mu_;
  const size_t capacity_;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<protocol::Hash, std::list<Entry>::iterator> by_hash_;
  uint64_t added_ = 0;
};

}  // namespace tolvo::store

#endif  // TOLVO_STORE_CHECKED_CHUNKS_H_
