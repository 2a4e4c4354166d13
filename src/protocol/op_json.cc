#include "protocol/op_json.h"

#include <fmt/format.h>

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace tolvo::protocol {

namespace {

using Presence = FieldTable::Presence;

constexpr std::string_view kOpNames[] = {"create", "link", "unlink", "move", "update", "note"};

template <typename W>
void put_id(W& w, std::string_view key, const Id& id) {
  w.punct(',');
  w.key(key);
  w.hex(id.bytes);
}

template <typename W, typename T>
void put_record(W& w, std::string_view key, const T& x) {
  w.punct(',');
  w.key(key);
  write_json(w, x);
}

template <typename W>
void put(W& w, const Op& op) {
  w.punct('{');
  w.key("op");
  w.string(kOpNames[static_cast<size_t>(op.kind())]);
  std::visit(
      [&](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        put_id(w, "object", o.object);
        if constexpr (std::is_same_v<T, OpCreate>) {
          put_id(w, "revision", o.revision);
          put_record(w, "body", o.body);
          put_record(w, "link", o.link);
          if (o.conflict_of) put_record(w, "conflict_of", *o.conflict_of);
        } else if constexpr (std::is_same_v<T, OpLink>) {
          put_record(w, "link", o.link);
        } else if constexpr (std::is_same_v<T, OpUnlink>) {
          put_record(w, "link", o.link);
          if (o.base) put_id(w, "base", *o.base);
        } else if constexpr (std::is_same_v<T, OpMove>) {
          put_record(w, "from", o.from);
          put_record(w, "to", o.to);
        } else if constexpr (std::is_same_v<T, OpUpdate>) {
          put_id(w, "base", o.base);
          put_id(w, "revision", o.revision);
          put_record(w, "body", o.body);
          if (o.restored_from) put_id(w, "restored_from", *o.restored_from);
        } else {
          w.punct(',');
          w.key("text");
          w.string(o.text);
          if (!o.also.empty()) {
            w.punct(',');
            w.key("also");
            write_json_list(w, o.also, [](W& ww, const Id& id) { ww.hex(id.bytes); });
          }
        }
      },
      op.value);
  w.punct('}');
}

template <typename T>
JsonResult<T> fail_with(JsonStatus s) {
  return json_fail(std::move(s.error()));
}

const FieldTable kCreateFields("struct variant Op::Create",
                               {{"object"},
                                {"revision"},
                                {"body"},
                                {"link"},
                                {"conflict_of", Presence::kOptional}});
const FieldTable kLinkFields("struct variant Op::Link", {{"object"}, {"link"}});
const FieldTable kUnlinkFields("struct variant Op::Unlink",
                               {{"object"}, {"link"}, {"base", Presence::kOptional}});
const FieldTable kMoveFields("struct variant Op::Move", {{"object"}, {"from"}, {"to"}});
const FieldTable kUpdateFields("struct variant Op::Update",
                               {{"object"},
                                {"base"},
                                {"revision"},
                                {"body"},
                                {"restored_from", Presence::kOptional}});
const FieldTable kNoteFields("struct variant Op::Note",
                             {{"object"}, {"text"}, {"also", Presence::kDefaulted}});

JsonStatus read_body(JsonIn v, RevisionBody& out) {
  return take_json(revision_body_from_json(v), out);
}
JsonStatus read_link(JsonIn v, std::optional<Link>& out) {
  return take_json(link_from_json(v), out);
}
JsonStatus read_optional_id(JsonIn v, std::optional<Id>& out) {
  return read_optional(v, out, [](JsonIn x, Id& id) { return read_id(x, id); });
}
// A ConflictOf is read from a parsed value only; on text it is parsed first.
JsonStatus read_conflict_of(JsonIn v, ConflictOf& out) {
  if (!v.is_text()) return take_json(conflict_of_from_json(v.value()), out);
  JsonValue whole;
  if (auto s = v.reader().parse_value(whole); !s) return s;
  return take_json(conflict_of_from_json(whole), out);
}

// Reads the members after the tag as the record table describes.
using RestFn = FunctionRef<JsonStatus(const FieldTable&, FieldFn)>;

// The kind's fields from the rest of the operation.
JsonResult<Op> op_fields(size_t kind, RestFn rest) {
  switch (kind) {
    case 0: {
      Id object, revision;
      RevisionBody body;
      std::optional<Link> link;
      std::optional<ConflictOf> conflict_of;
      auto s = rest(kCreateFields, [&](size_t f, JsonIn v) -> JsonStatus {
        switch (f) {
          case 0: return read_id(v, object);
          case 1: return read_id(v, revision);
          case 2: return read_body(v, body);
          case 3: return read_link(v, link);
          default:
            return read_optional(v, conflict_of, read_conflict_of);
        }
      });
      if (!s) return fail_with<Op>(std::move(s));
      return Op{OpCreate{object, revision, std::move(body), std::move(*link), conflict_of}};
    }
    case 1: {
      Id object;
      std::optional<Link> link;
      auto s = rest(kLinkFields, [&](size_t f, JsonIn v) -> JsonStatus {
        if (f == 0) return read_id(v, object);
        return read_link(v, link);
      });
      if (!s) return fail_with<Op>(std::move(s));
      return Op{OpLink{object, std::move(*link)}};
    }
    case 2: {
      Id object;
      std::optional<Link> link;
      std::optional<Id> base;
      auto s = rest(kUnlinkFields, [&](size_t f, JsonIn v) -> JsonStatus {
        switch (f) {
          case 0: return read_id(v, object);
          case 1: return read_link(v, link);
          default: return read_optional_id(v, base);
        }
      });
      if (!s) return fail_with<Op>(std::move(s));
      return Op{OpUnlink{object, std::move(*link), base}};
    }
    case 3: {
      Id object;
      std::optional<Link> from, to;
      auto s = rest(kMoveFields, [&](size_t f, JsonIn v) -> JsonStatus {
        switch (f) {
          case 0: return read_id(v, object);
          case 1: return read_link(v, from);
          default: return read_link(v, to);
        }
      });
      if (!s) return fail_with<Op>(std::move(s));
      return Op{OpMove{object, std::move(*from), std::move(*to)}};
    }
    case 4: {
      Id object, base, revision;
      RevisionBody body;
      std::optional<Id> restored_from;
      auto s = rest(kUpdateFields, [&](size_t f, JsonIn v) -> JsonStatus {
        switch (f) {
          case 0: return read_id(v, object);
          case 1: return read_id(v, base);
          case 2: return read_id(v, revision);
          case 3: return read_body(v, body);
          default: return read_optional_id(v, restored_from);
        }
      });
      if (!s) return fail_with<Op>(std::move(s));
      return Op{OpUpdate{object, base, revision, std::move(body), restored_from}};
    }
    default: {
      OpNote note;
      auto s = rest(kNoteFields, [&](size_t f, JsonIn v) -> JsonStatus {
        switch (f) {
          case 0: return read_id(v, note.object);
          case 1: return read_text(v, note.text);
          default:
            return read_list_of(v, note.also, [](JsonIn x, Id& id) { return read_id(x, id); });
        }
      });
      if (!s) return fail_with<Op>(std::move(s));
      return Op{std::move(note)};
    }
  }
}

// The tag's value: a string only, on both entries (operations never take an
// index).
JsonStatus read_op_tag(JsonIn t, size_t& kind) {
  return read_scalar(t, "variant identifier", [&](const JsonValue& v) -> JsonStatus {
    if (!v.is_string()) return json_fail(invalid_type(v, "variant identifier"));
    for (size_t i = 0; i < std::size(kOpNames); ++i) {
      if (v.as_string() == kOpNames[i]) {
        kind = i;
        return {};
      }
    }
    return json_fail(unknown_variant(v.as_string(),
                                     {"create", "link", "unlink", "move", "update", "note"}));
  });
}

JsonError give_up() { return JsonError::shape("not read directly"); }

// The members after a leading tag, on text, as the parsed-value entry reads
// the set-aside members: keys of the table by its reader, any other key's
// value parsed whole (so it counts against the nesting limit as the capture
// would) and dropped. Any fault, a second tag included, gives up.
JsonStatus rest_from_text(JsonReader& r, const FieldTable& table, FieldFn field) {
  uint64_t seen = 0;
  std::string key;
  for (;;) {
    auto more = r.next_key(false, key);
    if (!more) return json_fail(std::move(more.error()));
    if (!*more) break;
    if (key == "op") return json_fail(give_up());
    auto idx = table.field_of(key);
    if (idx && (seen >> *idx & 1)) return json_fail(give_up());
    if (auto s = r.expect_colon(); !s) return s;
    r.path().push_key(key);
    if (idx) {
      seen |= uint64_t{1} << *idx;
      if (auto s = field(*idx, JsonIn::text(r)); !s) return s;
    } else {
      JsonValue skipped;
      if (auto s = r.parse_value(skipped); !s) return s;
    }
    r.path().pop();
  }
  r.end_object();
  for (size_t i = 0; i < table.size(); ++i) {
    if (!(seen >> i & 1) && table.field(i).presence == Presence::kRequired) {
      return json_fail(give_up());
    }
  }
  return {};
}

// An operation in object form whose tag comes first (as written here), read
// straight from the text without capturing it. It must give exactly the Op
// that reading the captured value gives, so it only ever reads what that
// reading accepts: the field readers on text accept a subset of what they
// accept on a parsed value, with equal results; every container is opened
// through the reader, so the nesting count is the capture's; and skipped
// values are parsed (the caller holds a ParseSkippedValues). Anything else
// (another form, another first key, any fault) gives none, and the caller
// reads the operation whole from where it stood, which also gives every
// refusal its usual message, position and path.
std::optional<Op> op_from_text_direct(JsonReader& r) {
  auto c = r.peek();
  if (!c || *c != '{') return std::nullopt;
  if (!r.begin_object()) return std::nullopt;
  std::string key;
  auto more = r.next_key(true, key);
  if (!more || !*more || key != "op") return std::nullopt;
  if (!r.expect_colon()) return std::nullopt;
  r.path().push_key(key);
  size_t kind = 0;
  if (!read_op_tag(JsonIn::text(r), kind)) return std::nullopt;
  r.path().pop();
  auto op = op_fields(kind, [&](const FieldTable& table, FieldFn field) {
    return rest_from_text(r, table, field);
  });
  if (!op) return std::nullopt;
  return std::move(*op);
}

}  // namespace

void write_json(JsonAppender& w, const Op& op) { put(w, op); }
void write_json(JsonCounter& w, const Op& op) { put(w, op); }

void write_json(JsonAppender& w, const OpReject& reject) {
  w.punct('{');
  w.key("reject");
  w.string(OpReject::kind_name(reject.kind));
  w.punct(',');
  w.key("object");
  w.hex(reject.object.bytes);
  w.punct('}');
}

uint64_t json_len(const Op& op) {
  JsonCounter c;
  put(c, op);
  return c.count();
}

std::string ops_to_json(const std::vector<Op>& ops) {
  std::string out;
  JsonAppender w(out);
  write_json_list(w, ops, [](JsonAppender& ww, const Op& op) { put(ww, op); });
  return out;
}

uint64_t ops_json_len(const std::vector<Op>& ops) {
  uint64_t n = 2;
  for (const Op& op : ops) n += json_len(op);
  if (!ops.empty()) n += ops.size() - 1;
  return n;
}

JsonResult<Op> op_from_json_whole(JsonIn in) {
  size_t kind = 0;
  TaggedCapture cap;
  auto s = capture_tagged(
      in, "op", "internally tagged enum Op", [&](JsonIn t) { return read_op_tag(t, kind); }, cap);
  if (!s) return fail_with<Op>(std::move(s));
  auto op = op_fields(kind, [&](const FieldTable& table, FieldFn field) {
    return read_record(JsonIn::value(cap.rest), table, field);
  });
  // The fields came from the capture: on text their fault stands at the
  // operation, after its value.
  if (!op && in.is_text()) in.reader().place(op.error());
  return op;
}

JsonResult<Op> op_from_json(JsonIn in) {
  if (in.is_text()) {
    // The reader's state before the operation, to start again from if the
    // direct reading gives up. Kept per thread so that saving it reuses the
    // same storage operation after operation.
    thread_local JsonReader saved("");
    JsonReader& r = in.reader();
    saved = r;
    {
      ParseSkippedValues parse_skipped;
      if (auto op = op_from_text_direct(r)) return std::move(*op);
    }
    r = saved;
  }
  return op_from_json_whole(in);
}

JsonResult<std::vector<Op>> ops_from_json(std::string_view text) {
  std::vector<Op> ops;
  auto s = read_json_text(text, [&](JsonIn in) {
    return read_list(in, [&](JsonIn element) -> JsonStatus {
      auto op = op_from_json(element);
      if (!op) return json_fail(std::move(op.error()));
      ops.push_back(std::move(*op));
      return {};
    });
  });
  if (!s) return fail_with<std::vector<Op>>(std::move(s));
  return ops;
}

}  // namespace tolvo::protocol
