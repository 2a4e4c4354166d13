// Moving the metadata database up from schema 3 to 4 and from 4 to 5.
//
// 3 to 4 rebuilds revisions and journal so that revision bodies and a
// commit's operations are kept in their binary forms instead of JSON text,
// and adds journal.json_len. 4 to 5 adds namespaces.dir and the tables of
// former folder names and of users' own folder names. Each move is one
// transaction: the database ends wholly at the new schema or as it was.
#ifndef TOLVO_STORE_MIGRATE_H_
#define TOLVO_STORE_MIGRATE_H_

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "store/db.h"
#include "store/room.h"
#include "util/clock.h"
#include "util/error.h"

namespace tolvo::store {

// The tables of schema 4, made beside the old ones and swapped in. Their
// text ends up in sqlite_master: it must not change by a byte.
inline constexpr char kSchema4Batch[] =
    "\n"
    "CREATE TABLE revisions_4 (\n"
    "    ns INTEGER NOT NULL, id BLOB NOT NULL, object BLOB NOT NULL, base BLOB, seq INTEGER NOT NULL, body BLOB NOT NULL,\n"
    "    PRIMARY KEY (ns, id)\n"
    ") WITHOUT ROWID;\n"
    "CREATE TABLE journal_4 (\n"
    "    ns INTEGER NOT NULL, seq INTEGER NOT NULL, op_id BLOB NOT NULL, device BLOB NOT NULL,\n"
    "    device_name TEXT NOT NULL, time INTEGER NOT NULL, user TEXT, ops BLOB NOT NULL, json_len INTEGER NOT NULL,\n"
    "    PRIMARY KEY (ns, seq)\n"
    ") WITHOUT ROWID;\n";

// What schema 5 adds to schema 4.
inline constexpr char kSchema5Batch[] =
    "\n"
    "ALTER TABLE namespaces ADD COLUMN dir TEXT;\n"
    "CREATE TABLE former_names (\n"
    "    name TEXT PRIMARY KEY, ns INTEGER NOT NULL REFERENCES namespaces (id)\n"
    ") WITHOUT ROWID;\n"
    "CREATE INDEX former_names_ns ON former_names (ns);\n"
    "CREATE TABLE folder_names (\n"
    "    ns INTEGER NOT NULL REFERENCES namespaces (id), user INTEGER NOT NULL REFERENCES users (id) ON DELETE CASCADE,\n"
    "    name TEXT NOT NULL,\n"
    "    PRIMARY KEY (ns, user)\n"
    ") WITHOUT ROWID;\n"
    "CREATE INDEX folder_names_user ON folder_names (user);\n";

// The rebuilt tables take the old names; {} is the new tables' suffix.
inline constexpr char kSwapTemplate[] =
    "DROP TABLE journal;\n"
    "         DROP TABLE revisions;\n"
    "         ALTER TABLE journal_{} RENAME TO journal;\n"
    "         ALTER TABLE revisions_{} RENAME TO revisions;\n"
    "         CREATE UNIQUE INDEX journal_op ON journal (ns, op_id);\n"
    "         CREATE INDEX revisions_object ON revisions (ns, object, seq);";

// Replaces journal and revisions by journal_{suffix} and revisions_{suffix}
// and makes their indexes anew. The suffix is program text ("4", or "3"
// when moving down), never outside input.
Status swap_tables(Connection& conn, std::string_view suffix);

// --- steps both directions of a rebuild take ---

// Converts one row of a table being copied: reads what changes form from
// the select's current row and binds it to the insert's parameters after the
// copied columns.
using ConvertRow = std::function<Status(const Stmt& row, Stmt& insert)>;

// Copies every row select_sql gives into insert_sql, one run of the insert a
// row: convert first, then the row's first `kept` columns go to parameters
// 1 to kept as SQLite holds them, storage class and all. The first failure
// ends the copy and is returned as it is.
Status copy_rows(Connection& conn, const char* select_sql, const char* insert_sql, int kept,
                 const ConvertRow& convert);

// The frame of a rebuild of journal and revisions inside one BEGIN IMMEDIATE
// transaction: checks user_version is still from, runs batch (the new
// tables, named with suffix), lets fill copy the rows over, swaps the
// tables in, sets user_version to and commits. Any failure rolls everything
// back and is returned without context.
Status rebuild_tables(Connection& conn, uint64_t from, const char* batch, std::string_view suffix,
                      int64_t to, const std::function<Status()>& fill);

// --- converting one row's JSON text to its binary form ---
//
// The move owns the tables, the order, the transaction and every message;
// the codecs of revision bodies and operations do the per-row work behind
// RowConverters.

// Why a row's conversion failed. The move words the failure by its stage.
struct ConversionFailure {
  enum class Stage {
    kParse,     // the JSON text did not parse: the reader's error, given a context
    kReadBack,  // the binary form did not decode: the decoder's own error, unchanged
    kDiffers,   // it decoded to something other than the JSON text held
    kOther,     // any other failure (a failed lookup): returned unchanged
  };
  Stage stage = Stage::kOther;
  Error error = Error::msg("");
};
template <typename T>
using Converted = std::expected<T, ConversionFailure>;

// A create or update of a schema-3 commit, as the journal pass asks about
// it: whether its body may be left out of the journal, to be taken from
// revisions whenever the journal is read.
struct JournalBody {
  bool is_update = false;
  std::string_view object;               // 16 bytes
  std::string_view revision;             // 16 bytes
  std::optional<std::string_view> base;  // an update's base; none for a create
  std::string_view body;                 // binary: byte 1, content, metadata
};
using LeaveOutBody = std::function<Result<bool>(const JournalBody&)>;

struct ConvertedOps {
  std::string bytes;        // the binary operations
  uint64_t operations = 0;  // how many operations the JSON list held
};

struct RowConverters {
  // A revision body's JSON text to its binary form (byte 1, content,
  // metadata), read back with the body decoder and compared with what the
  // text held (content field by field, metadata by Metadata::eq).
  std::function<Converted<std::string>(std::string_view json)> revision_body;
  // A commit's JSON list of operations to the binary form of the journal.
  // For each create and update, in order, the converter asks leave_out once:
  // when it says false the body stays in the journal (tag bit 4, body after
  // the op's last field). The result is read back with the operations
  // decoder: the ops it reports as wanting their body are exactly those left
  // out, and every other op equals the parsed one.
  std::function<Converted<ConvertedOps>(std::string_view json, const LeaveOutBody& leave_out)>
      ops;
};

// The converters of this build: the JSON readers of revision bodies and of
// operations, the body and operations codecs of the store.
RowConverters default_row_converters();

// --- the moves ---

struct MoveCounts {
  uint64_t commits = 0;
  uint64_t operations = 0;
  uint64_t revisions = 0;
  uint64_t bodies_kept = 0;
};

// What the moves may change on the way, for tests.
struct MoveHooks {
  RoomProbe room;
  ReportLine report = report_to_stderr;
  const Clock* clock = &Clock::system();
  RowConverters convert = default_row_converters();
};

// One revisions_4 row, as the journal pass compares it.
struct Revision4 {
  std::string object;
  std::optional<std::string> base;
  int64_t seq = 0;
  std::string body;
};
// The row (ns, id) of revisions_4 through a prepared
// "SELECT object, base, seq, body FROM revisions_4 WHERE ns = ?1 AND id = ?2";
// none when there is no such row.
Result<std::optional<Revision4>> find_revision_4(Stmt& lookup, int64_t ns, std::string_view id);

// The rebuild inside one BEGIN IMMEDIATE transaction: checks user_version
// is still 3, makes the schema-4 tables, converts every revision (by ns, id)
// and commit (by ns, seq), swaps the tables in, sets user_version 4 and
// commits. Any failure rolls everything back.
Result<MoveCounts> move_3_to_4(Connection& conn, const MoveHooks& hooks = MoveHooks());

// The whole move from 3 to 4: with a path, a room check first (nothing is
// changed when room is short); a large page cache during the rebuild; a
// WAL checkpoint after it, also after a failure. A full disk becomes the
// move's out-of-room message; any other failure gets the context
// "move the database from schema 3 to 4; it stays at schema 3". Unless
// quiet, a successful move reports one line.
Status upgrade_3_to_4(Connection& conn, const std::optional<std::string>& db_path, bool quiet,
                      const MoveHooks& hooks = MoveHooks());

// The move from 4 to 5: one transaction, silent.
Status upgrade_4_to_5(Connection& conn);

}  // namespace tolvo::store

#endif  // TOLVO_STORE_MIGRATE_H_
