/*
 * Moves protocol values in and out of SQLite statements. The binders hand an Id's or Hash's raw
 * bytes to bind_blob. The readers take a column through the Stmt's typed getters, whose
 * type-mismatch errors pass through unchanged, then check the length or parse the value and turn a
 * bad one into its fixed message. read_sizes reads one aggregate row and resets the statement so
 * it can be used again.
 */
#include "store/rows.h"

#include <cstring>

#include <fmt/format.h>

#include "protocol/utf8.h"
#include "store/ops_codec.h"

namespace tolvo::store {

// The view points into id's own array, so it is valid only while id lives.
std::string_view id_bytes(const protocol::Id& id) {
  return {reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size()};
}

std::string_view hash_bytes(const protocol::Hash& hash) {
  return {reinterpret_cast<const char*>(hash.bytes.data()), hash.bytes.size()};
}

Status bind_id(Stmt& stmt, int index, const protocol::Id& id) {
  return stmt.bind_blob(index, id_bytes(id));
}

Status bind_hash(Stmt& stmt, int index, const protocol::Hash& hash) {
  return stmt.bind_blob(index, hash_bytes(hash));
}

Result<protocol::Id> read_id(const Stmt& stmt, int col) {
  // Not copied out first: a listing reads two a row.
  auto bytes = stmt.blob_view(col);
  if (!bytes) return fail(std::move(bytes.error()));
  protocol::Id id;
  // Checked before memcpy, so the copy never reads past the column or writes past the Id; 15, 17
  // and 0 bytes all fail here.
  if (bytes->size() != id.bytes.size()) return fail("a stored ID is not 16 bytes");
  std::memcpy(id.bytes.data(), bytes->data(), id.bytes.size());
  return id;
}

Result<std::optional<protocol::Id>> read_opt_id(const Stmt& stmt, int col) {
  // Tested first, since read_id would fail a NULL as "is NULL, not BLOB".
  if (stmt.is_null(col)) return std::optional<protocol::Id>();
  auto id = read_id(stmt, col);
  if (!id) return fail(std::move(id.error()));
  return std::optional<protocol::Id>(*id);
}

Result<protocol::Hash> read_token_hash(const Stmt& stmt, int col) {
  auto bytes = stmt.blob(col);
  if (!bytes) return fail(std::move(bytes.error()));
  protocol::Hash hash;
  if (bytes->size() != hash.bytes.size()) return fail("a stored token hash is not 32 bytes");
  std::memcpy(hash.bytes.data(), bytes->data(), hash.bytes.size());
  return hash;
}

Result<protocol::Access> read_access(const Stmt& stmt, int col) {
  auto text = stmt.text(col);
  if (!text) return fail(std::move(text.error()));
  auto access = protocol::Access::from_str(*text);
  // One wording of a bad level everywhere: the parser's, wrapped.
  if (!access) return fail(fmt::format("in the database: {}", access.error()));
  return *access;
}

Result<protocol::ObjectKind> read_object_kind(const Stmt& stmt, int col) {
  auto text = stmt.text(col);
  if (!text) return fail(std::move(text.error()));
  auto kind = protocol::ObjectKind::from_str(*text);
  if (!kind) {
    // debug_str quotes and escapes the stored text, so a quote inside it cannot blur the message.
    return fail(fmt::format("unknown object kind {} in the database", protocol::debug_str(*text)));
  }
  return *kind;
}

Result<protocol::Name> read_name(const Stmt& stmt, int col) {
  auto bytes = stmt.blob(col);
  if (!bytes) return fail(std::move(bytes.error()));
  // The bytes are moved into stored_name, the same check that callers holding the bytes already
  // use.
  return stored_name(std::move(*bytes));
}

Result<protocol::Name> stored_name(std::string bytes) {
  auto name = protocol::Name::make(std::move(bytes));
  if (!name) return fail(fmt::format("a stored name is not valid: {}", name.error().fmt()));
  return std::move(*name);
}

Result<protocol::RevisionBody> read_body(const Stmt& stmt, int col) {
  auto bytes = stmt.blob(col);
  if (!bytes) return fail(std::move(bytes.error()));
  return decode_body(*bytes);
}

Result<RowSizes> read_sizes(Stmt& stmt) {
  // The statement must yield a row; a failure of that step is returned before any column is read.
  if (auto st = stmt.first_row(); !st) return fail(std::move(st.error()));
  auto rows = stmt.uint64(0);
  if (!rows) return fail(std::move(rows.error()));
  auto bytes = stmt.uint64(1);
  if (!bytes) return fail(std::move(bytes.error()));
  // Reset only after both columns are read, so the same statement can run again; ops_json is
  // always 0 from this reader.
  stmt.reset();
  return RowSizes{.rows = *rows, .ops_json = 0, .text_bytes = *bytes};
}

}  // namespace tolvo::store
