// Reading a folder's current tree as the commits left it: the whole tree,
// one directory's children, one child by its name, one object with its
// head, the entries that name an object, and one revision by id.
//
// Each operation resolves the folder by its current or a former name ("no
// namespace {}"), reads without a transaction of its own and writes nothing.
// It returns its whole result or an error, never part of a list. Rows are
// checked column by column as they are read: ids must be 16 bytes, names of
// listings and links must pass the name rule, kinds must be one of the three
// texts, bodies must decode (rows.h, ops_codec.h); a column of another
// storage class, or NULL, is the column-type error of db.h. An id that names
// nothing of the folder gives an empty list or none, not an error.
#ifndef TOLVO_STORE_TREE_READS_H_
#define TOLVO_STORE_TREE_READS_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/id.h"
#include "protocol/record.h"
#include "store/db.h"
#include "store/ops_codec.h"
#include "store/store.h"
#include "util/error.h"

namespace tolvo::store {

// Every entry (names as stored, not checked) by parent, then name, and
// every object's head by object. Two statements, each its own snapshot; the
// caller's store mutex keeps commits of this process from coming between.
Result<FolderTree> tree(Connection& conn, std::string_view folder);

// The children of a directory, by name bytes. An entry whose object, or
// whose object's head revision, has no row is left out without an error.
Result<std::vector<DirEntry>> list_dir(Connection& conn, std::string_view folder,
                                       const protocol::Id& parent);

// The sizes of what list_dir would give, its bodies not decoded: rows, and
// as text_bytes the bytes of their names and of their head revisions'
// bodies (which hold a link's target).
Result<RowSizes> dir_sizes(Connection& conn, std::string_view folder, const protocol::Id& parent);

// What bounds list_dir's rows without walking its joins: the directory's
// entries and the bytes of their names, read through the entries' key
// alone. Entries whose object or head has no row are counted too, so the
// listing gives at most this many rows. text_bytes holds the names only:
// the bodies are read once, as the listing reads them.
Result<RowSizes> dir_key_sizes(Connection& conn, std::string_view folder, const protocol::Id& parent);

// Rows of list_dir as DirCursor read them, their names and bodies still
// the stored bytes: a reader copies a row out of SQLite and checks only
// what needs the statement (the columns' storage classes, the ids'
// lengths, the kind), and decode checks and decodes the rest with
// list_dir's failures, so that a listing can read its rows on one thread
// and decode them on another. Decoding a name and a body costs about a
// third of reading the row.
// A row of DirRows as read in place: its name (checked by the name rule)
// and its body's facts (decode_body_facts) point into the rows.
struct DirRowFacts {
  std::string_view name;
  protocol::Id object;
  protocol::ObjectKind kind = protocol::ObjectKind::kDir;
  protocol::Id head;
  BodyFacts body;
};

class DirRows {
 public:
  size_t size() const { return rows_; }
  // The bytes the rows take here: more than their names' and bodies'.
  size_t bytes() const { return bytes_.size(); }
  bool empty() const { return rows_ == 0; }
  void clear() {
    bytes_.clear();
    rows_ = 0;
  }
  void swap(DirRows& other) noexcept {
    bytes_.swap(other.bytes_);
    std::swap(rows_, other.rows_);
  }
  // Appends the rows to out, decoded, in order; the first failure (a name
  // or a body that list_dir would refuse) is returned instead.
  Status decode(std::vector<DirEntry>& out) const;
  // The rows one at a time, as decode would give them but not copied
  // out: the row at at (0 for the first) into row, at moved on to the
  // next; false past the last. A row that decode would refuse fails with
  // decode's failure.
  Result<bool> facts(size_t& at, DirRowFacts& row) const;

 private:
  friend class DirCursor;
  // Each row: the name's length (4 bytes) and bytes, the object (16), the
  // kind (1), the head (16), the body's length (4) and bytes.
  std::string bytes_;
  size_t rows_ = 0;
};

// Where a folder stands: its namespace (namespace_id) and the seq of its
// last commit (journal.h's head). Every commit that changes a folder's
// entries, objects or revisions moves its head in the same transaction, so
// two read transactions that find a folder's name at the same place read
// the same rows of it, whatever else they see.
struct FolderPlace {
  int64_t ns = 0;
  uint64_t head = 0;
  bool operator==(const FolderPlace&) const = default;
};
Result<FolderPlace> folder_place(Connection& conn, std::string_view folder);

// The name of a directory's entry at rank (from 0, by name bytes), read
// through the entries' key alone; none past the last.
Result<std::optional<std::string>> dir_name_at(Connection& conn, int64_t ns, const protocol::Id& parent,
                                               uint64_t rank);

// list_dir read a part at a time: the same rows in the same order, one
// statement stepped across the calls of next, so a caller that keeps one
// read transaction open across them sees one state. conn must outlive the
// cursor; the cursor must go before the transaction ends.
class DirCursor {
 public:
  static Result<DirCursor> open(Connection& conn, std::string_view folder, const protocol::Id& parent);
  // Only the rows whose names sort before split (from false), or from it
  // on (from true), of the namespace ns: two cursors, one of each, read
  // list_dir's rows between them.
  static Result<DirCursor> open_part(Connection& conn, int64_t ns, const protocol::Id& parent, bool from,
                                     std::string_view split);

  // Appends up to most rows to out; true once the rows are all read. gate,
  // when given, is asked before each row is read and stops the read early
  // (returning false) when it answers false. A row that fails a check made
  // here fails the call; its names and bodies are checked by decode.
  Result<bool> next(DirRows& out, size_t most, const std::function<bool()>& gate = {});

 private:
  explicit DirCursor(Stmt stmt) : stmt_(std::move(stmt)) {}
  Stmt stmt_;
  bool done_ = false;
};

// The child of a directory with exactly this name (byte for byte), as
// list_dir would give it, found through the entries' key: its cost does
// not grow with the directory. None when there is no such entry, or its
// object or head revision has no row.
Result<std::optional<DirEntry>> dir_entry(Connection& conn, std::string_view folder,
                                          const protocol::Id& parent, const protocol::Name& name);

// The object with its head revision's body; none when the folder has no
// such object or the head revision has no row.
Result<std::optional<ObjectRow>> object(Connection& conn, std::string_view folder,
                                        const protocol::Id& id);

// Where the object is linked, by parent, then name: the root and an
// unlinked object nowhere, a directory once, a file any number of times.
Result<std::vector<protocol::Link>> links_of(Connection& conn, std::string_view folder,
                                             const protocol::Id& id);

// The revision of this id, or none.
Result<std::optional<RevisionAt>> revision(Connection& conn, std::string_view folder,
                                           const protocol::Id& id);

}  // namespace tolvo::store

#endif  // TOLVO_STORE_TREE_READS_H_
