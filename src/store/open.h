// Opening the metadata database: once per process, before the store is
// shared. A new file is made at schema 3 by the base scripts (with the first
// user from the data directory's token file) and moved up to 5 like any
// older database; a database is compacted when most of it is free; a
// database without folders gets the folder "cloud".
#ifndef TOLVO_STORE_OPEN_H_
#define TOLVO_STORE_OPEN_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "store/compact.h"
#include "store/db.h"
#include "store/migrate.h"
#include "store/sqlite_store.h"
#include "util/clock.h"
#include "util/error.h"

namespace tolvo::store {

// What opening the store takes besides the path.
struct StoreOptions {
  // The text of the data directory's token file, when it was read. Only a
  // database made by this open (below schema 2) uses it.
  std::optional<std::string> token;
  // Open an existing database of the current schema without creating,
  // moving or compacting anything: a management command beside a running
  // server.
  bool no_migration = false;
};

// The first user of a new database, inside the transaction of the step
// that makes the users table: adds the user, a token whose text is
// token_text (already trimmed, not empty) labelled 'token file', and a
// 'manage' grant on every folder there is. now is in Unix seconds.
using FirstUser = std::function<Status(Connection& conn, std::string_view user,
                                       std::string_view token_text, int64_t now)>;
Status add_first_user(Connection& conn, std::string_view user, std::string_view token_text,
                      int64_t now);

// What opening may change on the way, for tests.
struct OpenHooks {
  MoveHooks move;
  CompactHooks compact;
  FirstUser first_user = add_first_user;
  const Clock* clock = &Clock::system();
};

// Steps 0 to 3 of a database: each base script from schema `from` up to 3
// in its own deferred transaction with its user_version, the first user
// (when token holds more than white space) in the step from 1 to 2. A
// failing step is rolled back alone and its error returned as it is; the
// steps before it stay.
Status run_base_steps(Connection& conn, uint64_t from, const std::optional<std::string>& token,
                      const OpenHooks& hooks = OpenHooks());

// Opens the database at db_path and brings it to the current schema,
// compacting it on the way, without making the first folder. Refuses a
// schema above the current one with "this database has schema {}, newer
// than this binary's 5: upgrade the binary". With no_migration: fails with
// "{path} does not exist" when there is no file, and refuses any schema
// but the current one; nothing is changed.
Result<Connection> open_database(const std::string& db_path, const StoreOptions& options,
                                 const OpenHooks& hooks = OpenHooks());

// open_database, then the folder "cloud" when there is no folder (not with
// no_migration). The store the process keeps for its whole life.
Result<std::unique_ptr<SqliteStore>> open_store(const std::string& db_path,
                                                const StoreOptions& options,
                                                const OpenHooks& hooks = OpenHooks());

}  // namespace tolvo::store

#endif  // TOLVO_STORE_OPEN_H_
