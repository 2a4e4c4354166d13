/*
 * Reads manifests from JSON and writes them back as JSON. Three record readers nest inside one
 * another: a chunk ref inside a segment inside the manifest. from_json runs them through
 * read_json_text to fill a Manifest, then checks the version and the segment layout in order; the
 * first failure becomes a ManifestError. write_manifest emits every key in table order through the
 * writer template, so to_json gives one canonical text per value.
 */
#include "protocol/manifest.h"

#include <fmt/format.h>

#include "protocol/json_reader.h"
#include "protocol/json_record.h"
#include "protocol/json_writer.h"

namespace tolvo::protocol {

namespace {

// The key lists set the field order that the reader callbacks switch on. Their names appear in the
// reader's messages, such as "expected struct Manifest with 3 elements".
const FieldTable kManifestFields("struct Manifest", {{"v"}, {"size"}, {"segments"}});
const FieldTable kSegmentFields("struct Segment", {{"offset"}, {"chunks"}});
const FieldTable kChunkRefFields("struct ChunkRef", {{"hash"}, {"len"}});

JsonStatus read_chunk_ref(JsonIn in, ChunkRef& out) {
  return read_record(in, kChunkRefFields, [&](size_t field, JsonIn v) -> JsonStatus {
    if (field == 0) return read_hash(v, out.hash);
    // Any field other than 0 is len, the only other key in the table. read_u32 refuses values
    // above 32 bits.
    return read_u32(v, out.len);
  });
}

JsonStatus read_segment(JsonIn in, Segment& out) {
  return read_record(in, kSegmentFields, [&](size_t field, JsonIn v) -> JsonStatus {
    if (field == 0) return read_u64(v, out.offset);
    // Each element of chunks goes through read_chunk_ref, so the object and array forms nest the
    // same way at every level.
    return read_list_of(v, out.chunks, read_chunk_ref);
  });
}

JsonStatus read_manifest(JsonIn in, Manifest& out) {
  return read_record(in, kManifestFields, [&](size_t field, JsonIn v) -> JsonStatus {
    switch (field) {
      case 0: return read_u32(v, out.v);
      case 1: return read_u64(v, out.size);
      default: return read_list_of(v, out.segments, read_segment);
    }
  });
}

// version stays 0 because only kUnsupportedVersion reports one.
ManifestError inconsistent(const char* what) {
  return ManifestError{ManifestError::kInconsistent, what, 0};
}

// The keys are written unconditionally and in a fixed order, with no whitespace. This keeps the
// bytes the same for equal values, which matters because the manifest's name is the hash of these
// bytes.
template <typename W>
void write_manifest(W& w, const Manifest& m) {
  w.punct('{');
  w.key("v");
  w.u64(m.v);
  w.punct(',');
  w.key("size");
  w.u64(m.size);
  w.punct(',');
  w.key("segments");
  w.punct('[');
  for (size_t i = 0; i < m.segments.size(); ++i) {
    const Segment& s = m.segments[i];
    if (i > 0) w.punct(',');
    w.punct('{');
    w.key("offset");
    w.u64(s.offset);
    w.punct(',');
    w.key("chunks");
    w.punct('[');
    for (size_t j = 0; j < s.chunks.size(); ++j) {
      if (j > 0) w.punct(',');
      w.punct('{');
      w.key("hash");
      w.hex(s.chunks[j].hash.bytes);
      w.punct(',');
      w.key("len");
      w.u64(s.chunks[j].len);
      w.punct('}');
    }
    w.punct(']');
    w.punct('}');
  }
  w.punct(']');
  w.punct('}');
}

}  // namespace

// Each of the three kinds returns its own text; the final return is reached only for a value
// outside the enumerators.
std::string ManifestError::fmt() const {
  switch (kind) {
    case kInvalid: return "manifest is not valid: " + detail;
    case kUnsupportedVersion: return fmt::format("unsupported manifest version {}", version);
    case kInconsistent: return "manifest layout is inconsistent: " + detail;
  }
  return "";
}

std::expected<Manifest, ManifestError> Manifest::from_json(std::string_view bytes) {
  Manifest m;
  // No layout check runs until the whole text has parsed into m.
  auto s = read_json_text(bytes, [&](JsonIn in) { return read_manifest(in, m); });
  if (!s) {
    // Manifests are chunks, not request bodies: their messages name the
    // position only, never the path to the value.
    const JsonError& e = s.error();
    std::string detail = e.message;
    if (e.has_position) detail += fmt::format(" at line {} column {}", e.line, e.column);
    return std::unexpected(ManifestError{ManifestError::kInvalid, std::move(detail), 0});
  }

  // Checked before the layout, so a manifest with version 7 and a broken layout reports the
  // version.
  if (m.v != kVersion) {
    return std::unexpected(ManifestError{ManifestError::kUnsupportedVersion, "", m.v});
  }
  // Starting at 0 lets the first segment begin at any offset, including 0.
  uint64_t prev_end = 0;
  for (const Segment& seg : m.segments) {
    // An offset equal to the previous end passes, so segments may touch. A segment of zero-length
    // chunks ends at its own offset, and the next segment may start at that same offset.
    if (seg.offset < prev_end) {
      return std::unexpected(inconsistent("segments overlap or are out of order"));
    }
    // Checked before the overflow test, so an empty segment is reported even when a later segment
    // overlaps.
    if (seg.chunks.empty()) return std::unexpected(inconsistent("empty segment"));
    // The lengths are 32-bit, so only adding them to the offset can leave 64
    // bits; adding one at a time is the same test as offset plus their sum.
    uint64_t end = seg.offset;
    for (const ChunkRef& c : seg.chunks) {
      if (__builtin_add_overflow(end, uint64_t{c.len}, &end)) {
        return std::unexpected(inconsistent("segment overflows"));
      }
    }
    prev_end = end;
  }
  // Ends never decrease, so the last end bounds every segment. For example, size 20 with one
  // segment at 10 whose chunk is 11 bytes ends at 21 and is refused.
  if (!m.segments.empty() && prev_end > m.size) {
    return std::unexpected(inconsistent("segments extend past the file's size"));
  }
  return m;
}

// The appender grows the string as it writes, without a separate counting pass.
std::string Manifest::to_json() const {
  // Every part is a number or a hex hash: nothing here can fail to encode.
  return json_text([&](auto& w) { write_manifest(w, *this); });
}

}  // namespace tolvo::protocol
