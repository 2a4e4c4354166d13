#include "store/sqlite_store.h"

#include <fmt/format.h>

#include "store/commit.h"

namespace tolvo::store {

// The operations below are made in later steps of the store; until then they
// say so instead of doing anything.
namespace {

Error not_built(std::string_view operation) {
  return Error::msg(fmt::format("Store::{} is not built yet", operation));
}

}  // namespace

Result<uint64_t> SqliteStore::head(std::string_view) { return fail(not_built("head")); }

Result<CommitOutcome> SqliteStore::commit(std::string_view folder, const CommitRequest& request,
                                          int64_t time, std::optional<std::string_view> user) {
  return store::commit(conn_, folder, request, time, user);
}

Status SqliteStore::add_user(std::string_view, int64_t) { return fail(not_built("add_user")); }

Status SqliteStore::remove_user(std::string_view) { return fail(not_built("remove_user")); }

Result<std::vector<UserRow>> SqliteStore::users() { return fail(not_built("users")); }

Status SqliteStore::add_token(std::string_view, const protocol::Hash&, std::string_view, int64_t) {
  return fail(not_built("add_token"));
}

Result<std::vector<TokenRow>> SqliteStore::tokens() { return fail(not_built("tokens")); }

Status SqliteStore::remove_token(const protocol::Hash&) { return fail(not_built("remove_token")); }

Result<std::optional<std::string>> SqliteStore::user_for_token(const protocol::Hash&) {
  return fail(not_built("user_for_token"));
}

Result<std::optional<protocol::Access>> SqliteStore::access(std::string_view, std::string_view) {
  return fail(not_built("access"));
}

Status SqliteStore::set_access(std::string_view, std::string_view,
                               std::optional<protocol::Access>) {
  return fail(not_built("set_access"));
}

Result<std::vector<UserAccess>> SqliteStore::grants(std::string_view) {
  return fail(not_built("grants"));
}

Result<std::vector<FolderAccess>> SqliteStore::folders_of(std::string_view) {
  return fail(not_built("folders_of"));
}

Result<std::vector<ConflictRow>> SqliteStore::conflicts(std::string_view) {
  return fail(not_built("conflicts"));
}

Result<FolderTree> SqliteStore::tree(std::string_view) { return fail(not_built("tree")); }

Status SqliteStore::add_share(const ShareRow&) { return fail(not_built("add_share")); }

Result<std::vector<ShareRow>> SqliteStore::shares_of(std::string_view,
                                                     std::optional<protocol::Id>) {
  return fail(not_built("shares_of"));
}

Result<std::optional<ShareRow>> SqliteStore::share(const protocol::Id&) {
  return fail(not_built("share"));
}

Result<std::optional<ShareRow>> SqliteStore::share_by_link(std::string_view) {
  return fail(not_built("share_by_link"));
}

Result<std::vector<ShareRow>> SqliteStore::shares_for(std::string_view) {
  return fail(not_built("shares_for"));
}

Result<bool> SqliteStore::remove_share(std::string_view, const protocol::Id&) {
  return fail(not_built("remove_share"));
}

}  // namespace tolvo::store
