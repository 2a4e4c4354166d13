#include "protocol/sync_api.h"

#include <fmt/format.h>

#include <utility>

#include "protocol/op_json.h"

namespace tolvo::protocol {

namespace {

using P = FieldTable::Presence;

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
  return read_scalar(in, "unit variant", [](const JsonValue& v) -> JsonStatus {
    if (v.is_null()) return {};
    return json_fail(invalid_type(v, "unit variant"));
  });
}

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

JsonResult<Access> access_from_text(JsonReader& r) {
  auto c = r.peek();
  if (!c) return json_fail(r.syntax_at_peek("EOF while parsing a value"));
  if (*c == '"') {
    std::string text;
    if (auto s = r.read_string(text); !s) return json_fail(std::move(s.error()));
    if (auto a = level_of(text)) return *a;
    return json_fail(r.shape_here(no_level(text).message));
  }
  if (*c != '{') return json_fail(r.syntax_at_peek("expected value"));
  if (auto s = r.begin_object(); !s) return json_fail(std::move(s.error()));
  std::string key;
  auto more = r.next_key(true, key);
  if (!more) return json_fail(std::move(more.error()));
  if (!*more) return json_fail(r.syntax_at_peek("expected value"));
  auto level = level_of(key);
  if (!level) return json_fail(r.shape_here(no_level(key).message));
  if (auto s = r.expect_colon(); !s) return json_fail(std::move(s.error()));
  if (auto s = expect_unit(JsonIn::text(r)); !s) return json_fail(std::move(s.error()));
  auto after = r.peek();
  if (!after) return json_fail(r.syntax_at_peek("EOF while parsing an object"));
  if (*after != '}') return json_fail(r.syntax_at_peek("expected value"));
  r.end_object();
  return *level;
}

JsonStatus read_hash_value(JsonIn in, Hash& h) { return read_hash(in, h); }

template <typename W>
void put(W& w, Access a) {
  w.string(a.fmt());
}

// Rejections are written once per refused batch; the counter takes the
// length of the written text, so it cannot drift from it.
void put_reject(JsonAppender& w, const OpReject& r) { write_json(w, r); }
void put_reject(JsonCounter& w, const OpReject& r) {
  std::string text;
  JsonAppender a(text);
  write_json(a, r);
  for (char c : text) w.punct(c);
}

template <typename W>
void put(W& w, const Change& x) {
  w.punct('{');
  w.key("seq");
  w.u64(x.seq);
  w.punct(',');
  w.key("op_id");
  w.hex(x.op_id.bytes);
  w.punct(',');
  w.key("device");
  w.hex(x.device.bytes);
  w.punct(',');
  w.key("device_name");
  w.string(x.device_name);
  w.punct(',');
  w.key("time");
  w.i64(x.time);
  w.punct(',');
  w.key("ops");
  write_json_list(w, x.ops, [](W& ww, const Op& op) { write_json(ww, op); });
  if (x.user) {
    w.punct(',');
    w.key("user");
    w.string(*x.user);
  }
  w.punct('}');
}

template <typename W>
void put(W& w, const ChangesPage& x) {
  w.punct('{');
  w.key("changes");
  write_json_list(w, x.changes, [](W& ww, const Change& c) { put(ww, c); });
  w.punct(',');
  w.key("head");
  w.u64(x.head);
  w.punct('}');
}

template <typename W>
void put(W& w, const CommitRejection& x) {
  w.punct('{');
  w.key("kind");
  if (const auto* op = std::get_if<CommitRejection::OpRefused>(&x.value)) {
    w.string("op");
    w.punct(',');
    w.key("op_index");
    w.u64(op->op_index);
    w.punct(',');
    w.key("reason");
    put_reject(w, op->reason);
  } else if (const auto* m = std::get_if<CommitRejection::MissingChunk>(&x.value)) {
    w.string("missing_chunk");
    w.punct(',');
    w.key("hash");
    w.hex(m->hash.bytes);
  } else {
    const auto& b = std::get<CommitRejection::BadManifest>(x.value);
    w.string("bad_manifest");
    w.punct(',');
    w.key("hash");
    w.hex(b.hash.bytes);
    w.punct(',');
    w.key("message");
    w.string(b.message);
  }
  w.punct('}');
}

template <typename W>
void put(W& w, const CommitResult& x) {
  w.punct('{');
  w.key("result");
  if (const auto* seq = std::get_if<uint64_t>(&x.value)) {
    w.string("committed");
    w.punct(',');
    w.key("seq");
    w.u64(*seq);
  } else {
    w.string("rejected");
    w.punct(',');
    w.key("reject");
    put(w, std::get<CommitRejection>(x.value));
  }
  w.punct('}');
}

template <typename W>
void put(W& w, const FolderName& x) {
  w.punct('{');
  w.key("name");
  w.string(x.name);
  if (x.if_none) {
    w.punct(',');
    w.key("if_none");
    w.boolean(true);
  }
  w.punct('}');
}

template <typename W>
void put(W& w, const FolderRename& x) {
  w.punct('{');
  w.key("folder");
  w.string(x.folder);
  w.punct('}');
}

template <typename W>
void put(W& w, const HashList& x) {
  w.punct('{');
  w.key("hashes");
  write_json_list(w, x.hashes, [](W& ww, const Hash& h) { ww.hex(h.bytes); });
  w.punct('}');
}

template <typename W>
void put(W& w, const Info& x) {
  w.punct('{');
  w.key("protocol");
  w.u64(x.protocol);
  w.punct(',');
  w.key("server_version");
  w.string(x.server_version);
  w.punct(',');
  w.key("head");
  w.u64(x.head);
  w.punct(',');
  w.key("max_batch_bytes");
  w.u64(x.max_batch_bytes);
  if (x.access) {
    w.punct(',');
    w.key("access");
    put(w, *x.access);
  }
  if (x.note_groups) {
    w.punct(',');
    w.key("note_groups");
    w.boolean(true);
  }
  if (x.folder) {
    w.punct(',');
    w.key("folder");
    w.string(*x.folder);
  }
  w.punct('}');
}

template <typename W>
void put(W& w, const FolderAccess& x) {
  w.punct('{');
  w.key("folder");
  w.string(x.folder);
  w.punct(',');
  w.key("access");
  put(w, x.access);
  if (x.name) {
    w.punct(',');
    w.key("name");
    w.string(*x.name);
  }
  w.punct('}');
}

template <typename W>
void put(W& w, const Me& x) {
  w.punct('{');
  w.key("user");
  w.string(x.user);
  w.punct(',');
  w.key("folders");
  write_json_list(w, x.folders, [](W& ww, const FolderAccess& f) { put(ww, f); });
  w.punct('}');
}

template <typename W>
void put(W& w, const UserAccess& x) {
  w.punct('{');
  w.key("user");
  w.string(x.user);
  w.punct(',');
  w.key("access");
  put(w, x.access);
  w.punct('}');
}

template <typename W>
void put(W& w, const ConflictRow& x) {
  w.punct('{');
  w.key("seq");
  w.u64(x.seq);
  w.punct(',');
  w.key("copy");
  w.hex(x.copy.bytes);
  w.punct(',');
  w.key("object");
  w.hex(x.object.bytes);
  w.punct(',');
  w.key("competing_revision");
  w.hex(x.competing_revision.bytes);
  w.punct(',');
  w.key("device_name");
  w.string(x.device_name);
  w.punct(',');
  w.key("time");
  w.i64(x.time);
  w.punct('}');
}

template <typename T>
void append(const T& x, std::string& out) {
  JsonAppender w(out);
  put(w, x);
}

template <typename T>
uint64_t count(const T& x) {
  JsonCounter c;
  put(c, x);
  return c.count();
}

}  // namespace

JsonResult<Access> access_from_json(JsonIn in) {
  if (in.is_text()) return access_from_text(in.reader());
  return access_from_value(in.value());
}

// ---- Requests ----

const FieldTable& CommitRequest::fields() {
  static const FieldTable t("struct CommitRequest",
                            {{"op_id"}, {"device"}, {"device_name"}, {"ops"}});
  return t;
}

JsonResult<CommitRequest> CommitRequest::from_json(JsonIn in) {
  CommitRequest out;
  return read_record_into(
      in, fields(), out, [&](size_t f, JsonIn v) -> JsonStatus {
        switch (f) {
          case 0: return read_id(v, out.op_id);
          case 1: return read_id(v, out.device);
          case 2: return read_text(v, out.device_name);
          default:
            out.ops.clear();
            return read_list(v, [&](JsonIn x) -> JsonStatus {
              auto op = op_from_json(x);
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
    return read_optional(v, out.name, read_text);
  });
}

std::expected<NewFolder, RequestRejection> NewFolder::from_json_body(std::string_view body) {
  return read_body_record<NewFolder>(body);
}

const FieldTable& FolderName::fields() {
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
    return read_list_of(v, out.hashes, read_hash_value);
  });
}

std::expected<HashList, RequestRejection> HashList::from_json_body(std::string_view body) {
  return read_body_record<HashList>(body);
}

// ---- Replies ----

std::string revision_size_mismatch(uint64_t revision_size, uint64_t manifest_size) {
  return fmt::format("revision says {} bytes, manifest says {}", revision_size, manifest_size);
}

std::string chunk_size_mismatch(const Hash& chunk, uint64_t stored_size, uint64_t manifest_size) {
  return fmt::format("chunk {} is {} bytes, manifest says {}", chunk.fmt(), stored_size,
                     manifest_size);
}

void Change::to_json(std::string& out) const { append(*this, out); }
uint64_t Change::json_len() const { return count(*this); }
void ChangesPage::to_json(std::string& out) const { append(*this, out); }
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

void user_access_list_to_json(const std::vector<UserAccess>& list, std::string& out) {
  JsonAppender w(out);
  write_json_list(w, list, [](JsonAppender& ww, const UserAccess& x) { put(ww, x); });
}

uint64_t user_access_list_json_len(const std::vector<UserAccess>& list) {
  JsonCounter c;
  write_json_list(c, list, [](JsonCounter& cc, const UserAccess& x) { put(cc, x); });
  return c.count();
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
