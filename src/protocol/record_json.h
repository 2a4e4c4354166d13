// The JSON forms of Content, RevisionBody, Link, ConflictOf and Metadata with
// its parts (Owner, Timestamp, RecordWire, NamedStream).
//
// Writing. write_json appends a record as compact JSON to the text of the
// enclosing writer (JsonAppender), or adds the length of that text to a
// JsonCounter; both run the same code, so a count never differs from the
// written length. to_json and json_len are the same for a record standing
// alone. Writers cannot fail: every text that reaches them is valid UTF-8
// because every reader checks it, and a Metadata's extra never holds a known
// key (the JSON reader keeps them out, the binary reader refuses them).
//
// Written forms: keys in declared order, every key always, except that
// Metadata leaves out owner and btime when none and records and streams when
// empty, and Owner leaves out user and group when none. Content is tagged on
// "type", written first. Metadata's extra follows its known keys in
// ascending key-byte order.
//
// Reading. Every reader takes a JsonIn: JSON text at the reader's position,
// or a value an enclosing reader already parsed. The two entries follow the
// same rules; they differ where a form says so:
//   - A record in array form with too many values: on text "trailing
//     characters" ("trailing comma"); on a parsed value
//     "invalid length n, expected N elements in sequence".
//   - Content's tag: on text only a string; on a parsed value also its
//     index 0 (dir), 1 (symlink), 2 (file).
//   - Content's variant fields are always read from the parsed capture, so a
//     long Symlink or File array is "invalid length" on both entries; on
//     text such a fault stands after the whole Content value.
// Metadata has no array form; its unknown keys go to extra (normalized, the
// last occurrence winning), never a known one. The parts skip unknown keys.
// Absent time_precision_ns reads as 1; absent records and streams as empty;
// null is none for owner, btime, user and group, and refused elsewhere.
#ifndef TOLVO_PROTOCOL_RECORD_JSON_H_
#define TOLVO_PROTOCOL_RECORD_JSON_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/json_reader.h"
#include "protocol/json_record.h"
#include "protocol/json_value.h"
#include "protocol/json_writer.h"
#include "protocol/record.h"

namespace tolvo::protocol {

// One entry of Metadata::records as JSON carries it.
struct RecordWire {
  std::string ns;     // UTF-8 text
  std::string name;   // bytes
  std::string value;  // bytes

  bool operator==(const RecordWire&) const = default;
};

void write_json(JsonAppender& w, const Content& x);
void write_json(JsonCounter& w, const Content& x);
void write_json(JsonAppender& w, const RevisionBody& x);
void write_json(JsonCounter& w, const RevisionBody& x);
void write_json(JsonAppender& w, const Link& x);
void write_json(JsonCounter& w, const Link& x);
void write_json(JsonAppender& w, const ConflictOf& x);
void write_json(JsonCounter& w, const ConflictOf& x);
void write_json(JsonAppender& w, const Metadata& x);
void write_json(JsonCounter& w, const Metadata& x);
void write_json(JsonAppender& w, const Owner& x);
void write_json(JsonCounter& w, const Owner& x);
void write_json(JsonAppender& w, const Timestamp& x);
void write_json(JsonCounter& w, const Timestamp& x);
void write_json(JsonAppender& w, const RecordWire& x);
void write_json(JsonCounter& w, const RecordWire& x);
void write_json(JsonAppender& w, const NamedStream& x);
void write_json(JsonCounter& w, const NamedStream& x);

// The text of one record standing alone.
template <typename T>
  requires requires(JsonAppender& w, const T& x) { write_json(w, x); }
std::string to_json(const T& x) {
  return json_text([&](JsonAppender& w) { write_json(w, x); });
}

// The bytes to_json(x) gives, counted without producing them.
template <typename T>
  requires requires(JsonCounter& w, const T& x) { write_json(w, x); }
uint64_t json_len(const T& x) {
  return json_count([&](JsonCounter& w) { write_json(w, x); });
}

// Readers. The first fault ends the reading; nothing partial is returned.
JsonResult<Content> content_from_json(JsonIn in);
JsonResult<RevisionBody> revision_body_from_json(JsonIn in);
// A whole text (the stored form of a revision body): whitespace, the body,
// whitespace; "trailing characters" for anything more, "EOF while parsing a
// value" for nothing. Nesting is counted from the body's own object.
JsonResult<RevisionBody> revision_body_from_json(std::string_view text);
JsonResult<Link> link_from_json(JsonIn in);
// Conflict references only ever arrive inside an operation, already parsed.
JsonResult<ConflictOf> conflict_of_from_json(const JsonValue& v);
JsonResult<Metadata> metadata_from_json(JsonIn in);
JsonResult<Owner> owner_from_json(JsonIn in);
JsonResult<Timestamp> timestamp_from_json(JsonIn in);
JsonResult<RecordWire> record_wire_from_json(JsonIn in);
JsonResult<NamedStream> named_stream_from_json(JsonIn in);

// Moves a reader's result into out, or passes its failure on.
template <typename T, typename U>
JsonStatus take_json(JsonResult<T>&& r, U& out) {
  if (!r) return json_fail(std::move(r.error()));
  out = std::move(*r);
  return {};
}

}  // namespace tolvo::protocol

#endif  // TOLVO_PROTOCOL_RECORD_JSON_H_
