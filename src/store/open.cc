/*
 * Brings a metadata database from whatever schema it holds up to the current one and hands it to
 * the store. open_database reads the stored user_version and runs the base scripts up to schema 3.
 * It then runs the later upgrades, with a compaction between them. open_store wraps the connection
 * and makes the folder "cloud" when there is none. A new database gets its first user, token and
 * grant through the first_user hook, inside the base step that runs script index 1.
 */
#include "store/open.h"

#include <sys/stat.h>

#include <utility>

#include <fmt/format.h>

#include "store/folders.h"
#include "store/lookup.h"
#include "store/pragma.h"
#include "store/rows.h"
#include "store/users.h"
#include "store/schema.h"
#include "store/transaction.h"

namespace tolvo::store {

namespace {

constexpr uint64_t kSchema = kCurrentSchema;

// The first-token step: the folder "cloud" when there is none yet, then the
// first user "admin" with the token.
Status first_token_step(Connection& conn, const std::optional<std::string>& token,
                        const OpenHooks& hooks) {
  // The clock is read before the token is checked, so it is consulted even when no user is added.
  const int64_t now = hooks.clock->unix_seconds();
  if (!token) return {};
  const std::string_view text = trim_white_space(*token);
  if (text.empty()) return {};
  auto none = has_no_folder(conn);
  if (!none) return fail(std::move(none.error()));
  // The folder is made first because the grant insert in add_first_user copies one row per
  // existing namespace, so without it the user would get no grant.
  if (*none) {
    if (auto ns = init_folder(conn, "cloud", false); !ns) return fail(std::move(ns.error()));
  }
  return hooks.first_user(conn, "admin", text, now);
}

}  // namespace

Status add_first_user(Connection& conn, std::string_view user, std::string_view token_text,
                      int64_t now) {
  int64_t uid;
  {
    auto stmt = conn.prepare("INSERT INTO users (name, created) VALUES (?1, ?2)");
    if (!stmt) return fail(std::move(stmt.error()));
    if (auto st = stmt->bind_text(1, user); !st) return st;
    if (auto st = stmt->bind_int(2, now); !st) return st;
    if (auto st = stmt->run(); !st) return st;
    // The id of the user row just inserted, used by the token row and the grant rows below.
    uid = conn.last_insert_rowid();
  }
  {
    auto stmt = conn.prepare(
        "INSERT INTO tokens (hash, user, label, created) VALUES (?1, ?2, 'token file', ?3)");
    if (!stmt) return fail(std::move(stmt.error()));
    if (auto st = bind_hash(*stmt, 1, token_digest(token_text)); !st) return st;
    if (auto st = stmt->bind_int(2, uid); !st) return st;
    if (auto st = stmt->bind_int(3, now); !st) return st;
    if (auto st = stmt->run(); !st) return st;
  }
  // Grants 'manage' on each namespace row that exists now; a folder made later gets no grant from
  // here.
  auto stmt = conn.prepare("INSERT INTO grants (ns, user, access) SELECT id, ?1, 'manage' FROM namespaces");
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto st = stmt->bind_int(1, uid); !st) return st;
  return stmt->run();
}

Status run_base_steps(Connection& conn, uint64_t from, const std::optional<std::string>& token,
                      const OpenHooks& hooks) {
  static constexpr const char* kScripts[] = {kBaseScript1, kBaseScript2, kBaseScript3};
  // Starts at the stored schema. From 1 it runs the scripts at indexes 1 and 2 and leaves
  // user_version 3; from 3 or above it runs nothing.
  for (uint64_t s = from; s < 3; ++s) {
    auto tx = Transaction::begin(conn, Behavior::kDeferred);
    if (!tx) return fail(std::move(tx.error()));
    if (auto st = conn.exec(kScripts[s]); !st) return st;
    if (s == 1) {
      if (auto st = first_token_step(conn, token, hooks); !st) return st;
    }
    // The version is written in the same transaction as its script, so a committed step and its
    // version are never apart.
    if (auto st = set_user_version(conn, static_cast<int64_t>(s + 1)); !st) return st;
    if (auto st = tx->commit(); !st) return st;
  }
  return {};
}

Result<Connection> open_database(const std::string& db_path, const StoreOptions& options,
                                 const OpenHooks& hooks) {
  if (options.no_migration) {
    struct stat st;
    // Checked before Connection::open, so a missing file is refused instead of opened. A path with
    // a NUL byte is refused because c_str would cut it short.
    if (db_path.find('\0') != std::string::npos || ::stat(db_path.c_str(), &st) != 0) {
      return fail(fmt::format("{} does not exist", db_path));
    }
  }
  auto conn = Connection::open(db_path);
  if (!conn) return conn;
  auto version = pragma_value(*conn, Pragma::kUserVersion);
  if (!version) return fail(std::move(version.error()));
  const uint64_t v = *version;
  if (v > kSchema) {
    return fail(fmt::format("this database has schema {}, newer than this binary's {}: upgrade the binary",
                            v, kSchema));
  }
  if (options.no_migration) {
    if (v == kSchema) return conn;
    return fail(fmt::format(
        "this database has schema {} and this binary writes {}: run this with the binary the "
        "server runs, or stop the server and run it again, which brings the database up to date",
        v, kSchema));
  }
  if (auto st = run_base_steps(*conn, v, options.token, hooks); !st) return fail(std::move(st.error()));
  // For v = 0 the base steps have just made schema 3, and the flag tells the upgrade the database
  // is new; v = 4 skips this step.
  if (v <= 3) {
    if (auto st = upgrade_3_to_4(*conn, db_path, v == 0, hooks.move); !st) {
      return fail(std::move(st.error()));
    }
  }
  // Every migrating open compacts, between the two upgrades, even when the schema is already
  // current.
  if (auto st = compact_database(*conn, db_path, hooks.compact); !st) return fail(std::move(st.error()));
  // Uses the version read before migrating, so any older database, now at 4, takes the last
  // upgrade.
  if (v != kSchema) {
    if (auto st = upgrade_4_to_5(*conn); !st) return fail(std::move(st.error()));
  }
  return conn;
}

Result<std::unique_ptr<SqliteStore>> open_store(const std::string& db_path,
                                                const StoreOptions& options,
                                                const OpenHooks& hooks) {
  auto conn = open_database(db_path, options, hooks);
  if (!conn) return fail(std::move(conn.error()));
  auto store = std::make_unique<SqliteStore>(std::move(*conn));
  if (!options.no_migration) {
    auto none = has_no_folder(store->connection());
    if (!none) return fail(std::move(none.error()));
    if (*none) {
      if (auto st = store->ensure_folder("cloud"); !st) return fail(std::move(st.error()));
    }
  }
  return store;
}

}  // namespace tolvo::store
