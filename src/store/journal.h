// Reading a folder's history back: its head, pages of commits (with or
// without their operations), its conflicts, its revisions and the revisions
// of one object.
//
// Each operation resolves the folder by its current or a former name ("no
// namespace {}"), reads without a transaction of its own and writes nothing.
// It returns its whole list or an error, never part of a list: a column of
// another storage class or an unexpected NULL fails it with the column-type
// error of db.h, an id that is not 16 bytes with "a stored ID is not 16
// bytes", a journal row or body that does not decode with the errors of
// ops_codec.h. A seq is stored signed and carried unsigned with the same
// bits; an after or before above the signed range reads as its largest
// value.
//
// A folder's rows are seqs 1 to its head. The pages and their sizes read the
// head first, in the snapshot they read the rows in, and read no more rows
// than it leaves room for: they never step onto a row of another folder,
// which SQLite would read whole, however large, only to compare its key.
#ifndef TOLVO_STORE_JOURNAL_H_
#define TOLVO_STORE_JOURNAL_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <string_view>
#include <vector>

#include "protocol/id.h"
#include "store/db.h"
#include "store/store.h"
#include "util/error.h"

namespace tolvo::store {

// The seq of the folder's last commit, 0 before the first.
Result<uint64_t> head(Connection& conn, std::string_view folder);

// The commits after `after`, seq ascending, each with its operations and
// their bodies: at most `limit`, and bounded by `budget` bytes of json_len.
// The budget is judged before each row is read: once the json_len of the
// commits taken (saturating; a negative json_len counts as the most there
// is) reaches it, the page ends and the next row is neither read nor
// decoded, so a fault in it goes unreported. A budget of 0 gives an empty
// page; any other gives at least one commit when one follows.
Result<std::vector<Change>> changes(Connection& conn, std::string_view folder, uint64_t after,
                                    uint32_t limit, uint64_t budget);

// As changes(), but every row the journal holds after `after`, whatever the
// folder's head says. changes() stops at the head, past which a sound
// database holds nothing; a damaged or hand-mended one may, and the
// consistency check must see those rows.
Result<std::vector<Change>> all_changes(Connection& conn, std::string_view folder, uint64_t after,
                                        uint32_t limit, uint64_t budget);

// The same commits without their operations (ops empty) and without a
// budget; the ops column is not read.
Result<std::vector<Change>> change_headers(Connection& conn, std::string_view folder,
                                           uint64_t after, uint32_t limit);

// The commits before `before`, newest first, bounded as changes() is, the
// budget counted from the newest down.
Result<std::vector<Change>> changes_before(Connection& conn, std::string_view folder,
                                           uint64_t before, uint32_t limit, uint64_t budget);

// The sizes of the rows changes() (ops) or change_headers() (!ops) would
// read with the same arguments, in the same state: how many, the sum of
// their json_len (ops only, saturating as the budget is counted) and the
// bytes of their device names and users. Nothing is decoded; a json_len
// that is not an integer counts as the most there is (the page itself then
// fails). Errors are the folder's and the statement's.
Result<RowSizes> change_sizes(Connection& conn, std::string_view folder, uint64_t after, uint32_t limit,
                              uint64_t budget, bool ops);

// Every recorded conflict whose commit is in the journal, by seq, then copy
// bytes.
Result<std::vector<ConflictRow>> conflicts(Connection& conn, std::string_view folder);

// How many rows conflicts() would give, and the bytes of their device names.
Result<RowSizes> conflict_sizes(Connection& conn, std::string_view folder);

// Every revision of the folder, by seq; those of one commit in no defined
// order.
Result<std::vector<RevisionRow>> revisions(Connection& conn, std::string_view folder);

// The sizes of what history() would give: rows, and the bytes of their
// device names and users.
Result<RowSizes> history_sizes(Connection& conn, std::string_view folder, const protocol::Id& object);

// The revisions of one object, seq descending, then id bytes ascending. A
// revision without a commit (the root's first, at seq 0) is listed with
// time 0, an empty device name and no user. An object the folder never had
// gives an empty list.
Result<std::vector<HistoryRow>> history(Connection& conn, std::string_view folder,
                                        const protocol::Id& object);

// How many rows history() would give at most, through the revisions'
// index on their object alone, without the journal (text_bytes 0).
Result<RowSizes> history_key_sizes(Connection& conn, std::string_view folder, const protocol::Id& object);

// history() read a part at a time, as DirCursor (tree_reads.h) reads a
// listing: the same rows in the same order, one statement stepped across
// the calls of next inside the caller's read transaction.
class HistoryCursor {
 public:
  static Result<HistoryCursor> open(Connection& conn, std::string_view folder, const protocol::Id& object);

  // Appends up to most rows to out; true once the rows are all read. gate,
  // when given, is asked before each row and stops the read early
  // (returning false) when it answers false.
  Result<bool> next(std::vector<HistoryRow>& out, size_t most, const std::function<bool()>& gate = {});

 private:
  HistoryCursor(Stmt stmt, const protocol::Id& object) : stmt_(std::move(stmt)), object_(object) {}
  Stmt stmt_;
  protocol::Id object_;
  bool done_ = false;
};

}  // namespace tolvo::store

#endif  // TOLVO_STORE_JOURNAL_H_
