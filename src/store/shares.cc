/*
 * Stores and reads share rows in SQLite. Every read uses one SELECT that joins shares to
 * namespaces and users, so a row comes back with folder, recipient and creator names instead of
 * integer ids. Each read appends its own WHERE clause, and read_share turns the current row into a
 * ShareRow. add_share, remove_share and shares_of first turn a folder name, and for add_share user
 * names, into ids; share, share_by_link and shares_for match columns directly. The four reads use
 * the connection's cached statements, while the two writes prepare theirs each call.
 */
#include "store/shares.h"

#include <sqlite3.h>

#include <string>

#include "store/lookup.h"
#include "store/rows.h"

namespace tolvo::store {

namespace {

// Every read's columns, in ShareRow's field order; each operation adds its
// condition.
constexpr std::string_view kShareQuery =
    "SELECT s.id, n.name, s.object, r.name, s.link, s.access, c.name, s.created, s.expires\n"
    "     FROM shares s JOIN namespaces n ON n.id = s.ns JOIN users c ON c.id = s.creator\n"
    "     LEFT JOIN users r ON r.id = s.recipient";

// The condition is appended right after the last join, so each caller's text must start with a
// space, as " WHERE ..." does.
std::string share_query(std::string_view condition) {
  std::string sql(kShareQuery);
  sql += condition;
  return sql;
}

// The same message covers both a row with recipient and link and a row with neither.
Error one_or_the_other() {
  return Error::msg("a share names a user or is a link, one or the other");
}

// Reads the nine columns in kShareQuery's order, and every read is checked before any field is
// set, so a bad column returns only its error. Column 3 comes from the LEFT JOIN and is NULL for a
// link, which opt_text turns into no recipient.
Result<ShareRow> read_share(const Stmt& stmt) {
  ShareRow row;
  auto id = read_id(stmt, 0);
  if (!id) return fail(std::move(id.error()));
  auto folder = stmt.text(1);
  if (!folder) return fail(std::move(folder.error()));
  auto object = read_id(stmt, 2);
  if (!object) return fail(std::move(object.error()));
  auto recipient = stmt.opt_text(3);
  if (!recipient) return fail(std::move(recipient.error()));
  auto link = stmt.opt_text(4);
  if (!link) return fail(std::move(link.error()));
  auto level = read_access(stmt, 5);
  if (!level) return fail(std::move(level.error()));
  auto creator = stmt.text(6);
  if (!creator) return fail(std::move(creator.error()));
  auto created = stmt.int64(7);
  if (!created) return fail(std::move(created.error()));
  auto expires = stmt.opt_int64(8);
  if (!expires) return fail(std::move(expires.error()));
  row.id = *id;
  row.folder = std::move(*folder);
  row.object = *object;
  row.recipient = std::move(*recipient);
  row.link = std::move(*link);
  row.access = *level;
  row.creator = std::move(*creator);
  row.created = *created;
  row.expires = *expires;
  return row;
}

// Every row of a bound statement; the first row that does not read fails
// the whole list.
Result<std::vector<ShareRow>> read_all(Stmt& stmt) {
  std::vector<ShareRow> out;
  for (;;) {
    auto row = stmt.step();
    if (!row) return fail(std::move(row.error()));
    // A step that gives no row ends the list, so no match yields an empty vector rather than an
    // error.
    if (!*row) return out;
    auto share = read_share(stmt);
    if (!share) return fail(std::move(share.error()));
    out.push_back(std::move(*share));
  }
}

// Steps only once: the first matching row is returned and any later one is never read.
Result<std::optional<ShareRow>> read_one(Stmt& stmt) {
  auto row = stmt.step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::optional<ShareRow>();
  auto share = read_share(stmt);
  if (!share) return fail(std::move(share.error()));
  return std::optional<ShareRow>(std::move(*share));
}

}  // namespace

Status add_share(Connection& conn, const ShareRow& share) {
  // The lookups run folder, creator, recipient, then the one-or-the-other check, and that order
  // decides which error a row with several faults reports.
  auto ns = namespace_id(conn, share.folder);
  if (!ns) return fail(std::move(ns.error()));
  auto creator = user_id(conn, share.creator);
  if (!creator) return fail(std::move(creator.error()));
  std::optional<int64_t> recipient;
  if (share.recipient) {
    auto uid = user_id(conn, *share.recipient);
    if (!uid) return fail(std::move(uid.error()));
    // Checked after the recipient lookup, so a row naming an unknown user and also carrying a link
    // fails with "no user" first.
    if (share.link) return fail(one_or_the_other());
    recipient = *uid;
  } else if (!share.link) {
    return fail(one_or_the_other());
  }

  auto stmt = conn.prepare(
      "INSERT INTO shares (id, ns, object, recipient, link, access, creator, created, expires)\n"
      "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto st = bind_id(*stmt, 1, share.id); !st) return st;
  if (auto st = stmt->bind_int(2, *ns); !st) return st;
  if (auto st = bind_id(*stmt, 3, share.object); !st) return st;
  // A link share binds NULL here, which is why the recipient join in kShareQuery has to be a LEFT
  // JOIN.
  if (auto st = recipient ? stmt->bind_int(4, *recipient) : stmt->bind_null(4); !st) return st;
  if (auto st = share.link ? stmt->bind_text(5, *share.link) : stmt->bind_null(5); !st) return st;
  // Access is stored as its text form, and read_access parses it back on every read.
  if (auto st = stmt->bind_text(6, share.access.fmt()); !st) return st;
  if (auto st = stmt->bind_int(7, *creator); !st) return st;
  if (auto st = stmt->bind_int(8, share.created); !st) return st;
  if (auto st = share.expires ? stmt->bind_int(9, *share.expires) : stmt->bind_null(9); !st) {
    return st;
  }
  // A taken id or link text fails only here, with SQLite's constraint error.
  return stmt->run();
}

Result<std::vector<ShareRow>> shares_of(Connection& conn, std::string_view folder,
                                        std::optional<protocol::Id> object) {
  auto ns = namespace_id(conn, folder);
  if (!ns) return fail(std::move(ns.error()));
  // The statement text is built once per process. When ?2 is bound to NULL, "?2 IS NULL" holds for
  // every row, so one statement serves both the whole folder and one object.
  static const std::string sql =
      share_query(" WHERE s.ns = ?1 AND (?2 IS NULL OR s.object = ?2) ORDER BY s.created, s.id");
  // The cached statement is reused across calls; every parameter is bound again before each step.
  auto stmt = conn.cached(sql);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto st = stmt->bind_int(1, *ns); !st) return fail(std::move(st.error()));
  if (auto st = object ? bind_id(*stmt, 2, *object) : stmt->bind_null(2); !st) {
    return fail(std::move(st.error()));
  }
  return read_all(*stmt);
}

Result<std::optional<ShareRow>> share(Connection& conn, const protocol::Id& id) {
  // No folder condition: the id is found in any folder.
  static const std::string sql = share_query(" WHERE s.id = ?1");
  auto stmt = conn.cached(sql);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto st = bind_id(*stmt, 1, id); !st) return fail(std::move(st.error()));
  return read_one(*stmt);
}

Result<std::optional<ShareRow>> share_by_link(Connection& conn, std::string_view link) {
  static const std::string sql = share_query(" WHERE s.link = ?1");
  auto stmt = conn.cached(sql);
  if (!stmt) return fail(std::move(stmt.error()));
  // Plain equality on TEXT, so case and trailing spaces must match exactly.
  if (auto st = stmt->bind_text(1, link); !st) return fail(std::move(st.error()));
  return read_one(*stmt);
}

Result<std::vector<ShareRow>> shares_for(Connection& conn, std::string_view recipient) {
  // r.name comes from the LEFT JOIN and is NULL for links, so a link never matches. A name no user
  // has simply matches nothing.
  static const std::string sql =
      share_query(" WHERE r.name = ?1 ORDER BY s.created, s.id");
  auto stmt = conn.cached(sql);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto st = stmt->bind_text(1, recipient); !st) return fail(std::move(st.error()));
  return read_all(*stmt);
}

Result<bool> remove_share(Connection& conn, std::string_view folder, const protocol::Id& id) {
  auto ns = namespace_id(conn, folder);
  if (!ns) return fail(std::move(ns.error()));
  // The ns condition limits the delete to this folder, so an id belonging to another folder's
  // share deletes nothing.
  auto stmt = conn.prepare("DELETE FROM shares WHERE ns = ?1 AND id = ?2");
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto st = stmt->bind_int(1, *ns); !st) return fail(std::move(st.error()));
  if (auto st = bind_id(*stmt, 2, id); !st) return fail(std::move(st.error()));
  if (auto st = stmt->run(); !st) return fail(std::move(st.error()));
  // sqlite3_changes counts the rows changed by the latest statement on this connection, so the
  // result is true only if this DELETE removed a row.
  return sqlite3_changes(conn.raw()) > 0;
}

}  // namespace tolvo::store
