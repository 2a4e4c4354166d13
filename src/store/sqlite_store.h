// The Store on the metadata database, over one connection.
#ifndef TOLVO_STORE_SQLITE_STORE_H_
#define TOLVO_STORE_SQLITE_STORE_H_

#include "store/db.h"
#include "store/journal_rows.h"
#include "store/store.h"

namespace tolvo::store {

// Implements Store over one owned Connection, and conn_ plus the JournalRows handle built from it
// are its only state. The Store base deletes copying and declares no move, so a SqliteStore can be
// neither copied nor moved.
class SqliteStore final : public Store {
 public:
  // Takes a connection already opened with Connection::open() on a database
  // of the current schema.
  explicit SqliteStore(Connection conn) : conn_(std::move(conn)), journal_rows_(JournalRows::of(conn_)) {}

  // Returns the store's own connection by reference. Statements run through it share conn_ with
  // every method here, so they see and join whatever transaction that connection has open.
  Connection& connection() { return conn_; }

  // These overrides are listed in a different order from Store's slots. Slot numbers come only
  // from the declaration order in Store, so reordering lines here changes nothing, while
  // reordering Store's would.
  Result<uint64_t> head(std::string_view folder) override;
  // The only operation that returns a plain bool, so a database error cannot be told apart from an
  // absent folder.
  bool folder_exists(std::string_view folder) override;
  Status ensure_folder(std::string_view folder) override;
  Status create_folder(std::string_view folder, std::string_view user,
                       std::optional<std::string_view> own_name) override;
  Result<std::optional<std::string>> current_folder_name(std::string_view name) override;
  Status rename_folder(std::string_view old_name, std::string_view new_name) override;
  Result<std::string> folder_dir(std::string_view folder) override;
  Result<std::vector<std::string>> former_names(std::string_view folder) override;
  Result<std::optional<std::string>> set_folder_name(std::string_view folder, std::string_view user,
                                                     std::optional<std::string_view> name,
                                                     bool if_none) override;
  Result<CommitOutcome> commit(std::string_view folder, const CommitRequest& request, int64_t time,
                               std::optional<std::string_view> user) override;
  Status add_user(std::string_view name, int64_t created) override;
  Status remove_user(std::string_view name) override;
  Result<std::vector<UserRow>> users() override;
  Status add_token(std::string_view user, const protocol::Hash& hash, std::string_view label,
                   int64_t created) override;
  Result<std::vector<TokenRow>> tokens() override;
  Status remove_token(const protocol::Hash& hash) override;
  Result<std::optional<std::string>> user_for_token(const protocol::Hash& hash) override;
  Result<std::optional<protocol::Access>> access(std::string_view folder,
                                                 std::string_view user) override;
  Status set_access(std::string_view folder, std::string_view user,
                    std::optional<protocol::Access> access) override;
  Result<std::vector<UserAccess>> grants(std::string_view folder) override;
  Result<std::vector<FolderAccess>> folders_of(std::string_view user) override;
  // after is exclusive: with after 10 and limit 3, the page holds at most seqs 11, 12 and 13, and
  // fewer once the budget is reached.
  Result<std::vector<Change>> changes(std::string_view folder, uint64_t after, uint32_t limit,
                                      uint64_t budget) override;
  Result<std::vector<Change>> all_changes(std::string_view folder, uint64_t after, uint32_t limit,
                                          uint64_t budget) override;
  Result<std::vector<Change>> change_headers(std::string_view folder, uint64_t after,
                                             uint32_t limit) override;
  Result<std::vector<ConflictRow>> conflicts(std::string_view folder) override;
  Result<std::vector<RevisionRow>> revisions(std::string_view folder) override;
  Result<FolderTree> tree(std::string_view folder) override;
  Result<std::vector<std::string>> folder_names() override;
  Result<std::vector<DirEntry>> list_dir(std::string_view folder,
                                         const protocol::Id& parent) override;
  Result<std::optional<DirEntry>> dir_entry(std::string_view folder, const protocol::Id& parent,
                                            const protocol::Name& name) override;
  Result<std::optional<ObjectRow>> object(std::string_view folder,
                                          const protocol::Id& id) override;
  Result<std::vector<protocol::Link>> links_of(std::string_view folder,
                                               const protocol::Id& id) override;
  Result<std::optional<RevisionAt>> revision(std::string_view folder,
                                             const protocol::Id& id) override;
  Result<std::vector<HistoryRow>> history(std::string_view folder,
                                          const protocol::Id& object) override;
  Result<std::vector<Change>> changes_before(std::string_view folder, uint64_t before,
                                             uint32_t limit, uint64_t budget) override;
  Status add_share(const ShareRow& share) override;
  Result<std::vector<ShareRow>> shares_of(std::string_view folder,
                                          std::optional<protocol::Id> object) override;
  Result<std::optional<ShareRow>> share(const protocol::Id& id) override;
  Result<std::optional<ShareRow>> share_by_link(std::string_view link) override;
  Result<std::vector<ShareRow>> shares_for(std::string_view recipient) override;
  Result<bool> remove_share(std::string_view folder, const protocol::Id& id) override;
  // The commits are borrowed: each GroupedCommit's folder, request, trace and condition must
  // outlive the call.
  Result<std::vector<Result<CommitOutcome>>> commit_group(
      std::span<const GroupedCommit> group) override;
  Result<RowSizes> change_sizes(std::string_view folder, uint64_t after, uint32_t limit, uint64_t budget,
                                bool ops) override;
  // The one override served by journal_rows_ rather than by a free function over conn_.
  Result<uint64_t> journal_row_bound(std::string_view folder) override;
  Result<RowSizes> conflict_sizes(std::string_view folder) override;
  Result<RowSizes> dir_sizes(std::string_view folder, const protocol::Id& parent) override;
  Result<RowSizes> history_sizes(std::string_view folder, const protocol::Id& object) override;

 private:
  // Declared before journal_rows_ so that the constructor moves it in first and JournalRows::of
  // reads the stored connection; swapping the two fields would hand of() the moved-from argument.
  Connection conn_;
  // Destroyed before conn_, the reverse of declaration order, so the store's hold on it is dropped
  // while the connection is still open.
  std::shared_ptr<JournalRows> journal_rows_;
};

}  // namespace tolvo::store

#endif  // TOLVO_STORE_SQLITE_STORE_H_
