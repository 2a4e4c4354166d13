// The request and reply bodies of the web API that the browser client uses.
//
// The same contract as sync_api.h: request records read through the record
// frame (object or array form; an optional field is none when absent or null,
// and optional elements may be left off the array's end), with field_of,
// fields, from_json, from_json_body and kBodyLimit; reply records written
// compact by write_json / to_json, counted by json_len, optional keys left
// out and lists always written.
//
// The readers check no meaning: an empty objects list, a SignIn with neither
// or both fields, an expires in the past all read; the handlers decide.
//
// SignIn's token and ticket are secrets: no refusal repeats a text the
// reader took, and nothing here logs or prints a body.
//
// Texts of replies (display, path, device_name, user, ...) are user
// controlled; the browser must insert them as text, never as markup.
#ifndef TOLVO_PROTOCOL_WEB_API_H_
#define TOLVO_PROTOCOL_WEB_API_H_

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/access.h"
#include "protocol/id.h"
#include "protocol/json_record.h"
#include "protocol/json_writer.h"
#include "protocol/name.h"
#include "protocol/record.h"
#include "protocol/request.h"
#include "protocol/sync_api.h"

namespace tolvo::protocol {

// How long a sign-in ticket stays usable, in seconds.
inline constexpr uint64_t kTicketSeconds = 120;

// ---- Requests ----

// Body of POST /v1/ns/{ns}/undelete.
struct Undelete {
  std::vector<Id> objects;

  static constexpr uint64_t kBodyLimit = kDefaultBodyLimit;
  static const FieldTable& fields();
  static std::optional<size_t> field_of(std::string_view key) { return fields().field_of(key); }
  static JsonResult<Undelete> from_json(JsonIn in);
  static std::expected<Undelete, RequestRejection> from_json_body(std::string_view body);
};

// Body of POST /v1/ns/{ns}/shares. No user: a public link.
struct NewShare {
  Id object;
  std::optional<std::string> user;
  std::optional<Access> access;
  std::optional<int64_t> expires;  // Unix seconds

  static constexpr uint64_t kBodyLimit = kDefaultBodyLimit;
  static const FieldTable& fields();
  static std::optional<size_t> field_of(std::string_view key) { return fields().field_of(key); }
  static JsonResult<NewShare> from_json(JsonIn in);
  static std::expected<NewShare, RequestRejection> from_json_body(std::string_view body);
};

// Body of POST /v1/session.
struct SignIn {
  std::optional<std::string> token;   // a device token
  std::optional<std::string> ticket;  // a one-time sign-in ticket

  static constexpr uint64_t kBodyLimit = kDefaultBodyLimit;
  static const FieldTable& fields();
  static std::optional<size_t> field_of(std::string_view key) { return fields().field_of(key); }
  static JsonResult<SignIn> from_json(JsonIn in);
  static std::expected<SignIn, RequestRejection> from_json_body(std::string_view body);
};

// Body of POST {view}/mkdir.
struct Mkdir {
  Id parent;
  Name name;

  static constexpr uint64_t kBodyLimit = kWebViewBodyLimit;
  static const FieldTable& fields();
  static std::optional<size_t> field_of(std::string_view key) { return fields().field_of(key); }
  static JsonResult<Mkdir> from_json(JsonIn in);
  static std::expected<Mkdir, RequestRejection> from_json_body(std::string_view body);
};

// Body of POST {view}/move.
struct MoveRequest {
  Id object;
  Link from;
  Link to;

  static constexpr uint64_t kBodyLimit = kWebViewBodyLimit;
  static const FieldTable& fields();
  static std::optional<size_t> field_of(std::string_view key) { return fields().field_of(key); }
  static JsonResult<MoveRequest> from_json(JsonIn in);
  static std::expected<MoveRequest, RequestRejection> from_json_body(std::string_view body);
};

// Body of POST {view}/delete.
struct DeleteRequest {
  Id object;
  Link link;
  std::optional<Id> base;  // the revision the client saw

  static constexpr uint64_t kBodyLimit = kWebViewBodyLimit;
  static const FieldTable& fields();
  static std::optional<size_t> field_of(std::string_view key) { return fields().field_of(key); }
  static JsonResult<DeleteRequest> from_json(JsonIn in);
  static std::expected<DeleteRequest, RequestRejection> from_json_body(std::string_view body);
};

// Body of POST {view}/restore.
struct RestoreRequest {
  Id object;
  Id revision;  // the earlier revision to bring back

  static constexpr uint64_t kBodyLimit = kWebViewBodyLimit;
  static const FieldTable& fields();
  static std::optional<size_t> field_of(std::string_view key) { return fields().field_of(key); }
  static JsonResult<RestoreRequest> from_json(JsonIn in);
  static std::expected<RestoreRequest, RequestRejection> from_json_body(std::string_view body);
};

// Body of POST {view}/uploads.
struct UploadStart {
  Id parent;
  Name name;
  uint64_t size = 0;
  std::optional<Timestamp> mtime;
  std::optional<Id> replace;  // the revision of the file the upload replaces

  static constexpr uint64_t kBodyLimit = kWebViewBodyLimit;
  static const FieldTable& fields();
  static std::optional<size_t> field_of(std::string_view key) { return fields().field_of(key); }
  static JsonResult<UploadStart> from_json(JsonIn in);
  static std::expected<UploadStart, RequestRejection> from_json_body(std::string_view body);
};

// ---- Replies ----

// An object as the web shows it, from its head revision. A folder's root has
// no name and shows the folder's name as display; size is there exactly for
// a file, target and target_display exactly for a symbolic link.
struct WebItem {
  Id object;
  Id revision;
  ObjectKind kind = ObjectKind::kFile;
  std::optional<Name> name;
  std::string display;
  std::optional<uint64_t> size;
  Timestamp mtime;
  uint32_t mode = 0;
  std::optional<std::string> target;  // bytes
  std::optional<std::string> target_display;

  void to_json(std::string& out) const;
  uint64_t json_len() const;
};

// A WebItem's fields as views into what holds them, for a writer that has
// them in other forms (a listing's rows as read): written as the WebItem
// of the same values is, by the same code.
struct WebItemRef {
  Id object;
  Id revision;
  ObjectKind kind = ObjectKind::kFile;
  std::optional<std::string_view> name;  // bytes
  std::string_view display;
  std::optional<uint64_t> size;
  Timestamp mtime;
  uint32_t mode = 0;
  std::optional<std::string_view> target;  // bytes
  std::optional<std::string_view> target_display;
};

// One step of a path from the view's root.
struct PathStep {
  Id object;
  std::string display;

  void to_json(std::string& out) const;
  uint64_t json_len() const;
};

// GET {view}/item/{object}. path from the view's root (first) down to the
// item (last).
struct ItemView {
  WebItem item;
  std::vector<PathStep> path;
  Access access = Access::kRead;  // the level the view gives

  void to_json(std::string& out) const;
  uint64_t json_len() const;
};

// GET {view}/dir/{object}.
struct DirView {
  WebItem dir;
  std::vector<PathStep> path;
  std::vector<WebItem> entries;
  Access access = Access::kRead;

  void to_json(std::string& out) const;
  uint64_t json_len() const;
};

// GET /v1/links/{link}.
struct LinkInfo {
  WebItem item;
  std::optional<int64_t> expires;  // Unix seconds; none: no end

  void to_json(std::string& out) const;
  uint64_t json_len() const;
};

// One revision of an object's history.
struct HistoryEntry {
  Id revision;
  uint64_t seq = 0;
  int64_t time = 0;
  std::optional<std::string> user;
  std::string device_name;
  ObjectKind kind = ObjectKind::kFile;
  std::optional<uint64_t> size;  // exactly for a file
  uint32_t mode = 0;
  Timestamp mtime;

  void to_json(std::string& out) const;
  uint64_t json_len() const;
};

// GET {view}/history/{object}.
struct HistoryReply {
  std::vector<HistoryEntry> revisions;

  void to_json(std::string& out) const;
  uint64_t json_len() const;
};

// Upper bounds of the JSON that a listing's entries and a history's
// revisions add to their reply, known before their rows are decoded: from
// how many rows there are and the bytes of what they show as text (a
// listing: its names and its head revisions' bodies, which hold a link's
// target; a history: device names and users). Numbers are counted at their
// most digits. A byte shown both in base64 and as display text takes at
// most kWebItemExpansion bytes of JSON; a history's texts at most
// kJsonTextExpansion. Saturating.
inline constexpr uint64_t kWebItemExpansion = 4 + kJsonTextExpansion;
uint64_t web_items_json_bound(uint64_t rows, uint64_t bytes);
uint64_t history_entries_json_bound(uint64_t rows, uint64_t text_bytes);

// POST /v1/session/ticket.
struct TicketReply {
  std::string ticket;
  uint64_t expires_in = kTicketSeconds;

  void to_json(std::string& out) const;
  uint64_t json_len() const;
};

// GET /v1/users.
struct UsersReply {
  std::vector<std::string> users;

  void to_json(std::string& out) const;
  uint64_t json_len() const;
};

// POST {view}/mkdir.
struct MkdirReply {
  Id object;
  uint64_t seq = 0;

  void to_json(std::string& out) const;
  uint64_t json_len() const;
};

// POST {view}/move.
struct SeqReply {
  uint64_t seq = 0;

  void to_json(std::string& out) const;
  uint64_t json_len() const;
};

// POST {view}/delete.
struct DeleteReply {
  uint64_t seq = 0;
  uint64_t objects = 0;  // how many objects the delete removed

  void to_json(std::string& out) const;
  uint64_t json_len() const;
};

// POST {view}/restore.
struct RestoreReply {
  uint64_t seq = 0;
  Id revision;  // the new revision

  void to_json(std::string& out) const;
  uint64_t json_len() const;
};

// POST {view}/uploads. id: 32 lower-case hex digits of 16 random bytes; the
// {upload} of the upload's routes, which must be checked for exactly that
// form before it names anything on disk.
struct UploadCreated {
  std::string id;

  void to_json(std::string& out) const;
  uint64_t json_len() const;
};

// PUT {view}/uploads/{upload}; also the 409 body when a part's offset is not
// where the upload stands.
struct PartReceived {
  uint64_t received = 0;

  void to_json(std::string& out) const;
  uint64_t json_len() const;
};

enum class UploadState : uint8_t { kReceiving, kStoring, kDone, kFailed };
// "receiving", "storing", "done", "failed".
std::string_view upload_state_text(UploadState s);

struct UploadDone {
  Id object;
  Id revision;
  uint64_t seq = 0;

  void to_json(std::string& out) const;
  uint64_t json_len() const;
};

// GET {view}/uploads/{upload}.
struct UploadStatus {
  std::string id;
  uint64_t size = 0;
  uint64_t received = 0;
  UploadState state = UploadState::kReceiving;
  uint64_t stored = 0;
  std::optional<UploadDone> done;   // once the file is committed
  std::optional<std::string> error;  // when the upload failed

  void to_json(std::string& out) const;
  uint64_t json_len() const;
};

// POST {view}/uploads/{upload}/commit: {"state":...}.
struct UploadCommitReply {
  UploadState state = UploadState::kReceiving;

  void to_json(std::string& out) const;
  uint64_t json_len() const;
};

// One deleted item. path: the folders it was in below the root, display
// names joined by "/" (empty directly under the root, kUnknownPlace when the
// place cannot be told).
struct DeletedEntry {
  Id object;
  ObjectKind kind = ObjectKind::kFile;
  std::string display;
  std::string path;
  uint64_t seq = 0;
  int64_t time = 0;
  std::optional<std::string> user;
  std::string device_name;
  uint64_t size = 0;
  uint64_t files = 0;

  void to_json(std::string& out) const;
  uint64_t json_len() const;
};

// The path of a deleted item whose place cannot be told: U+2026.
inline constexpr std::string_view kUnknownPlace = "\xE2\x80\xA6";

// GET /v1/ns/{ns}/deleted. items as the handler orders them (seq from high
// to low, then display bytewise); complete is always written true.
struct DeletedReply {
  std::vector<DeletedEntry> items;
  bool complete = true;

  void to_json(std::string& out) const;
  uint64_t json_len() const;
};

// One item brought back.
struct UndeletedEntry {
  Id object;
  std::string display;
  std::string path;  // from the root down to the item itself
  bool renamed = false;

  void to_json(std::string& out) const;
  uint64_t json_len() const;
};

// POST /v1/ns/{ns}/undelete.
struct UndeleteReply {
  uint64_t seq = 0;
  std::vector<UndeletedEntry> items;

  void to_json(std::string& out) const;
  uint64_t json_len() const;
};

// A share or public link as its folder's manager sees it. link is a bearer
// capability: only managers may be shown it.
struct WebShare {
  Id id;
  Id object;
  ObjectKind kind = ObjectKind::kFile;
  std::optional<std::string> path;  // none: no longer reachable from the root
  std::optional<std::string> user;  // none: a public link
  Access access = Access::kRead;
  std::string by;
  int64_t created = 0;
  std::optional<int64_t> expires;
  std::optional<std::string> link;  // the public link's token
  std::optional<std::string> url;   // "{address}/s/{token}"

  void to_json(std::string& out) const;
  uint64_t json_len() const;
};

// The url of a public link on a server given the address base.
std::string public_link_url(std::string_view base, std::string_view token);

// GET /v1/ns/{ns}/shares.
struct SharesReply {
  std::vector<WebShare> shares;

  void to_json(std::string& out) const;
  uint64_t json_len() const;
};

// A share given to the signed-in user.
struct SharedWithMe {
  Id id;
  WebItem item;
  std::string by;
  Access access = Access::kRead;
  std::optional<int64_t> expires;

  void to_json(std::string& out) const;
  uint64_t json_len() const;
};

// GET /v1/shared.
struct SharedReply {
  std::vector<SharedWithMe> shares;

  void to_json(std::string& out) const;
  uint64_t json_len() const;
};

void write_json(JsonAppender& w, const WebItem& x);
void write_json(JsonCounter& w, const WebItem& x);
void write_json(JsonAppender& w, const WebItemRef& x);
void write_json(JsonAppender& w, const HistoryEntry& x);
void write_json(JsonCounter& w, const HistoryEntry& x);
void write_json(JsonAppender& w, const SharedWithMe& x);
void write_json(JsonCounter& w, const SharedWithMe& x);
void write_json(JsonAppender& w, const PathStep& x);
void write_json(JsonCounter& w, const PathStep& x);
void write_json(JsonAppender& w, const UploadDone& x);
void write_json(JsonCounter& w, const UploadDone& x);
void write_json(JsonAppender& w, const DeletedEntry& x);
void write_json(JsonCounter& w, const DeletedEntry& x);
void write_json(JsonAppender& w, const UndeletedEntry& x);
void write_json(JsonCounter& w, const UndeletedEntry& x);
void write_json(JsonAppender& w, const WebShare& x);
void write_json(JsonCounter& w, const WebShare& x);

}  // namespace tolvo::protocol

#endif  // TOLVO_PROTOCOL_WEB_API_H_
