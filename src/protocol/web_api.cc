/*
 * Reads web API request bodies into request records and writes reply records as JSON. Each request
 * type has a static FieldTable naming its keys, some marked kOptional, and a from_json that hands
 * read_record or read_record_into a callback called with a field's index in that table and its
 * value; from_json_body wraps it through read_body_record. Each reply type has one templated put
 * that drives a JsonObject over any writer W, and the same put runs with JsonAppender to write the
 * text and with JsonCounter to measure it, so to_json and json_len go field by field alike. The
 * two *_json_bound functions size listings from a widest row computed once on first use.
 */
#include "protocol/web_api.h"

#include "protocol/record_json.h"
#include "util/error.h"
#include "util/saturating.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace tolvo::protocol {

namespace {

using P = FieldTable::Presence;

// A plain named function with the (JsonIn, Id&) shape, to pass where read_list_of and
// read_optional take a reader.
JsonStatus read_id_value(JsonIn in, Id& id) { return read_id(in, id); }

// Access has no empty state: read straight into the optional.
JsonStatus read_access_value(JsonIn in, std::optional<Access>& out) {
  // On failure the error from access_from_json is moved into json_fail, and out is left untouched.
  auto a = access_from_json(in);
  if (!a) return json_fail(std::move(a.error()));
  out = *a;
  return {};
}

template <typename W>
void put(W& w, const PathStep& x) {
  // A path step is its object id as hex and its display text.
  JsonObject o(w);
  o.key("object").hex(x.object.bytes);
  o.key("display").string(x.display);
}

// ObjectKind::fmt() without making a string, for a listing's every row.
std::string_view kind_text(ObjectKind kind) {
  switch (kind.value()) {
    case ObjectKind::kFile: return "file";
    case ObjectKind::kDir: return "dir";
    case ObjectKind::kSymlink: return "symlink";
  }
  // Any value outside the three cases ends in fatal, so no row is ever written with an unknown
  // kind.
  fatal("an object kind is file, dir or symlink");
}

template <typename W>
void put(W& w, const WebItemRef& x) {
  // Absent optionals (name, size, target, target_display) leave their key out entirely; none is
  // written as null. name and target are raw bytes and go out as base64, while display is JSON
  // text.
  JsonObject o(w);
  o.key("object").hex(x.object.bytes);
  o.key("revision").hex(x.revision.bytes);
  o.key("kind").string(kind_text(x.kind));
  if (x.name) o.key("name").base64(*x.name);
  o.key("display").string(x.display);
  if (x.size) o.key("size").u64(*x.size);
  write_json(o.key("mtime"), x.mtime);
  o.key("mode").u64(x.mode);
  if (x.target) o.key("target").base64(*x.target);
  if (x.target_display) o.key("target_display").string(*x.target_display);
}

template <typename W>
void put(W& w, const WebItem& x) {
  // Turns an owned optional string into an optional view of it, for the WebItemRef fields.
  const auto view = [](const std::optional<std::string>& s) {
    return s ? std::optional<std::string_view>(*s) : std::nullopt;
  };
  // An owned WebItem is written by viewing it as a WebItemRef, so both share one writer. The
  // temporary lives to the end of the full expression, which covers the whole put.
  put(w, WebItemRef{
             .object = x.object,
             .revision = x.revision,
             .kind = x.kind,
             .name = x.name ? std::optional<std::string_view>(x.name->bytes()) : std::nullopt,
             .display = x.display,
             .size = x.size,
             .mtime = x.mtime,
             .mode = x.mode,
             .target = view(x.target),
             .target_display = view(x.target_display),
         });
}

template <typename W>
void put(W& w, const ItemView& x) {
  JsonObject o(w);
  put(o.key("item"), x.item);
  // The steps are written as a JSON list in the order x.path holds them.
  write_json_list(o.key("path"), x.path, [](W& ww, const PathStep& p) { put(ww, p); });
  o.key("access").string(x.access.fmt());
}

template <typename W>
void put(W& w, const DirView& x) {
  JsonObject o(w);
  put(o.key("dir"), x.dir);
  write_json_list(o.key("path"), x.path, [](W& ww, const PathStep& p) { put(ww, p); });
  write_json_list(o.key("entries"), x.entries, [](W& ww, const WebItem& e) { put(ww, e); });
  o.key("access").string(x.access.fmt());
}

template <typename W>
void put(W& w, const LinkInfo& x) {
  JsonObject o(w);
  put(o.key("item"), x.item);
  // expires appears only when set; there is no key when the link does not expire.
  if (x.expires) o.key("expires").i64(*x.expires);
}

template <typename W>
void put(W& w, const HistoryEntry& x) {
  JsonObject o(w);
  o.key("revision").hex(x.revision.bytes);
  o.key("seq").u64(x.seq);
  o.key("time").i64(x.time);
  if (x.user) o.key("user").string(*x.user);
  o.key("device_name").string(x.device_name);
  o.key("kind").string(x.kind.fmt());
  if (x.size) o.key("size").u64(*x.size);
  o.key("mode").u64(x.mode);
  write_json(o.key("mtime"), x.mtime);
}

template <typename W>
void put(W& w, const HistoryReply& x) {
  JsonObject o(w);
  write_json_list(o.key("revisions"), x.revisions,
                  [](W& ww, const HistoryEntry& e) { put(ww, e); });
}

template <typename W>
void put(W& w, const SharedWithMe& x) {
  JsonObject o(w);
  o.key("id").hex(x.id.bytes);
  put(o.key("item"), x.item);
  o.key("by").string(x.by);
  o.key("access").string(x.access.fmt());
  if (x.expires) o.key("expires").i64(*x.expires);
}

template <typename W>
void put(W& w, const SharedReply& x) {
  JsonObject o(w);
  write_json_list(o.key("shares"), x.shares, [](W& ww, const SharedWithMe& s) { put(ww, s); });
}

template <typename W>
void put(W& w, const TicketReply& x) {
  JsonObject o(w);
  o.key("ticket").string(x.ticket);
  o.key("expires_in").u64(x.expires_in);
}

template <typename W>
void put(W& w, const UsersReply& x) {
  JsonObject o(w);
  // Each user is a bare JSON string in the list, not an object.
  write_json_list(o.key("users"), x.users, [](W& ww, const std::string& u) { ww.string(u); });
}

template <typename W>
void put(W& w, const MkdirReply& x) {
  JsonObject o(w);
  o.key("object").hex(x.object.bytes);
  o.key("seq").u64(x.seq);
}

template <typename W>
void put(W& w, const SeqReply& x) {
  JsonObject o(w);
  o.key("seq").u64(x.seq);
}

template <typename W>
void put(W& w, const DeleteReply& x) {
  JsonObject o(w);
  o.key("seq").u64(x.seq);
  o.key("objects").u64(x.objects);
}

template <typename W>
void put(W& w, const RestoreReply& x) {
  JsonObject o(w);
  o.key("seq").u64(x.seq);
  o.key("revision").hex(x.revision.bytes);
}

template <typename W>
void put(W& w, const UploadCreated& x) {
  JsonObject o(w);
  o.key("id").string(x.id);
}

template <typename W>
void put(W& w, const PartReceived& x) {
  JsonObject o(w);
  o.key("received").u64(x.received);
}

template <typename W>
void put(W& w, const UploadDone& x) {
  JsonObject o(w);
  o.key("object").hex(x.object.bytes);
  o.key("revision").hex(x.revision.bytes);
  o.key("seq").u64(x.seq);
}

template <typename W>
void put(W& w, const UploadStatus& x) {
  JsonObject o(w);
  o.key("id").string(x.id);
  o.key("size").u64(x.size);
  o.key("received").u64(x.received);
  // upload_state_text maps the state to one of its four words.
  o.key("state").string(upload_state_text(x.state));
  o.key("stored").u64(x.stored);
  // The done record nests as an object, and only once it is present.
  if (x.done) put(o.key("done"), *x.done);
  if (x.error) o.key("error").string(*x.error);
}

template <typename W>
void put(W& w, const UploadCommitReply& x) {
  JsonObject o(w);
  o.key("state").string(upload_state_text(x.state));
}

template <typename W>
void put(W& w, const DeletedEntry& x) {
  JsonObject o(w);
  o.key("object").hex(x.object.bytes);
  o.key("kind").string(x.kind.fmt());
  o.key("display").string(x.display);
  o.key("path").string(x.path);
  o.key("seq").u64(x.seq);
  o.key("time").i64(x.time);
  if (x.user) o.key("user").string(*x.user);
  o.key("device_name").string(x.device_name);
  o.key("size").u64(x.size);
  o.key("files").u64(x.files);
}

template <typename W>
void put(W& w, const DeletedReply& x) {
  JsonObject o(w);
  write_json_list(o.key("items"), x.items, [](W& ww, const DeletedEntry& e) { put(ww, e); });
  // complete is always written, true or false, after the items.
  o.key("complete").boolean(x.complete);
}

template <typename W>
void put(W& w, const UndeletedEntry& x) {
  JsonObject o(w);
  o.key("object").hex(x.object.bytes);
  o.key("display").string(x.display);
  o.key("path").string(x.path);
  o.key("renamed").boolean(x.renamed);
}

template <typename W>
void put(W& w, const UndeleteReply& x) {
  JsonObject o(w);
  o.key("seq").u64(x.seq);
  write_json_list(o.key("items"), x.items, [](W& ww, const UndeletedEntry& e) { put(ww, e); });
}

template <typename W>
void put(W& w, const WebShare& x) {
  JsonObject o(w);
  o.key("id").hex(x.id.bytes);
  o.key("object").hex(x.object.bytes);
  o.key("kind").string(x.kind.fmt());
  if (x.path) o.key("path").string(*x.path);
  if (x.user) o.key("user").string(*x.user);
  o.key("access").string(x.access.fmt());
  o.key("by").string(x.by);
  o.key("created").i64(x.created);
  if (x.expires) o.key("expires").i64(*x.expires);
  if (x.link) o.key("link").string(*x.link);
  if (x.url) o.key("url").string(*x.url);
}

template <typename W>
void put(W& w, const SharesReply& x) {
  JsonObject o(w);
  write_json_list(o.key("shares"), x.shares, [](W& ww, const WebShare& s) { put(ww, s); });
}

// A record's to_json and json_len, both from its put.
template <typename T>
void append(const T& x, std::string& out) { json_append(out, [&](auto& w) { put(w, x); }); }
// json_count runs put over a writer that only measures, so nothing is stored.
template <typename T>
uint64_t count(const T& x) { return json_count([&](auto& w) { put(w, x); }); }
// For the listings, which run to megabytes: counting first costs less than
// growing the text as it is written (each growth copies what is written so
// far into fresh memory), and every write goes straight into place.
template <typename T>
void append_counted(const T& x, std::string& out) {
  // The appender is given the counted size before put writes into it; count and put walk the same
  // fields, so the text fits the size.
  JsonAppender w(out, count(x));
  put(w, x);
}

}  // namespace

// ---- Requests ----

const FieldTable& Undelete::fields() {
  // One key only, so the callback below ignores the field index.
  static const FieldTable t("struct Undelete", {{"objects"}});
  return t;
}

JsonResult<Undelete> Undelete::from_json(JsonIn in) {
  Undelete out;
  return read_record_into(in, fields(), out, [&](size_t, JsonIn v) -> JsonStatus {
    // Each element of the objects list is read as an id through read_id_value.
    return read_list_of(v, out.objects, read_id_value);
  });
}

std::expected<Undelete, RequestRejection> Undelete::from_json_body(std::string_view body) {
  return read_body_record<Undelete>(body);
}

const FieldTable& NewShare::fields() {
  // The callback's switch keys on this order: 0 object, 1 user, 2 access, 3 expires. Adding or
  // reordering a key here means changing the switch too.
  static const FieldTable t("struct NewShare", {{"object"},
                                                {"user", P::kOptional},
                                                {"access", P::kOptional},
                                                {"expires", P::kOptional}});
  return t;
}

JsonResult<NewShare> NewShare::from_json(JsonIn in) {
  NewShare out;
  return read_record_into(in, fields(), out, [&](size_t f, JsonIn v) -> JsonStatus {
    switch (f) {
      case 0: return read_id(v, out.object);
      case 1: return read_optional(v, out.user, read_text);
      case 2: return read_optional(v, out.access, read_access_value);
      // default takes index 3, expires, the only one left.
      default: return read_optional(v, out.expires, read_i64);
    }
  });
}

std::expected<NewShare, RequestRejection> NewShare::from_json_body(std::string_view body) {
  return read_body_record<NewShare>(body);
}

const FieldTable& SignIn::fields() {
  static const FieldTable t("struct SignIn", {{"token", P::kOptional}, {"ticket", P::kOptional}});
  return t;
}

JsonResult<SignIn> SignIn::from_json(JsonIn in) {
  SignIn out;
  return read_record_into(in, fields(), out, [&](size_t f, JsonIn v) -> JsonStatus {
    // Index 0 fills token and any other index fills ticket; both are read as text when present.
    return read_optional(v, f == 0 ? out.token : out.ticket, read_text);
  });
}

std::expected<SignIn, RequestRejection> SignIn::from_json_body(std::string_view body) {
  return read_body_record<SignIn>(body);
}

const FieldTable& Mkdir::fields() {
  static const FieldTable t("struct Mkdir", {{"parent"}, {"name"}});
  return t;
}

JsonResult<Mkdir> Mkdir::from_json(JsonIn in) {
  // The fields are read into locals, and the record is built only after read_record has succeeded.
  Id parent;
  std::optional<Name> name;
  if (auto s = read_record(in, fields(), [&](size_t f, JsonIn v) -> JsonStatus {
        if (f == 0) return read_id(v, parent);
        return read_name(v, name);
      });
      !s) {
    return json_fail(std::move(s.error()));
  }
  // *name is read without a check, so this counts on read_record failing whenever the name key was
  // not given.
  return Mkdir{parent, std::move(*name)};
}

std::expected<Mkdir, RequestRejection> Mkdir::from_json_body(std::string_view body) {
  return read_body_record<Mkdir>(body);
}

const FieldTable& MoveRequest::fields() {
  static const FieldTable t("struct MoveRequest", {{"object"}, {"from"}, {"to"}});
  return t;
}

JsonResult<MoveRequest> MoveRequest::from_json(JsonIn in) {
  Id object;
  std::optional<Link> from, to;
  if (auto s = read_record(in, fields(), [&](size_t f, JsonIn v) -> JsonStatus {
        switch (f) {
          case 0: return read_id(v, object);
          // take_json moves the link from link_from_json into from, or returns its error.
          case 1: return take_json(link_from_json(v), from);
          default: return take_json(link_from_json(v), to);
        }
      });
      !s) {
    return json_fail(std::move(s.error()));
  }
  // from and to are dereferenced unchecked, which counts on read_record failing when either key is
  // absent.
  return MoveRequest{object, std::move(*from), std::move(*to)};
}

std::expected<MoveRequest, RequestRejection> MoveRequest::from_json_body(std::string_view body) {
  return read_body_record<MoveRequest>(body);
}

const FieldTable& DeleteRequest::fields() {
  static const FieldTable t("struct DeleteRequest",
                            {{"object"}, {"link"}, {"base", P::kOptional}});
  return t;
}

JsonResult<DeleteRequest> DeleteRequest::from_json(JsonIn in) {
  Id object;
  std::optional<Link> link;
  std::optional<Id> base;
  if (auto s = read_record(in, fields(), [&](size_t f, JsonIn v) -> JsonStatus {
        switch (f) {
          case 0: return read_id(v, object);
          case 1: return take_json(link_from_json(v), link);
          // base may be left empty; it is passed on as an optional.
          default: return read_optional(v, base, read_id_value);
        }
      });
      !s) {
    return json_fail(std::move(s.error()));
  }
  return DeleteRequest{object, std::move(*link), base};
}

std::expected<DeleteRequest, RequestRejection> DeleteRequest::from_json_body(
    std::string_view body) {
  return read_body_record<DeleteRequest>(body);
}

const FieldTable& UploadStart::fields() {
  static const FieldTable t("struct UploadStart", {{"parent"},
                                                   {"name"},
                                                   {"size"},
                                                   {"mtime", P::kOptional},
                                                   {"replace", P::kOptional}});
  return t;
}

JsonResult<UploadStart> UploadStart::from_json(JsonIn in) {
  Id parent;
  std::optional<Name> name;
  // Starts at 0, but the size key is listed without kOptional, and the record is built only once
  // reading succeeded.
  uint64_t size = 0;
  std::optional<Timestamp> mtime;
  std::optional<Id> replace;
  if (auto s = read_record(in, fields(), [&](size_t f, JsonIn v) -> JsonStatus {
        switch (f) {
          case 0: return read_id(v, parent);
          case 1: return read_name(v, name);
          case 2: return read_u64(v, size);
          case 3:
            // timestamp_from_json returns a result, not a status, so it is wrapped in the (JsonIn,
            // T&) reader shape that read_optional needs.
            return read_optional(v, mtime, [](JsonIn x, Timestamp& t) {
              return take_json(timestamp_from_json(x), t);
            });
          default: return read_optional(v, replace, read_id_value);
        }
      });
      !s) {
    return json_fail(std::move(s.error()));
  }
  return UploadStart{parent, std::move(*name), size, mtime, replace};
}

std::expected<UploadStart, RequestRejection> UploadStart::from_json_body(std::string_view body) {
  return read_body_record<UploadStart>(body);
}

const FieldTable& RestoreRequest::fields() {
  static const FieldTable t("struct RestoreRequest", {{"object"}, {"revision"}});
  return t;
}

JsonResult<RestoreRequest> RestoreRequest::from_json(JsonIn in) {
  RestoreRequest out;
  return read_record_into(in, fields(), out, [&](size_t f, JsonIn v) -> JsonStatus {
    // Index 0 is object and 1 is revision, both ids.
    return read_id(v, f == 0 ? out.object : out.revision);
  });
}

std::expected<RestoreRequest, RequestRejection> RestoreRequest::from_json_body(
    std::string_view body) {
  return read_body_record<RestoreRequest>(body);
}

// ---- Replies ----

std::string_view upload_state_text(UploadState s) {
  switch (s) {
    case UploadState::kReceiving: return "receiving";
    case UploadState::kStoring: return "storing";
    case UploadState::kDone: return "done";
    case UploadState::kFailed: return "failed";
  }
  // Reached only for a value outside the four enumerators; it reads as "failed" rather than ending
  // the program, unlike kind_text.
  return "failed";
}

std::string public_link_url(std::string_view base, std::string_view token) {
  // The token is joined after "/s/": base "B" and token "t" give "B/s/t". A base that ends in a
  // slash yields "//".
  return fmt::format("{}/s/{}", base, token);
}

void WebItem::to_json(std::string& out) const { append(*this, out); }
uint64_t WebItem::json_len() const { return count(*this); }
void ItemView::to_json(std::string& out) const { append(*this, out); }
uint64_t ItemView::json_len() const { return count(*this); }
// DirView and DeletedReply, the listings, count first and then write (append_counted); every other
// reply appends directly.
void DirView::to_json(std::string& out) const { append_counted(*this, out); }
uint64_t DirView::json_len() const { return count(*this); }
void LinkInfo::to_json(std::string& out) const { append(*this, out); }
uint64_t LinkInfo::json_len() const { return count(*this); }
void HistoryEntry::to_json(std::string& out) const { append(*this, out); }
uint64_t HistoryEntry::json_len() const { return count(*this); }
void HistoryReply::to_json(std::string& out) const { append(*this, out); }
uint64_t HistoryReply::json_len() const { return count(*this); }
void SharedWithMe::to_json(std::string& out) const { append(*this, out); }
uint64_t SharedWithMe::json_len() const { return count(*this); }
void SharedReply::to_json(std::string& out) const { append(*this, out); }
uint64_t SharedReply::json_len() const { return count(*this); }
void PathStep::to_json(std::string& out) const { append(*this, out); }
uint64_t PathStep::json_len() const { return count(*this); }
void TicketReply::to_json(std::string& out) const { append(*this, out); }
uint64_t TicketReply::json_len() const { return count(*this); }
void UsersReply::to_json(std::string& out) const { append(*this, out); }
uint64_t UsersReply::json_len() const { return count(*this); }
void MkdirReply::to_json(std::string& out) const { append(*this, out); }
uint64_t MkdirReply::json_len() const { return count(*this); }
void SeqReply::to_json(std::string& out) const { append(*this, out); }
uint64_t SeqReply::json_len() const { return count(*this); }
void DeleteReply::to_json(std::string& out) const { append(*this, out); }
uint64_t DeleteReply::json_len() const { return count(*this); }
void RestoreReply::to_json(std::string& out) const { append(*this, out); }
uint64_t RestoreReply::json_len() const { return count(*this); }
void UploadCreated::to_json(std::string& out) const { append(*this, out); }
uint64_t UploadCreated::json_len() const { return count(*this); }
void PartReceived::to_json(std::string& out) const { append(*this, out); }
uint64_t PartReceived::json_len() const { return count(*this); }
void UploadDone::to_json(std::string& out) const { append(*this, out); }
uint64_t UploadDone::json_len() const { return count(*this); }
void UploadStatus::to_json(std::string& out) const { append(*this, out); }
uint64_t UploadStatus::json_len() const { return count(*this); }
void UploadCommitReply::to_json(std::string& out) const { append(*this, out); }
uint64_t UploadCommitReply::json_len() const { return count(*this); }
void DeletedEntry::to_json(std::string& out) const { append(*this, out); }
uint64_t DeletedEntry::json_len() const { return count(*this); }
void DeletedReply::to_json(std::string& out) const { append_counted(*this, out); }
uint64_t DeletedReply::json_len() const { return count(*this); }
void UndeletedEntry::to_json(std::string& out) const { append(*this, out); }
uint64_t UndeletedEntry::json_len() const { return count(*this); }
void UndeleteReply::to_json(std::string& out) const { append(*this, out); }
uint64_t UndeleteReply::json_len() const { return count(*this); }
void WebShare::to_json(std::string& out) const { append(*this, out); }
uint64_t WebShare::json_len() const { return count(*this); }
void SharesReply::to_json(std::string& out) const { append(*this, out); }
uint64_t SharesReply::json_len() const { return count(*this); }

// These overloads let other code embed the records in its own JSON with either writer; WebItemRef
// has only the appender form.
void write_json(JsonAppender& w, const WebItem& x) { put(w, x); }
void write_json(JsonCounter& w, const WebItem& x) { put(w, x); }
void write_json(JsonAppender& w, const WebItemRef& x) { put(w, x); }
void write_json(JsonAppender& w, const HistoryEntry& x) { put(w, x); }
void write_json(JsonCounter& w, const HistoryEntry& x) { put(w, x); }
void write_json(JsonAppender& w, const SharedWithMe& x) { put(w, x); }
void write_json(JsonCounter& w, const SharedWithMe& x) { put(w, x); }
void write_json(JsonAppender& w, const PathStep& x) { put(w, x); }
void write_json(JsonCounter& w, const PathStep& x) { put(w, x); }
void write_json(JsonAppender& w, const UploadDone& x) { put(w, x); }
void write_json(JsonCounter& w, const UploadDone& x) { put(w, x); }
void write_json(JsonAppender& w, const DeletedEntry& x) { put(w, x); }
void write_json(JsonCounter& w, const DeletedEntry& x) { put(w, x); }
void write_json(JsonAppender& w, const UndeletedEntry& x) { put(w, x); }
void write_json(JsonCounter& w, const UndeletedEntry& x) { put(w, x); }
void write_json(JsonAppender& w, const WebShare& x) { put(w, x); }
void write_json(JsonCounter& w, const WebShare& x) { put(w, x); }

namespace {

// The widest numbers a timestamp can hold: int64 min takes 20 characters with its sign, and uint32
// max takes 10 digits.
constexpr Timestamp kWidestTime{std::numeric_limits<int64_t>::min(), std::numeric_limits<uint32_t>::max()};

// The longest JSON of the rows row_of(kind) makes, over every kind.
template <typename RowOf>
uint64_t widest_over_kinds(RowOf row_of) {
  // Every kind is tried because the row's text differs by kind, and the widest of them is kept.
  uint64_t most = 0;
  for (ObjectKind kind : {ObjectKind::kFile, ObjectKind::kDir, ObjectKind::kSymlink})
    most = std::max(most, row_of(kind).json_len());
  return most;
}

}  // namespace

uint64_t web_items_json_bound(uint64_t rows, uint64_t bytes) {
  // Each text counted at one byte: base64 of n bytes takes at most 4 more
  // than base64 of one per byte past it, display text at most
  // kJsonTextExpansion per byte.
  static const uint64_t row = widest_over_kinds([](ObjectKind kind) {
    // Every optional is set, each text is one byte long and each number is at its widest, so the
    // longest fixed part is counted; the text lengths come in through bytes.
    return WebItem{
        .object = Id{},
        .revision = Id{},
        .kind = kind,
        .name = *Name::make("x"),
        .display = "x",
        .size = std::numeric_limits<uint64_t>::max(),
        .mtime = kWidestTime,
        .mode = std::numeric_limits<uint32_t>::max(),
        .target = "x",
        .target_display = "x",
    };
  });
  // One byte more than the widest row for each row, plus the text bytes times kWebItemExpansion.
  // sat_mul and sat_add stop at the uint64 maximum rather than wrapping.
  return sat_add(sat_mul(rows, row + 1), sat_mul(bytes, kWebItemExpansion));
}

uint64_t history_entries_json_bound(uint64_t rows, uint64_t text_bytes) {
  // user and device_name are empty here; user is still set so that its key is counted, and their
  // text comes in through text_bytes.
  static const uint64_t row = widest_over_kinds([](ObjectKind kind) {
    return HistoryEntry{
        .revision = Id{},
        .seq = std::numeric_limits<uint64_t>::max(),
        .time = std::numeric_limits<int64_t>::min(),
        .user = std::string(),
        .device_name = std::string(),
        .kind = kind,
        .size = std::numeric_limits<uint64_t>::max(),
        .mode = std::numeric_limits<uint32_t>::max(),
        .mtime = kWidestTime,
    };
  });
  // The same shape as web_items_json_bound, but the text bytes are scaled by kJsonTextExpansion,
  // since every text here is written as JSON text.
  return sat_add(sat_mul(rows, row + 1), sat_mul(text_bytes, kJsonTextExpansion));
}

}  // namespace tolvo::protocol
