// The per-folder index of what is deleted, kept in memory only.
//
// The store has no table of deleted objects: an object is deleted when its
// last entry goes, and then simply has no entry. A DeletedIndex learns them
// by replaying the folder's journal from its first commit: for every object
// the folder ever had its kind, latest size and number of entries now; for
// every live folder where it sits; for every deleted object the name and
// parent it last had and the commit that removed it. It is replayed
// incrementally (only the commits after `seq`), so one index follows its
// folder for the life of the process.
//
// A journal the index cannot follow (an operation that the rules below
// refuse) fails the index until the process ends: one line "the index of
// what is deleted in {folder}: {text}" on standard error, with no prefix,
// the index emptied, and every later update refused with
// "{text}; it is read again when the server starts".
//
// Locks: the table of DeletedIndexes is locked only to look up, insert,
// remove or copy out entries, never together with an index's mutex or the
// store mutex. An index's mutex is taken before the store mutex, which the
// update takes and releases once per journal page when it reads on the
// writer; the background refresh and the listing read their pages on pool
// readers instead (journal_pages_on_readers), taking the store mutex only
// when a reader is busy.
#ifndef TOLVO_WEB_DELETED_INDEX_H_
#define TOLVO_WEB_DELETED_INDEX_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "protocol/access.h"
#include "protocol/id.h"
#include "store/store.h"
#include "util/error.h"

namespace tolvo::store {
class Repo;
}

namespace tolvo::server {
struct AppState;
}

namespace tolvo::web {

// Commits per journal page and the page's budget of stored JSON bytes.
inline constexpr uint32_t kJournalPageRows = 1000;
inline constexpr uint64_t kJournalPageBudget = 8 * 1024 * 1024;

// Ids of objects are chosen by devices: the index's tables hash them with a
// key drawn at random per index, so that a member cannot make them collide.
struct KeyedIdHash {
  uint64_t k0 = 0, k1 = 0;
  size_t operator()(const protocol::Id& id) const noexcept;
};

template <typename T>
using IdMap = std::unordered_map<protocol::Id, T, KeyedIdHash>;

struct IndexedObject {
  uint64_t size = 0;  // a file's latest content size; 0 for a dir or symlink
  uint32_t links = 0;  // entries that name it now
  protocol::ObjectKind kind = protocol::ObjectKind::kFile;
};

// An entry name kept in DeletedIndex::entry_names. Most names are longer
// than a std::string holds inline, and an index keeps one per deleted object
// and live folder: one arena costs a third of a heap block and pointer each.
struct NameRef {
  uint64_t offset = 0;
  uint32_t size = 0;
};

// Where a live folder sits.
struct FolderPlace {
  NameRef name;  // raw bytes
  protocol::Id parent;
};

// What the commit that removed an object's last entry says of it. user and
// device are positions in DeletedIndex::names.
struct DeletedRecord {
  NameRef name;  // raw bytes
  protocol::Id parent;
  std::optional<uint32_t> user;
  uint64_t seq = 0;
  int64_t time = 0;
  uint32_t device = 0;
};

// One folder's index. Invariants while healthy: an object other than the
// root is in `deleted` exactly when its links are 0; a folder is in
// `folders` exactly when its links are 1; everything in `deleted` and
// `folders` is in `objects`. The root (all-zero Id) is in `objects` with
// 0 links and never in `folders` or `deleted`.
struct DeletedIndex {
  // The empty state: only the root.
  DeletedIndex();

  // Device and user names met in the journal, once each, by first meeting.
  std::vector<std::string> names;
  // The failure's text once the journal did not replay.
  std::optional<std::string> failed;
  IdMap<IndexedObject> objects;
  IdMap<FolderPlace> folders;
  IdMap<DeletedRecord> deleted;
  std::unordered_map<std::string, uint32_t> name_ids;
  // The last commit applied; 0 before any.
  uint64_t seq = 0;
  // The folder's head when the background refresh last brought this index
  // up to it, or tried to: a refresh that finds the same head reads none of
  // the folder's journal, even when that try failed part-way (a listing
  // replays what is left itself).
  uint64_t refreshed_head = 0;
  // The bytes of every NameRef, one after another. A name replaced (a
  // folder moved, an object deleted again) stays: the arena grows with the
  // journal, as the tables do.
  std::string entry_names;

  NameRef keep_name(std::string_view bytes);
  std::string_view name(NameRef ref) const { return std::string_view(entry_names).substr(ref.offset, ref.size); }

  // Back to the empty state (failed none, seq 0).
  void reset();

  // The position of name in `names`, appended when new.
  uint32_t intern_name(std::string_view name);

  // Applies one commit by the replay rules and sets seq to its seq, or
  // returns the object of the first operation the rules refuse; then the
  // index is left part-way and the caller must reset it.
  std::optional<protocol::Id> apply(const store::Change& change);

  // The deletion of x was part of the deletion of its folder: that folder,
  // when x and its parent are both deleted, by the same device, the parent
  // no earlier in the journal and at most 600 seconds after x.
  std::optional<protocol::Id> folded_into(const protocol::Id& x) const;

  // Every folder with the objects folded into it (folded_into), the lists in
  // no particular order.
  IdMap<std::vector<protocol::Id>> folded_children() const;

  // The entry names from the root down to folder f, root first: live places
  // before deleted records. None when the chain breaks or would need more
  // than kMaxPathNames names.
  std::optional<std::vector<std::string>> index_path(const protocol::Id& f) const;

  // Whether the folder's place is link.
  bool place_is(const FolderPlace& p, const protocol::Link& link) const;

  // The hash of objects, folders and deleted alike.
  KeyedIdHash hash() const { return objects.hash_function(); }
};

// Most names a path through the index is followed for.
inline constexpr size_t kMaxPathNames = 4097;

// The seconds between the deletion of an object and that of its folder
// within which both count as one deletion.
inline constexpr int64_t kFoldSeconds = 600;

// An index behind its own mutex. A holder that unwinds aborts the process
// instead of unlocking, so nobody sees an index half-changed.
class LockedDeletedIndex {
 public:
  class Access {
   public:
    explicit Access(LockedDeletedIndex& l);
    ~Access();
    Access(const Access&) = delete;
    Access& operator=(const Access&) = delete;
    DeletedIndex& operator*() { return index_; }
    DeletedIndex* operator->() { return &index_; }

   private:
    std::lock_guard<std::mutex> hold_;
    int exceptions_;
    DeletedIndex& index_;
  };

  Access lock() { return Access(*this); }

 private:
  std::mutex mu_;
  DeletedIndex index_;
};

// The table of every folder's index, by the folder's current name.
class DeletedIndexes {
 public:
  // The folder's index (a new reference), made in the empty state when the
  // folder has none. Replays nothing.
  std::shared_ptr<LockedDeletedIndex> index_for(std::string_view folder);

  // Moves the index stored under old_name (failed or not) to new_name,
  // dropping one stored there before; nothing when old_name has none.
  void rename(std::string_view old_name, std::string_view new_name);

  // Drops every index whose folder is not among names.
  void keep_only(const std::vector<std::string>& names);

  // The (folder, index) pairs now in the table, in no particular order.
  std::vector<std::pair<std::string, std::shared_ptr<LockedDeletedIndex>>> entries();

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<LockedDeletedIndex>> table_;
};

// Reads one journal page of commits after `after`.
using JournalPageReader = std::function<Result<std::vector<store::Change>>(uint64_t after)>;

// Reads one journal page of a folder's commits after `after`.
using FolderPageReader = std::function<Result<std::vector<store::Change>>(std::string_view folder, uint64_t after)>;

// A current folder name and its head (the seq of its last commit).
struct FolderHead {
  std::string folder;
  uint64_t head = 0;
};

// Reads every current folder with its head, in byte order of the names.
using FolderHeadsReader = std::function<Result<std::vector<FolderHead>>()>;

// Every current folder with its head (Store::folder_names, Store::head):
// point reads of the folders' rows, none of their journals. Run it inside
// one read transaction (or under one hold of the store mutex) so that the
// heads are of one state.
Result<std::vector<FolderHead>> folder_heads_read(store::Store& store);

// One page of the folder's journal after `after`: Store::changes with
// kJournalPageRows and kJournalPageBudget; the _job form under one hold of
// the store mutex.
Result<std::vector<store::Change>> journal_page_read(store::Store& store, std::string_view folder,
                                                     uint64_t after);
Result<std::vector<store::Change>> journal_page_job(store::Repo& repo, std::string_view folder,
                                                    uint64_t after);

// For threads of the blocking pool: journal_page_read, each page a read of
// its own on a pool reader (read_job, readers.h). The state must outlive
// the reader.
FolderPageReader journal_pages_on_readers(server::AppState& state);
// folder_heads_read the same way, as one read.
FolderHeadsReader folder_heads_on_readers(server::AppState& state);

// Replays the journal after index.seq, page by page, until an empty page,
// or with until once index.seq reaches it (a head read before: the seek for
// the page after a folder's last commit would compare its key with that
// commit's row, which SQLite reads whole when it is large). The caller
// holds the index's mutex. A failed index refuses with
// "{failed}; it is read again when the server starts". A page that cannot
// be read is returned as it is; the pages before it stay applied. A commit
// that does not replay fails the index (see the top of this file) and
// returns its text "the journal does not replay at seq {}: object {}".
Status update_deleted_index(DeletedIndex& index, std::string_view folder,
                            const JournalPageReader& read_page,
                            std::optional<uint64_t> until = std::nullopt);
// One page of that replay, refused and failing as it does: true when the
// page was empty (the index is up to date), false when one was applied.
Result<bool> update_deleted_index_page(DeletedIndex& index, std::string_view folder,
                                       const JournalPageReader& read_page);
Status update_deleted_index(DeletedIndex& index, store::Repo& repo, std::string_view folder);

// The background refresh: every current folder name and head (the store's
// error when they cannot be read); with make_missing an index for each that
// has none; indexes of vanished names dropped; then every index that is
// not failed and whose folder's head moved since its last refresh
// (refreshed_head) brought up to that head. It runs after every commit, so
// a commit reads the journal of its own folder only: what other folders
// hold costs it nothing. Goes on past a failing folder and returns the last
// error, under "the index of what is deleted in {folder}". The heads come
// from read_heads and the pages from read_page; without them, both from
// the writer (folder_heads_read and journal_page_job, each under one hold
// of the store mutex).
Status refresh_deleted_indexes(DeletedIndexes& indexes, store::Repo& repo, bool make_missing);
Status refresh_deleted_indexes(DeletedIndexes& indexes, bool make_missing, const FolderHeadsReader& read_heads,
                               const FolderPageReader& read_page);

}  // namespace tolvo::web

#endif  // TOLVO_WEB_DELETED_INDEX_H_
