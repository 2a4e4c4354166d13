/*
 * Turns folder and user names into the integer row ids that other store statements bind. Each
 * lookup runs one SQL query, mostly through the connection's cached statements, and passes on any
 * prepare, bind or step error unchanged. A name that matches no row becomes an error naming it.
 * namespace_id also accepts a folder's former names, while current_namespace_id does not.
 * bound_to_folder resolves the folder first, then binds its id and an object id into a caller's
 * statement.
 */
#include "store/lookup.h"

#include <fmt/format.h>

#include "store/rows.h"

namespace tolvo::store {

namespace {

// Shared by both folder lookups, so a missing name is reported with the same text whichever one
// failed.
Error no_namespace(std::string_view name) {
  return Error::msg(fmt::format("no namespace {}", name));
}

}  // namespace

// The COALESCE of two scalar subqueries always yields exactly one row. When neither subquery
// matches, that row holds NULL, so a missing name is detected by is_null, not by an absent row.
Result<int64_t> namespace_id(Connection& conn, std::string_view name) {
  // A current name and a former name never coincide; the current one is
  // asked first all the same.
  auto stmt = conn.cached(
      "SELECT COALESCE((SELECT id FROM namespaces WHERE name = ?1),\n"
      "                                 (SELECT ns FROM former_names WHERE name = ?1))");
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto st = stmt->bind_text(1, name); !st) return fail(std::move(st.error()));
  if (auto st = stmt->first_row(); !st) return fail(std::move(st.error()));
  if (stmt->is_null(0)) return fail(no_namespace(name));
  return stmt->int64(0);
}

// Here a missing name shows up as step reporting no row. A name that exists only in former_names
// therefore fails, as the test shows for "before".
Result<int64_t> current_namespace_id(Connection& conn, std::string_view name) {
  auto stmt = conn.cached("SELECT id FROM namespaces WHERE name = ?1");
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto st = stmt->bind_text(1, name); !st) return fail(std::move(st.error()));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return fail(no_namespace(name));
  return stmt->int64(0);
}

// The folder id is resolved before the caller's sql is prepared, so an unknown folder fails
// without touching that statement. The sql must use ?1 for the folder's id and ?2 for the id.
Result<Stmt> bound_to_folder(Connection& conn, std::string_view folder, const char* sql,
                             const protocol::Id& id) {
  auto ns = namespace_id(conn, folder);
  if (!ns) return fail(std::move(ns.error()));
  auto stmt = conn.cached(sql);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto st = stmt->bind_int(1, *ns); !st) return fail(std::move(st.error()));
  if (auto st = bind_id(*stmt, 2, id); !st) return fail(std::move(st.error()));
  return stmt;
}

// The same pattern as current_namespace_id, but for the users table and with its own message, "no
// user {name}".
Result<int64_t> user_id(Connection& conn, std::string_view name) {
  auto stmt = conn.cached("SELECT id FROM users WHERE name = ?1");
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto st = stmt->bind_text(1, name); !st) return fail(std::move(st.error()));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return fail(fmt::format("no user {}", name));
  return stmt->int64(0);
}

// Prepared afresh, not cached. LIMIT 1 stops at the first folder row, and no row at all means
// true.
Result<bool> has_no_folder(Connection& conn) {
  auto stmt = conn.prepare("SELECT 1 FROM namespaces LIMIT 1");
  if (!stmt) return fail(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  return !*row;
}

}  // namespace tolvo::store
