/*
 * Checks folder names and users' own names against their rules and carries out the store's folder
 * operations on the SQLite metadata. Create, ensure and rename run in an IMMEDIATE transaction.
 * Each checks current and former names before it writes, and init_folder inserts the rows for
 * create and ensure. A rename keeps the old name in former_names so lookups by it still reach the
 * folder. On the first rename it also fixes dir, so folder_dir keeps returning the same directory.
 */
#include "store/folders.h"

#include <fmt/format.h>

#include "protocol/hex.h"
#include "protocol/id.h"
#include "protocol/utf8.h"
#include "store/lookup.h"
#include "store/rows.h"
#include "store/sqlite_store.h"
#include "store/transaction.h"

namespace tolvo::store {

namespace {

// Covers C0, DEL and C1. U+0085 falls in C1, so own names reject it even though it is also white
// space.
bool is_control(uint32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

Error not_folder_name(std::string_view name) {
  return Error::msg(fmt::format(
      "{} is no folder name: 1 to 64 of ASCII letters, digits, '.', '_' and '-', not starting "
      "with '.' or '-'",
      name));
}

Error not_own_name(std::string_view name) {
  return Error::msg(fmt::format(
      "{} is no name for a folder: 1 to 64 characters, no control character, and no space at "
      "either end",
      name));
}

Error still_reached(std::string_view name, std::string_view folder) {
  return Error::msg(
      fmt::format("{} was the name of the folder {}, which it still reaches: pick another", name,
                  folder));
}

Error folder_exists_already(std::string_view name) {
  return Error::msg(fmt::format("there is a folder {} already", name));
}

// Fails with still_reached() when the name is a former name of a folder.
Status check_not_former(Connection& conn, std::string_view name) {
  // A lookup error is passed on. A hit refuses and names the folder's current name.
  auto owner = folder_of_former_name(conn, name);
  if (!owner) return fail(std::move(owner.error()));
  if (*owner) return fail(still_reached(name, **owner));
  return {};
}

// Whether a folder has this current name.
Result<bool> name_taken(Connection& conn, std::string_view name) {
  // step() yields true when a row exists, so the result is whether any folder holds the name.
  auto stmt = conn.prepare("SELECT 1 FROM namespaces WHERE name = ?1");
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto st = stmt->bind_text(1, name); !st) return fail(std::move(st.error()));
  return stmt->step();
}

}  // namespace

bool is_white_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  // Leading: walk forward by characters.
  while (!text.empty()) {
    // A byte that starts no well-formed character ends the leading trim and is kept as text.
    auto ch = protocol::next_utf8_char(text);
    if (!ch || !is_white_space(ch->code_point)) break;
    text.remove_prefix(ch->len);
  }
  // Trailing: find the start of the last character, which is at most four
  // bytes back; a byte that is not part of a whole character ends the trim.
  while (!text.empty()) {
    bool trimmed = false;
    // Tries tails of 1 to 4 bytes and takes the first that decodes as one character of exactly
    // that length. For "x\xe3\x80\x80", the 1- and 2-byte tails are lone continuation bytes, and
    // the 3-byte tail decodes as U+3000.
    for (size_t len = 1; len <= 4 && len <= text.size(); ++len) {
      std::string_view tail = text.substr(text.size() - len);
      auto ch = protocol::next_utf8_char(tail);
      // A tail whose first character is shorter than the tail does not begin at the last
      // character's start.
      if (!ch || ch->len != len) continue;
      if (is_white_space(ch->code_point)) {
        text.remove_suffix(len);
        trimmed = true;
      }
      // The first whole character decides: white space is cut and the outer loop tries again,
      // anything else stops.
      break;
    }
    // No whole last character was found, or it was not white space, so a stray trailing byte is
    // kept.
    if (!trimmed) break;
  }
  return text;
}

bool is_folder_name(std::string_view name) {
  // Lengths are in bytes, which equal characters under this ASCII-only rule. ".." fails on its
  // first byte.
  if (name.empty() || name.size() > 64) return false;
  if (name[0] == '.' || name[0] == '-') return false;
  for (char ch : name) {
    const bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                    ch == '.' || ch == '_' || ch == '-';
    if (!ok) return false;
  }
  return true;
}

bool valid_own_name(std::string_view name) {
  // Counts code points rather than bytes, so 64 two-byte characters (128 bytes) pass. Malformed
  // UTF-8 or any control character fails at once.
  size_t count = 0;
  uint32_t first = 0;
  uint32_t last = 0;
  for (std::string_view rest = name; !rest.empty();) {
    auto ch = protocol::next_utf8_char(rest);
    if (!ch) return false;
    if (is_control(ch->code_point)) return false;
    if (count == 0) first = ch->code_point;
    last = ch->code_point;
    // Stops at the 65th character without reading the rest.
    if (++count > 64) return false;
    rest.remove_prefix(ch->len);
  }
  // Empty text has a count of 0 and fails. Only the first and last characters are tested for white
  // space, so white space inside is allowed.
  return count > 0 && !is_white_space(first) && !is_white_space(last);
}

// Looks up current names only, so a second call with the same name writes nothing. The callers
// check former names before calling it.
Result<int64_t> init_folder(Connection& conn, std::string_view name, bool binary_body) {
  {
    auto stmt = conn.prepare("SELECT id FROM namespaces WHERE name = ?1");
    if (!stmt) return fail(std::move(stmt.error()));
    if (auto st = stmt->bind_text(1, name); !st) return fail(std::move(st.error()));
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (*row) return stmt->int64(0);
  }
  int64_t ns;
  {
    auto stmt = conn.prepare("INSERT INTO namespaces (name) VALUES (?1)");
    if (!stmt) return fail(std::move(stmt.error()));
    if (auto st = stmt->bind_text(1, name); !st) return fail(std::move(st.error()));
    if (auto st = stmt->run(); !st) return fail(std::move(st.error()));
    // The new namespace id keys the root object and revision below.
    ns = conn.last_insert_rowid();
  }
  // One zero id serves as the root object's id, its head and its first revision's id. The revision
  // has base NULL and seq 0.
  const protocol::Id root = protocol::Id::zero();
  {
    auto stmt = conn.prepare("INSERT INTO objects (ns, id, kind, head) VALUES (?1, ?2, 'dir', ?3)");
    if (!stmt) return fail(std::move(stmt.error()));
    if (auto st = stmt->bind_int(1, ns); !st) return fail(std::move(st.error()));
    if (auto st = bind_id(*stmt, 2, root); !st) return fail(std::move(st.error()));
    if (auto st = bind_id(*stmt, 3, root); !st) return fail(std::move(st.error()));
    if (auto st = stmt->run(); !st) return fail(std::move(st.error()));
  }
  {
    auto stmt = conn.prepare(
        "INSERT INTO revisions (ns, id, object, base, seq, body) VALUES (?1, ?2, ?3, NULL, 0, ?4)");
    if (!stmt) return fail(std::move(stmt.error()));
    if (auto st = stmt->bind_int(1, ns); !st) return fail(std::move(st.error()));
    if (auto st = bind_id(*stmt, 2, root); !st) return fail(std::move(st.error()));
    if (auto st = bind_id(*stmt, 3, root); !st) return fail(std::move(st.error()));
    // The body column is TEXT until schema 4, and the move to 4 reads it so.
    const Status bound = binary_body ? stmt->bind_blob(4, kRootBodyBytes)
                                     : stmt->bind_text(4, kRootBodyJson);
    if (!bound) return fail(std::move(bound.error()));
    if (auto st = stmt->run(); !st) return fail(std::move(st.error()));
  }
  return ns;
}

// The join means a former name whose folder row is gone gives none, as an unknown name does. Only
// the first matching row is read.
Result<std::optional<std::string>> folder_of_former_name(Connection& conn, std::string_view name) {
  auto stmt = conn.prepare(
      "SELECT n.name FROM former_names f JOIN namespaces n ON n.id = f.ns WHERE f.name = ?1");
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto st = stmt->bind_text(1, name); !st) return fail(std::move(st.error()));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::optional<std::string>();
  auto current = stmt->text(0);
  if (!current) return fail(std::move(current.error()));
  return std::optional<std::string>(std::move(*current));
}

// --- the Store's folder operations ---

bool SqliteStore::folder_exists(std::string_view folder) {
  // A lookup error counts as not existing.
  return current_namespace_id(conn_, folder).has_value();
}

Status SqliteStore::ensure_folder(std::string_view folder) {
  // A failed lookup only means the name is not known to be current; the
  // transaction below decides.
  if (current_namespace_id(conn_, folder)) return {};
  // The former-name check runs inside the transaction. If another process creates the folder after
  // the check above, init_folder finds it by name and writes nothing.
  auto tx = Transaction::begin(conn_, Behavior::kImmediate);
  if (!tx) return fail(std::move(tx.error()));
  if (auto st = check_not_former(conn_, folder); !st) return st;
  // Uses the binary body and makes no grant. No name rule applies, so a name such as "with space"
  // is accepted.
  if (auto id = init_folder(conn_, folder, true); !id) return fail(std::move(id.error()));
  return tx->commit();
}

Status SqliteStore::create_folder(std::string_view folder, std::string_view user,
                                  std::optional<std::string_view> own_name) {
  // The name rules and the user lookup run before the transaction, so a refusal takes no write
  // lock.
  if (!is_folder_name(folder)) return fail(not_folder_name(folder));
  if (own_name && !valid_own_name(*own_name)) return fail(not_own_name(*own_name));
  auto uid = user_id(conn_, user);
  if (!uid) return fail(std::move(uid.error()));

  // IMMEDIATE: the check that the name is free and the write that takes it
  // must not fail on a snapshot made stale by another process's commit.
  auto tx = Transaction::begin(conn_, Behavior::kImmediate);
  if (!tx) return fail(std::move(tx.error()));
  // A current name is refused first, then a former name of any folder.
  auto taken = name_taken(conn_, folder);
  if (!taken) return fail(std::move(taken.error()));
  if (*taken) return fail(folder_exists_already(folder));
  if (auto st = check_not_former(conn_, folder); !st) return st;
  auto ns = init_folder(conn_, folder, true);
  if (!ns) return fail(std::move(ns.error()));
  {
    // The creator gets 'manage'. From here a failure returns early without commit, and the refusal
    // tests expect no transaction to be open afterwards.
    auto stmt = conn_.prepare("INSERT INTO grants (ns, user, access) VALUES (?1, ?2, 'manage')");
    if (!stmt) return fail(std::move(stmt.error()));
    if (auto st = stmt->bind_int(1, *ns); !st) return st;
    if (auto st = stmt->bind_int(2, *uid); !st) return st;
    if (auto st = stmt->run(); !st) return st;
  }
  if (own_name) {
    auto stmt = conn_.prepare("INSERT INTO folder_names (ns, user, name) VALUES (?1, ?2, ?3)");
    if (!stmt) return fail(std::move(stmt.error()));
    if (auto st = stmt->bind_int(1, *ns); !st) return st;
    if (auto st = stmt->bind_int(2, *uid); !st) return st;
    if (auto st = stmt->bind_text(3, *own_name); !st) return st;
    if (auto st = stmt->run(); !st) return st;
  }
  return tx->commit();
}

Result<std::optional<std::string>> SqliteStore::current_folder_name(std::string_view name) {
  // A current name wins. Otherwise a former name maps to its folder's current name, and an unknown
  // name gives none. A failed current lookup also falls through to the former-name lookup.
  if (current_namespace_id(conn_, name)) return std::optional<std::string>(std::string(name));
  return folder_of_former_name(conn_, name);
}

Status SqliteStore::rename_folder(std::string_view old_name, std::string_view new_name) {
  if (!is_folder_name(new_name)) return fail(not_folder_name(new_name));
  // The old name is looked up among current names only, so renaming by a former name fails with
  // the lookup's error. A missing folder is reported before the same-name check.
  auto ns = current_namespace_id(conn_, old_name);
  if (!ns) return fail(std::move(ns.error()));
  if (old_name == new_name) {
    return fail(fmt::format("the folder {} has that name already", old_name));
  }

  auto tx = Transaction::begin(conn_, Behavior::kImmediate);
  if (!tx) return fail(std::move(tx.error()));
  auto taken = name_taken(conn_, new_name);
  if (!taken) return fail(std::move(taken.error()));
  if (*taken) return fail(folder_exists_already(new_name));
  {
    // A new name that is a former name is allowed only if it belongs to this folder. A former name
    // of another folder is refused, naming that folder.
    auto stmt = conn_.prepare("SELECT ns FROM former_names WHERE name = ?1");
    if (!stmt) return fail(std::move(stmt.error()));
    if (auto st = stmt->bind_text(1, new_name); !st) return st;
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (*row) {
      auto owner_ns = stmt->int64(0);
      if (!owner_ns) return fail(std::move(owner_ns.error()));
      // A folder may take back a name of its own.
      if (*owner_ns != *ns) {
        auto owner = folder_of_former_name(conn_, new_name);
        if (!owner) return fail(std::move(owner.error()));
        // A former-name row exists, but the join found no folder for it.
        if (!*owner) {
          return fail(fmt::format("the former name {} names a folder that has no row", new_name));
        }
        return fail(still_reached(new_name, **owner));
      }
    }
  }
  {
    // When the folder takes one of its own former names back, this removes it from the list;
    // otherwise it changes nothing. After a→b→c→a, the former names are b and c.
    auto stmt = conn_.prepare("DELETE FROM former_names WHERE name = ?1");
    if (!stmt) return fail(std::move(stmt.error()));
    if (auto st = stmt->bind_text(1, new_name); !st) return st;
    if (auto st = stmt->run(); !st) return st;
  }
  {
    // The storage directory keeps the name it was made under.
    auto stmt = conn_.prepare("UPDATE namespaces SET name = ?1, dir = COALESCE(dir, ?2) WHERE id = ?3");
    if (!stmt) return fail(std::move(stmt.error()));
    if (auto st = stmt->bind_text(1, new_name); !st) return st;
    // dir is set only while it is still NULL, to the hex of the name being left. A folder made as
    // "a" gets "61" at its first rename and keeps it through later renames, the value folder_dir
    // gave before.
    if (auto st = stmt->bind_text(2, protocol::hex_lower(old_name)); !st) return st;
    if (auto st = stmt->bind_int(3, *ns); !st) return st;
    if (auto st = stmt->run(); !st) return st;
  }
  {
    // Kept as a former name, the old name still reaches this folder and stays closed to other
    // folders.
    auto stmt = conn_.prepare("INSERT INTO former_names (name, ns) VALUES (?1, ?2)");
    if (!stmt) return fail(std::move(stmt.error()));
    if (auto st = stmt->bind_text(1, old_name); !st) return st;
    if (auto st = stmt->bind_int(2, *ns); !st) return st;
    if (auto st = stmt->run(); !st) return st;
  }
  return tx->commit();
}

Result<std::string> SqliteStore::folder_dir(std::string_view folder) {
  // A stored dir wins. Otherwise the lowercase hex of the current name is returned, the value
  // rename_folder writes into dir on the first rename.
  auto ns = namespace_id(conn_, folder);
  if (!ns) return fail(std::move(ns.error()));
  auto stmt = conn_.cached("SELECT dir, name FROM namespaces WHERE id = ?1");
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto st = stmt->bind_int(1, *ns); !st) return fail(std::move(st.error()));
  if (auto st = stmt->first_row(); !st) return fail(std::move(st.error()));
  auto dir = stmt->opt_text(0);
  if (!dir) return fail(std::move(dir.error()));
  if (*dir) return std::move(**dir);
  auto name = stmt->text(1);
  if (!name) return fail(std::move(name.error()));
  return protocol::hex_lower(*name);
}

Result<std::vector<std::string>> SqliteStore::former_names(std::string_view folder) {
  auto ns = namespace_id(conn_, folder);
  if (!ns) return fail(std::move(ns.error()));
  // Sorted by name. A folder never renamed gives an empty list.
  auto stmt = conn_.prepare("SELECT name FROM former_names WHERE ns = ?1 ORDER BY name");
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto st = stmt->bind_int(1, *ns); !st) return fail(std::move(st.error()));
  std::vector<std::string> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return out;
    auto name = stmt->text(0);
    if (!name) return fail(std::move(name.error()));
    out.push_back(std::move(*name));
  }
}

Result<std::optional<std::string>> SqliteStore::set_folder_name(
    std::string_view folder, std::string_view user, std::optional<std::string_view> name,
    bool if_none) {
  // Sets this user's own name for the folder, or removes it when no name is given, then reads back
  // what is stored. With if_none an existing name is kept: setting "Second" over "First" returns
  // "First". No transaction wraps the write and the read-back.
  auto ns = namespace_id(conn_, folder);
  if (!ns) return fail(std::move(ns.error()));
  auto uid = user_id(conn_, user);
  if (!uid) return fail(std::move(uid.error()));
  if (name) {
    if (!valid_own_name(*name)) return fail(not_own_name(*name));
    auto stmt = conn_.prepare(
        if_none ? "INSERT INTO folder_names (ns, user, name) VALUES (?1, ?2, ?3)\n"
                  "                     ON CONFLICT (ns, user) DO NOTHING"
                : "INSERT INTO folder_names (ns, user, name) VALUES (?1, ?2, ?3)\n"
                  "                     ON CONFLICT (ns, user) DO UPDATE SET name = excluded.name");
    if (!stmt) return fail(std::move(stmt.error()));
    if (auto st = stmt->bind_int(1, *ns); !st) return fail(std::move(st.error()));
    if (auto st = stmt->bind_int(2, *uid); !st) return fail(std::move(st.error()));
    if (auto st = stmt->bind_text(3, *name); !st) return fail(std::move(st.error()));
    if (auto st = stmt->run(); !st) return fail(std::move(st.error()));
  } else {
    // Deleting a name that is not set changes nothing, and the result is none.
    auto stmt = conn_.prepare("DELETE FROM folder_names WHERE ns = ?1 AND user = ?2");
    if (!stmt) return fail(std::move(stmt.error()));
    if (auto st = stmt->bind_int(1, *ns); !st) return fail(std::move(st.error()));
    if (auto st = stmt->bind_int(2, *uid); !st) return fail(std::move(st.error()));
    if (auto st = stmt->run(); !st) return fail(std::move(st.error()));
  }
  auto stmt = conn_.prepare("SELECT name FROM folder_names WHERE ns = ?1 AND user = ?2");
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto st = stmt->bind_int(1, *ns); !st) return fail(std::move(st.error()));
  if (auto st = stmt->bind_int(2, *uid); !st) return fail(std::move(st.error()));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::optional<std::string>();
  auto current = stmt->text(0);
  if (!current) return fail(std::move(current.error()));
  return std::optional<std::string>(std::move(*current));
}

Result<std::vector<std::string>> SqliteStore::folder_names() {
  // The tests expect byte order here, with "B" and "_" before "a".
  auto stmt = conn_.prepare("SELECT name FROM namespaces ORDER BY name");
  if (!stmt) return fail(std::move(stmt.error()));
  std::vector<std::string> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return out;
    auto name = stmt->text(0);
    if (!name) return fail(std::move(name.error()));
    out.push_back(std::move(*name));
  }
}

}  // namespace tolvo::store
