/*
 * Moves the metadata database from schema 3 to 4, and from 4 to 5. The 3-to-4 move runs inside
 * rebuild_tables: new *_4 tables are made, copy_rows fills them row by row, and they are swapped
 * in, all in one transaction. revisions_pass must run before journal_pass, because journal_pass
 * looks up revisions_4 to decide which create and update bodies can be left out of the journal.
 * Per-row conversion goes through MoveHooks::convert: by default convert_revision_body and
 * convert_ops, which parse, encode, decode and compare. They report failures by stage, and
 * conversion_error turns each stage into the move's message. upgrade_3_to_4 wraps the move with a
 * room check, a larger page cache, a WAL checkpoint and a report line.
 */
#include "store/migrate.h"

#include <sqlite3.h>

#include <chrono>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "protocol/hex.h"
#include "protocol/human_size.h"
#include "protocol/op_json.h"
#include "protocol/record_json.h"
#include "store/compact.h"
#include "store/ops_codec.h"
#include "store/pragma.h"
#include "store/transaction.h"

namespace tolvo::store {

using protocol::human_size;

namespace {

// Names revision ids in messages, such as "revision ab01 in the database".
std::string hex(std::string_view bytes) {
  return protocol::hex_lower(bytes);
}

// The failure of one row's conversion, worded by its stage.
Error conversion_error(ConversionFailure failure, const std::string& parse_context,
                       const std::string& differs_message) {
  // kParse keeps the reader's error and puts parse_context in front of it. kDiffers carries an
  // empty message, which is replaced outright. kReadBack and kOther fall through to return the
  // error as it came.
  switch (failure.stage) {
    case ConversionFailure::Stage::kParse:
      return std::move(failure.error).context(parse_context);
    case ConversionFailure::Stage::kDiffers:
      return Error::msg(differs_message);
    case ConversionFailure::Stage::kReadBack:
    case ConversionFailure::Stage::kOther:
      break;
  }
  return std::move(failure.error);
}

// Only id and body are read from each row. Reading them through blob and text makes a stored value
// of the wrong type fail, with a message such as "column id is TEXT, not BLOB". The first five
// columns are copied as stored, so a REAL seq or a TEXT object survives the move untouched.
Status revisions_pass(Connection& conn, const MoveHooks& hooks, MoveCounts& counts) {
  return copy_rows(
      conn, "SELECT ns, id, object, base, seq, body FROM revisions ORDER BY ns, id",
      "INSERT INTO revisions_4 (ns, id, object, base, seq, body) VALUES (?1, ?2, ?3, ?4, ?5, ?6)", 5,
      [&](const Stmt& row, Stmt& insert) -> Status {
        auto id = row.blob(1);
        if (!id) return fail(std::move(id.error()));
        auto text = row.text(5);
        if (!text) return fail(std::move(text.error()));
        auto body = hooks.convert.revision_body(*text);
        if (!body) {
          return fail(conversion_error(std::move(body.error()),
                                       fmt::format("revision {} in the database", hex(*id)),
                                       fmt::format("revision {} would not read back as it is", hex(*id))));
        }
        // Counted only once the body has converted, so a failed row adds nothing.
        ++counts.revisions;
        // Parameter 6 is the body. copy_rows then binds parameters 1 to 5 from the select row.
        return insert.bind_blob(6, *body);
      });
}

// Whether revisions_4 holds the body of this create or update exactly as the
// commit made it, so the journal need not keep it.
Result<bool> held_by_revisions(Stmt& lookup, int64_t ns, int64_t seq, const JournalBody& op) {
  // Found by the op's revision id within the commit's folder. With no such row, the body must stay
  // in the journal.
  auto row = find_revision_4(lookup, ns, op.revision);
  if (!row) return fail(std::move(row.error()));
  if (!*row) return false;
  const Revision4& r = **row;
  if (r.object != op.object) return false;
  if (op.is_update) {
    // An update is held only when both sides have a base, the row's base is exactly 16 bytes and
    // the two are equal. A create is held only when the row has no base.
    if (!r.base || !op.base || r.base->size() != 16 || *r.base != *op.base) return false;
  } else if (r.base) {
    return false;
  }
  // The row must come from this very commit (same seq), and its binary body must equal the op's
  // encoded body byte for byte.
  return r.seq == seq && r.body == op.body;
}

Status journal_pass(Connection& conn, const MoveHooks& hooks, MoveCounts& counts) {
  // Prepared once for the whole pass. find_revision_4 resets it around each use, so it can serve
  // every op of every commit.
  auto lookup = conn.prepare("SELECT object, base, seq, body FROM revisions_4 WHERE ns = ?1 AND id = ?2");
  if (!lookup) return fail(std::move(lookup.error()));
  return copy_rows(
      conn, "SELECT ns, seq, op_id, device, device_name, time, user, ops FROM journal ORDER BY ns, seq",
      "INSERT INTO journal_4 (ns, seq, op_id, device, device_name, time, user, ops, json_len)\n"
      "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      7, [&](const Stmt& row, Stmt& insert) -> Status {
        // ns and seq are read as integers, so a seq stored as TEXT fails with "column seq is TEXT,
        // not INTEGER".
        auto ns = row.int64(0);
        if (!ns) return fail(std::move(ns.error()));
        auto seq = row.int64(1);
        if (!seq) return fail(std::move(seq.error()));
        auto text = row.text(7);
        if (!text) return fail(std::move(text.error()));

        // Reset for each row, so bodies_kept gains this commit's kept bodies only once its
        // conversion has succeeded.
        uint64_t kept = 0;
        const LeaveOutBody leave_out = [&](const JournalBody& op) -> Result<bool> {
          auto held = held_by_revisions(*lookup, *ns, *seq, op);
          // Only a definite "not held" counts as kept; a failed lookup counts nothing and is
          // passed back to the converter.
          if (held && !*held) ++kept;
          return held;
        };
        auto ops = hooks.convert.ops(*text, leave_out);
        if (!ops) {
          return fail(conversion_error(
              std::move(ops.error()), fmt::format("commit {} in the database", *seq),
              fmt::format("commit {}'s operations would not read back as they are", *seq)));
        }
        // Counts every operation in the commit, including those that are neither creates nor
        // updates.
        counts.operations += ops->operations;
        counts.bodies_kept += kept;
        ++counts.commits;
        if (auto st = insert.bind_blob(8, ops->bytes); !st) return st;
        // json_len is the JSON text's length in bytes, not characters. For example, "c o r x;n
        // café" gives 15, because é takes two bytes.
        return insert.bind_int(9, static_cast<int64_t>(text->size()));
      });
}

std::unexpected<ConversionFailure> conversion_failure(ConversionFailure::Stage stage, Error e) {
  return std::unexpected(ConversionFailure{stage, std::move(e)});
}

// A round trip: parse the JSON, encode it, decode the bytes and compare the result with the parsed
// value. Only bytes that decode back to the same body are returned.
Converted<std::string> convert_revision_body(std::string_view json) {
  using S = ConversionFailure::Stage;
  auto parsed = protocol::revision_body_from_json(json);
  if (!parsed) return conversion_failure(S::kParse, Error::msg(parsed.error().fmt()));
  std::string bytes = encode_body(*parsed);
  auto back = decode_body(bytes);
  if (!back) return conversion_failure(S::kReadBack, std::move(back.error()));
  // The message is left empty because conversion_error supplies the wording for kDiffers.
  if (*back != *parsed) return conversion_failure(S::kDiffers, Error::msg(""));
  return bytes;
}

// Views the Id's bytes without copying them. The view is valid only while the op that holds the Id
// lives, here the parsed vector.
std::string_view id_view(const protocol::Id& id) {
  return {reinterpret_cast<const char*>(id.bytes.data()), protocol::Id::kSize};
}

Converted<ConvertedOps> convert_ops(std::string_view json, const LeaveOutBody& leave_out) {
  using S = ConversionFailure::Stage;
  auto parsed = protocol::ops_from_json(json);
  if (!parsed) return conversion_failure(S::kParse, Error::msg(parsed.error().fmt()));
  const std::vector<protocol::Op>& ops = *parsed;

  // Indexed by op. Only a create or update whose body is not left out is set; every other op stays
  // false.
  std::vector<bool> stays(ops.size(), false);
  std::vector<size_t> left_out;
  for (size_t i = 0; i < ops.size(); ++i) {
    JournalBody question;
    // Declared inside the loop. question.body views it, so the view is used only during this
    // iteration's leave_out call.
    std::string body;
    if (const auto* c = std::get_if<protocol::OpCreate>(&ops[i].value)) {
      body = encode_body(c->body);
      question.object = id_view(c->object);
      question.revision = id_view(c->revision);
    } else if (const auto* u = std::get_if<protocol::OpUpdate>(&ops[i].value)) {
      body = encode_body(u->body);
      question.is_update = true;
      question.object = id_view(u->object);
      question.revision = id_view(u->revision);
      question.base = id_view(u->base);
    } else {
      // Other ops are neither asked about nor recorded in left_out.
      continue;
    }
    question.body = body;
    // A lookup error becomes kOther, so it reaches the move unchanged.
    auto leave = leave_out(question);
    if (!leave) return conversion_failure(S::kOther, std::move(leave.error()));
    if (*leave) {
      left_out.push_back(i);
    } else {
      stays[i] = true;
    }
  }

  ConvertedOps out;
  out.bytes = encode_ops(ops, stays);
  // The count of all ops, whatever their kind.
  out.operations = ops.size();
  auto back = decode_ops(out.bytes);
  if (!back) return conversion_failure(S::kReadBack, std::move(back.error()));
  // wanting must list exactly the left-out indices, in ascending order. For example, ops [held
  // create, other op, unheld update] give left_out {0} and stays {false, false, true}, so wanting
  // must be {0}.
  if (back->wanting != left_out || back->ops.size() != ops.size()) {
    return conversion_failure(S::kDiffers, Error::msg(""));
  }
  // The left-out ones carry a placeholder body; their rows were compared
  // byte for byte already.
  size_t next_left_out = 0;
  for (size_t i = 0; i < ops.size(); ++i) {
    // left_out was filled in index order, so one cursor walking it alongside i finds each left-out
    // op.
    if (next_left_out < left_out.size() && left_out[next_left_out] == i) {
      ++next_left_out;
      // A copy, so that putting the original body back leaves back->ops unchanged.
      protocol::Op restored = back->ops[i];
      if (auto* c = std::get_if<protocol::OpCreate>(&restored.value)) {
        c->body = std::get<protocol::OpCreate>(ops[i].value).body;
      } else if (auto* u = std::get_if<protocol::OpUpdate>(&restored.value)) {
        u->body = std::get<protocol::OpUpdate>(ops[i].value).body;
      }
      if (restored != ops[i]) return conversion_failure(S::kDiffers, Error::msg(""));
      continue;
    }
    // Ops that kept their body must decode to exactly the parsed op.
    if (back->ops[i] != ops[i]) return conversion_failure(S::kDiffers, Error::msg(""));
  }
  return out;
}

}  // namespace

Status copy_rows(Connection& conn, const char* select_sql, const char* insert_sql, int kept,
                 const ConvertRow& convert) {
  auto select = conn.prepare(select_sql);
  if (!select) return fail(std::move(select.error()));
  auto insert = conn.prepare(insert_sql);
  if (!insert) return fail(std::move(insert.error()));
  // Ends with success when step reports no more rows. convert runs before the kept columns are
  // bound, so its parameters must be numbered above kept.
  for (;;) {
    auto row = select->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return {};
    if (auto st = convert(*select, *insert); !st) return st;
    for (int col = 0; col < kept; ++col) {
      // sqlite3_bind_value takes the column's value with its storage class. This is what carries
      // NULLs, TEXT objects and REAL seqs across as they were.
      const int rc = sqlite3_bind_value(insert->raw(), col + 1, sqlite3_column_value(select->raw(), col));
      if (rc != SQLITE_OK) return fail(Error::sqlite(rc, sqlite3_errstr(rc)));
    }
    if (auto st = insert->run(); !st) return st;
    // Reset and clear the bindings so the next row starts with no parameter carried over from this
    // one.
    sqlite3_reset(insert->raw());
    sqlite3_clear_bindings(insert->raw());
  }
}

Status rebuild_tables(Connection& conn, uint64_t from, const char* batch, std::string_view suffix,
                      int64_t to, const std::function<Status()>& fill) {
  // BEGIN IMMEDIATE takes the write lock at once, so the version read next cannot change before
  // the commit.
  auto tx = Transaction::begin(conn, Behavior::kImmediate);
  if (!tx) return fail(std::move(tx.error()));
  auto version = pragma_value(conn, Pragma::kUserVersion);
  if (!version) return fail(std::move(version.error()));
  // For example, a database already at user_version 4 fails here, before any table is made.
  if (*version != from) return fail("the database's schema changed while it was being moved");
  if (auto st = conn.exec(batch); !st) return st;
  if (auto st = fill(); !st) return st;
  // The swap happens inside the same transaction, so the old tables are dropped only if the whole
  // fill succeeded.
  if (auto st = swap_tables(conn, suffix); !st) return st;
  if (auto st = set_user_version(conn, to); !st) return st;
  // Each early return above skips this commit.
  return tx->commit();
}

Status swap_tables(Connection& conn, std::string_view suffix) {
  // The suffix fills both placeholders: journal_{} and revisions_{}.
  return conn.exec(fmt::format(fmt::runtime(kSwapTemplate), suffix, suffix));
}

RowConverters default_row_converters() {
  RowConverters c;
  c.revision_body = convert_revision_body;
  c.ops = convert_ops;
  return c;
}

Result<std::optional<Revision4>> find_revision_4(Stmt& lookup, int64_t ns, std::string_view id) {
  // Reset first, because the statement may still hold a row or be finished from the previous call,
  // and it must be reset before it is bound again.
  sqlite3_reset(lookup.raw());
  if (auto st = lookup.bind_int(1, ns); !st) return fail(std::move(st.error()));
  if (auto st = lookup.bind_blob(2, id); !st) return fail(std::move(st.error()));
  auto row = lookup.step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) {
    // Reset here too, so a miss leaves the statement ready for the next lookup.
    sqlite3_reset(lookup.raw());
    return std::optional<Revision4>();
  }
  Revision4 r;
  auto object = lookup.blob(0);
  if (!object) return fail(std::move(object.error()));
  // NULL becomes nullopt, which is the form of a create's row.
  auto base = lookup.opt_blob(1);
  if (!base) return fail(std::move(base.error()));
  auto seq = lookup.int64(2);
  if (!seq) return fail(std::move(seq.error()));
  auto body = lookup.blob(3);
  if (!body) return fail(std::move(body.error()));
  r.object = std::move(*object);
  r.base = std::move(*base);
  r.seq = *seq;
  r.body = std::move(*body);
  sqlite3_reset(lookup.raw());
  return std::optional<Revision4>(std::move(r));
}

Result<MoveCounts> move_3_to_4(Connection& conn, const MoveHooks& hooks) {
  MoveCounts counts;
  // Revisions first: journal_pass decides bodies by reading the revisions_4 rows this pass writes.
  const Status rebuilt = rebuild_tables(conn, 3, kSchema4Batch, "4", 4, [&]() -> Status {
    if (auto st = revisions_pass(conn, hooks, counts); !st) return st;
    return journal_pass(conn, hooks, counts);
  });
  if (!rebuilt) return fail(std::move(rebuilt.error()));
  return counts;
}

Status upgrade_3_to_4(Connection& conn, const std::optional<std::string>& db_path, bool quiet,
                      const MoveHooks& hooks) {
  // Taken before the room check, so the reported time covers the whole upgrade.
  const auto start = hooks.clock->monotonic();
  auto before = read_page_figures(conn);
  if (!before) return fail(std::move(before.error()));
  if (db_path) {
    // Returns a shortfall only when room is short. That return happens before anything is changed,
    // including the cache size.
    if (auto short_of = check_room(*db_path, before->page_size, before->freelist_count,
                                   before->in_use(), hooks.room)) {
      return fail(fmt::format(
          "this database has schema 3, which this binary moves to schema 4 before it serves: that "
          "takes {} where {} is, which has {} free. It stays at schema 3: make room, or go on with "
          "the binary from before",
          human_size(short_of->need), short_of->dir, human_size(short_of->free)));
    }
  }
  // Saved so that it can be set back once the move is done, whether or not it succeeded.
  int64_t cache_size;
  {
    auto stmt = conn.prepare("PRAGMA cache_size");
    if (!stmt) return fail(std::move(stmt.error()));
    auto v = query_first_signed(*stmt);
    if (!v) return fail(std::move(v.error()));
    cache_size = *v;
  }
  // SQLite treats a negative cache_size as a size in KiB rather than a count of pages.
  if (auto st = set_cache_size(conn, -131072); !st) return st;

  auto moved = move_3_to_4(conn, hooks);

  (void)set_cache_size(conn, cache_size);
  (void)checkpoint_truncate(conn);

  // By here the cache size has been set back and the WAL checkpointed whether or not the move
  // worked. Their own results are ignored, so they never replace the move's outcome.
  if (!moved) {
    Error e = std::move(moved.error());
    if (e.is_disk_full()) {
      return fail(fmt::format(
          "moving this database from schema 3 to 4 ran out of room on the disk that holds it ({}). "
          "It stays at schema 3: make room, or go on with the binary from before",
          e.fmt()));
    }
    return fail(std::move(e).context("move the database from schema 3 to 4; it stays at schema 3"));
  }
  // A quiet move skips the second page reading and the report.
  if (quiet) return {};
  auto after = read_page_figures(conn);
  if (!after) return fail(std::move(after.error()));
  // Seconds as a double, printed with one decimal. A clock that does not advance gives "0.0 s".
  const std::chrono::duration<double> took = hooks.clock->monotonic() - start;
  const MoveCounts& c = *moved;
  // The clause appears only when at least one body stayed in the journal.
  const std::string kept =
      c.bodies_kept == 0
          ? std::string()
          : fmt::format(", {} bodies kept in the journal, as `revisions` did not hold them for that commit",
                        c.bodies_kept);
  hooks.report(fmt::format(
      "tolvo-server: moved the database from schema 3 to 4 in {:.1f} s: {} commits, {} operations, "
      "{} revisions{}; {} in use before, {} now",
      took.count(), c.commits, c.operations, c.revisions, kept, human_size(before->in_use()),
      human_size(after->in_use())));
  return {};
}

Status upgrade_4_to_5(Connection& conn) {
  // The lambda scopes the transaction, so it has ended before its error is inspected and worded.
  Status result = [&]() -> Status {
    auto tx = Transaction::begin(conn, Behavior::kImmediate);
    if (!tx) return fail(std::move(tx.error()));
    if (auto st = conn.exec(kSchema5Batch); !st) return st;
    if (auto st = set_user_version(conn, 5); !st) return st;
    return tx->commit();
  }();
  if (result) return {};
  Error e = std::move(result.error());
  if (e.is_disk_full()) {
    return fail(fmt::format(
        "moving this database from schema 4 to 5 ran out of room on the disk that holds it ({}). "
        "It stays at schema 4: make room, or go on with the binary from before",
        e.fmt()));
  }
  return fail(std::move(e).context("move the database from schema 4 to 5; it stays at schema 4"));
}

}  // namespace tolvo::store
