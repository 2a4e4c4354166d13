// The request and reply bodies of the sync API that devices use, and the
// reader of an access level inside a request body (shared with the web API).
//
// Request records are read through the record frame (json_record.h): object
// or array form, unknown keys skipped, a known key twice refused at its
// second occurrence, the first absent required key in table order refused
// after the object. Each has
//   field_of(key)        the field's place in the key table, or none;
//   fields()             the key table (expectation and count texts);
//   from_json(in)        the record from JSON text or a parsed value;
//   from_json_body(body) the record from a whole request body, or the
//                        refusal the client gets;
//   kBodyLimit           the body limit of the route that reads it.
//
// Reply records are written compact, keys in declared order, an absent
// optional key left out (never null), lists always written ("[]" when
// empty). write_json appends the text to a JsonAppender or adds its length
// to a JsonCounter; both run the same code. to_json(out) appends the text to
// out, json_len() gives its length without producing it. Writing cannot fail.
//
// CommitRequest.device and device_name are labels the client asserts: they
// say nothing about who committed and must never be used as proof of it.
#ifndef TOLVO_PROTOCOL_SYNC_API_H_
#define TOLVO_PROTOCOL_SYNC_API_H_

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/access.h"
#include "protocol/id.h"
#include "protocol/json_reader.h"
#include "protocol/json_record.h"
#include "protocol/json_writer.h"
#include "protocol/record.h"
#include "protocol/request.h"
#include "util/constants.h"

namespace tolvo::protocol {

// What the info route announces.
inline constexpr uint32_t kSyncProtocol = 1;
// The largest batch devices are told to send; the sync routes themselves
// take bodies up to kSyncBodyLimit.
inline constexpr uint64_t kMaxBatchBytes = 67'108'864;

// An access level inside a request body: the text "read", "write" or
// "manage" (another text: "unknown variant `x`, expected one of `read`,
// `write`, `manage`"), or an object of exactly one such key whose value is
// null. An object with no key or a second key, a number, a bool, null or an
// array are malformed JSON ("expected value"), a non-null value under the
// level's key a value of the wrong type ("invalid type: {}, expected unit").
// The key is a step of the path: faults in its value read "access.write: ...".
JsonResult<Access> access_from_json(JsonIn in);

// A whole body read as record T through T::from_json: T::from_json_body.
template <typename T>
std::expected<T, RequestRejection> read_body_record(std::string_view body) {
  std::optional<T> out;
  auto r = from_json_body(body, [&](JsonIn in) -> JsonStatus {
    auto v = T::from_json(in);
    if (!v) return json_fail(std::move(v.error()));
    out.emplace(std::move(*v));
    return {};
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(*out);
}

// ---- Requests ----

// Body of POST /v1/ns/{ns}/commit: the operations in the order they apply.
// op_id lets the store recognise a batch sent twice.
struct CommitRequest {
  Id op_id;
  Id device;                // a label the client asserts
  std::string device_name;  // likewise
  std::vector<Op> ops;

  static constexpr uint64_t kBodyLimit = kSyncBodyLimit;
  static const FieldTable& fields();
  static std::optional<size_t> field_of(std::string_view key) { return fields().field_of(key); }
  static JsonResult<CommitRequest> from_json(JsonIn in);
  static std::expected<CommitRequest, RequestRejection> from_json_body(std::string_view body);
};

// Body of POST /v1/folders.
struct NewFolder {
  std::string folder;
  std::optional<std::string> name;  // the caller's own name for it

  static constexpr uint64_t kBodyLimit = kDefaultBodyLimit;
  static const FieldTable& fields();
  static std::optional<size_t> field_of(std::string_view key) { return fields().field_of(key); }
  static JsonResult<NewFolder> from_json(JsonIn in);
  static std::expected<NewFolder, RequestRejection> from_json_body(std::string_view body);
};

// Body of PUT /v1/ns/{ns}/name; also its reply, which holds if_none only
// when true.
struct FolderName {
  std::string name;
  bool if_none = false;  // absent: false; null is refused

  static constexpr uint64_t kBodyLimit = kSyncBodyLimit;
  static const FieldTable& fields();
  static std::optional<size_t> field_of(std::string_view key) { return fields().field_of(key); }
  static JsonResult<FolderName> from_json(JsonIn in);
  static std::expected<FolderName, RequestRejection> from_json_body(std::string_view body);
  void to_json(std::string& out) const;
  uint64_t json_len() const;
};

// Body and reply of POST /v1/ns/{ns}/rename.
struct FolderRename {
  std::string folder;

  static constexpr uint64_t kBodyLimit = kSyncBodyLimit;
  static const FieldTable& fields();
  static std::optional<size_t> field_of(std::string_view key) { return fields().field_of(key); }
  static JsonResult<FolderRename> from_json(JsonIn in);
  static std::expected<FolderRename, RequestRejection> from_json_body(std::string_view body);
  void to_json(std::string& out) const;
  uint64_t json_len() const;
};

// Body of PUT /v1/ns/{ns}/access/{user}.
struct Grant {
  Access access = Access::kRead;

  static constexpr uint64_t kBodyLimit = kSyncBodyLimit;
  static const FieldTable& fields();
  static std::optional<size_t> field_of(std::string_view key) { return fields().field_of(key); }
  static JsonResult<Grant> from_json(JsonIn in);
  static std::expected<Grant, RequestRejection> from_json_body(std::string_view body);
};

// Body of POST /v1/ns/{ns}/chunks/missing and .../chunks/download, in the
// device's order, repeats kept; also the reply of chunks/missing.
struct HashList {
  std::vector<Hash> hashes;

  static constexpr uint64_t kBodyLimit = kSyncBodyLimit;
  static const FieldTable& fields();
  static std::optional<size_t> field_of(std::string_view key) { return fields().field_of(key); }
  static JsonResult<HashList> from_json(JsonIn in);
  static std::expected<HashList, RequestRejection> from_json_body(std::string_view body);
  void to_json(std::string& out) const;
  uint64_t json_len() const;
};

// ---- Replies ----

// GET /v1/ns/{ns}/info. note_groups is written only when true.
struct Info {
  uint32_t protocol = kSyncProtocol;
  std::string server_version = kVersion;
  uint64_t head = 0;
  uint64_t max_batch_bytes = kMaxBatchBytes;
  std::optional<Access> access;
  bool note_groups = false;
  std::optional<std::string> folder;

  void to_json(std::string& out) const;
  uint64_t json_len() const;
};

// One of the caller's folders.
struct FolderAccess {
  std::string folder;
  Access access = Access::kRead;
  std::optional<std::string> name;  // the caller's own name for it

  void to_json(std::string& out) const;
  uint64_t json_len() const;
};

// GET /v1/me. folders in bytewise order of folder, as the caller gives them.
struct Me {
  std::string user;
  std::vector<FolderAccess> folders;

  void to_json(std::string& out) const;
  uint64_t json_len() const;
};

// One element of the bare array of GET /v1/ns/{ns}/access.
struct UserAccess {
  std::string user;
  Access access = Access::kRead;

  void to_json(std::string& out) const;
  uint64_t json_len() const;
};

// One element of the bare array of GET /v1/ns/{ns}/conflicts.
struct ConflictRow {
  uint64_t seq = 0;
  Id copy;
  Id object;
  Id competing_revision;
  std::string device_name;
  int64_t time = 0;

  void to_json(std::string& out) const;
  uint64_t json_len() const;
};

// One commit of the changes feed. ops is written "[]" for a page asked
// without operations; user only when the journal has one.
struct Change {
  uint64_t seq = 0;
  Id op_id;
  Id device;
  std::string device_name;
  int64_t time = 0;  // Unix seconds of the commit
  std::vector<Op> ops;
  std::optional<std::string> user;

  void to_json(std::string& out) const;
  uint64_t json_len() const;
};

// GET /v1/ns/{ns}/changes: commits by ascending seq, and the folder's head
// when the page was read.
struct ChangesPage {
  std::vector<Change> changes;
  uint64_t head = 0;

  void to_json(std::string& out) const;
  uint64_t json_len() const;
};

// Why nothing of a batch was applied; written {"kind":...} first.
struct CommitRejection {
  // The operation at op_index of ops (from 0) does not apply.
  struct OpRefused {
    uint64_t op_index = 0;
    OpReject reason;
  };
  // A manifest a file revision names, or a chunk such a manifest lists, is
  // not in the folder's chunk store.
  struct MissingChunk {
    Hash hash;
  };
  // The manifest is unusable; message says why (its own error text, or one
  // of the mismatch messages below).
  struct BadManifest {
    Hash hash;
    std::string message;
  };

  std::variant<OpRefused, MissingChunk, BadManifest> value;

  static CommitRejection op(uint64_t op_index, OpReject reason) {
    return {OpRefused{op_index, reason}};
  }
  static CommitRejection missing_chunk(const Hash& hash) { return {MissingChunk{hash}}; }
  static CommitRejection bad_manifest(const Hash& hash, std::string message) {
    return {BadManifest{hash, std::move(message)}};
  }

  void to_json(std::string& out) const;
  uint64_t json_len() const;
};

// "revision says {} bytes, manifest says {}".
std::string revision_size_mismatch(uint64_t revision_size, uint64_t manifest_size);
// "chunk {} is {} bytes, manifest says {}", the chunk's hash in hex.
std::string chunk_size_mismatch(const Hash& chunk, uint64_t stored_size, uint64_t manifest_size);

// The reply of POST /v1/ns/{ns}/commit (status 200 either way): committed
// with the commit's seq (also for a batch whose op_id the folder already
// holds, with that commit's seq), or rejected.
struct CommitResult {
  std::variant<uint64_t, CommitRejection> value;

  static CommitResult committed(uint64_t seq) { return {seq}; }
  static CommitResult rejected(CommitRejection r) { return {std::move(r)}; }

  void to_json(std::string& out) const;
  uint64_t json_len() const;
};

// The bare arrays of the access and conflicts routes ("[]" when empty).
void user_access_list_to_json(const std::vector<UserAccess>& list, std::string& out);
uint64_t user_access_list_json_len(const std::vector<UserAccess>& list);
// Upper bounds of a changes page's JSON and of a conflict list's, known
// before their rows are read: from how many rows there are, the sum of the
// JSON lengths of their operations (each commit's own, brackets included;
// 0 for a page without operations) and the bytes of their texts (device
// names and users). Each row is counted as if its numbers took the most
// digits there are, and every byte of its texts escaped (kJsonTextExpansion);
// saturating.
uint64_t changes_page_json_bound(uint64_t rows, uint64_t ops_json, uint64_t text_bytes);
uint64_t conflict_rows_json_bound(uint64_t rows, uint64_t text_bytes);

void conflict_rows_to_json(const std::vector<ConflictRow>& list, std::string& out);
uint64_t conflict_rows_json_len(const std::vector<ConflictRow>& list);

void write_json(JsonAppender& w, const Change& x);
void write_json(JsonCounter& w, const Change& x);
void write_json(JsonAppender& w, const CommitRejection& x);
void write_json(JsonCounter& w, const CommitRejection& x);
void write_json(JsonAppender& w, const FolderName& x);
void write_json(JsonCounter& w, const FolderName& x);
void write_json(JsonAppender& w, const FolderRename& x);
void write_json(JsonCounter& w, const FolderRename& x);
void write_json(JsonAppender& w, const HashList& x);
void write_json(JsonCounter& w, const HashList& x);
void write_json(JsonAppender& w, const Info& x);
void write_json(JsonCounter& w, const Info& x);
void write_json(JsonAppender& w, const FolderAccess& x);
void write_json(JsonCounter& w, const FolderAccess& x);
void write_json(JsonAppender& w, const Me& x);
void write_json(JsonCounter& w, const Me& x);
void write_json(JsonAppender& w, const UserAccess& x);
void write_json(JsonCounter& w, const UserAccess& x);
void write_json(JsonAppender& w, const ConflictRow& x);
void write_json(JsonCounter& w, const ConflictRow& x);

}  // namespace tolvo::protocol

#endif  // TOLVO_PROTOCOL_SYNC_API_H_
