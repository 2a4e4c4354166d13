/*
 * Writes and reads the JSON forms of revision records and their parts. Each put overload emits one
 * type through a writer template W, so the same punct, key and value calls drive JsonAppender,
 * which produces text, and JsonCounter, which only adds up its length; the two therefore cannot
 * disagree. Readers list each struct's keys in a FieldTable, and read_record hands every key's
 * value to a callback by its index in that table. Metadata alone is read by hand, from text or
 * from a parsed value, tracking seen keys in a bit mask and moving unknown keys into extra.
 * Content is read by capturing the value around its "type" tag, then reading the chosen variant's
 * fields from that capture.
 */
#include "protocol/record_json.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

namespace tolvo::protocol {

namespace {

using Presence = FieldTable::Presence;

// ---- Writing ----

template <typename W>
void put(W& w, const Timestamp& t) {
  // Every brace, comma and key is emitted explicitly, so the counter sees exactly the same calls.
  // sec goes out signed and nsec unsigned, e.g. {"sec":-5,"nsec":1000000000}.
  w.punct('{');
  w.key("sec");
  w.i64(t.sec);
  w.punct(',');
  w.key("nsec");
  w.u64(t.nsec);
  w.punct('}');
}

// uid and gid are always written. user and group are byte strings, so they go out as base64 and
// only when set. Each is led by its own comma, which works because gid always precedes them.
template <typename W>
void put(W& w, const Owner& o) {
  w.punct('{');
  w.key("uid");
  w.u64(o.uid);
  w.punct(',');
  w.key("gid");
  w.u64(o.gid);
  if (o.user) {
    w.punct(',');
    w.key("user");
    w.base64(*o.user);
  }
  if (o.group) {
    w.punct(',');
    w.key("group");
    w.base64(*o.group);
  }
  w.punct('}');
}

// Shared by RecordWire and by Metadata's records map, whose entries are not RecordWire objects. ns
// is written as a JSON string; name and value are bytes and go out as base64.
template <typename W>
void put_record(W& w, std::string_view ns, std::string_view name, std::string_view value) {
  w.punct('{');
  w.key("ns");
  w.string(ns);
  w.punct(',');
  w.key("name");
  w.base64(name);
  w.punct(',');
  w.key("value");
  w.base64(value);
  w.punct('}');
}

template <typename W>
void put(W& w, const RecordWire& r) {
  put_record(w, r.ns, r.name, r.value);
}

// Same key order as kNamedStreamFields. The manifest hash is written as hex, not base64.
template <typename W>
void put(W& w, const NamedStream& s) {
  w.punct('{');
  w.key("ns");
  w.string(s.ns);
  w.punct(',');
  w.key("name");
  w.base64(s.name);
  w.punct(',');
  w.key("manifest");
  w.hex(s.manifest.bytes);
  w.punct('}');
}

// mode is always written and always first, so every later member can lead with its own comma.
// owner and btime are left out when none, and records and streams when empty. time_precision_ns is
// written even when it holds 1.
template <typename W>
void put(W& w, const Metadata& m) {
  w.punct('{');
  w.key("mode");
  w.u64(m.mode);
  if (m.owner) {
    w.punct(',');
    w.key("owner");
    put(w, *m.owner);
  }
  w.punct(',');
  w.key("mtime");
  put(w, m.mtime);
  if (m.btime) {
    w.punct(',');
    w.key("btime");
    put(w, *m.btime);
  }
  w.punct(',');
  w.key("time_precision_ns");
  w.u64(m.time_precision_ns);
  // Each map entry is flattened back into the RecordWire shape, with its (ns, name) key split into
  // two fields. The first flag places commas only between elements.
  if (!m.records.empty()) {
    w.punct(',');
    w.key("records");
    w.punct('[');
    bool first = true;
    for (const auto& [key, value] : m.records) {
      if (!first) w.punct(',');
      first = false;
      put_record(w, key.first, key.second, value);
    }
    w.punct(']');
  }
  if (!m.streams.empty()) {
    w.punct(',');
    w.key("streams");
    // Streams go out in stored order with repeats included, unlike records, which are keyed.
    write_json_list(w, m.streams, [](W& ww, const NamedStream& s) { put(ww, s); });
  }
  // extra comes after every known key. Since extra never holds a known key, no key can appear
  // twice in the output.
  for (const auto& [key, value] : m.extra) {
    w.punct(',');
    w.key(key);
    w.value(value);
  }
  w.punct('}');
}

// The tag is always written first. A dir has no fields, so its whole text is {"type":"dir"}, 14
// bytes.
template <typename W>
void put(W& w, const Content& c) {
  w.punct('{');
  w.key("type");
  // The checks go symlink, then file. Any other Content is written as a dir.
  if (const auto* s = c.symlink_if()) {
    w.string("symlink");
    w.punct(',');
    w.key("target");
    w.base64(s->target);
  } else if (const auto* f = c.file_if()) {
    w.string("file");
    w.punct(',');
    w.key("manifest");
    // A file's text is 101 fixed bytes (the keys plus the 64 hex digits of the manifest) plus the
    // digits of size.
    w.hex(f->manifest.bytes);
    w.punct(',');
    w.key("size");
    w.u64(f->size);
  } else {
    w.string("dir");
  }
  w.punct('}');
}

// 24 bytes of framing ({"content": is 11, ,"metadata": is 12, the closing brace 1) plus the two
// nested lengths.
template <typename W>
void put(W& w, const RevisionBody& b) {
  w.punct('{');
  w.key("content");
  put(w, b.content);
  w.punct(',');
  w.key("metadata");
  put(w, b.metadata);
  w.punct('}');
}

// 55 fixed bytes surround the base64 name: 10 for {"parent":, 34 for the quoted 32-digit hex id, 8
// for ,"name":, then 2 quotes and the closing brace.
template <typename W>
void put(W& w, const Link& l) {
  w.punct('{');
  w.key("parent");
  w.hex(l.parent.bytes);
  w.punct(',');
  w.key("name");
  w.base64(l.name.bytes());
  w.punct('}');
}

// Both ids are hex, so every ConflictOf is exactly 101 bytes: 10, then 34, then 22 for
// ,"competing_revision":, then 34, then 1.
template <typename W>
void put(W& w, const ConflictOf& c) {
  w.punct('{');
  w.key("object");
  w.hex(c.object.bytes);
  w.punct(',');
  w.key("competing_revision");
  w.hex(c.competing_revision.bytes);
  w.punct('}');
}

// ---- Reading ----

template <typename T>
JsonResult<T> fail_with(JsonStatus s) {
  return json_fail(std::move(s.error()));
}

// Each table gives the name used in type and length errors, and its keys in declared order. A
// key's position is the index read_record passes to the field callback. A key with no Presence is
// required.
const FieldTable kTimestampFields("struct Timestamp", {{"sec"}, {"nsec"}});
// user and group may be absent or null; both read as none.
const FieldTable kOwnerFields("struct Owner", {{"uid"},
                                               {"gid"},
                                               {"user", Presence::kOptional},
                                               {"group", Presence::kOptional}});
const FieldTable kRecordWireFields("struct RecordWire", {{"ns"}, {"name"}, {"value"}});
const FieldTable kNamedStreamFields("struct NamedStream", {{"ns"}, {"name"}, {"manifest"}});
// The variant names appear in array-length errors such as "expected struct variant Content::File
// with 2 elements".
const FieldTable kSymlinkFields("struct variant Content::Symlink", {{"target"}});
const FieldTable kFileFields("struct variant Content::File", {{"manifest"}, {"size"}});
const FieldTable kRevisionBodyFields("struct RevisionBody", {{"content"}, {"metadata"}});
const FieldTable kLinkFields("struct Link", {{"parent"}, {"name"}});
const FieldTable kConflictOfFields("struct ConflictOf", {{"object"}, {"competing_revision"}});

// Indexed by the fields below; "struct Metadata" is only the name of a value
// of the wrong kind, as the metadata has no array form.
enum MetadataField : size_t {
  // Each enumerator is both the key's position in kMetadataFields and its bit in the seen mask.
  // The two lists must keep the same order.
  kMode,
  kOwner,
  kMtime,
  kBtime,
  kPrecision,
  kRecords,
  // Has no case of its own in read_metadata_field; the default branch reads it.
  kStreams,
};
// kDefaulted keys may be absent and then keep fresh_metadata's value, but an explicit null is
// refused with a type error. Only the kOptional keys accept null, as none.
const FieldTable kMetadataFields("struct Metadata", {{"mode"},
                                                     {"owner", Presence::kOptional},
                                                     {"mtime"},
                                                     {"btime", Presence::kOptional},
                                                     {"time_precision_ns", Presence::kDefaulted},
                                                     {"records", Presence::kDefaulted},
                                                     {"streams", Presence::kDefaulted}});

// Reads one known key's value into m in place, from either entry. The caller has already refused a
// repeat of the key.
JsonStatus read_metadata_field(size_t field, JsonIn v, Metadata& m) {
  switch (field) {
    case kMode:
      // read_u32 refuses anything outside 0..4294967295, e.g. 4294967296 or -1, and any floating
      // point value.
      return read_u32(v, m.mode);
    case kOwner:
      // null leaves owner as none; any other value must be a full Owner.
      return read_optional(v, m.owner,
                           [](JsonIn x, Owner& o) { return take_json(owner_from_json(x), o); });
    case kMtime:
      return take_json(timestamp_from_json(v), m.mtime);
    case kBtime:
      return read_optional(
          v, m.btime, [](JsonIn x, Timestamp& t) { return take_json(timestamp_from_json(x), t); });
    case kPrecision:
      return read_u32(v, m.time_precision_ns);
    case kRecords:
      // Later entries replace earlier ones with the same (ns, name).
      return read_list(v, [&](JsonIn x) -> JsonStatus {
        auto r = record_wire_from_json(x);
        if (!r) return json_fail(std::move(r.error()));
        m.records.insert_or_assign({std::move(r->ns), std::move(r->name)}, std::move(r->value));
        return {};
      });
    default:
      // streams are a list rather than a map, so order and repeats survive.
      return read_list_of(v, m.streams, [](JsonIn x, NamedStream& s) {
        return take_json(named_stream_from_json(x), s);
      });
  }
}

// After the object: mode first, then mtime; the rest have defaults.
std::optional<std::string> missing_metadata_field(uint64_t seen) {
  // mode is checked before mtime. With seen = 0 (e.g. {}) the message names mode; with only bit 0
  // set, it names mtime.
  for (size_t f : {size_t{kMode}, size_t{kMtime}}) {
    if (!(seen >> f & 1)) return fmt::format("missing field `{}`", kMetadataFields.field(f).key);
  }
  return std::nullopt;
}

// Starts from the struct's own defaults, except time_precision_ns, which must read as 1 when the
// key is absent.
Metadata fresh_metadata() {
  Metadata m;
  m.time_precision_ns = 1;  // the value of an absent key
  return m;
}

// Reads straight from the text reader rather than a parsed value. Every error thus carries a line,
// column and key path, and an unknown key's value is parsed only once.
JsonResult<Metadata> metadata_from_text(JsonReader& r) {
  auto c = r.peek();
  // Not an object. The callback refuses every value, so this branch only yields a type error
  // naming struct Metadata, e.g. "invalid type: sequence, expected struct Metadata" for an array.
  if (!c || *c != '{') {
    return fail_with<Metadata>(
        read_scalar(JsonIn::text(r), kMetadataFields.name(), [](const JsonValue& v) -> JsonStatus {
          return json_fail(invalid_type(v, kMetadataFields.name()));
        }));
  }
  if (auto s = r.begin_object(); !s) return fail_with<Metadata>(std::move(s));
  Metadata m = fresh_metadata();
  uint64_t seen = 0;
  std::string key;
  for (bool first = true;; first = false) {
    auto more = r.next_key(first, key);
    if (!more) return json_fail(std::move(more.error()));
    if (!*more) break;
    auto idx = kMetadataFields.field_of(key);
    // A repeated known key is refused before its colon, so the error points at the key itself.
    // Repeated unknown keys are allowed and resolved below.
    if (idx && (seen >> *idx & 1)) {
      return json_fail(r.shape_here(fmt::format("duplicate field `{}`", key)));
    }
    if (auto s = r.expect_colon(); !s) return fail_with<Metadata>(std::move(s));
    // The key joins the error path, giving messages such as "mtime.nsec: ...". It is popped after
    // the value.
    r.path().push_key(key);
    if (idx) {
      // Marked before reading; any read error ends the whole parse anyway.
      seen |= uint64_t{1} << *idx;
      if (auto s = read_metadata_field(*idx, JsonIn::text(r), m); !s) {
        // Attaches the reader's current position to the field's error before passing it on.
        r.place(s.error());
        return fail_with<Metadata>(std::move(s));
      }
    } else {
      // Unknown keys count against the nesting limit: they are kept.
      JsonValue v;
      if (auto s = r.parse_value(v); !s) return fail_with<Metadata>(std::move(s));
      // Only arrays and objects can need normalizing; a scalar moves in.
      if (v.is_array() || v.is_object()) v = v.normalized();
      // A repeated unknown key replaces the earlier value, so the last occurrence wins.
      m.extra.insert_or_assign(key, std::move(v));
    }
    r.path().pop();
  }
  // Consumes the closing brace, so a missing-field error points at it, e.g. column 10 for
  // {"mode":1}.
  r.end_object();
  if (auto missing = missing_metadata_field(seen)) {
    return json_fail(r.shape_here(std::move(*missing)));
  }
  return m;
}

// Applies the text reader's rules to an already parsed object; errors carry no position. Members
// are walked as stored, so duplicate members kept in the value are still caught.
JsonResult<Metadata> metadata_from_value(const JsonValue& v) {
  if (!v.is_object()) return json_fail(invalid_type(v, kMetadataFields.name()));
  Metadata m = fresh_metadata();
  uint64_t seen = 0;
  for (const JsonMember& member : v.as_object()) {
    auto idx = kMetadataFields.field_of(member.key);
    if (!idx) {
      // Every unknown value is normalized, scalars included, and the last of equal keys wins.
      m.extra.insert_or_assign(member.key, member.value.normalized());
      continue;
    }
    if (seen >> *idx & 1) {
      return json_fail(JsonError::shape(fmt::format("duplicate field `{}`", member.key)));
    }
    seen |= uint64_t{1} << *idx;
    if (auto s = read_metadata_field(*idx, JsonIn::value(member.value), m); !s) {
      return fail_with<Metadata>(std::move(s));
    }
  }
  if (auto missing = missing_metadata_field(seen)) {
    return json_fail(JsonError::shape(std::move(*missing)));
  }
  return m;
}

// Each name's position is the variant index content_fields switches on: 0 dir, 1 symlink, 2 file.
constexpr std::string_view kContentNames[] = {"dir", "symlink", "file"};

// The value of "type". A parsed value may give the variant's index instead
// of its name; JSON text may not.
JsonStatus read_content_tag(JsonIn t, size_t& variant) {
  // Text input accepts only the names; a parsed value may also give the index.
  bool index_allowed = !t.is_text();
  return read_scalar(t, "variant identifier", [&](const JsonValue& v) -> JsonStatus {
    if (v.is_string()) {
      for (size_t i = 0; i < std::size(kContentNames); ++i) {
        if (v.as_string() == kContentNames[i]) {
          variant = i;
          return {};
        }
      }
      // Matching is exact and case-sensitive, so "DIR" and "File" are unknown variants.
      return json_fail(unknown_variant(v.as_string(), {"dir", "symlink", "file"}));
    }
    // Only non-negative integers count as an index. 3 is an invalid value, while -1 or 1.0 fall
    // through to the type error.
    if (index_allowed && v.is_u64()) {
      if (v.as_u64() >= std::size(kContentNames)) {
        return json_fail(invalid_value(v, "variant index 0 <= i < 3"));
      }
      variant = static_cast<size_t>(v.as_u64());
      return {};
    }
    return json_fail(invalid_type(v, "variant identifier"));
  });
}

// cap.rest holds what remains after the tag: the other members of an object, or the elements after
// the tag in an array. The variant is read from it as if it were its own record.
JsonResult<Content> content_fields(size_t variant, const TaggedCapture& cap) {
  JsonIn rest = JsonIn::value(cap.rest);
  if (variant == 0) {
    // Other members of a Dir object are dropped; its array form holds the
    // tag alone.
    if (cap.array_form && !cap.rest.as_array().empty()) {
      // For example, ["dir",1] leaves one element and gives "invalid length 1, expected 0 elements
      // in sequence".
      return json_fail(JsonError::shape(
          fmt::format("invalid length {}, expected 0 elements in sequence",
                      cap.rest.as_array().size())));
    }
    return Content::dir();
  }
  if (variant == 1) {
    std::string target;
    // The symlink table has a single field, so the callback ignores the index.
    auto s = read_record(rest, kSymlinkFields,
                         [&](size_t, JsonIn v) -> JsonStatus { return read_base64(v, target); });
    if (!s) return fail_with<Content>(std::move(s));
    return Content::symlink(std::move(target));
  }
  Hash manifest;
  uint64_t size = 0;
  // Index 0 is manifest and 1 is size, following kFileFields.
  auto s = read_record(rest, kFileFields, [&](size_t f, JsonIn v) -> JsonStatus {
    if (f == 0) return read_hash(v, manifest);
    return read_u64(v, size);
  });
  if (!s) return fail_with<Content>(std::move(s));
  return Content::file(manifest, size);
}

}  // namespace

// Each type gets one overload per writer, all instantiating the same put. This is what keeps
// json_len equal to the length of to_json.
void write_json(JsonAppender& w, const Content& x) { put(w, x); }
void write_json(JsonCounter& w, const Content& x) { put(w, x); }
void write_json(JsonAppender& w, const RevisionBody& x) { put(w, x); }
void write_json(JsonCounter& w, const RevisionBody& x) { put(w, x); }
void write_json(JsonAppender& w, const Link& x) { put(w, x); }
void write_json(JsonCounter& w, const Link& x) { put(w, x); }
void write_json(JsonAppender& w, const ConflictOf& x) { put(w, x); }
void write_json(JsonCounter& w, const ConflictOf& x) { put(w, x); }
void write_json(JsonAppender& w, const Metadata& x) { put(w, x); }
void write_json(JsonCounter& w, const Metadata& x) { put(w, x); }
void write_json(JsonAppender& w, const Owner& x) { put(w, x); }
void write_json(JsonCounter& w, const Owner& x) { put(w, x); }
void write_json(JsonAppender& w, const Timestamp& x) { put(w, x); }
void write_json(JsonCounter& w, const Timestamp& x) { put(w, x); }
void write_json(JsonAppender& w, const RecordWire& x) { put(w, x); }
void write_json(JsonCounter& w, const RecordWire& x) { put(w, x); }
void write_json(JsonAppender& w, const NamedStream& x) { put(w, x); }
void write_json(JsonCounter& w, const NamedStream& x) { put(w, x); }

JsonResult<Content> content_from_json(JsonIn in) {
  size_t variant = 0;
  TaggedCapture cap;
  // capture_tagged finds "type" at any position, reads it through read_content_tag and keeps the
  // rest in cap. A tag error is therefore reported before any field is read.
  auto s = capture_tagged(
      in, "type", "internally tagged enum Content",
      [&](JsonIn t) { return read_content_tag(t, variant); }, cap);
  if (!s) return fail_with<Content>(std::move(s));
  auto c = content_fields(variant, cap);
  // The fields were read from the capture; on text their fault stands where
  // the reader is now, after the whole value.
  if (!c && in.is_text()) in.reader().place(c.error());
  return c;
}

JsonResult<RevisionBody> revision_body_from_json(JsonIn in) {
  RevisionBody body;
  // Index 0 is content and 1 is metadata, per kRevisionBodyFields.
  auto s = read_record(in, kRevisionBodyFields, [&](size_t f, JsonIn v) -> JsonStatus {
    if (f == 0) return take_json(content_from_json(v), body.content);
    return take_json(metadata_from_json(v), body.metadata);
  });
  if (!s) return fail_with<RevisionBody>(std::move(s));
  return body;
}

JsonResult<RevisionBody> revision_body_from_json(std::string_view text) {
  RevisionBody body;
  // read_json_text adds the whole-text rules around the reader: whitespace on both sides is
  // allowed, and anything after the body is refused.
  auto s = read_json_text(text, [&](JsonIn in) {
    return take_json(revision_body_from_json(in), body);
  });
  if (!s) return fail_with<RevisionBody>(std::move(s));
  return body;
}

JsonResult<Link> link_from_json(JsonIn in) {
  Id parent;
  std::optional<Name> name;
  // name is filled only by read_name. Dereferencing it below relies on read_record failing when
  // the required name is absent, so success means it was set.
  auto s = read_record(in, kLinkFields, [&](size_t f, JsonIn v) -> JsonStatus {
    if (f == 0) return read_id(v, parent);
    return read_name(v, name);
  });
  if (!s) return fail_with<Link>(std::move(s));
  return Link{parent, std::move(*name)};
}

JsonResult<ConflictOf> conflict_of_from_json(const JsonValue& v) {
  ConflictOf c;
  auto s = read_record(JsonIn::value(v), kConflictOfFields, [&](size_t f, JsonIn x) {
    // f selects the destination: 0 is object, 1 is competing_revision.
    return read_id(x, f == 0 ? c.object : c.competing_revision);
  });
  if (!s) return fail_with<ConflictOf>(std::move(s));
  return c;
}

JsonResult<Metadata> metadata_from_json(JsonIn in) {
  // Text goes to the positional reader and a parsed value to the value reader.
  if (in.is_text()) return metadata_from_text(in.reader());
  return metadata_from_value(in.value());
}

JsonResult<Owner> owner_from_json(JsonIn in) {
  Owner o;
  auto s = read_record(in, kOwnerFields, [&](size_t f, JsonIn v) -> JsonStatus {
    switch (f) {
      case 0: return read_u32(v, o.uid);
      case 1: return read_u32(v, o.gid);
      // read_optional turns null into none and otherwise decodes base64.
      case 2: return read_optional(v, o.user, read_base64);
      default: return read_optional(v, o.group, read_base64);
    }
  });
  if (!s) return fail_with<Owner>(std::move(s));
  return o;
}

JsonResult<Timestamp> timestamp_from_json(JsonIn in) {
  Timestamp t;
  auto s = read_record(in, kTimestampFields, [&](size_t f, JsonIn v) -> JsonStatus {
    // sec is signed 64-bit. nsec is only checked as a u32, so 1000000000 is accepted.
    if (f == 0) return read_i64(v, t.sec);
    return read_u32(v, t.nsec);
  });
  if (!s) return fail_with<Timestamp>(std::move(s));
  return t;
}

JsonResult<RecordWire> record_wire_from_json(JsonIn in) {
  RecordWire r;
  auto s = read_record(in, kRecordWireFields, [&](size_t f, JsonIn v) -> JsonStatus {
    switch (f) {
      // ns is read as text, and name and value as base64 bytes, mirroring put_record.
      case 0: return read_text(v, r.ns);
      case 1: return read_base64(v, r.name);
      default: return read_base64(v, r.value);
    }
  });
  if (!s) return fail_with<RecordWire>(std::move(s));
  return r;
}

JsonResult<NamedStream> named_stream_from_json(JsonIn in) {
  NamedStream n;
  auto s = read_record(in, kNamedStreamFields, [&](size_t f, JsonIn v) -> JsonStatus {
    switch (f) {
      case 0: return read_text(v, n.ns);
      case 1: return read_base64(v, n.name);
      // manifest is read as a hex hash, as put writes it.
      default: return read_hash(v, n.manifest);
    }
  });
  if (!s) return fail_with<NamedStream>(std::move(s));
  return n;
}

}  // namespace tolvo::protocol
