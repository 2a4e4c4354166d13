/*
 * Applies a client's commit, an ordered list of operations on one folder's tree of objects,
 * entries and revisions, to SQLite rows. The row functions each run one cached statement confined
 * to the folder by its ns. The apply_* functions check an operation's preconditions in a fixed
 * order and either refuse with an OpReject or write rows. apply_commit turns a repeated op_id into
 * its earlier seq, takes the head plus one as the new seq, applies the operations, then writes the
 * journal row and moves the head. commit_group runs many commits in one immediate transaction, and
 * commit wraps a single one.
 */
#include "store/commit.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "protocol/op_json.h"
#include "store/commit_trace.h"
#include "store/journal_rows.h"
#include "store/lookup.h"
#include "store/ops_codec.h"
#include "store/rows.h"
#include "store/transaction.h"

namespace tolvo::store {

using protocol::Id;
using protocol::Link;
using protocol::ObjectKind;
using protocol::Op;
using protocol::OpReject;
using protocol::RevisionBody;

namespace {

// The one name the root keeps for client state.
constexpr std::string_view kReservedName = ".tolvo";

// An engaged optional is a refusal. done() yields the empty optional, meaning applied, and fail()
// carries an error, so each Applied result is one of these three.
std::optional<OpReject> refuse(OpReject::Kind kind, const Id& id) { return OpReject{kind, id}; }

std::string_view name_bytes(const protocol::Name& name) { return name.bytes(); }

// ---- row functions ----------------------------------------------------------
//
// Each runs one statement from the connection's cache; ?1 is the folder.

struct KindHead {
  ObjectKind kind;
  Id head;
};

// Binds the folder to ?1 on each call, since a cached statement keeps its bindings. Callers bind
// their own parameters from ?2 on.
Result<Stmt> folder_stmt(ApplyContext& ctx, std::string_view sql) {
  auto stmt = ctx.conn.cached(sql);
  if (!stmt) return stmt;
  if (auto st = stmt->bind_int(1, ctx.ns); !st) return fail(std::move(st.error()));
  return stmt;
}

// Gives an empty optional when this folder has no such object. A failed read of kind or head is an
// error, not an absence.
Result<std::optional<KindHead>> object_kind_head(ApplyContext& ctx, const Id& object) {
  auto stmt = folder_stmt(ctx, "SELECT kind, head FROM objects WHERE ns = ?1 AND id = ?2");
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto st = bind_id(*stmt, 2, object); !st) return fail(std::move(st.error()));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::optional<KindHead>();
  auto kind = read_object_kind(*stmt, 0);
  if (!kind) return fail(std::move(kind.error()));
  auto head = read_id(*stmt, 1);
  if (!head) return fail(std::move(head.error()));
  return std::optional<KindHead>(KindHead{*kind, *head});
}

// Empty when no entry has this name under link.parent.
Result<std::optional<Id>> entry_object(ApplyContext& ctx, const Link& link) {
  auto stmt =
      folder_stmt(ctx, "SELECT object FROM entries WHERE ns = ?1 AND parent = ?2 AND name = ?3");
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto st = bind_id(*stmt, 2, link.parent); !st) return fail(std::move(st.error()));
  if (auto st = stmt->bind_blob(3, name_bytes(link.name)); !st) return fail(std::move(st.error()));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::optional<Id>();
  return read_opt_id(*stmt, 0);
}

// How many entries name the object. An object whose row exists but whose count is zero is treated
// as deleted by apply_update and check_link_target.
Result<int64_t> entry_count(ApplyContext& ctx, const Id& object) {
  auto stmt = folder_stmt(ctx, "SELECT count(*) FROM entries WHERE ns = ?1 AND object = ?2");
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto st = bind_id(*stmt, 2, object); !st) return fail(std::move(st.error()));
  if (auto st = stmt->first_row(); !st) return fail(std::move(st.error()));
  return stmt->int64(0);
}

// LIMIT 1 stops at the first entry found under dir. The step result is true exactly when a row
// came back.
Result<bool> has_child(ApplyContext& ctx, const Id& dir) {
  auto stmt = folder_stmt(ctx, "SELECT 1 FROM entries WHERE ns = ?1 AND parent = ?2 LIMIT 1");
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto st = bind_id(*stmt, 2, dir); !st) return fail(std::move(st.error()));
  return stmt->step();
}

// With several entries naming the object, LIMIT 1 takes any one of them. check_no_cycle relies on
// a directory having at most one entry, so for directories the parent is unique. An object with no
// entry, such as the root, gives empty.
Result<std::optional<Id>> parent_of(ApplyContext& ctx, const Id& object) {
  auto stmt = folder_stmt(ctx, "SELECT parent FROM entries WHERE ns = ?1 AND object = ?2 LIMIT 1");
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto st = bind_id(*stmt, 2, object); !st) return fail(std::move(st.error()));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::optional<Id>();
  return read_opt_id(*stmt, 0);
}

// Writes with no check of its own: callers run check_link_target first, so the name under the
// parent is free.
Status insert_entry(ApplyContext& ctx, const Link& link, const Id& object) {
  auto stmt =
      folder_stmt(ctx, "INSERT INTO entries (ns, parent, name, object) VALUES (?1, ?2, ?3, ?4)");
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto st = bind_id(*stmt, 2, link.parent); !st) return st;
  if (auto st = stmt->bind_blob(3, name_bytes(link.name)); !st) return st;
  if (auto st = bind_id(*stmt, 4, object); !st) return st;
  return stmt->run();
}

// Deletes by parent and name, not by object. Callers first confirm with check_entry that this name
// still names their object.
Status delete_entry(ApplyContext& ctx, const Link& link) {
  auto stmt = folder_stmt(ctx, "DELETE FROM entries WHERE ns = ?1 AND parent = ?2 AND name = ?3");
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto st = bind_id(*stmt, 2, link.parent); !st) return st;
  if (auto st = stmt->bind_blob(3, name_bytes(link.name)); !st) return st;
  return stmt->run();
}

// The revision row; base is none for an object's first revision.
Status insert_revision(ApplyContext& ctx, const Id& revision, const Id& object,
                       const std::optional<Id>& base, const RevisionBody& body) {
  // seq is the commit's own seq from ctx, so every revision written by one commit shares its
  // journal seq.
  auto stmt = folder_stmt(
      ctx,
      "INSERT INTO revisions (ns, id, object, base, seq, body) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto st = bind_id(*stmt, 2, revision); !st) return st;
  if (auto st = bind_id(*stmt, 3, object); !st) return st;
  if (auto st = base ? bind_id(*stmt, 4, *base) : stmt->bind_null(4); !st) return st;
  if (auto st = stmt->bind_int(5, static_cast<int64_t>(ctx.seq)); !st) return st;
  if (auto st = stmt->bind_blob(6, encode_body(body)); !st) return st;
  return stmt->run();
}

// The object row gets head = revision first, then the revision row is written with no base,
// because it is the object's first revision. The kind is stored as its text form.
Status create_object_rows(ApplyContext& ctx, const Id& object, ObjectKind kind, const Id& revision,
                          const RevisionBody& body) {
  {
    auto stmt =
        folder_stmt(ctx, "INSERT INTO objects (ns, id, kind, head) VALUES (?1, ?2, ?3, ?4)");
    if (!stmt) return fail(std::move(stmt.error()));
    if (auto st = bind_id(*stmt, 2, object); !st) return st;
    if (auto st = stmt->bind_text(3, kind.fmt()); !st) return st;
    if (auto st = bind_id(*stmt, 4, revision); !st) return st;
    if (auto st = stmt->run(); !st) return st;
  }
  return insert_revision(ctx, revision, object, std::nullopt, body);
}

// Moves head to the new revision and records the old head as its base. apply_update has already
// checked that the stored head equals base.
Status update_object_rows(ApplyContext& ctx, const Id& object, const Id& revision, const Id& base,
                          const RevisionBody& body) {
  {
    auto stmt = folder_stmt(ctx, "UPDATE objects SET head = ?3 WHERE ns = ?1 AND id = ?2");
    if (!stmt) return fail(std::move(stmt.error()));
    if (auto st = bind_id(*stmt, 2, object); !st) return st;
    if (auto st = bind_id(*stmt, 3, revision); !st) return st;
    if (auto st = stmt->run(); !st) return st;
  }
  return insert_revision(ctx, revision, object, base, body);
}

// ---- the operations ---------------------------------------------------------

// A status as an applier answer: done, or its error.
Applied done(Status st) {
  // A successful status becomes the empty optional, meaning applied with no refusal.
  if (!st) return fail(std::move(st.error()));
  return std::optional<OpReject>();
}

// The entry at link names object; else no_such_entry.
Applied check_entry(ApplyContext& ctx, const Id& object, const Link& link) {
  auto found = entry_object(ctx, link);
  if (!found) return fail(std::move(found.error()));
  // A missing entry and an entry naming another object both give kNoSuchEntry, reported against
  // object.
  if (!*found || **found != object) return refuse(OpReject::Kind::kNoSuchEntry, object);
  return std::optional<OpReject>();
}

// Checks run in this order: the zero id, which is the root, is refused; an id already present
// gives kObjectExists; then the link target is checked. Only after that are the object and
// first-revision rows written, then the entry. The kind comes from the body's content.
Applied apply_create(ApplyContext& ctx, const protocol::OpCreate& op) {
  if (op.object.is_zero()) return refuse(OpReject::Kind::kRootEntry, op.object);
  auto existing = object_kind_head(ctx, op.object);
  if (!existing) return fail(std::move(existing.error()));
  if (*existing) return refuse(OpReject::Kind::kObjectExists, op.object);
  auto target = check_link_target(ctx, op.object, op.link);
  if (!target || *target) return target;
  if (auto st = create_object_rows(ctx, op.object, op.body.content.kind(), op.revision, op.body);
      !st) {
    return done(std::move(st));
  }
  return done(insert_entry(ctx, op.link, op.object));
}

// Adds another name for an existing object. Files may gain any number of entries. A directory may
// be linked only while it has no entry at all, which keeps directories to one entry each, and its
// new parent must not lie inside it.
Applied apply_link(ApplyContext& ctx, const protocol::OpLink& op) {
  if (op.object.is_zero()) return refuse(OpReject::Kind::kRootEntry, op.object);
  auto existing = object_kind_head(ctx, op.object);
  if (!existing) return fail(std::move(existing.error()));
  if (!*existing) return refuse(OpReject::Kind::kNoSuchObject, op.object);
  auto target = check_link_target(ctx, op.object, op.link);
  if (!target || *target) return target;
  if ((*existing)->kind == ObjectKind::kDir) {
    auto count = entry_count(ctx, op.object);
    if (!count) return fail(std::move(count.error()));
    if (*count > 0) return refuse(OpReject::Kind::kDirMultiLink, op.object);
    auto cycle = check_no_cycle(ctx, op.object, op.link.parent);
    if (!cycle || *cycle) return cycle;
  }
  return done(insert_entry(ctx, op.link, op.object));
}

// Removes one name; the object row and its revisions stay. With no entries left, the object counts
// as deleted. A given base must equal the current head, otherwise the result is kStaleBase.
Applied apply_unlink(ApplyContext& ctx, const protocol::OpUnlink& op) {
  if (op.object.is_zero()) return refuse(OpReject::Kind::kRootEntry, op.object);
  auto entry = check_entry(ctx, op.object, op.link);
  if (!entry || *entry) return entry;
  if (op.base) {
    auto state = object_kind_head(ctx, op.object);
    if (!state) return fail(std::move(state.error()));
    if (!*state || (*state)->head != *op.base) return refuse(OpReject::Kind::kStaleBase, op.object);
  }
  auto state = object_kind_head(ctx, op.object);
  if (!state) return fail(std::move(state.error()));
  // A missing object row skips the emptiness check. A directory still holding any entry is refused
  // with kNotEmpty.
  if (*state && (*state)->kind == ObjectKind::kDir) {
    auto child = has_child(ctx, op.object);
    if (!child) return fail(std::move(child.error()));
    if (*child) return refuse(OpReject::Kind::kNotEmpty, op.object);
  }
  return done(delete_entry(ctx, op.link));
}

// Checks that from names the object, that to is a valid free name, and, for directories, that the
// destination does not lie under the directory. Only then is the old entry deleted and the new one
// inserted.
Applied apply_move(ApplyContext& ctx, const protocol::OpMove& op) {
  if (op.object.is_zero()) return refuse(OpReject::Kind::kRootEntry, op.object);
  auto entry = check_entry(ctx, op.object, op.from);
  if (!entry || *entry) return entry;
  // Checked with the entry at `from` still in place: moving an entry onto
  // itself finds the name taken.
  auto target = check_link_target(ctx, op.object, op.to);
  if (!target || *target) return target;
  auto state = object_kind_head(ctx, op.object);
  if (!state) return fail(std::move(state.error()));
  if (*state && (*state)->kind == ObjectKind::kDir) {
    // Walks up from the destination parent. For example, moving directory a under a/b starts at b,
    // whose parent is a, so the walk meets a and gives kCycle.
    auto cycle = check_no_cycle(ctx, op.object, op.to.parent);
    if (!cycle || *cycle) return cycle;
  }
  if (auto st = delete_entry(ctx, op.from); !st) return done(std::move(st));
  return done(insert_entry(ctx, op.to, op.object));
}

// Checks run as missing object, then stale base, then kind change, then deleted. The root (zero
// id) has no entry, so it skips the deleted check and can still be updated.
Applied apply_update(ApplyContext& ctx, const protocol::OpUpdate& op) {
  auto state = object_kind_head(ctx, op.object);
  if (!state) return fail(std::move(state.error()));
  if (!*state) return refuse(OpReject::Kind::kNoSuchObject, op.object);
  if ((*state)->head != op.base) return refuse(OpReject::Kind::kStaleBase, op.object);
  if ((*state)->kind != op.body.content.kind())
    return refuse(OpReject::Kind::kKindChange, op.object);
  if (!op.object.is_zero()) {
    auto count = entry_count(ctx, op.object);
    if (!count) return fail(std::move(count.error()));
    if (*count == 0) return refuse(OpReject::Kind::kDeleted, op.object);
  }
  return done(update_object_rows(ctx, op.object, op.revision, op.base, op.body));
}

// Writes no rows; it only requires that object and each id in also exist. The first missing id is
// the one refused. An empty also checks object alone.
Applied apply_note(ApplyContext& ctx, const protocol::OpNote& op) {
  const auto exists = [&](const Id& id) -> Applied {
    auto state = object_kind_head(ctx, id);
    if (!state) return fail(std::move(state.error()));
    if (!*state) return refuse(OpReject::Kind::kNoSuchObject, id);
    return std::optional<OpReject>();
  };
  if (auto r = exists(op.object); !r || *r) return r;
  for (const Id& id : op.also) {
    if (auto r = exists(id); !r || *r) return r;
  }
  return std::optional<OpReject>();
}

}  // namespace

// Checks run in order: reserved name, then a parent that is missing or not a directory, then a
// deleted parent, then a taken name. The first failure is refused against object, not against the
// parent.
Applied check_link_target(ApplyContext& ctx, const Id& object, const Link& link) {
  // The reserved name is refused only directly under the root; the same name under any other
  // directory passes.
  if (link.parent.is_zero() && link.name.bytes() == kReservedName) {
    return refuse(OpReject::Kind::kReservedName, object);
  }
  auto parent = object_kind_head(ctx, link.parent);
  if (!parent) return fail(std::move(parent.error()));
  if (!*parent || (*parent)->kind != ObjectKind::kDir)
    return refuse(OpReject::Kind::kBadParent, object);
  // The root has no entry, so it is exempt from the deleted-parent test.
  if (!link.parent.is_zero()) {
    // A directory without an entry is deleted; nothing goes into it.
    auto count = entry_count(ctx, link.parent);
    if (!count) return fail(std::move(count.error()));
    if (*count == 0) return refuse(OpReject::Kind::kBadParent, object);
  }
  auto taken = entry_object(ctx, link);
  if (!taken) return fail(std::move(taken.error()));
  if (*taken) return refuse(OpReject::Kind::kNameTaken, object);
  return std::optional<OpReject>();
}

// Refuses when dir is met on the way from start up to the root, including when start is dir
// itself, as when a directory is linked into itself.
Applied check_no_cycle(ApplyContext& ctx, const Id& dir, const Id& start) {
  // The stored tree holds no cycle, so the walk ends at the root, which has
  // no entry; a directory has one entry, so its parent is unique.
  for (Id current = start;;) {
    if (current == dir) return refuse(OpReject::Kind::kCycle, dir);
    auto parent = parent_of(ctx, current);
    if (!parent) return fail(std::move(parent.error()));
    if (!*parent) return std::optional<OpReject>();
    current = **parent;
  }
}

// Each of the five listed alternatives goes to its applier. Any other alternative of Op reaches
// apply_note.
Applied apply_op(ApplyContext& ctx, const Op& op) {
  return std::visit(
      [&](const auto& o) -> Applied {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, protocol::OpCreate>) {
          return apply_create(ctx, o);
        } else if constexpr (std::is_same_v<T, protocol::OpLink>) {
          return apply_link(ctx, o);
        } else if constexpr (std::is_same_v<T, protocol::OpUnlink>) {
          return apply_unlink(ctx, o);
        } else if constexpr (std::is_same_v<T, protocol::OpMove>) {
          return apply_move(ctx, o);
        } else if constexpr (std::is_same_v<T, protocol::OpUpdate>) {
          return apply_update(ctx, o);
        } else {
          return apply_note(ctx, o);
        }
      },
      op.value);
}

namespace {

// The body of a commit inside a transaction that the caller owns: looks up
// the op_id, reads the head, applies the operations and writes the journal
// row and the head. A refusal or a repeat returns with the earlier
// operations' rows still written: the caller rolls them back.
Result<CommitOutcome> apply_commit(Connection& conn, int64_t ns, const CommitRequest& request,
                                   int64_t time, std::optional<std::string_view> user) {
  {
    // A request whose op_id is already journaled returns the seq it got then, with repeated set,
    // and writes nothing. A retried request therefore does not apply twice.
    auto stmt = conn.cached("SELECT seq FROM journal WHERE ns = ?1 AND op_id = ?2");
    if (!stmt) return fail(std::move(stmt.error()));
    if (auto st = stmt->bind_int(1, ns); !st) return fail(std::move(st.error()));
    if (auto st = bind_id(*stmt, 2, request.op_id); !st) return fail(std::move(st.error()));
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (*row) {
      auto seq = stmt->uint64(0);
      if (!seq) return fail(std::move(seq.error()));
      return Committed{*seq, true};
    }
  }

  uint64_t seq;
  {
    auto stmt = conn.cached("SELECT head FROM namespaces WHERE id = ?1");
    if (!stmt) return fail(std::move(stmt.error()));
    if (auto st = stmt->bind_int(1, ns); !st) return fail(std::move(st.error()));
    if (auto st = stmt->first_row(); !st) return fail(std::move(st.error()));
    auto head = stmt->uint64(0);
    if (!head) return fail(std::move(head.error()));
    // Seqs are stored signed.
    if (*head >= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return fail(fmt::format("the folder's head {} has no next commit", *head));
    }
    // The new commit's seq is the head plus one; for example, head 41 gives seq 42.
    seq = *head + 1;
  }

  // Every operation in the commit sees the same ctx, so all its rows carry the one seq.
  ApplyContext ctx{conn, ns, seq};
  for (size_t i = 0; i < request.ops.size(); ++i) {
    const Op& op = request.ops[i];
    auto applied = apply_op(ctx, op);
    if (!applied) return fail(std::move(applied.error()));
    // The index is the operation's position in request.ops; for example, a refused third operation
    // gives 2. Rows written by the operations before it stay until the caller rolls back.
    if (*applied) return Rejected{i, (*applied)->kind, (*applied)->object};
    const auto* create = std::get_if<protocol::OpCreate>(&op.value);
    if (create == nullptr || !create->conflict_of) continue;
    // Neither id of conflict_of is checked: the copy stands on its own.
    auto stmt = conn.prepare(
        "INSERT INTO conflicts (ns, seq, copy, object, competing) VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!stmt) return fail(std::move(stmt.error()));
    Status st = stmt->bind_int(1, ns);
    if (st) st = stmt->bind_int(2, static_cast<int64_t>(seq));
    if (st) st = bind_id(*stmt, 3, create->object);
    if (st) st = bind_id(*stmt, 4, create->conflict_of->object);
    if (st) st = bind_id(*stmt, 5, create->conflict_of->competing_revision);
    if (st) st = stmt->run();
    if (!st) return fail(std::move(st.error()));
  }

  // The operations are stored in their encoded form, while json_len records the length of their
  // JSON array.
  const std::string ops = encode_ops(request.ops);
  // The length of the operations' JSON array, counted without writing it.
  const uint64_t json_len = protocol::ops_json_len(request.ops);
  // The length is bound as a signed integer, so a value above int64 max is refused before binding.
  if (json_len > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return fail("a commit's JSON length does not fit the journal");
  }
  {
    auto stmt = conn.cached(
        "INSERT INTO journal (ns, seq, op_id, device, device_name, time, user, ops, json_len) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    if (!stmt) return fail(std::move(stmt.error()));
    Status st = stmt->bind_int(1, ns);
    if (st) st = stmt->bind_int(2, static_cast<int64_t>(seq));
    if (st) st = bind_id(*stmt, 3, request.op_id);
    if (st) st = bind_id(*stmt, 4, request.device);
    if (st) st = stmt->bind_text(5, request.device_name);
    if (st) st = stmt->bind_int(6, time);
    // The user column is NULL when no user is given.
    if (st) st = user ? stmt->bind_text(7, *user) : stmt->bind_null(7);
    if (st) st = stmt->bind_blob(8, ops);
    if (st) st = stmt->bind_int(9, static_cast<int64_t>(json_len));
    if (st) st = stmt->run();
    if (!st) return fail(std::move(st.error()));
    // Readers take room for the folder's largest row before they look
    // near it (journal_rows.h).
    JournalRows::of(conn)->noted(ns, ops.size() + request.device_name.size() + (user ? user->size() : 0) +
                                         JournalRows::kRowOverhead);
  }
  {
    // The head moves last, after the journal row, inside the same transaction. The next commit
    // then reads seq and takes seq + 1.
    auto stmt = conn.cached("UPDATE namespaces SET head = ?2 WHERE id = ?1");
    if (!stmt) return fail(std::move(stmt.error()));
    Status st = stmt->bind_int(1, ns);
    if (st) st = stmt->bind_int(2, static_cast<int64_t>(seq));
    if (st) st = stmt->run();
    if (!st) return fail(std::move(st.error()));
  }
  return Committed{seq, false};
}

// Runs a statement that takes no parameters through the cache; used for the savepoint statements.
Status run_fixed(Connection& conn, std::string_view sql) {
  auto stmt = conn.cached(sql);
  if (!stmt) return fail(std::move(stmt.error()));
  return stmt->run();
}

// True only for a newly written commit. A repeat or a Rejected outcome gives false, and
// commit_group then rolls that commit's work back.
bool wrote(const CommitOutcome& outcome) {
  const auto* committed = std::get_if<Committed>(&outcome);
  return committed != nullptr && !committed->repeated;
}

// Whether an error met while applying one commit of a group fails the
// whole group (see commit_group).
bool fails_group(const Error& error) {
  // Primary code 0 and the constraint, too-big, mismatch and range codes end only the one commit.
  // Any other SQLite code fails the whole group.
  switch (error.sqlite_primary()) {
    case 0:
    // A statement the batch's own values broke: the transaction goes on.
    case SQLITE_CONSTRAINT:
    case SQLITE_TOOBIG:
    case SQLITE_MISMATCH:
    case SQLITE_RANGE:
      return false;
    default:
      return true;
  }
}

// The commit's condition, asked where its transaction is: no error, or the
// error it leaves the commit out with.
Status condition_holds(const GroupedCommit& c, Store* store) {
  // A commit without a condition always holds.
  if (c.condition == nullptr) return {};
  if (store == nullptr) fatal("a commit's condition is asked without the store");
  return (*c.condition)(*store);
}

}  // namespace

// Each commit resolves its folder, asks its condition, then applies under a savepoint that is
// rolled back unless the commit wrote. An error that fails_group flags, or one after which the
// connection is no longer in a transaction, makes the whole call fail. Other errors become that
// commit's outcome. Outcomes follow the group's order, one for each commit.
Result<std::vector<Result<CommitOutcome>>> commit_group(Connection& conn,
                                                        std::span<const GroupedCommit> group,
                                                        Store* store) {
  std::optional<Transaction> tx;
  // An immediate transaction takes the SQLite write lock at BEGIN, so reading the head and later
  // writing it happen under the same lock.
  if (auto begun = Transaction::begin(conn, Behavior::kImmediate)) {
    tx.emplace(std::move(*begun));
  } else {
    return fail(std::move(begun.error()));
  }
  std::vector<Result<CommitOutcome>> outcomes;
  outcomes.reserve(group.size());
  if (group.size() == 1) {
    // Alone in its transaction, a commit needs no savepoint: what it does
    // not keep, the transaction's own ROLLBACK undoes.
    const GroupedCommit& c = group.front();
    auto ns = namespace_id(conn, c.folder);
    // The condition is asked only once the folder is found.
    Status holds = ns ? condition_holds(c, store) : Status();
    Result<CommitOutcome> outcome = !ns      ? Result<CommitOutcome>(fail(std::move(ns.error())))
                                    : !holds ? Result<CommitOutcome>(fail(std::move(holds.error())))
                                             : apply_commit(conn, *ns, *c.request, c.time, c.user);
    // When SQLite has ended the transaction itself, nothing is left to keep, so the error fails
    // the call.
    if (!outcome && (fails_group(outcome.error()) || !conn.in_transaction())) {
      return fail(std::move(outcome.error()));
    }
    // A refusal, repeat or error drops the transaction by resetting it; only a newly written
    // commit is committed.
    const bool keep = outcome && wrote(*outcome);
    outcomes.push_back(std::move(outcome));
    note_group_applied();
    if (!keep) {
      tx.reset();
      return outcomes;
    }
    if (auto st = tx->commit(); !st) return fail(std::move(st.error()));
    return outcomes;
  }
  for (const GroupedCommit& c : group) {
    auto ns = namespace_id(conn, c.folder);
    if (!ns) {
      // Until the savepoint is set, nothing has been written for this commit, so a non-fatal
      // lookup error only records an outcome.
      if (fails_group(ns.error())) return fail(std::move(ns.error()));
      outcomes.push_back(fail(std::move(ns.error())));
      continue;
    }
    if (Status holds = condition_holds(c, store); !holds) {
      if (fails_group(holds.error()) || !conn.in_transaction()) return fail(std::move(holds.error()));
      outcomes.push_back(fail(std::move(holds.error())));
      continue;
    }
    // The per-commit savepoint lets a refusal undo this commit's rows while keeping the earlier
    // commits in the group.
    if (auto st = run_fixed(conn, "SAVEPOINT grouped_commit"); !st) return fail(std::move(st.error()));
    auto outcome = apply_commit(conn, *ns, *c.request, c.time, c.user);
    if (!outcome && (fails_group(outcome.error()) || !conn.in_transaction())) {
      return fail(std::move(outcome.error()));
    }
    // RELEASE after ROLLBACK TO: the savepoint stays on the stack otherwise.
    if (!outcome || !wrote(*outcome)) {
      // Errors, refusals and repeats roll back to the savepoint; only a newly written commit keeps
      // its rows.
      if (auto st = run_fixed(conn, "ROLLBACK TO grouped_commit"); !st) return fail(std::move(st.error()));
    }
    if (auto st = run_fixed(conn, "RELEASE grouped_commit"); !st) return fail(std::move(st.error()));
    outcomes.push_back(std::move(outcome));
  }
  note_group_applied();
  // The single COMMIT covers the whole group: if it fails, the call fails, even though each commit
  // already has an outcome.
  if (auto st = tx->commit(); !st) return fail(std::move(st.error()));
  return outcomes;
}

// Runs the request as a one-commit group, so it takes the single-commit path without a savepoint.
// No store is passed.
Result<CommitOutcome> commit(Connection& conn, std::string_view folder,
                             const CommitRequest& request, int64_t time,
                             std::optional<std::string_view> user) {
  const GroupedCommit one{folder, &request, time, user};
  auto outcomes = commit_group(conn, std::span(&one, 1));
  if (!outcomes) return fail(std::move(outcomes.error()));
  return std::move(outcomes->front());
}

}  // namespace tolvo::store
