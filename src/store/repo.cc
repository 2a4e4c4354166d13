/*
 * Opens a data directory and serves its folder, user, token and access calls over one Store
 * guarded by the store mutex. The constructor hands the commit queue a writer that takes that
 * mutex for a whole group, starts the checkpointer on the first group and, when tracing is on,
 * stamps each traced commit with the group's times. The three opening paths meet in the private
 * constructor, with a lock or, from open_existing only, without one. folder_dir and rename_folder
 * release the store mutex before they touch the chunk store cache.
 */
#include "store/repo.h"

#include <utility>

#include <fmt/format.h>

#include "store/commit_trace.h"
#include "store/sqlite_store.h"
#include "store/data_dir.h"
#include "store/users.h"

namespace tolvo::store {

Repo::Repo(std::string data, std::unique_ptr<Store> store, UniqueFd lock, const Clock* clock)
    : lock_(std::move(lock)),
      data_(std::move(data)),
      clock_(clock),
      chunk_stores_(data_path(data_, kNsDir)),
      store_(std::move(store)),
      commit_queue_([this](std::span<const GroupedCommit> group) {
        // The store mutex is held for the whole group, which is what start_checkpointer requires.
        auto held = store_.lock();
        start_checkpointer(**held);
        // With tracing off the group's outcomes pass straight through, with no clock reads.
        if (!CommitTrace::on()) return (*held)->commit_group(group);
        const int64_t start = CommitTrace::now_ns();
        auto outcomes = (*held)->commit_group(group);
        const int64_t durable = CommitTrace::now_ns();
        for (const GroupedCommit& c : group) {
          // Commits queued without a trace are skipped; the others all get the same start, applied
          // and durable times.
          if (c.trace == nullptr) continue;
          c.trace->mark_at(CommitStage::kGroupStart, start);
          c.trace->mark_at(CommitStage::kApplied, last_group_applied_ns());
          c.trace->mark_at(CommitStage::kDurable, durable);
          c.trace->set_group(group.size());
        }
        return outcomes;
      }) {}

Result<std::unique_ptr<Repo>> Repo::open_or_create(std::string_view data, const OpenHooks& hooks) {
  if (auto st = create_data_dir(data); !st) return fail(std::move(st.error()));
  auto lock = take_lock(data);
  if (!lock) return fail(std::move(lock.error()));
  return open(data, std::move(*lock), hooks);
}

Result<std::unique_ptr<Repo>> Repo::open_existing(std::string_view data, const OpenHooks& hooks) {
  if (auto st = check_data_dir(data); !st) return fail(std::move(st.error()));
  // Lock taken: the full open, which may create, move and compact the store.
  if (auto lock = take_lock(data)) return open(data, std::move(*lock), hooks);
  // A server holds the directory (or the lock cannot be had at all): work
  // beside it, changing nothing but rows.
  auto store = open_store(database_path(data), StoreOptions{std::nullopt, true}, hooks);
  if (!store) return fail(std::move(store.error()));
  return std::unique_ptr<Repo>(
      new Repo(std::string(data), std::move(*store), UniqueFd(), hooks.clock));
}

Result<std::unique_ptr<Repo>> Repo::open(std::string_view data, UniqueFd lock,
                                         const OpenHooks& hooks) {
  // Every failure below returns before the lock is handed on, so dropping
  // it releases the directory.
  auto token = read_token(data);
  if (!token) return fail(std::move(token.error()));
  auto store = open_store(database_path(data), StoreOptions{std::move(*token), false}, hooks);
  if (!store) return fail(std::move(store.error()));
  // A failed directory sync closes the store at once; the lock is then released as open returns.
  if (auto st = sync_dir(std::string(data)); !st) {
    store->reset();
    return fail(std::move(st.error()));
  }
  return std::unique_ptr<Repo>(
      new Repo(std::string(data), std::move(*store), std::move(lock), hooks.clock));
}

int64_t Repo::now() const { return clock_->unix_seconds(); }

void Repo::start_checkpointer(Store& store) {
  // Tried at most once per Repo, and never in no-migration mode.
  if (checkpointer_tried_ || !locked()) return;
  // Set before the attempt, so a failed start is not tried again on the next group.
  checkpointer_tried_ = true;
  auto* sqlite = dynamic_cast<SqliteStore*>(&store);
  // Only a SqliteStore has a connection to checkpoint; any other store runs without a
  // checkpointer.
  if (sqlite == nullptr) return;
  // Without it, SQLite's auto-checkpoint goes on as before: nothing fails.
  if (auto c = Checkpointer::start(database_path(data_), sqlite->connection())) {
    checkpointer_ = std::move(*c);
  }
}

Result<std::string> Repo::folder_dir(std::string_view folder) {
  Result<std::string> dir;
  {
    // The store mutex covers only the lookup; the path is built after it is released.
    auto store = store_.lock();
    dir = (*store)->folder_dir(folder);
  }
  if (!dir) return fail(std::move(dir.error()));
  return folder_path(data_, *dir);
}

Result<std::shared_ptr<const ChunkStore>> Repo::chunk_store(std::string_view folder) {
  // On a cache miss the loader resolves the name, current or former, through folder_dir.
  return chunk_stores_.get(folder, [this](std::string_view name) { return folder_dir(name); });
}

std::shared_ptr<const ChunkStore> Repo::cached_chunk_store(std::string_view folder) {
  // A lookup only: no loader runs, so the store is not called.
  return chunk_stores_.find(folder);
}

Result<std::string> Repo::rename_folder(std::string_view old_name, std::string_view new_name) {
  if (!locked()) {
    return fail(fmt::format(
        "a server has {}: rename the folder through it, as a manager of the folder does in the "
        "web, or stop it first, as it keeps the folders' former names in memory",
        data_));
  }
  {
    // The existence check and the rename each take the store mutex in their own scope.
    auto store = store_.lock();
    if (!(*store)->folder_exists(old_name)) return fail(fmt::format("no folder {}", old_name));
  }
  {
    auto store = store_.lock();
    if (auto st = (*store)->rename_folder(old_name, new_name); !st) {
      return fail(std::move(st.error()).context("nothing renamed"));
    }
  }
  // The old name's cache entry goes, so a later chunk_store on it resolves the name again.
  chunk_stores_.forget(old_name);
  auto dir = folder_dir(new_name);
  if (!dir) return fail(std::move(dir.error()));
  return fmt::format(
      "renamed the folder {} to {}; its chunks stay in {}. Who had access has it still, and {} "
      "goes on reaching it, so every device and link made with it goes on working; no other "
      "folder can take that name",
      old_name, new_name, *dir, old_name);
}

Status Repo::add_folder(std::string_view name, const std::vector<std::string>& managers) {
  auto store = store_.lock();
  if ((*store)->folder_exists(name)) return fail(fmt::format("there is a folder {} already", name));
  auto users = (*store)->users();
  if (!users) return fail(std::move(users.error()));
  // Every manager is checked against the users before anything is written, so an unknown one
  // leaves the database as it was.
  for (const std::string& manager : managers) {
    bool known = false;
    for (const UserRow& user : *users) {
      if (user.name == manager) known = true;
    }
    if (!known) return fail(fmt::format("no user {}", manager));
  }
  if (auto st = (*store)->ensure_folder(name); !st) return st;
  // A failing grant returns at once, without undoing the folder or the grants before it.
  for (const std::string& manager : managers) {
    if (auto st = (*store)->set_access(name, manager, protocol::Access::kManage); !st) return st;
  }
  return {};
}

Status Repo::set_access(std::string_view folder, std::string_view user,
                        std::optional<protocol::Access> level) {
  auto store = store_.lock();
  if (!(*store)->folder_exists(folder)) return fail(fmt::format("no folder {}", folder));
  // Only a revoke checks the current level; a grant or a change goes straight to the store.
  if (!level) {
    auto current = (*store)->access(folder, user);
    if (!current) return fail(std::move(current.error()));
    if (!*current) return fail(fmt::format("user {} has no access to folder {}", user, folder));
  }
  return (*store)->set_access(folder, user, level);
}

// The Access returned by store_.lock() lives to the end of the statement, so the mutex covers
// exactly this one call.
Result<uint64_t> Repo::head(std::string_view folder) { return (*store_.lock())->head(folder); }

Result<std::vector<ConflictRow>> Repo::conflicts(std::string_view folder) {
  return (*store_.lock())->conflicts(folder);
}

Result<std::vector<std::string>> Repo::folder_names() { return (*store_.lock())->folder_names(); }

Result<std::vector<std::string>> Repo::former_names(std::string_view folder) {
  return (*store_.lock())->former_names(folder);
}

Result<std::vector<UserRow>> Repo::users() { return (*store_.lock())->users(); }

Result<std::vector<TokenRow>> Repo::tokens() { return (*store_.lock())->tokens(); }

Result<std::vector<UserAccess>> Repo::grants(std::string_view folder) {
  return (*store_.lock())->grants(folder);
}

Status Repo::add_user(std::string_view name) {
  const int64_t created = now();
  return (*store_.lock())->add_user(name, created);
}

Status Repo::remove_user(std::string_view name) { return (*store_.lock())->remove_user(name); }

Status Repo::add_token(std::string_view user, std::string_view token_text,
                       std::string_view label) {
  // The token text is hashed before the mutex is taken, and only its digest reaches the store.
  const protocol::Hash digest = token_digest(token_text);
  const int64_t created = now();
  return (*store_.lock())->add_token(user, digest, label, created);
}

Status Repo::remove_token(const TokenRow& row) { return (*store_.lock())->remove_token(row.hash); }

}  // namespace tolvo::store
