// Manifest: how the bytes of one file, or of one named stream, are made of
// chunks. A manifest is itself stored as a chunk: its bytes are the compact
// JSON text written by to_json(), and its name is the BLAKE3 hash of exactly
// those bytes, so the same value must always give the same bytes.
//
// The file is `size` bytes long. Each segment covers the bytes from its
// `offset` up to its end (offset plus the sum of its chunks' `len`), its
// chunks' bytes one after another; bytes no segment covers are zeros. A
// manifest with no segments is `size` zero bytes.
//
// Every Manifest that from_json() returns satisfies: v is 1; every segment
// has at least one chunk; every segment's end fits in 64 bits; segments come
// in ascending order and may touch but never overlap; the last segment ends
// at most at size. Chunk lengths are not checked against anything here (a
// `len` of 0 passes); whether the chunks exist and have those lengths is the
// store's business.
#ifndef TOLVO_PROTOCOL_MANIFEST_H_
#define TOLVO_PROTOCOL_MANIFEST_H_

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/id.h"

namespace tolvo::protocol {

struct ChunkRef {
  Hash hash;
  uint32_t len = 0;

  bool operator==(const ChunkRef&) const = default;
};

struct Segment {
  uint64_t offset = 0;
  std::vector<ChunkRef> chunks;  // in file order, without gaps

  bool operator==(const Segment&) const = default;
};

// Why bytes are no acceptable manifest.
struct ManifestError {
  enum Kind { kInvalid, kUnsupportedVersion, kInconsistent };
  Kind kind;
  // kInvalid: the JSON reader's message with its position ("... at line L
  // column C"), never a value path. kInconsistent: one of
  // "segments overlap or are out of order", "empty segment",
  // "segment overflows", "segments extend past the file's size".
  std::string detail;
  // kUnsupportedVersion: the `v` that was read.
  uint32_t version = 0;

  // "manifest is not valid: {detail}", "unsupported manifest version {v}",
  // "manifest layout is inconsistent: {detail}".
  std::string fmt() const;

  bool operator==(const ManifestError&) const = default;
};

struct Manifest {
  static constexpr uint32_t kVersion = 1;

  uint32_t v = kVersion;
  uint64_t size = 0;
  std::vector<Segment> segments;

  // Reads a manifest from JSON bytes, then checks its layout. Each of the
  // three records may be an object (keys in any order, unknown keys skipped
  // with any value, however deeply nested) or an array of its values in key
  // order. The JSON must succeed before any check runs; the checks then run
  // in this order and the first failure decides: v is 1; per segment, its
  // offset is not below the previous segment's end, it has chunks, its end
  // fits in 64 bits; the last end is at most size (size is not checked when
  // there are no segments).
  static std::expected<Manifest, ManifestError> from_json(std::string_view bytes);

  // The canonical text: no whitespace, every key present in the order
  // v, size, segments / offset, chunks / hash, len; decimal numbers; the hash
  // in lower-case hex.
  std::string to_json() const;

  bool operator==(const Manifest&) const = default;
};

}  // namespace tolvo::protocol

#endif  // TOLVO_PROTOCOL_MANIFEST_H_
