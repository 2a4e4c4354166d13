// ChunkPack: many chunks in one HTTP body (the chunk upload's request, the
// chunk download's reply). A pack is records back to back, with no count,
// version or end marker; the empty pack has no records. A record is
//   32 bytes  the chunk's BLAKE3 Hash
//    4 bytes  the chunk's length, unsigned big-endian
//    n bytes  the chunk
#ifndef TOLVO_PROTOCOL_CHUNK_PACK_H_
#define TOLVO_PROTOCOL_CHUNK_PACK_H_

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/id.h"

namespace tolvo::protocol {

// Why a body is no pack. Callers answer every kind the same way, so there is
// no message text.
struct ChunkPackError {
  enum Kind { kTruncated, kHashMismatch };
  Kind kind;
  // For kHashMismatch: the hash written in the record, not the hash of the
  // bytes received.
  Hash hash{};

  bool operator==(const ChunkPackError&) const = default;
};

class ChunkPack;

// A chunk whose bytes were found to hash to its Hash. Only ChunkPack::parse
// and hash_of make one, so a holder need not hash the bytes again (the chunk
// store takes these as already checked). The bytes are borrowed and must
// outlive the chunk.
class VerifiedChunk {
 public:
  // The chunk of bytes under their BLAKE3 hash, for bytes cut by the server
  // itself.
  static VerifiedChunk hash_of(std::string_view bytes);

  const Hash& hash() const { return hash_; }
  std::string_view bytes() const { return bytes_; }

  bool operator==(const VerifiedChunk&) const = default;

 private:
  friend class ChunkPack;
  VerifiedChunk(const Hash& hash, std::string_view bytes) : hash_(hash), bytes_(bytes) {}

  Hash hash_;
  std::string_view bytes_;
};

class ChunkPack {
 public:
  static constexpr size_t kHeaderSize = 36;
  static constexpr uint64_t kMaxChunkLen = UINT32_MAX;

  using Entry = VerifiedChunk;

  // Splits body into its records in order, a repeated record giving a
  // repeated entry. Each chunk is hashed once and checked before the next
  // record is looked at, so the first bad record decides the refusal:
  // kTruncated when the body ends inside a record, kHashMismatch when a
  // chunk's digest differs from the hash in front of it. Entries view body,
  // which must outlive them; nothing is copied.
  static std::expected<std::vector<Entry>, ChunkPackError> parse(std::string_view body);

  // Appends one record to buffer. A chunk over kMaxChunkLen bytes cannot be
  // described by the length field; passing one is a broken invariant and
  // aborts rather than writing a wrong length.
  static void push(std::string& buffer, const Hash& hash, std::string_view bytes);
};

}  // namespace tolvo::protocol

#endif  // TOLVO_PROTOCOL_CHUNK_PACK_H_
