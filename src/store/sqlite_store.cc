/*
 * Each SqliteStore method passes its arguments unchanged to the store-namespace function of the
 * same name, with the connection conn_ added, and the SQL and transactions live in those
 * functions. The calls are qualified with store:: because, inside the class, an unqualified head
 * or commit would find the member instead. commit_group also passes this. journal_row_bound is the
 * one method that asks the JournalRows member instead of a free function.
 */
#include "store/sqlite_store.h"

#include "store/commit.h"
#include "store/journal.h"
#include "store/shares.h"
#include "store/tree_reads.h"
#include "store/users.h"

namespace tolvo::store {

Result<uint64_t> SqliteStore::head(std::string_view folder) { return store::head(conn_, folder); }

Result<CommitOutcome> SqliteStore::commit(std::string_view folder, const CommitRequest& request,
                                          int64_t time, std::optional<std::string_view> user) {
  return store::commit(conn_, folder, request, time, user);
}

Result<std::vector<Result<CommitOutcome>>> SqliteStore::commit_group(
    std::span<const GroupedCommit> group) {
  // this is passed so that each commit's condition, which takes a Store&, can be asked of this
  // same store inside the group's transaction.
  return store::commit_group(conn_, group, this);
}

Status SqliteStore::add_user(std::string_view name, int64_t created) {
  return store::add_user(conn_, name, created);
}

Status SqliteStore::remove_user(std::string_view name) { return store::remove_user(conn_, name); }

Result<std::vector<UserRow>> SqliteStore::users() { return store::users(conn_); }

Status SqliteStore::add_token(std::string_view user, const protocol::Hash& hash,
                              std::string_view label, int64_t created) {
  return store::add_token(conn_, user, hash, label, created);
}

Result<std::vector<TokenRow>> SqliteStore::tokens() { return store::tokens(conn_); }

Status SqliteStore::remove_token(const protocol::Hash& hash) {
  return store::remove_token(conn_, hash);
}

Result<std::optional<std::string>> SqliteStore::user_for_token(const protocol::Hash& hash) {
  return store::user_for_token(conn_, hash);
}

Result<std::optional<protocol::Access>> SqliteStore::access(std::string_view folder,
                                                            std::string_view user) {
  return store::access(conn_, folder, user);
}

Status SqliteStore::set_access(std::string_view folder, std::string_view user,
                               std::optional<protocol::Access> access) {
  // A null access is forwarded as it is and means revoke, not a missing argument.
  return store::set_access(conn_, folder, user, access);
}

Result<std::vector<UserAccess>> SqliteStore::grants(std::string_view folder) {
  return store::grants(conn_, folder);
}

Result<std::vector<FolderAccess>> SqliteStore::folders_of(std::string_view user) {
  return store::folders_of(conn_, user);
}

Result<std::vector<Change>> SqliteStore::changes(std::string_view folder, uint64_t after,
                                                 uint32_t limit, uint64_t budget) {
  // changes and all_changes take identical arguments and differ only in the function they reach;
  // swapping them here would let a page run past the folder's head.
  return store::changes(conn_, folder, after, limit, budget);
}

Result<std::vector<Change>> SqliteStore::all_changes(std::string_view folder, uint64_t after,
                                                     uint32_t limit, uint64_t budget) {
  return store::all_changes(conn_, folder, after, limit, budget);
}

Result<std::vector<Change>> SqliteStore::change_headers(std::string_view folder, uint64_t after,
                                                        uint32_t limit) {
  // Takes no budget, so only limit bounds this page.
  return store::change_headers(conn_, folder, after, limit);
}

Result<std::vector<ConflictRow>> SqliteStore::conflicts(std::string_view folder) {
  return store::conflicts(conn_, folder);
}

Result<RowSizes> SqliteStore::change_sizes(std::string_view folder, uint64_t after, uint32_t limit,
                                          uint64_t budget, bool ops) {
  // ops chooses which page's rows are counted, so it must match the read it sizes: true for
  // changes, false for change_headers.
  return store::change_sizes(conn_, folder, after, limit, budget, ops);
}

Result<uint64_t> SqliteStore::journal_row_bound(std::string_view folder) {
  // Unlike the others, this is answered by the JournalRows object made when the store was built,
  // which is given conn_ to read through. Whatever it keeps between calls therefore lives as long
  // as this store holds it.
  return journal_rows_->largest(conn_, folder);
}

Result<RowSizes> SqliteStore::conflict_sizes(std::string_view folder) {
  return store::conflict_sizes(conn_, folder);
}

Result<RowSizes> SqliteStore::dir_sizes(std::string_view folder, const protocol::Id& parent) {
  // Pairs with list_dir below: both read through conn_, so a caller holding the store mutex across
  // both calls sees one state and matching rows.
  return store::dir_sizes(conn_, folder, parent);
}

Result<RowSizes> SqliteStore::history_sizes(std::string_view folder, const protocol::Id& object) {
  return store::history_sizes(conn_, folder, object);
}

Result<std::vector<RevisionRow>> SqliteStore::revisions(std::string_view folder) {
  return store::revisions(conn_, folder);
}

Result<FolderTree> SqliteStore::tree(std::string_view folder) { return store::tree(conn_, folder); }

Result<std::vector<DirEntry>> SqliteStore::list_dir(std::string_view folder,
                                                    const protocol::Id& parent) {
  return store::list_dir(conn_, folder, parent);
}

Result<std::optional<DirEntry>> SqliteStore::dir_entry(std::string_view folder, const protocol::Id& parent,
                                                       const protocol::Name& name) {
  return store::dir_entry(conn_, folder, parent, name);
}

Result<std::optional<ObjectRow>> SqliteStore::object(std::string_view folder,
                                                     const protocol::Id& id) {
  return store::object(conn_, folder, id);
}

Result<std::vector<protocol::Link>> SqliteStore::links_of(std::string_view folder,
                                                          const protocol::Id& id) {
  return store::links_of(conn_, folder, id);
}

Result<std::optional<RevisionAt>> SqliteStore::revision(std::string_view folder,
                                                        const protocol::Id& id) {
  return store::revision(conn_, folder, id);
}

Result<std::vector<HistoryRow>> SqliteStore::history(std::string_view folder,
                                                     const protocol::Id& object) {
  return store::history(conn_, folder, object);
}

Result<std::vector<Change>> SqliteStore::changes_before(std::string_view folder, uint64_t before,
                                                        uint32_t limit, uint64_t budget) {
  return store::changes_before(conn_, folder, before, limit, budget);
}

Status SqliteStore::add_share(const ShareRow& share) { return store::add_share(conn_, share); }

Result<std::vector<ShareRow>> SqliteStore::shares_of(std::string_view folder,
                                                     std::optional<protocol::Id> object) {
  // With no object, every share of the folder is listed; with one, only that object's shares are.
  return store::shares_of(conn_, folder, object);
}

Result<std::optional<ShareRow>> SqliteStore::share(const protocol::Id& id) {
  return store::share(conn_, id);
}

Result<std::optional<ShareRow>> SqliteStore::share_by_link(std::string_view link) {
  // Looks the share up by its link text alone, with no folder given.
  return store::share_by_link(conn_, link);
}

Result<std::vector<ShareRow>> SqliteStore::shares_for(std::string_view recipient) {
  return store::shares_for(conn_, recipient);
}

Result<bool> SqliteStore::remove_share(std::string_view folder, const protocol::Id& id) {
  // Gives false, not an error, when no share of this folder has that id, including when the id
  // belongs to another folder's share.
  return store::remove_share(conn_, folder, id);
}

}  // namespace tolvo::store
