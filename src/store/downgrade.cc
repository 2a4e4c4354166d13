/*
 * Moves the metadata database down one schema step. From 5 to 4, an immediate transaction checks
 * every folder's directory against the hex of its name, reads the former and own names for the
 * report, then drops the columns and tables and sets user_version. From 4 to 3, it checks free
 * room, then rebuilds the revision and journal tables as schema-3 tables whose bodies and
 * operations are JSON text. downgrade reads user_version over an open_only connection and picks
 * the step; downgrade_data_dir first checks that the database file exists and takes the directory
 * lock. After its commit, each step truncates the log with a checkpoint and returns a
 * one-paragraph report.
 */
#include "store/downgrade.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sqlite3.h>

#include "protocol/hex.h"
#include "protocol/human_size.h"
#include "protocol/op_json.h"
#include "protocol/record_json.h"
#include "protocol/utf8.h"
#include "store/compact.h"
#include "store/data_dir.h"
#include "store/db.h"
#include "store/migrate.h"
#include "store/ops_codec.h"
#include "store/pragma.h"
#include "store/transaction.h"

namespace tolvo::store {

using protocol::human_size;

namespace {

// Steps 6 to 11 of the move to 4, inside its transaction. A refusal or a
// failure here is returned without context; the caller rolls back.
struct Dropped {
  // former holds "former for current" pairs for the report; own_names counts the rows of
  // folder_names before they are dropped.
  std::vector<std::string> former;
  int64_t own_names = 0;
};

// The version is checked again inside the immediate transaction. The check in downgrade ran on
// another connection, so a change in between is caught here.
Result<Dropped> drop_schema_5(Connection& conn) {
  auto version = pragma_value(conn, Pragma::kUserVersion);
  if (!version) return fail(std::move(version.error()));
  if (*version != 5) {
    return fail(fmt::format("this database has schema {}: only one of schema 5 is moved back to 4",
                            *version));
  }
  // Every misplaced folder is collected, not only the first, so one refusal lists them all. For a
  // folder named ab, only a dir of 6162 passes. Rows with a NULL dir are not checked.
  std::vector<std::string> misplaced;
  {
    auto stmt = conn.prepare("SELECT name, dir FROM namespaces WHERE dir IS NOT NULL ORDER BY name");
    if (!stmt) return fail(std::move(stmt.error()));
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail(std::move(row.error()));
      if (!*row) break;
      auto name = stmt->text(0);
      if (!name) return fail(std::move(name.error()));
      auto dir = stmt->text(1);
      if (!dir) return fail(std::move(dir.error()));
      const std::string hex = protocol::hex_lower(*name);
      if (*dir == hex) continue;
      misplaced.push_back(fmt::format("{} keeps its chunks in ns/{}, where a binary of schema 4 would look in ns/{}",
                                      quoted_name(*name), *dir, hex));
    }
  }
  if (!misplaced.empty()) {
    return fail(fmt::format(
        "the database stays at schema 5: {}. Rename each back to the name it had first (`tolvo-server "
        "folder rename`), let the server run until every device has synced once and so taken that "
        "name up, then move it back",
        fmt::join(misplaced, "; ")));
  }
  Dropped dropped;
  {
    // These are read before the tables are dropped, ordered so the report reads the same on every
    // run.
    auto stmt = conn.prepare(
        "SELECT f.name, n.name FROM former_names f JOIN namespaces n ON n.id = f.ns ORDER BY n.name, f.name");
    if (!stmt) return fail(std::move(stmt.error()));
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail(std::move(row.error()));
      if (!*row) break;
      auto former = stmt->text(0);
      if (!former) return fail(std::move(former.error()));
      auto current = stmt->text(1);
      if (!current) return fail(std::move(current.error()));
      dropped.former.push_back(fmt::format("{} for {}", *former, *current));
    }
  }
  {
    auto stmt = conn.prepare("SELECT count(*) FROM folder_names");
    if (!stmt) return fail(std::move(stmt.error()));
    auto c = query_first_signed(*stmt);
    if (!c) return fail(std::move(c.error()));
    dropped.own_names = *c;
  }
  // All three changes run inside the caller's transaction, so a failure midway leaves the database
  // at schema 5 after rollback.
  if (auto st = conn.exec("DROP TABLE folder_names; DROP TABLE former_names; ALTER TABLE namespaces DROP COLUMN dir;");
      !st) {
    return fail(std::move(st.error()));
  }
  // The version is set in the same transaction, so the schema and its number commit together.
  if (auto st = set_user_version(conn, 4); !st) return fail(std::move(st.error()));
  return dropped;
}

Result<std::string> downgrade_5_to_4(const std::string& db_path) {
  auto conn = Connection::open(db_path);
  if (!conn) return fail(std::move(conn.error()));
  // Immediate, so no other writer can change the folders between the check and the drop.
  auto tx = Transaction::begin(*conn, Behavior::kImmediate);
  if (!tx) return fail(std::move(tx.error()));
  // Dropping the transaction rolls a failure back.
  auto dropped = drop_schema_5(*conn);
  if (!dropped) return fail(std::move(dropped.error()));
  if (auto st = tx->commit(); !st) {
    return fail(std::move(st.error()).context("move the database back to schema 4; it stays at schema 5"));
  }
  // The step is committed: a failed checkpoint is still reported as an
  // error, and the next run finds schema 4 and takes the step to 3. That is
  // how it is meant; do not turn it into success unawares.
  if (auto st = checkpoint_truncate(*conn); !st) return fail(std::move(st.error()));
  // An empty list still gives the report a clause of its own.
  const std::string former =
      dropped->former.empty()
          ? std::string("no folder's former name")
          : fmt::format("the former names {}, which reach those folders no more",
                        fmt::join(dropped->former, ", "));
  return fmt::format(
      "moved {} back to schema 4, which a binary of schema 4 reads: {}, and {} of users' own names "
      "for folders, gone with it. This binary moves it to 5 again when it opens it",
      db_path, former, dropped->own_names);
}

struct Counts3 {
  uint64_t commits = 0;
  uint64_t operations = 0;
  uint64_t revisions = 0;
  uint64_t mismatches = 0;
};

// Each revision's body BLOB is decoded and bound as JSON text to the sixth insert parameter. The
// id is read only so that a body that fails to decode is named in hex.
Status revisions_to_json(Connection& conn, Counts3& counts) {
  return copy_rows(
      conn, "SELECT ns, id, object, base, seq, body FROM revisions ORDER BY ns, id",
      "INSERT INTO revisions_3 (ns, id, object, base, seq, body) VALUES (?1, ?2, ?3, ?4, ?5, ?6)", 5,
      [&](const Stmt& row, Stmt& insert) -> Status {
        auto id = row.blob(1);
        if (!id) return fail(std::move(id.error()));
        auto blob = row.blob(5);
        if (!blob) return fail(std::move(blob.error()));
        auto body = decode_body(*blob);
        if (!body) {
          return fail(std::move(body.error()).context(fmt::format("revision {}", protocol::hex_lower(*id))));
        }
        ++counts.revisions;
        return insert.bind_text(6, protocol::to_json(*body));
      });
}

Status journal_to_json(Connection& conn, Counts3& counts) {
  return copy_rows(
      conn, "SELECT ns, seq, op_id, device, device_name, time, user, ops, json_len FROM journal ORDER BY ns, seq",
      "INSERT INTO journal_3 (ns, seq, op_id, device, device_name, time, user, ops)\n"
      "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      7, [&](const Stmt& row, Stmt& insert) -> Status {
        auto ns = row.int64(0);
        if (!ns) return fail(std::move(ns.error()));
        auto seq = row.int64(1);
        if (!seq) return fail(std::move(seq.error()));
        auto blob = row.blob(7);
        if (!blob) return fail(std::move(blob.error()));
        // Journal seqs are never negative: the applier counts up from 1.
        auto ops = read_change(conn, *ns, static_cast<uint64_t>(*seq), *blob);
        if (!ops) return fail(std::move(ops.error()));
        counts.operations += ops->size();
        const std::string json = protocol::ops_to_json(*ops);
        auto json_len = row.int64(8);
        if (!json_len) return fail(std::move(json_len.error()));
        // A length difference is counted, not refused. For example, JSON of 120 bytes against a
        // stored json_len of 118 adds one mismatch, which the report then mentions.
        if (static_cast<int64_t>(json.size()) != *json_len) ++counts.mismatches;
        ++counts.commits;
        return insert.bind_text(8, json);
      });
}

Result<Counts3> rebuild_as_3(Connection& conn) {
  Counts3 counts;
  // Revisions are copied first. A failure there returns before the journal copy, and the counts
  // are returned only when the whole rebuild succeeded.
  const Status rebuilt = rebuild_tables(conn, 4, kSchema3Batch, "3", 3, [&]() -> Status {
    if (auto st = revisions_to_json(conn, counts); !st) return st;
    return journal_to_json(conn, counts);
  });
  if (!rebuilt) return fail(std::move(rebuilt.error()));
  return counts;
}

}  // namespace

std::string quoted_name(std::string_view name) { return protocol::debug_str(name); }

Result<std::string> downgrade_4_to_3(const std::string& db_path, const DowngradeHooks& hooks) {
  auto conn = Connection::open(db_path);
  if (!conn) return fail(std::move(conn.error()));
  // This is checked here as well because downgrade_4_to_3 can be called directly, not only through
  // downgrade.
  auto version = pragma_value(*conn, Pragma::kUserVersion);
  if (!version) return fail(std::move(version.error()));
  if (*version != 4) {
    return fail(fmt::format("this database has schema {}: only one of schema 4 is moved back to 3", *version));
  }
  const auto start = hooks.clock->monotonic();
  auto before = read_page_figures(*conn);
  if (!before) return fail(std::move(before.error()));
  // Five times the bytes in use must be free where the database lives. With 2 GiB in use, 10 GiB
  // are asked for.
  if (auto short_of = check_room(db_path, before->page_size, before->freelist_count,
                                 sat_mul(5, before->in_use()), hooks.room)) {
    return fail(fmt::format(
        "moving the database back to schema 3 takes {} where {} is, which has {} free; it stays at schema 4",
        human_size(short_of->need), short_of->dir, human_size(short_of->free)));
  }
  // Not restored: the connection closes at the end.
  if (auto st = set_cache_size(*conn, -131072); !st) return fail(std::move(st.error()));

  auto moved = rebuild_as_3(*conn);
  if (!moved) {
    (void)checkpoint_truncate(*conn);
    Error e = std::move(moved.error());
    // Running out of disk gets its own message; any other failure keeps its text under the
    // context.
    if (e.is_disk_full()) {
      return fail(fmt::format(
          "moving the database back to schema 3 ran out of room on the disk that holds it ({}); it "
          "stays at schema 4",
          e.fmt()));
    }
    return fail(std::move(e).context("move the database back to schema 3; it stays at schema 4"));
  }
  // The step is committed: a failed checkpoint or page read below is still
  // reported as an error, and the next run finds schema 3 and refuses it.
  // That is how it is meant; do not turn it into success unawares.
  if (auto st = checkpoint_truncate(*conn); !st) return fail(std::move(st.error()));
  auto after = read_page_figures(*conn);
  if (!after) return fail(std::move(after.error()));
  // A duration<double> with the default period counts seconds, which the report prints to one
  // decimal.
  const std::chrono::duration<double> took = hooks.clock->monotonic() - start;
  const Counts3& c = *moved;
  const std::string mismatch =
      c.mismatches == 0
          ? std::string()
          : fmt::format("; {} commits' JSON is not as long as when they were moved to schema 4", c.mismatches);
  return fmt::format(
      "moved {} back to schema 3 in {:.1f} s: {} commits, {} operations, {} revisions; {} in use "
      "before, {} now{}. A binary from before schema 4 reads it, and this one moves it to 4 again "
      "when it opens it",
      db_path, took.count(), c.commits, c.operations, c.revisions, human_size(before->in_use()),
      human_size(after->in_use()), mismatch);
}

Result<std::string> downgrade(const std::string& db_path, const DowngradeHooks& hooks) {
  uint64_t version;
  {
    auto first = Connection::open_only(db_path);
    if (!first) return fail(std::move(first.error()));
    auto v = pragma_value(*first, Pragma::kUserVersion);
    if (!v) return fail(std::move(v.error()));
    version = *v;
  }
  if (version == 4) return downgrade_4_to_3(db_path, hooks);
  // Schema 4 has already been sent to its step, so this refusal covers every version but 4 and 5.
  if (version != 5) {
    return fail(fmt::format(
        "this database has schema {}: only one of schema 5 is moved back to 4, or of 4 to 3", version));
  }
  return downgrade_5_to_4(db_path);
}

Result<std::string> downgrade_data_dir(std::string_view data, const DowngradeHooks& hooks) {
  const std::string db_path = database_path(data);
  struct stat st;
  // The file's presence is checked before any open, so a directory without a database gets no new
  // file. The lock then stays held until downgrade returns.
  if (::stat(db_path.c_str(), &st) != 0) return fail(fmt::format("{} is no data directory", data));
  auto lock = take_lock(data);
  if (!lock) return fail(std::move(lock.error()));
  return downgrade(db_path, hooks);
}

}  // namespace tolvo::store
