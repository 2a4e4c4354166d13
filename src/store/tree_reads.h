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
#include <string_view>
#include <vector>

#include "protocol/id.h"
#include "protocol/record.h"
#include "store/db.h"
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

// list_dir read a part at a time: the same rows in the same order, one
// statement stepped across the calls of next, so a caller that keeps one
// read transaction open across them sees one state. conn must outlive the
// cursor; the cursor must go before the transaction ends.
class DirCursor {
 public:
  static Result<DirCursor> open(Connection& conn, std::string_view folder, const protocol::Id& parent);

  // Appends up to most rows to out; true once the rows are all read. gate,
  // when given, is asked before each row is read and stops the read early
  // (returning false) when it answers false.
  Result<bool> next(std::vector<DirEntry>& out, size_t most, const std::function<bool()>& gate = {});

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
