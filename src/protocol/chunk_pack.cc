/*
 * Parses and writes chunk packs. parse walks the body record by record: it reads the 32-byte hash
 * and the 4-byte big-endian length, hashes the chunk, and only then moves on. Entries therefore
 * come out in body order, each a VerifiedChunk viewing body. push appends the same layout and
 * refuses lengths the field cannot carry.
 */
#include "protocol/chunk_pack.h"

#include <cstring>

#include "protocol/blake3.h"
#include "util/error.h"

namespace tolvo::protocol {

VerifiedChunk VerifiedChunk::hash_of(std::string_view bytes) { return {blake3(bytes), bytes}; }

std::expected<std::vector<ChunkPack::Entry>, ChunkPackError> ChunkPack::parse(
    std::string_view body) {
  std::vector<Entry> entries;
  size_t pos = 0;
  while (pos < body.size()) {
    // Lengths are compared with what remains, so that a length near 2^32
    // cannot wrap a position sum.
    const size_t remaining = body.size() - pos;
    if (remaining < kHeaderSize) return std::unexpected(ChunkPackError{ChunkPackError::kTruncated});
    Hash written;
    std::memcpy(written.bytes.data(), body.data() + pos, Hash::kSize);
    const auto* len_bytes = reinterpret_cast<const uint8_t*>(body.data() + pos + Hash::kSize);
    // The length is big-endian, so the bytes 00 00 01 02 give 0x0102 = 258.
    const uint64_t len = (uint64_t{len_bytes[0]} << 24) | (uint64_t{len_bytes[1]} << 16) |
                         (uint64_t{len_bytes[2]} << 8) | uint64_t{len_bytes[3]};
    // After the check above, remaining - kHeaderSize cannot underflow. Comparing it with len
    // avoids ever computing pos + kHeaderSize + len.
    if (remaining - kHeaderSize < len) {
      return std::unexpected(ChunkPackError{ChunkPackError::kTruncated});
    }
    const std::string_view bytes = body.substr(pos + kHeaderSize, len);
    // The hash is checked before the entry is appended, so no entry ever exists for a chunk whose
    // digest differs from its written hash.
    if (blake3(bytes) != written) {
      return std::unexpected(ChunkPackError{ChunkPackError::kHashMismatch, written});
    }
    entries.push_back(VerifiedChunk(written, bytes));
    pos += kHeaderSize + len;
  }
  return entries;
}

void ChunkPack::push(std::string& buffer, const Hash& hash, std::string_view bytes) {
  // Checking before the cast keeps the 32-bit length from silently wrapping.
  if (bytes.size() > kMaxChunkLen) fatal("a chunk in a pack is at most 4294967295 bytes long");
  const uint32_t len = static_cast<uint32_t>(bytes.size());
  buffer.append(reinterpret_cast<const char*>(hash.bytes.data()), hash.bytes.size());
  const char len_bytes[4] = {static_cast<char>(len >> 24), static_cast<char>(len >> 16),
                             static_cast<char>(len >> 8), static_cast<char>(len)};
  buffer.append(len_bytes, sizeof len_bytes);
  buffer.append(bytes);
}

}  // namespace tolvo::protocol
