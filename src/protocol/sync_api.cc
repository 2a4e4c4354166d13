/*
 * Reads the sync API's request bodies into records and writes its replies as compact JSON. Each
 * request type pairs a static key table with a read_record_into callback, which gets the field's
 * index in that table and fills the record being built; from_json_body passes the whole body
 * through read_body_record. Replies go through one templated put per record, built for both
 * JsonAppender and JsonCounter, so the text written and the length counted come from the same
 * code. An access level is accepted as a bare string or a one-key object with a null value, read
 * either from a parsed value or straight from the text reader. The bound functions take worst-case
 * rows measured with that same counter and scale them by row count and text size.
 */
#include "protocol/sync_api.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <utility>

#include "protocol/op_json.h"
#include "util/saturating.h"

namespace tolvo::protocol {

namespace {

using P = FieldTable::Presence;

// The match is exact and case-sensitive; any other text, the empty one included, gives nullopt,
// and callers then report it through no_level.
std::optional<Access> level_of(std::string_view text) {
  if (text == "read") return Access::kRead;
  if (text == "write") return Access::kWrite;
  if (text == "manage") return Access::kManage;
  return std::nullopt;
}

JsonError no_level(std::string_view text) {
  return unknown_variant(text, {"read", "write", "manage"});
}

// The value under a level's key must be null: it names no data.
JsonStatus expect_unit(JsonIn in) {
  // Only null passes; any other scalar, or an object or array handed to read_scalar, is refused as
  // the wrong type with "unit" as the expected kind.
  return read_scalar(in, "unit", [](const JsonValue& v) -> JsonStatus {
    if (v.is_null()) return {};
    return json_fail(invalid_type(v, "unit"));
  });
}

// Parsed-value path. For example, "manage" gives kManage and {"write": null} gives kWrite.
// {"write": 1} fails in expect_unit. {} and {"read": null, "write": null} both fail the size check
// and end as "expected value".
JsonResult<Access> access_from_value(const JsonValue& v) {
  if (v.is_string()) {
    if (auto a = level_of(v.as_string())) return *a;
    return json_fail(no_level(v.as_string()));
  }
  if (v.is_object() && v.as_object().size() == 1) {
    const JsonMember& m = v.as_object()[0];
    auto a = level_of(m.key);
    if (!a) return json_fail(no_level(m.key));
    if (auto s = expect_unit(JsonIn::value(m.value)); !s) return json_fail(std::move(s.error()));
    return *a;
  }
  return json_fail(JsonError::syntax("expected value"));
}

// Reads straight from the token stream. peek looks at the next character without taking it, so the
// choice between the string and object forms costs nothing when neither applies.
JsonResult<Access> access_from_text(JsonReader& r) {
  auto c = r.peek();
  if (!c) return json_fail(r.syntax_at_peek("EOF while parsing a value"));
  if (*c == '"') {
    std::string text;
    if (auto s = r.read_string(text); !s) return json_fail(std::move(s.error()));
    if (auto a = level_of(text)) return *a;
    // An unknown text gets the same message as on the value path, so both paths word the refusal
    // alike.
    return json_fail(r.shape_here(no_level(text).message));
  }
  if (*c != '{') return json_fail(r.syntax_at_peek("expected value"));
  if (auto s = r.begin_object(); !s) return json_fail(std::move(s.error()));
  std::string key;
  // Reads the first key of the object. *more is false for "{}", which is refused as "expected
  // value", the same as an empty object on the value path.
  auto more = r.next_key(true, key);
  if (!more) return json_fail(std::move(more.error()));
  if (!*more) return json_fail(r.syntax_at_peek("expected value"));
  auto level = level_of(key);
  // The key is checked before the colon and its value are read, so an unknown level is refused
  // without looking at its value.
  if (!level) return json_fail(r.shape_here(no_level(key).message));
  if (auto s = r.expect_colon(); !s) return json_fail(std::move(s.error()));
  // The level's key is a step of the path like any member's key: a fault in
  // its value is placed under it.
  r.path().push_key(key);
  if (auto s = expect_unit(JsonIn::text(r)); !s) return json_fail(std::move(s.error()));
  // The step is popped once the value is read, so later faults in the object are not placed under
  // the level's key.
  r.path().pop();
  auto after = r.peek();
  if (!after) return json_fail(r.syntax_at_peek("EOF while parsing an object"));
  // Only one member is allowed. A comma before a second key lands here as "expected value", which
  // matches the value path's refusal of a two-key object.
  if (*after != '}') return json_fail(r.syntax_at_peek("expected value"));
  // Consumes the closing brace, so the caller's reader stands just after the object.
  r.end_object();
  return *level;
}

// Gives read_list_of a single named function to call for each element of a hash list.
JsonStatus read_hash_value(JsonIn in, Hash& h) { return read_hash(in, h); }

template <typename W>
void put(W& w, Access a) {
  w.string(a.fmt());
}

// Rejections are written once per refused batch; the counter takes the
// length of the written text, so it cannot drift from it.
void put_reject(JsonAppender& w, const OpReject& r) { write_json(w, r); }
// The rejection is written into a scratch string, and each character of that text is passed to
// punct, so the count follows the appender's output byte by byte.
void put_reject(JsonCounter& w, const OpReject& r) {
  std::string text;
  JsonAppender a(text);
  write_json(a, r);
  for (char c : text) w.punct(c);
}

// Keys are written in the order of the struct's fields. Each op goes through the writer-typed
// write_json, so counting and writing take the same path.
template <typename W>
void put(W& w, const Change& x) {
  JsonObject o(w);
  o.key("seq").u64(x.seq);
  o.key("op_id").hex(x.op_id.bytes);
  o.key("device").hex(x.device.bytes);
  o.key("device_name").string(x.device_name);
  o.key("time").i64(x.time);
  write_json_list(o.key("ops"), x.ops, [](W& ww, const Op& op) { write_json(ww, op); });
  // With no user, the key is left out entirely rather than written as null.
  if (x.user) o.key("user").string(*x.user);
}

template <typename W>
void put(W& w, const ChangesPage& x) {
  JsonObject o(w);
  write_json_list(o.key("changes"), x.changes, [](W& ww, const Change& c) { put(ww, c); });
  o.key("head").u64(x.head);
}

// kind always comes first. The final branch uses std::get because, with the other two alternatives
// ruled out, BadManifest is the only one left in the three-member variant.
template <typename W>
void put(W& w, const CommitRejection& x) {
  JsonObject o(w);
  if (const auto* op = std::get_if<CommitRejection::OpRefused>(&x.value)) {
    o.key("kind").string("op");
    o.key("op_index").u64(op->op_index);
    // put_reject is chosen by the writer's type, so the counter's overload measures exactly the
    // text the appender writes here.
    put_reject(o.key("reason"), op->reason);
  } else if (const auto* m = std::get_if<CommitRejection::MissingChunk>(&x.value)) {
    o.key("kind").string("missing_chunk");
    o.key("hash").hex(m->hash.bytes);
  } else {
    const auto& b = std::get<CommitRejection::BadManifest>(x.value);
    o.key("kind").string("bad_manifest");
    o.key("hash").hex(b.hash.bytes);
    o.key("message").string(b.message);
  }
}

template <typename W>
void put(W& w, const CommitResult& x) {
  JsonObject o(w);
  // A seq alternative writes, for example, {"result":"committed","seq":7}. Otherwise the rejection
  // is nested under "reject".
  if (const auto* seq = std::get_if<uint64_t>(&x.value)) {
    o.key("result").string("committed");
    o.key("seq").u64(*seq);
  } else {
    o.key("result").string("rejected");
    put(o.key("reject"), std::get<CommitRejection>(x.value));
  }
}

template <typename W>
void put(W& w, const FolderName& x) {
  JsonObject o(w);
  o.key("name").string(x.name);
  // if_none is left out unless it is true. Reading treats an absent key as false (kDefaulted), so
  // a written reply reads back to the same value.
  if (x.if_none) o.key("if_none").boolean(true);
}

template <typename W>
void put(W& w, const FolderRename& x) {
  JsonObject o(w);
  o.key("folder").string(x.folder);
}

template <typename W>
void put(W& w, const HashList& x) {
  JsonObject o(w);
  // Each hash is written as a hex string, in list order with repeats kept.
  write_json_list(o.key("hashes"), x.hashes, [](W& ww, const Hash& h) { ww.hex(h.bytes); });
}

template <typename W>
void put(W& w, const Info& x) {
  JsonObject o(w);
  o.key("protocol").u64(x.protocol);
  o.key("server_version").string(x.server_version);
  o.key("head").u64(x.head);
  o.key("max_batch_bytes").u64(x.max_batch_bytes);
  // Empty optionals and a false note_groups are omitted rather than written.
  if (x.access) put(o.key("access"), *x.access);
  if (x.note_groups) o.key("note_groups").boolean(true);
  if (x.folder) o.key("folder").string(*x.folder);
}

template <typename W>
void put(W& w, const FolderAccess& x) {
  JsonObject o(w);
  o.key("folder").string(x.folder);
  put(o.key("access"), x.access);
  if (x.name) o.key("name").string(*x.name);
}

template <typename W>
void put(W& w, const Me& x) {
  JsonObject o(w);
  o.key("user").string(x.user);
  write_json_list(o.key("folders"), x.folders, [](W& ww, const FolderAccess& f) { put(ww, f); });
}

template <typename W>
void put(W& w, const UserAccess& x) {
  JsonObject o(w);
  o.key("user").string(x.user);
  put(o.key("access"), x.access);
}

template <typename W>
void put(W& w, const ConflictRow& x) {
  JsonObject o(w);
  o.key("seq").u64(x.seq);
  o.key("copy").hex(x.copy.bytes);
  o.key("object").hex(x.object.bytes);
  o.key("competing_revision").hex(x.competing_revision.bytes);
  o.key("device_name").string(x.device_name);
  o.key("time").i64(x.time);
}

// A record's to_json and json_len, both from its put.
template <typename T>
void append(const T& x, std::string& out) { json_append(out, [&](auto& w) { put(w, x); }); }
// Runs the same put through json_count, so json_len equals the length that append would write.
template <typename T>
uint64_t count(const T& x) { return json_count([&](auto& w) { put(w, x); }); }

}  // namespace

// Text input goes through the streaming reader; anything else is an already parsed value.
JsonResult<Access> access_from_json(JsonIn in) {
  if (in.is_text()) return access_from_text(in.reader());
  return access_from_value(in.value());
}

// ---- Requests ----

const FieldTable& CommitRequest::fields() {
  // Built once, on first call. A field's index is its place here: op_id 0, device 1, device_name
  // 2, ops 3.
  static const FieldTable t("struct CommitRequest",
                            {{"op_id"}, {"device"}, {"device_name"}, {"ops"}});
  return t;
}

JsonResult<CommitRequest> CommitRequest::from_json(JsonIn in) {
  CommitRequest out;
  return read_record_into(
      in, fields(), out, [&](size_t f, JsonIn v) -> JsonStatus {
        // The cases follow the table order, so the default branch is reached only for index 3,
        // ops.
        switch (f) {
          case 0: return read_id(v, out.op_id);
          case 1: return read_id(v, out.device);
          case 2: return read_text(v, out.device_name);
          default:
            // The list is emptied before its elements are appended, so it holds only the elements
            // of this one value.
            out.ops.clear();
            return read_list(v, [&](JsonIn x) -> JsonStatus {
              auto op = op_from_json(x);
              // The first op that fails to read ends the list, and its error is passed out
              // unchanged.
              if (!op) return json_fail(std::move(op.error()));
              out.ops.push_back(std::move(*op));
              return {};
            });
        }
      });
}

std::expected<CommitRequest, RequestRejection> CommitRequest::from_json_body(
    std::string_view body) {
  return read_body_record<CommitRequest>(body);
}

const FieldTable& NewFolder::fields() {
  static const FieldTable t("struct NewFolder", {{"folder"}, {"name", P::kOptional}});
  return t;
}

JsonResult<NewFolder> NewFolder::from_json(JsonIn in) {
  NewFolder out;
  return read_record_into(in, fields(), out, [&](size_t f, JsonIn v) -> JsonStatus {
    if (f == 0) return read_text(v, out.folder);
    // Index 1 is the optional name; its value, when read, goes through read_text.
    return read_optional(v, out.name, read_text);
  });
}

std::expected<NewFolder, RequestRejection> NewFolder::from_json_body(std::string_view body) {
  return read_body_record<NewFolder>(body);
}

const FieldTable& FolderName::fields() {
  // kDefaulted lets if_none be absent, which leaves the field's default of false.
  static const FieldTable t("struct FolderName", {{"name"}, {"if_none", P::kDefaulted}});
  return t;
}

JsonResult<FolderName> FolderName::from_json(JsonIn in) {
  FolderName out;
  return read_record_into(in, fields(), out, [&](size_t f, JsonIn v) -> JsonStatus {
    if (f == 0) return read_text(v, out.name);
    return read_bool(v, out.if_none);
  });
}

std::expected<FolderName, RequestRejection> FolderName::from_json_body(std::string_view body) {
  return read_body_record<FolderName>(body);
}

const FieldTable& FolderRename::fields() {
  static const FieldTable t("struct FolderRename", {{"folder"}});
  return t;
}

JsonResult<FolderRename> FolderRename::from_json(JsonIn in) {
  FolderRename out;
  // The table has a single entry, so the field index is ignored.
  return read_record_into(in, fields(), out,
                          [&](size_t, JsonIn v) -> JsonStatus { return read_text(v, out.folder); });
}

std::expected<FolderRename, RequestRejection> FolderRename::from_json_body(std::string_view body) {
  return read_body_record<FolderRename>(body);
}

const FieldTable& Grant::fields() {
  static const FieldTable t("struct Grant", {{"access"}});
  return t;
}

JsonResult<Grant> Grant::from_json(JsonIn in) {
  Grant out;
  return read_record_into(in, fields(), out, [&](size_t, JsonIn v) -> JsonStatus {
    // The same level reader serves the web API, so both APIs accept and refuse levels by the same
    // rules.
    auto a = access_from_json(v);
    if (!a) return json_fail(std::move(a.error()));
    out.access = *a;
    return {};
  });
}

std::expected<Grant, RequestRejection> Grant::from_json_body(std::string_view body) {
  return read_body_record<Grant>(body);
}

const FieldTable& HashList::fields() {
  static const FieldTable t("struct HashList", {{"hashes"}});
  return t;
}

JsonResult<HashList> HashList::from_json(JsonIn in) {
  HashList out;
  return read_record_into(in, fields(), out, [&](size_t, JsonIn v) -> JsonStatus {
    // Hashes are appended in body order with repeats kept, as the header promises for this record.
    return read_list_of(v, out.hashes, read_hash_value);
  });
}

std::expected<HashList, RequestRejection> HashList::from_json_body(std::string_view body) {
  return read_body_record<HashList>(body);
}

// ---- Replies ----

std::string revision_size_mismatch(uint64_t revision_size, uint64_t manifest_size) {
  // For example, (10, 12) gives "revision says 10 bytes, manifest says 12".
  return fmt::format("revision says {} bytes, manifest says {}", revision_size, manifest_size);
}

std::string chunk_size_mismatch(const Hash& chunk, uint64_t stored_size, uint64_t manifest_size) {
  return fmt::format("chunk {} is {} bytes, manifest says {}", chunk.fmt(), stored_size,
                     manifest_size);
}

// Each of these appends to out after whatever it already holds, and each length comes from the
// same put that writes the text.
void Change::to_json(std::string& out) const { append(*this, out); }
uint64_t Change::json_len() const { return count(*this); }
void ChangesPage::to_json(std::string& out) const {
  // A page runs to megabytes: counting it first costs less than growing the
  // text as it is written (each growth copies what is written so far into
  // fresh memory), and lets every write go straight into place.
  JsonAppender w(out, json_len());
  put(w, *this);
}
uint64_t ChangesPage::json_len() const { return count(*this); }
void CommitRejection::to_json(std::string& out) const { append(*this, out); }
uint64_t CommitRejection::json_len() const { return count(*this); }
void CommitResult::to_json(std::string& out) const { append(*this, out); }
uint64_t CommitResult::json_len() const { return count(*this); }
void FolderName::to_json(std::string& out) const { append(*this, out); }
uint64_t FolderName::json_len() const { return count(*this); }
void FolderRename::to_json(std::string& out) const { append(*this, out); }
uint64_t FolderRename::json_len() const { return count(*this); }
void HashList::to_json(std::string& out) const { append(*this, out); }
uint64_t HashList::json_len() const { return count(*this); }
void Info::to_json(std::string& out) const { append(*this, out); }
uint64_t Info::json_len() const { return count(*this); }
void FolderAccess::to_json(std::string& out) const { append(*this, out); }
uint64_t FolderAccess::json_len() const { return count(*this); }
void Me::to_json(std::string& out) const { append(*this, out); }
uint64_t Me::json_len() const { return count(*this); }
void UserAccess::to_json(std::string& out) const { append(*this, out); }
uint64_t UserAccess::json_len() const { return count(*this); }
void ConflictRow::to_json(std::string& out) const { append(*this, out); }
uint64_t ConflictRow::json_len() const { return count(*this); }

// A bare array with no wrapping object; an empty list gives "[]".
void user_access_list_to_json(const std::vector<UserAccess>& list, std::string& out) {
  JsonAppender w(out);
  write_json_list(w, list, [](JsonAppender& ww, const UserAccess& x) { put(ww, x); });
}

uint64_t user_access_list_json_len(const std::vector<UserAccess>& list) {
  JsonCounter c;
  write_json_list(c, list, [](JsonCounter& cc, const UserAccess& x) { put(cc, x); });
  return c.count();
}

namespace {

// The widest uint64, 18446744073709551615, is 20 digits long; fields set to it take the most
// digits a number can.
constexpr uint64_t kMost = std::numeric_limits<uint64_t>::max();

// rows of at most row bytes each (text aside), a comma between two, inside
// frame, with text_bytes of texts each escaped at worst.
uint64_t list_bound(uint64_t frame, uint64_t row, uint64_t rows, uint64_t more, uint64_t text_bytes) {
  // The +1 per row pays for the comma after it, which leaves one spare byte for the last row. For
  // example, frame 20, row 100 and rows 3 give 20 + 3 × 101 = 323, plus more, plus text_bytes
  // times kJsonTextExpansion. Every step saturates at the uint64 maximum instead of wrapping.
  uint64_t n = sat_add(frame, sat_mul(rows, row + 1));
  n = sat_add(n, more);
  return sat_add(n, sat_mul(text_bytes, kJsonTextExpansion));
}

}  // namespace

uint64_t changes_page_json_bound(uint64_t rows, uint64_t ops_json, uint64_t text_bytes) {
  // Counted by the writer's own counter on the longest row whose texts are
  // empty: a change's ops without operations are its "[]".
  static const uint64_t frame = ChangesPage{.changes = {}, .head = kMost}.json_len();
  // seq is at the uint64 maximum and time at the int64 minimum, -9223372036854775808, which is the
  // longest int64 text. user is set but empty so its key is counted, and all texts are empty
  // because their bytes come in through text_bytes.
  static const uint64_t row = [] {
    Change c;
    c.seq = kMost;
    c.time = std::numeric_limits<int64_t>::min();
    c.user.emplace();
    return c.json_len();
  }();
  return list_bound(frame, row, rows, ops_json, text_bytes);
}

uint64_t conflict_rows_json_bound(uint64_t rows, uint64_t text_bytes) {
  // The frame is the empty bare array. Conflict rows nest no lists, so list_bound gets 0 for more.
  static const uint64_t frame = conflict_rows_json_len({});
  static const uint64_t row = [] {
    ConflictRow c;
    c.seq = kMost;
    c.time = std::numeric_limits<int64_t>::min();
    return c.json_len();
  }();
  return list_bound(frame, row, rows, 0, text_bytes);
}

void conflict_rows_to_json(const std::vector<ConflictRow>& list, std::string& out) {
  JsonAppender w(out);
  write_json_list(w, list, [](JsonAppender& ww, const ConflictRow& x) { put(ww, x); });
}

uint64_t conflict_rows_json_len(const std::vector<ConflictRow>& list) {
  JsonCounter c;
  write_json_list(c, list, [](JsonCounter& cc, const ConflictRow& x) { put(cc, x); });
  return c.count();
}

// These overloads give other files access to the templated put, one per writer type, so both types
// of each record run the same code.
void write_json(JsonAppender& w, const Change& x) { put(w, x); }
void write_json(JsonCounter& w, const Change& x) { put(w, x); }
void write_json(JsonAppender& w, const CommitRejection& x) { put(w, x); }
void write_json(JsonCounter& w, const CommitRejection& x) { put(w, x); }
void write_json(JsonAppender& w, const FolderName& x) { put(w, x); }
void write_json(JsonCounter& w, const FolderName& x) { put(w, x); }
void write_json(JsonAppender& w, const FolderRename& x) { put(w, x); }
void write_json(JsonCounter& w, const FolderRename& x) { put(w, x); }
void write_json(JsonAppender& w, const HashList& x) { put(w, x); }
void write_json(JsonCounter& w, const HashList& x) { put(w, x); }
void write_json(JsonAppender& w, const Info& x) { put(w, x); }
void write_json(JsonCounter& w, const Info& x) { put(w, x); }
void write_json(JsonAppender& w, const FolderAccess& x) { put(w, x); }
void write_json(JsonCounter& w, const FolderAccess& x) { put(w, x); }
void write_json(JsonAppender& w, const Me& x) { put(w, x); }
void write_json(JsonCounter& w, const Me& x) { put(w, x); }
void write_json(JsonAppender& w, const UserAccess& x) { put(w, x); }
void write_json(JsonCounter& w, const UserAccess& x) { put(w, x); }
void write_json(JsonAppender& w, const ConflictRow& x) { put(w, x); }
void write_json(JsonCounter& w, const ConflictRow& x) { put(w, x); }

}  // namespace tolvo::protocol
