/*
 * Serves a file's bytes from its manifest: segments at given offsets, each a run of
 * content-addressed chunks, with the gaps read as zeros. StoreChunks adapts a ChunkStore to
 * ChunkSource. When cached_only_ is set it answers only from memory, and otherwise fails with
 * EAGAIN and sets missed_. ManifestCache keeps parsed manifests in a least-recently-used list
 * under a byte limit. FileReader walks the chunks covering a range and checks each chunk's hash,
 * either by hashing it whole as it streams out or through read_checked_at for a partial read;
 * read_range, read_few_chunks and write_file_bytes drive it.
 */
#include "web/file_bytes.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "store/fs.h"

namespace tolvo::web {

using protocol::ChunkRef;
using protocol::Hash;
using protocol::Manifest;

namespace {

Error damaged_context(const Hash& hash) {
  return Error::msg(
      fmt::format("chunk {} is damaged on disk: its content does not match its hash", hash.fmt()));
}

Error wrong_length(const Hash& hash) {
  return Error::msg(fmt::format("chunk {} is not the length its manifest says", hash.fmt()));
}

// Built once and shared; gaps are appended from it in pieces of at most kZeroBlock bytes.
const std::string& zero_block() {
  static const std::string zeros(kZeroBlock, '\0');
  return zeros;
}

}  // namespace

// missed_ is set even though the method is const, so a caller can tell afterwards that a
// cached-only read fell short.
Error StoreChunks::miss() const {
  missed_ = true;
  return Error::os(EAGAIN).context("the chunk is not in memory");
}

Result<std::optional<std::string>> StoreChunks::read(const Hash& hash) const {
  if (cached_only_) return fail(miss());
  return chunks_->read(hash);
}

// Returns no value for a missing chunk and otherwise the file's whole length, not the count read.
// out is filled only when the file reaches offset + out.size().
Result<std::optional<uint64_t>> StoreChunks::read_at(const Hash& hash, uint64_t offset, std::span<char> out,
                                                     store::FileStamp& stamp) const {
  if (cached_only_) {
    const store::ChunkStore::CachedRead got = chunks_->read_cached_at(hash, offset, out);
    using Kind = store::ChunkStore::CachedRead::Kind;
    if (got.kind == Kind::kNotCached) return fail(miss());
    if (got.kind == Kind::kMissing) return std::optional<uint64_t>();
    stamp = got.stamp;
    return std::optional<uint64_t>(got.length);
  }
  auto fd = store::open_file(chunks_->chunk_path(hash), O_RDONLY);
  if (!fd) {
    // A file that does not exist is a missing chunk; any other open error is passed on.
    if (fd.error().kind() == Error::Kind::kOs && fd.error().code() == ENOENT) return std::optional<uint64_t>();
    return fail(std::move(fd.error()));
  }
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return fail(Error::last_os());
  stamp = store::FileStamp::of(st);
  const auto length = static_cast<uint64_t>(st.st_size);
  // If the file is too short for the request, nothing is read and the shorter length is returned;
  // the caller then finds it unequal to the chunk's length. A manifest length of 100 over a file
  // of 80 gives 80 here.
  if (offset + out.size() > length) return std::optional<uint64_t>(length);
  size_t used = 0;
  while (used < out.size()) {
    const ssize_t n = ::pread(fd->get(), out.data() + used, out.size() - used,
                              static_cast<off_t>(offset + used));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    // Shorter than it was a moment ago: report the length found.
    if (n == 0) return std::optional<uint64_t>(offset + used);
    used += static_cast<size_t>(n);
  }
  return std::optional<uint64_t>(length);
}

Result<std::optional<uint64_t>> StoreChunks::read_checked_at(const ChunkRef& chunk, uint64_t offset,
                                                             std::span<char> out) const {
  if (!cached_only_) return chunks_->read_checked_at(chunk.hash, chunk.len, offset, out);
  // In cached-only mode a damaged chunk becomes an error here, and anything not in memory becomes
  // a miss; otherwise the store's own checked read decides.
  const store::ChunkStore::CachedRead got =
      chunks_->read_cached_checked_at(chunk.hash, chunk.len, offset, out, kLoopCheckBytes);
  using Kind = store::ChunkStore::CachedRead::Kind;
  switch (got.kind) {
    case Kind::kRead:
      return std::optional<uint64_t>(got.length);
    case Kind::kMissing:
      return std::optional<uint64_t>();
    case Kind::kDamaged:
      return fail(damaged_context(chunk.hash));
    case Kind::kNotCached:
      break;
  }
  return fail(miss());
}

void StoreChunks::found_intact(const Hash& hash, const store::FileStamp& stamp) const {
  // Remembers that the chunk file with this stamp hashed correctly.
  chunks_->checked().add(hash, stamp);
}

Error chunk_missing_context(const ChunkRef& chunk) {
  return Error::msg(fmt::format("chunk {} is not on the server", chunk.hash.fmt()));
}

Result<Manifest> load_manifest(const ChunkSource& chunks, const Hash& hash) {
  auto bytes = chunks.read(hash);
  if (!bytes) return fail(std::move(bytes.error()));
  // A manifest absent from the store is an error here, not an empty result.
  if (!*bytes) return fail(fmt::format("manifest {} is not on the server", hash.fmt()));
  auto manifest = Manifest::from_json(**bytes);
  if (!manifest) {
    return fail(Error::msg(manifest.error().fmt()).context(fmt::format("manifest {}", hash.fmt())));
  }
  return std::move(*manifest);
}

Result<Manifest> load_manifest(const store::ChunkStore& chunks, const Hash& hash) {
  // The source only borrows the store for this call.
  StoreChunks source(std::shared_ptr<const store::ChunkStore>(&chunks, [](const store::ChunkStore*) {}));
  return load_manifest(source, hash);
}

Status check_manifest_size(const Manifest& manifest, const Hash& hash, uint64_t size) {
  if (manifest.size == size) return {};
  return fail(fmt::format("manifest {} says {} bytes, its revision {}", hash.fmt(), manifest.size, size));
}

namespace {

// The key is the source key, a NUL byte, then the raw hash bytes, so the same hash read through
// two sources with different keys gets two entries.
std::string manifest_key(const ChunkSource& chunks, const Hash& hash) {
  std::string key = chunks.key();
  key.push_back('\0');
  key.append(reinterpret_cast<const char*>(hash.bytes.data()), hash.bytes.size());
  return key;
}

}  // namespace

std::shared_ptr<const Manifest> ManifestCache::find(const ChunkSource& chunks, const Hash& hash) {
  const std::string key = manifest_key(chunks, hash);
  std::lock_guard lock(mu_);
  auto it = by_key_.find(key);
  if (it == by_key_.end()) return nullptr;
  // A hit moves its entry to the front, so the back always holds the least recently used entry.
  order_.splice(order_.begin(), order_, it->second);
  return it->second->manifest;
}

Result<std::shared_ptr<const Manifest>> ManifestCache::get(const ChunkSource& chunks, const Hash& hash) {
  std::string key = manifest_key(chunks, hash);
  {
    std::lock_guard lock(mu_);
    if (auto it = by_key_.find(key); it != by_key_.end()) {
      order_.splice(order_.begin(), order_, it->second);
      return it->second->manifest;
    }
  }
  // Read and parsed outside the lock: a large manifest must not hold up
  // every other download.
  auto loaded = load_manifest(chunks, hash);
  if (!loaded) return fail(std::move(loaded.error()));
  size_t chunk_refs = 0;
  for (const auto& s : loaded->segments) chunk_refs += s.chunks.size();
  auto manifest = std::make_shared<const Manifest>(std::move(*loaded));
  // What the parsed form holds: a segment's and a chunk reference's size.
  const size_t cost = sizeof(Manifest) + manifest->segments.size() * sizeof(protocol::Segment) +
                      chunk_refs * sizeof(ChunkRef) + key.size() * 2 + 64;
  // A manifest whose estimated cost exceeds the whole limit is returned uncached. The key is
  // counted twice in the cost, once for the list entry and once for the map.
  if (cost > limit_) return manifest;
  std::lock_guard lock(mu_);
  // Another caller may have loaded the same manifest while the lock was free; its copy is kept and
  // returned, and this one is dropped.
  if (auto it = by_key_.find(key); it != by_key_.end()) return it->second->manifest;
  order_.push_front(Entry{key, manifest, cost});
  by_key_.emplace(std::move(key), order_.begin());
  held_ += cost;
  // Evicts from the back. The new entry at the front is never reached, since its cost alone is
  // within the limit.
  while (held_ > limit_ && !order_.empty()) {
    held_ -= order_.back().cost;
    by_key_.erase(order_.back().key);
    order_.pop_back();
  }
  return manifest;
}

size_t ManifestCache::held_bytes() const {
  std::lock_guard lock(mu_);
  return held_;
}

ManifestCache& manifest_cache() {
  // One cache for the process, limited to 64 << 20 = 67,108,864 bytes.
  static ManifestCache cache(size_t{64} << 20);
  return cache;
}

FileReader::FileReader(const ChunkSource& chunks, std::shared_ptr<const Manifest> manifest, uint64_t start,
                       uint64_t end, bool check_hashes)
    : chunks_(chunks), manifest_(std::move(manifest)), pos_(start), end_(end), check_hashes_(check_hashes) {
  // chunk_start_ is where chunk_ of segment_ begins; it starts at the first segment's offset.
  if (!manifest_->segments.empty()) chunk_start_ = manifest_->segments.front().offset;
}

// Advances to the first chunk that ends after pos_, leaving chunk_start_ at its start; returns
// false when no chunk remains. With a segment at 0 holding a 10-byte chunk and one at 20 holding 5
// bytes, pos_ 12 stops on the second chunk with chunk_start_ 20, so the caller gives zeros from 12
// to 20. Leaving a chunk drops any hash in progress.
bool FileReader::seek() {
  const auto& segments = manifest_->segments;
  while (segment_ < segments.size()) {
    const auto& seg = segments[segment_];
    if (chunk_ < seg.chunks.size()) {
      const uint64_t chunk_end = chunk_start_ + seg.chunks[chunk_].len;
      if (chunk_end > pos_) return true;
      chunk_start_ = chunk_end;
      ++chunk_;
      hashing_ = false;
      continue;
    }
    ++segment_;
    chunk_ = 0;
    hashing_ = false;
    if (segment_ < segments.size()) chunk_start_ = segments[segment_].offset;
  }
  return false;
}

Status FileReader::read(std::string& out, size_t max) {
  size_t want = static_cast<size_t>(std::min<uint64_t>(max, end_ - pos_));
  while (want > 0) {
    const bool in_chunk = seek();
    if (!in_chunk || pos_ < chunk_start_) {
      // Zeros up to the next chunk or the end.
      const uint64_t stop = in_chunk ? std::min(chunk_start_, end_) : end_;
      const size_t n = static_cast<size_t>(std::min<uint64_t>({want, stop - pos_, kZeroBlock}));
      out.append(zero_block().data(), n);
      pos_ += n;
      want -= n;
      continue;
    }
    const ChunkRef& chunk = manifest_->segments[segment_].chunks[chunk_];
    const uint64_t chunk_end = chunk_start_ + chunk.len;
    const uint64_t at = pos_ - chunk_start_;
    // hashing_ is decided only at a chunk's first byte, and it keeps across calls while pos_ stays
    // inside that chunk.
    if (at == 0) {
      // Read from its first byte to its last: its hash can be checked.
      hashing_ = check_hashes_ && chunk_end <= end_;
      if (hashing_) hasher_ = protocol::Blake3Hasher();
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(want, std::min(chunk_end, end_) - pos_));
    const size_t old = out.size();
    // Grown without zeroing what the read overwrites at once. The operation
    // is given the grown capacity: the length meant is returned.
    out.resize_and_overwrite(old + n, [&](char*, size_t) { return old + n; });
    const std::span<char> into(out.data() + old, n);
    // A chunk not read whole here is checked whole before any of its bytes
    // are given.
    store::FileStamp stamp;
    // A chunk being hashed, or reading with no checking at all, takes the plain read; a partial
    // read under checking takes the checked one.
    auto length = hashing_ || !check_hashes_ ? chunks_.read_at(chunk.hash, at, into, stamp)
                                             : chunks_.read_checked_at(chunk, at, into);
    if (!length) {
      // Every failure cuts out back to its old size, so none of this call's unchecked bytes remain
      // in it.
      out.resize(old);
      return fail(std::move(length.error()));
    }
    if (!*length) {
      out.resize(old);
      return fail(chunk_missing_context(chunk));
    }
    // Whichever read ran, the length it returns must equal the manifest's length for the chunk.
    if (**length != chunk.len) {
      out.resize(old);
      return fail(wrong_length(chunk.hash));
    }
    if (hashing_) {
      if (at == 0) {
        stamp_ = stamp;
        // one_file_ stays true only while every piece of this chunk comes from a file with the
        // first piece's stamp.
        one_file_ = true;
      } else if (stamp != stamp_) {
        one_file_ = false;
      }
      hasher_.update(std::string_view(out.data() + old, n));
      if (pos_ + n == chunk_end) {
        if (hasher_.finalize() != chunk.hash) {
          out.resize(old);
          return fail(damaged_context(chunk.hash));
        }
        // Every piece hashed came from the file so stamped: a range of it
        // need not read it whole again while it stays that file.
        if (one_file_ && chunk.len > kSmallChunk) chunks_.found_intact(chunk.hash, stamp_);
      }
    }
    pos_ += n;
    want -= n;
  }
  return {};
}

// Counts without reading, and returns false as soon as the segments, the chunk references, or the
// chunks overlapping [start, end) exceed their limits. Chunks of 4 bytes at 0, 4 and 8 with the
// range [5, 9) need two reads, since the first chunk ends at 4, not after 5.
bool few_chunk_reads(const Manifest& manifest, uint64_t start, uint64_t end, size_t max_reads, size_t max_refs) {
  if (manifest.segments.size() > max_refs) return false;
  size_t refs = 0;
  for (const auto& segment : manifest.segments) {
    refs += segment.chunks.size();
    if (refs > max_refs) return false;
  }
  // As FileReader reads: a chunk is read when it holds a byte of the range
  // (one of no length never is).
  size_t reads = 0;
  for (const auto& segment : manifest.segments) {
    uint64_t at = segment.offset;
    if (at >= end) break;
    for (const ChunkRef& chunk : segment.chunks) {
      if (at >= end) break;
      const uint64_t chunk_end = at + chunk.len;
      if (chunk_end > start && chunk_end > at && ++reads > max_reads) return false;
      at = chunk_end;
    }
  }
  return true;
}

Result<std::string> read_range(const ChunkSource& chunks, std::shared_ptr<const Manifest> manifest, uint64_t start,
                               uint64_t end) {
  FileReader reader(chunks, std::move(manifest), start, end);
  std::string body;
  // Reserved for the whole range, since the reader is asked for all of it in one call.
  body.reserve(static_cast<size_t>(end - start));
  if (auto st = reader.read(body, static_cast<size_t>(end - start)); !st) return fail(std::move(st.error()));
  return body;
}

Result<std::optional<std::string>> read_few_chunks(const ChunkSource& chunks, std::shared_ptr<const Manifest> manifest,
                                                   uint64_t start, uint64_t end) {
  // Too many reads is not an error: no value tells the caller to take another path.
  if (!few_chunk_reads(*manifest, start, end, kLoopChunkReads, kLoopManifestChunks)) {
    return std::optional<std::string>();
  }
  auto body = read_range(chunks, std::move(manifest), start, end);
  if (!body) return fail(std::move(body.error()));
  return std::optional<std::string>(std::move(*body));
}

Status write_file_bytes(const ChunkSource& chunks, const Manifest& manifest, uint64_t start, uint64_t end,
                        ByteWriter& out) {
  // The reader shares the caller's manifest for the call only.
  FileReader reader(chunks, std::shared_ptr<const Manifest>(&manifest, [](const Manifest*) {}), start, end);
  std::string block;
  // Streams in blocks of at most kReadBlock through one reused buffer, so memory stays bounded
  // whatever the range.
  while (reader.left() > 0) {
    block.clear();
    if (auto st = reader.read(block, kReadBlock); !st) return st;
    if (auto st = out.write_all(block); !st) return st;
  }
  return {};
}

Status write_file_bytes(const store::ChunkStore& chunks, const Manifest& manifest, uint64_t start,
                        uint64_t end, ByteWriter& out) {
  StoreChunks source(std::shared_ptr<const store::ChunkStore>(&chunks, [](const store::ChunkStore*) {}));
  return write_file_bytes(source, manifest, start, end, out);
}

Status write_content(const store::ChunkStore& chunks, const Hash& manifest_hash, uint64_t size,
                     uint64_t start, uint64_t end, ByteWriter& out) {
  // The manifest is loaded directly from the store, not through manifest_cache, and must state the
  // revision's size before any byte is written.
  auto manifest = load_manifest(chunks, manifest_hash);
  if (!manifest) return fail(std::move(manifest.error()));
  if (auto st = check_manifest_size(*manifest, manifest_hash, size); !st) return st;
  if (auto st = write_file_bytes(chunks, *manifest, start, end, out); !st) return st;
  return out.flush();
}

}  // namespace tolvo::web
