// The metadata store: everything above the database reads and changes
// folders, users, tokens, grants, shares, the journal and the stored tree
// through this interface.
//
// Conventions of every operation:
// - A folder is named by text. The folder operations (folder_exists to
//   rename_folder) insist on current names, or names still to be given;
//   every other operation accepts a folder's current name or any of its
//   former names and fails with "no namespace {}" when the name is neither.
// - A user is named by its user name; an unknown one is "no user {}".
// - Ids are 16 bytes, token hashes 32, sequence numbers unsigned 64-bit,
//   times signed 64-bit Unix seconds.
// - Every operation returns its result or an error (the database's error or
//   one of the operation's own messages); an optional result that is none is
//   no error. Stored values are checked as they are read (rows.h).
//
// Every call is made holding the repository's store mutex; a caller whose
// calls must see one state of the database holds it across all of them. The
// store is not safe for concurrent calls, but it is not tied to the thread
// that opened it. Dropping it closes the database connection.
#ifndef TOLVO_STORE_STORE_H_
#define TOLVO_STORE_STORE_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/access.h"
#include "protocol/id.h"
#include "protocol/name.h"
#include "protocol/record.h"
#include "util/error.h"

namespace tolvo::store {

class CommitTrace;

// One commit as the journal gives it back. A page read without operations
// holds the same records with ops empty.
struct Change {
  uint64_t seq = 0;
  protocol::Id op_id;
  protocol::Id device;
  std::string device_name;
  int64_t time = 0;
  std::vector<protocol::Op> ops;
  std::optional<std::string> user;
};

// What the journal keeps of the size of a list of rows, read without their
// operations: what bounds the list's JSON before it is read.
struct RowSizes {
  uint64_t rows = 0;
  // The sum of the rows' json_len (the length of each commit's operations
  // as JSON, counted when it was committed), saturating; the most there is
  // when one is negative or not an integer. 0 when not asked for.
  uint64_t ops_json = 0;
  // Bytes of the rows' texts: device names and users.
  uint64_t text_bytes = 0;
};

// One stored revision of a folder, with the commit that made it (0 for the
// root directory's first revision, which no commit made).
struct RevisionRow {
  protocol::Id id;
  protocol::Id object;
  uint64_t seq = 0;
  protocol::RevisionBody body;
};

// One revision of one object with what its commit says of it; time 0, an
// empty device_name and no user when the journal holds no commit at seq.
struct HistoryRow {
  protocol::Id id;
  protocol::Id object;
  uint64_t seq = 0;
  protocol::RevisionBody body;
  int64_t time = 0;
  std::string device_name;
  std::optional<std::string> user;
};

// One child of a directory, with its object's kind, head revision and the
// head's body.
struct DirEntry {
  protocol::Name name;
  protocol::Id object;
  protocol::ObjectKind kind = protocol::ObjectKind::kFile;
  protocol::Id head;
  protocol::RevisionBody body;
};

// One object: its kind, its head revision and the head's body.
struct ObjectRow {
  protocol::ObjectKind kind = protocol::ObjectKind::kFile;
  protocol::Id head;
  protocol::RevisionBody body;
};

// One revision read by its id: its object, the commit that made it and its
// body.
struct RevisionAt {
  protocol::Id object;
  uint64_t seq = 0;
  protocol::RevisionBody body;
};

// One recorded conflict, with the device name and time of the commit that
// recorded it.
struct ConflictRow {
  uint64_t seq = 0;
  protocol::Id copy;
  protocol::Id object;
  protocol::Id competing_revision;
  std::string device_name;
  int64_t time = 0;
};

// One commit batch: its own Id, by which a batch sent twice is recognised,
// the sending device, the device's name as people see it, and the
// operations in the order they apply.
struct CommitRequest {
  protocol::Id op_id;
  protocol::Id device;
  std::string device_name;
  std::vector<protocol::Op> ops;
};

// The batch is the folder's commit seq. repeated: the journal held the
// batch's op_id already, seq is that earlier commit's and nothing was
// written now.
struct Committed {
  uint64_t seq = 0;
  bool repeated = false;

  bool operator==(const Committed&) const = default;
};

// The operation at op_index (from 0) was refused for kind, naming object;
// nothing of the batch was written.
struct Rejected {
  uint64_t op_index = 0;
  protocol::OpReject::Kind kind = protocol::OpReject::Kind::kObjectExists;
  protocol::Id object;

  bool operator==(const Rejected&) const = default;
};

using CommitOutcome = std::variant<Committed, Rejected>;

class Store;

// What must still hold for a commit to be written, asked with the commit:
// for a writer whose right to commit may be taken away while its commit
// waits (an upload stored on behalf of a user). It only reads; an error
// leaves the commit out.
using CommitCondition = std::function<Status(Store&)>;

// One commit of a group: the arguments of Store::commit, borrowed.
struct GroupedCommit {
  std::string_view folder;
  const CommitRequest* request = nullptr;
  int64_t time = 0;
  std::optional<std::string_view> user;
  // Notes the group's stages when tracing is on (commit_trace.h).
  CommitTrace* trace = nullptr;
  // Asked inside the group's transaction, before the commit is applied
  // (see commit_group in commit.h).
  const CommitCondition* condition = nullptr;
};

// A folder a user may reach: its current name, the user's level on it and
// the user's own name for it, if any.
struct FolderAccess {
  std::string folder;
  protocol::Access access = protocol::Access::kRead;
  std::optional<std::string> name;
};

// A user with its creation time, its number of tokens and its folders.
struct UserRow {
  std::string name;
  int64_t created = 0;
  int64_t tokens = 0;
  std::vector<FolderAccess> folders;
};

// A token: its public id (12 lowercase hex digits of its hash), the hash of
// its text, its user, its label and when it was added.
struct TokenRow {
  std::string id;
  protocol::Hash hash;
  std::string user;
  std::string label;
  int64_t created = 0;
};

// A user's level on a folder.
struct UserAccess {
  std::string user;
  protocol::Access access = protocol::Access::kRead;
};

// A share with a user or a public link; exactly one of recipient and link is
// present. folder is the folder's current name when read, and any name that
// reaches the folder when stored.
struct ShareRow {
  protocol::Id id;
  std::string folder;
  protocol::Id object;
  std::optional<std::string> recipient;
  std::optional<std::string> link;
  protocol::Access access = protocol::Access::kRead;
  std::string creator;
  int64_t created = 0;
  std::optional<int64_t> expires;
};

// A folder's whole stored tree: every entry by parent then name, and every
// object's head revision by object, all compared bytewise. Entry names are
// the stored bytes, not checked against the name rule.
struct FolderTree {
  struct Entry {
    protocol::Id parent;
    std::string name;
    protocol::Id object;
  };
  struct Head {
    protocol::Id object;
    protocol::Id head;
  };
  std::vector<Entry> entries;
  std::vector<Head> heads;
};

// The operations are declared in their fixed slot order; the comments give
// each slot's number.
class Store {
 public:
  Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  virtual ~Store() = default;

  // 0: the seq of the folder's last commit, 0 before the first.
  virtual Result<uint64_t> head(std::string_view folder) = 0;
  // 1: whether a folder has this current name; any failure reads as false.
  virtual bool folder_exists(std::string_view folder) = 0;
  // 2: makes the folder unless a folder has this current name. No name rule
  // applies: the names come from the program and the administrator.
  virtual Status ensure_folder(std::string_view folder) = 0;
  // 3: makes a new folder that the user manages, with the user's own name
  // for it when one is given.
  virtual Status create_folder(std::string_view folder, std::string_view user,
                               std::optional<std::string_view> own_name) = 0;
  // 4: the current name of the folder that this current or former name
  // reaches, or none.
  virtual Result<std::optional<std::string>> current_folder_name(std::string_view name) = 0;
  // 5: renames the folder of this current name; the old name becomes a
  // former name and the storage directory stays where it is.
  virtual Status rename_folder(std::string_view old_name, std::string_view new_name) = 0;
  // 6: the folder's storage directory name under ns (see folders.h).
  virtual Result<std::string> folder_dir(std::string_view folder) = 0;
  // 7: the folder's former names, in byte order.
  virtual Result<std::vector<std::string>> former_names(std::string_view folder) = 0;
  // 8: sets (or, with if_none, sets only when the user has none yet) or,
  // without a name, drops the user's own name for the folder; returns the
  // own name in force afterwards.
  virtual Result<std::optional<std::string>> set_folder_name(std::string_view folder,
                                                             std::string_view user,
                                                             std::optional<std::string_view> name,
                                                             bool if_none) = 0;
  // 9: applies the batch to the folder in one transaction, or refuses it
  // whole at its first refused operation, or finds its op_id already
  // committed. The caller has checked the caller's access and the chunks
  // the batch names. time goes into the journal as given; user is the
  // committing user, if any. See commit.h.
  virtual Result<CommitOutcome> commit(std::string_view folder, const CommitRequest& request,
                                       int64_t time, std::optional<std::string_view> user) = 0;
  // 10
  virtual Status add_user(std::string_view name, int64_t created) = 0;
  // 11
  virtual Status remove_user(std::string_view name) = 0;
  // 12: every user, by name.
  virtual Result<std::vector<UserRow>> users() = 0;
  // 13
  virtual Status add_token(std::string_view user, const protocol::Hash& hash,
                           std::string_view label, int64_t created) = 0;
  // 14: every token, by user name, then created, then hash.
  virtual Result<std::vector<TokenRow>> tokens() = 0;
  // 15
  virtual Status remove_token(const protocol::Hash& hash) = 0;
  // 16: the user the token belongs to, or none.
  virtual Result<std::optional<std::string>> user_for_token(const protocol::Hash& hash) = 0;
  // 17: the user's level on the folder, or none.
  virtual Result<std::optional<protocol::Access>> access(std::string_view folder,
                                                         std::string_view user) = 0;
  // 18: sets the user's level on the folder; none revokes it.
  virtual Status set_access(std::string_view folder, std::string_view user,
                            std::optional<protocol::Access> access) = 0;
  // 19: the folder's users and their levels, by user name.
  virtual Result<std::vector<UserAccess>> grants(std::string_view folder) = 0;
  // 20: the user's folders, by folder name.
  virtual Result<std::vector<FolderAccess>> folders_of(std::string_view user) = 0;
  // 21: a page of the commits after `after`, seq ascending, with their
  // operations: at most `limit` commits, and no further commit once the
  // json_len of those taken reaches `budget` (so a budget of 0 gives none).
  virtual Result<std::vector<Change>> changes(std::string_view folder, uint64_t after,
                                              uint32_t limit, uint64_t budget) = 0;
  // 21, as the consistency check reads it: every row the folder's journal
  // holds, rows past the folder's head included (changes() stops at the
  // head, past which only a damaged database holds rows).
  virtual Result<std::vector<Change>> all_changes(std::string_view folder, uint64_t after,
                                                  uint32_t limit, uint64_t budget) = 0;
  // 22: the same page without operations and without a budget.
  virtual Result<std::vector<Change>> change_headers(std::string_view folder, uint64_t after,
                                                     uint32_t limit) = 0;
  // 23: the folder's recorded conflicts, by seq, then copy.
  virtual Result<std::vector<ConflictRow>> conflicts(std::string_view folder) = 0;
  // 24: every revision of the folder, by seq.
  virtual Result<std::vector<RevisionRow>> revisions(std::string_view folder) = 0;
  // 25: the folder's whole stored tree.
  virtual Result<FolderTree> tree(std::string_view folder) = 0;
  // 26: every current folder name, in byte order.
  virtual Result<std::vector<std::string>> folder_names() = 0;
  // 27: the children of a directory, by name.
  virtual Result<std::vector<DirEntry>> list_dir(std::string_view folder,
                                                 const protocol::Id& parent) = 0;
  // 28: an object with its head, or none.
  virtual Result<std::optional<ObjectRow>> object(std::string_view folder,
                                                  const protocol::Id& id) = 0;
  // 29: the entries that name an object, by parent, then name.
  virtual Result<std::vector<protocol::Link>> links_of(std::string_view folder,
                                                       const protocol::Id& id) = 0;
  // 30: a revision by its id, or none.
  virtual Result<std::optional<RevisionAt>> revision(std::string_view folder,
                                                     const protocol::Id& id) = 0;
  // 31: an object's revisions, newest seq first, then by id.
  virtual Result<std::vector<HistoryRow>> history(std::string_view folder,
                                                  const protocol::Id& object) = 0;
  // 32: a page of the commits before `before`, newest first, bounded as
  // changes() is.
  virtual Result<std::vector<Change>> changes_before(std::string_view folder, uint64_t before,
                                                     uint32_t limit, uint64_t budget) = 0;
  // 33
  virtual Status add_share(const ShareRow& share) = 0;
  // 34: the folder's shares, all or those of one object.
  virtual Result<std::vector<ShareRow>> shares_of(std::string_view folder,
                                                  std::optional<protocol::Id> object) = 0;
  // 35
  virtual Result<std::optional<ShareRow>> share(const protocol::Id& id) = 0;
  // 36
  virtual Result<std::optional<ShareRow>> share_by_link(std::string_view link) = 0;
  // 37: what is shared with the user.
  virtual Result<std::vector<ShareRow>> shares_for(std::string_view recipient) = 0;
  // 38: whether a share of the folder with this id was deleted.
  virtual Result<bool> remove_share(std::string_view folder, const protocol::Id& id) = 0;
  // 39: the commits in order as one transaction, each as commit() would
  // apply it alone after the ones before it; one outcome or error of its own
  // per commit, or one error for the whole group with nothing written. See
  // commit_group in commit.h.
  virtual Result<std::vector<Result<CommitOutcome>>> commit_group(
      std::span<const GroupedCommit> group) = 0;
  // 40: the child of a directory with exactly this name, or none; an index
  // lookup, however large the directory.
  virtual Result<std::optional<DirEntry>> dir_entry(std::string_view folder, const protocol::Id& parent,
                                                    const protocol::Name& name) = 0;
  // 41: the sizes of the commits a page of changes (with operations, by
  // limit and budget) or of change_headers (without, by limit) would hold,
  // read through the journal's key without their operations: the same rows
  // as the page itself when both are read in one transaction.
  virtual Result<RowSizes> change_sizes(std::string_view folder, uint64_t after, uint32_t limit,
                                        uint64_t budget, bool ops) = 0;
  // 42: the sizes of the rows conflicts would give (ops_json 0).
  virtual Result<RowSizes> conflict_sizes(std::string_view folder) = 0;
  // 43: the sizes of what list_dir would give: its rows, and the bytes of
  // their names and head revisions' bodies.
  virtual Result<RowSizes> dir_sizes(std::string_view folder, const protocol::Id& parent) = 0;
  // 44: the sizes of what history would give: its rows, and the bytes of
  // their device names and users.
  virtual Result<RowSizes> history_sizes(std::string_view folder, const protocol::Id& object) = 0;
  // 45: the most memory SQLite may take of its own while it looks for rows
  // of folder's journal, whatever a read returns: the bytes of the
  // folder's largest row (see journal_rows.h). The first call for a folder
  // scans the rows' headers; later ones are a look-up.
  virtual Result<uint64_t> journal_row_bound(std::string_view folder) = 0;
};

}  // namespace tolvo::store

#endif  // TOLVO_STORE_STORE_H_
