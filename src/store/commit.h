// The commit: the one way a folder's stored tree changes after the folder
// was made.
//
// A batch is applied in one BEGIN IMMEDIATE transaction. The write lock is
// taken before the batch's op_id is looked up, so the lookup, the head and
// every write see no other writer, and two batches with the same op_id can
// never both be written. The operations apply in order, each seeing what the
// earlier ones wrote; the first refused operation refuses the batch. Every way
// out other than the final COMMIT rolls back: a repeated op_id, a refusal and
// an error leave the database as it was and no transaction open.
//
// The checks are those of protocol::Tree, in the same order and with the same
// refusals (tree.h lists them), run against the rows of objects and entries:
// replaying a folder's journal in a Tree accepts what the commit accepted.
//
// Rows written: a create adds its object, its first revision (base NULL) and
// its entry, and, as a conflict copy, a conflicts row (whose ids are not
// checked); a link adds an entry; an unlink deletes one; a move deletes one
// and adds one; an update sets the head and adds the revision with its base;
// a note writes nothing. Every commit adds its journal row (operations in
// the form of ops_codec.h, bodies left out, and the length of their JSON
// text) and sets the folder's head. Bodies are stored once, in revisions.
//
// No access check is made here: the caller has required write access, and
// one whose access may go while its commit waits gives a condition to ask
// with the commit (commit_group).
#ifndef TOLVO_STORE_COMMIT_H_
#define TOLVO_STORE_COMMIT_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "protocol/record.h"
#include "store/db.h"
#include "store/store.h"
#include "util/error.h"

namespace tolvo::store {

// What the applier works with during one commit: the connection (inside
// the commit's transaction), the folder's row id and the seq the commit
// will get.
struct ApplyContext {
  Connection& conn;
  int64_t ns;
  uint64_t seq;
};

// Done (none), refused, or an error of the database.
using Applied = Result<std::optional<protocol::OpReject>>;

// Checks op against the stored tree and, unless refused, writes its rows.
// A refusal writes nothing.
Applied apply_op(ApplyContext& ctx, const protocol::Op& op);

// The checks of a new entry at link for object (a create, a link, a move's
// target): reserved_name, bad_parent, name_taken, each naming object.
Applied check_link_target(ApplyContext& ctx, const protocol::Id& object,
                          const protocol::Link& link);

// Whether placing dir under start would put it under itself: walks from
// start up through the parents of entries; meeting dir refuses with cycle.
Applied check_no_cycle(ApplyContext& ctx, const protocol::Id& dir, const protocol::Id& start);

// Store::commit: a group of one (commit_group below). folder is a current
// or former name ("no namespace {}" otherwise, with nothing written). The
// database's errors come back unchanged; a stored value that does not read
// is an error too.
Result<CommitOutcome> commit(Connection& conn, std::string_view folder,
                             const CommitRequest& request, int64_t time,
                             std::optional<std::string_view> user);

// Store::commit_group: the commits in order in one BEGIN IMMEDIATE
// transaction and one COMMIT, each inside its own savepoint. Each commit
// sees what the ones before it wrote, gets the outcome it would have had
// alone, one after the other (its seq, a refusal, a repeat of an op_id
// written earlier in the group), and a refusal, a repeat or an error of its
// own rolls back to its savepoint, leaving no trace. The errors of a
// commit's own are those of no such folder, a head with no next seq, a
// stored value that does not read, and a value the batch gave that a
// statement refuses. The group fails whole, with nothing written, on every
// other error (those of the database itself: a full disk, an I/O error, a
// damaged file, a lock), when a savepoint cannot be taken or left, or when
// the COMMIT fails.
//
// A commit with a condition has it asked first, on store (the Store over
// conn), inside the transaction: an error of its own is the commit's
// outcome, with nothing of it written; a database error fails the group.
// A group with conditions needs store.
Result<std::vector<Result<CommitOutcome>>> commit_group(Connection& conn,
                                                        std::span<const GroupedCommit> group,
                                                        Store* store = nullptr);

}  // namespace tolvo::store

#endif  // TOLVO_STORE_COMMIT_H_
