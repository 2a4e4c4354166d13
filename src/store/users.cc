/*
 * Stores users, their token digests and their per-folder grants in SQLite tables, running each
 * operation on the Connection the caller passes. Writes first resolve names to row ids through
 * user_id or namespace_id, then run one prepared statement. Reads step through rows and convert
 * each column strictly, so the first bad value fails the call instead of being skipped. users()
 * reuses folders_of() for each user, so both list a user's folders the same way.
 */
#include "store/users.h"

#include <algorithm>

#include <sqlite3.h>

#include <fmt/format.h>

#include "protocol/blake3.h"
#include "protocol/hex.h"
#include "protocol/utf8.h"
#include "store/folders.h"
#include "store/lookup.h"
#include "store/rows.h"

namespace tolvo::store {

// Trims before hashing, so " abc\n" and "abc" give the same digest; the test table shows which
// characters count as white space.
protocol::Hash token_digest(std::string_view text) {
  return protocol::blake3(trim_white_space(text));
}

// Hex of a span over the first 6 bytes, two digits per byte: bytes a0 a1 a2 a3 a4 a5 give
// "a0a1a2a3a4a5". Different tokens can share this id, so the functions here look tokens up by the
// full hash instead.
std::string token_id(const protocol::Hash& hash) {
  return protocol::hex_lower(std::span<const uint8_t>(hash.bytes.data(), 6));
}

Status add_user(Connection& conn, std::string_view name, int64_t created) {
  // A failed lookup is no answer either way; the insert's UNIQUE constraint
  // decides then, as it does for a name another process adds meanwhile.
  if (user_id(conn, name)) return fail(fmt::format("there is a user {} already", name));
  auto stmt = conn.prepare("INSERT INTO users (name, created) VALUES (?1, ?2)");
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto st = stmt->bind_text(1, name); !st) return st;
  if (auto st = stmt->bind_int(2, created); !st) return st;
  return stmt->run();
}

Status remove_user(Connection& conn, std::string_view name) {
  // Resolving the name first turns an unknown user into an error; a DELETE by a name that matches
  // nothing would succeed with zero rows changed.
  auto uid = user_id(conn, name);
  if (!uid) return fail(std::move(uid.error()));
  auto stmt = conn.prepare("DELETE FROM users WHERE id = ?1");
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto st = stmt->bind_int(1, *uid); !st) return st;
  return stmt->run();
}

// Works in two passes. The first query gives each user's name, created time and token count; the
// correlated count(*) gives 0 for a user with no tokens. Ordering is bytewise, so "Zed" comes
// before "ann".
Result<std::vector<UserRow>> users(Connection& conn) {
  std::vector<UserRow> out;
  {
    auto stmt = conn.prepare(
        "SELECT u.name, u.created, (SELECT count(*) FROM tokens t WHERE t.user = u.id)\n"
        "             FROM users u ORDER BY u.name");
    if (!stmt) return fail(std::move(stmt.error()));
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail(std::move(row.error()));
      if (!*row) break;
      UserRow user;
      auto name = stmt->text(0);
      if (!name) return fail(std::move(name.error()));
      auto created = stmt->int64(1);
      if (!created) return fail(std::move(created.error()));
      auto count = stmt->int64(2);
      if (!count) return fail(std::move(count.error()));
      user.name = std::move(*name);
      user.created = *created;
      user.tokens = *count;
      out.push_back(std::move(user));
    }
  }
  // The first query is finished (and its statement gone) before the
  // per-user queries run.
  for (auto& user : out) {
    // This runs one more query for each user, and a failure for any user fails the whole listing.
    auto folders = folders_of(conn, user.name);
    if (!folders) return fail(std::move(folders.error()));
    user.folders = std::move(*folders);
  }
  return out;
}

Status add_token(Connection& conn, std::string_view user, const protocol::Hash& hash,
                 std::string_view label, int64_t created) {
  auto uid = user_id(conn, user);
  if (!uid) return fail(std::move(uid.error()));
  auto stmt =
      conn.prepare("INSERT INTO tokens (hash, user, label, created) VALUES (?1, ?2, ?3, ?4)");
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto st = bind_hash(*stmt, 1, hash); !st) return st;
  if (auto st = stmt->bind_int(2, *uid); !st) return st;
  if (auto st = stmt->bind_text(3, label); !st) return st;
  if (auto st = stmt->bind_int(4, created); !st) return st;
  return stmt->run();
}

// The ORDER BY breaks ties twice. One user's tokens created in the same second come out by hash
// bytes, compared unsigned, so all-0x10 bytes come before all-0x90 bytes.
Result<std::vector<TokenRow>> tokens(Connection& conn) {
  auto stmt = conn.prepare(
      "SELECT t.hash, u.name, t.label, t.created FROM tokens t JOIN users u ON u.id = t.user\n"
      "             ORDER BY u.name, t.created, t.hash");
  if (!stmt) return fail(std::move(stmt.error()));
  std::vector<TokenRow> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return out;
    // read_token_hash fails on a value of the wrong type or length instead of converting it, so
    // one damaged row fails the whole list.
    auto hash = read_token_hash(*stmt, 0);
    if (!hash) return fail(std::move(hash.error()));
    auto user = stmt->text(1);
    if (!user) return fail(std::move(user.error()));
    auto label = stmt->text(2);
    if (!label) return fail(std::move(label.error()));
    auto created = stmt->int64(3);
    if (!created) return fail(std::move(created.error()));
    out.push_back(TokenRow{.id = token_id(*hash),
                           .hash = *hash,
                           .user = std::move(*user),
                           .label = std::move(*label),
                           .created = *created});
  }
}

Status remove_token(Connection& conn, const protocol::Hash& hash) {
  auto stmt = conn.prepare("DELETE FROM tokens WHERE hash = ?1");
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto st = bind_hash(*stmt, 1, hash); !st) return st;
  if (auto st = stmt->run(); !st) return st;
  // sqlite3_changes counts the rows changed by the most recent statement on this connection, so
  // this check must follow run() with nothing else run in between. Zero means no token had this
  // digest: the DELETE succeeded, but the call still reports an error.
  if (sqlite3_changes(conn.raw()) == 0) return fail("no such token");
  return {};
}

// Only the first row is read. A digest belongs to at most one token, because add_token's insert
// refuses a second one.
Result<std::optional<std::string>> user_for_token(Connection& conn, const protocol::Hash& hash) {
  auto stmt =
      conn.cached("SELECT u.name FROM tokens t JOIN users u ON u.id = t.user WHERE t.hash = ?1");
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto st = bind_hash(*stmt, 1, hash); !st) return fail(std::move(st.error()));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::optional<std::string>();
  auto name = stmt->text(0);
  if (!name) return fail(std::move(name.error()));
  return std::optional<std::string>(std::move(*name));
}

// COALESCE prefers a namespace currently holding the name and uses a former name only when none
// does. When neither matches, g.ns is compared with NULL and no row comes back; an unknown user
// also gives no row.
Result<std::optional<protocol::Access>> access(Connection& conn, std::string_view folder,
                                               std::string_view user) {
  // One statement for the check of every folder request: the folder by its
  // current or a former name and the user by name, with no lookups first.
  auto stmt = conn.cached(
      "SELECT g.access FROM grants g JOIN users u ON u.id = g.user\n"
      "                 WHERE u.name = ?2 AND g.ns = COALESCE((SELECT id FROM namespaces WHERE "
      "name = ?1),\n"
      "                                                       (SELECT ns FROM former_names WHERE "
      "name = ?1))");
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto st = stmt->bind_text(1, folder); !st) return fail(std::move(st.error()));
  if (auto st = stmt->bind_text(2, user); !st) return fail(std::move(st.error()));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::optional<protocol::Access>();
  auto level = read_access(*stmt, 0);
  if (!level) return fail(std::move(level.error()));
  return std::optional<protocol::Access>(*level);
}

Status set_access(Connection& conn, std::string_view folder, std::string_view user,
                  std::optional<protocol::Access> level) {
  // The folder is looked up before the user, so when both are unknown the error names the folder.
  // A former name also resolves here, so a grant set through an old name lands on the renamed
  // folder.
  auto ns = namespace_id(conn, folder);
  if (!ns) return fail(std::move(ns.error()));
  auto uid = user_id(conn, user);
  if (!uid) return fail(std::move(uid.error()));
  // With a level, the upsert on (ns, user) replaces an existing grant instead of failing, so
  // setting read after manage leaves one row saying read. Without a level, deleting a grant that
  // does not exist changes no rows and still succeeds.
  auto stmt = conn.prepare(level ? "INSERT INTO grants (ns, user, access) VALUES (?1, ?2, ?3)\n"
                                   "                 ON CONFLICT (ns, user) DO UPDATE SET access = "
                                   "excluded.access"
                                 : "DELETE FROM grants WHERE ns = ?1 AND user = ?2");
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto st = stmt->bind_int(1, *ns); !st) return st;
  if (auto st = stmt->bind_int(2, *uid); !st) return st;
  if (level) {
    // The level is stored in its text form, the same form read_access parses back.
    if (auto st = stmt->bind_text(3, level->fmt()); !st) return st;
  }
  return stmt->run();
}

Result<std::vector<UserAccess>> grants(Connection& conn, std::string_view folder) {
  auto ns = namespace_id(conn, folder);
  if (!ns) return fail(std::move(ns.error()));
  auto stmt = conn.cached(
      "SELECT u.name, g.access FROM grants g JOIN users u ON u.id = g.user\n"
      "             WHERE g.ns = ?1 ORDER BY u.name");
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto st = stmt->bind_int(1, *ns); !st) return fail(std::move(st.error()));
  std::vector<UserAccess> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return out;
    auto name = stmt->text(0);
    if (!name) return fail(std::move(name.error()));
    auto level = read_access(*stmt, 1);
    if (!level) return fail(std::move(level.error()));
    out.push_back(UserAccess{.user = std::move(*name), .access = *level});
  }
}

Result<std::vector<FolderAccess>> folders_of(Connection& conn, std::string_view user) {
  auto stmt = conn.cached(
      "SELECT n.name, g.access, f.name FROM grants g\n"
      "             JOIN namespaces n ON n.id = g.ns JOIN users u ON u.id = g.user\n"
      "             LEFT JOIN folder_names f ON f.ns = g.ns AND f.user = g.user\n"
      "             WHERE u.name = ?1");
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto st = stmt->bind_text(1, user); !st) return fail(std::move(st.error()));
  std::vector<FolderAccess> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) {
      // Sorted here rather than by the statement: this runs on every
      // `/v1/me`, and SQLite's sorter costs more than the sort of a few
      // rows. Byte order, as SQLite's BINARY collation of the names.
      std::ranges::sort(out, {}, &FolderAccess::folder);
      return out;
    }
    auto folder = stmt->text(0);
    if (!folder) return fail(std::move(folder.error()));
    auto level = read_access(*stmt, 1);
    if (!level) return fail(std::move(level.error()));
    // opt_text turns the NULL that the LEFT JOIN leaves, when the user has no own name for the
    // folder, into an empty optional.
    auto own = stmt->opt_text(2);
    if (!own) return fail(std::move(own.error()));
    out.push_back(
        FolderAccess{.folder = std::move(*folder), .access = *level, .name = std::move(*own)});
  }
}

}  // namespace tolvo::store
