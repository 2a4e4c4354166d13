// Repo: an opened data directory. It owns the one connection to the
// metadata database (behind the store mutex), the cache of the folders'
// chunk stores (behind its own mutex) and, unless it was opened beside a
// running server, the data directory's lock.
//
// Three ways in:
// - open_or_create (init, fsck, serve): makes <data> and <data>/ns when
//   missing, takes the lock, then open().
// - open_existing (the user, token, folder and access commands): refuses a
//   directory without a database; takes the lock when it can, and when it
//   cannot (a server holds it) opens silently without it: "no-migration
//   mode", where the token file is not read, nothing is created, moved or
//   compacted, a schema other than the current one is refused, the data
//   directory is not synced and rename_folder refuses.
// - open (with a lock already taken): reads the token file, opens the
//   store, which may create, move and compact it, and syncs <data>.
//
// Rules of the three mutexes: every store call is made holding the store
// mutex, calls that must see one state of the database under one holding;
// a thread waits for a held mutex without limit; no two of the store mutex,
// the cache mutex and the commit queue's mutex are ever held together. An exception unwinding through a
// holder aborts with "a store panic aborts the process" (guard.h).
//
// Dropping a Repo closes the database connection, then drops the cache's
// references (a ChunkStore a caller still holds lives on), and only then
// closes the lock file: no other process can take the directory while this
// connection still has the database open.
//
// None of these calls checks the caller's rights: the server checks a
// user's level on a folder before it calls them on the user's behalf.
#ifndef TOLVO_STORE_REPO_H_
#define TOLVO_STORE_REPO_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "protocol/access.h"
#include "protocol/id.h"
#include "protocol/sync_api.h"
#include "store/chunk_cache.h"
#include "store/checkpointer.h"
#include "store/chunks.h"
#include "store/commit_queue.h"
#include "store/commit_trace.h"
#include "store/fs.h"
#include "store/guard.h"
#include "store/open.h"
#include "store/store.h"
#include "util/clock.h"
#include "util/error.h"

namespace tolvo::store {

// What Repo::commit answers: the reply for the device, and whether the
// folder's journal held the batch's op_id already (then result is committed
// with that earlier seq and nothing was written now).
struct CommitAnswer {
  protocol::CommitResult result;
  bool repeated = false;
};

class Repo {
 public:
  using StoreAccess = Guarded<std::unique_ptr<Store>>::Access;

  // Errors: the OS error alone when the directories cannot be made; those
  // of take_lock and open().
  static Result<std::unique_ptr<Repo>> open_or_create(std::string_view data,
                                                      const OpenHooks& hooks = OpenHooks());

  // Errors: "{data} is no data directory: run `tolvo-server init` first"
  // (nothing created), the store's own when it does not open. A lock that
  // cannot be had is no error (see above).
  static Result<std::unique_ptr<Repo>> open_existing(std::string_view data,
                                                     const OpenHooks& hooks = OpenHooks());

  // Opens the directory whose lock the caller holds. Errors: "read
  // {data}/token" over its cause, the store's own, "fsync directory {data}";
  // on any of them the lock is released.
  static Result<std::unique_ptr<Repo>> open(std::string_view data, UniqueFd lock,
                                            const OpenHooks& hooks = OpenHooks());

  Repo(const Repo&) = delete;
  Repo& operator=(const Repo&) = delete;

  // The data directory as given.
  const std::string& data() const { return data_; }

  // False in no-migration mode.
  bool locked() const { return lock_.valid(); }

  // Takes the store mutex; the store is reachable while the result lives.
  // For the store's own calls and for tests: every other caller holds it
  // through with_store, which cannot outlive its call.
  StoreAccess store() { return store_.lock(); }

  // Runs fn, a callable taking Store&, holding the store mutex for the
  // whole call: the calls it makes see one state of the database. Gives
  // what fn gives. fn must not take the store mutex again (through this
  // Repo's own calls) nor wait for anything that does.
  template <typename F>
  auto with_store(F&& fn) -> std::invoke_result_t<F&, Store&> {
    auto held = store_.lock();
    return fn(**held);
  }

  // <data>/ns/<FolderDir> of a folder (current or former name); the store's
  // error unchanged, or the refusal of a stored directory that is not
  // lower-case hex.
  Result<std::string> folder_dir(std::string_view folder);

  // The folder's shared ChunkStore, its directories prepared on its first
  // use in this process (see chunk_cache.h).
  Result<std::shared_ptr<const ChunkStore>> chunk_store(std::string_view folder);
  // The same when an earlier chunk_store call prepared it, else null: for a
  // thread that must not wait on the store or the disk.
  std::shared_ptr<const ChunkStore> cached_chunk_store(std::string_view folder);

  // Refuses in no-migration mode with "a server has {data}: rename the
  // folder through it, ...", before any store call; "no folder {old}" when
  // old is no current name; the store's refusal under "nothing renamed".
  // Drops the old name's cache entry and returns the report to show.
  Result<std::string> rename_folder(std::string_view old_name, std::string_view new_name);

  // Under one holding: "there is a folder {name} already" when the name is
  // a current one; "no user {m}" for the first manager who is no user, with
  // nothing written; then the folder, then a manage grant per manager in
  // order (a failing grant leaves the folder and the grants before it).
  Status add_folder(std::string_view name, const std::vector<std::string>& managers);

  // Under one holding: "no folder {folder}" when it is no current name; for
  // a revoke (none), "user {user} has no access to folder {folder}" when
  // there is nothing to revoke; then the store's set_access.
  Status set_access(std::string_view folder, std::string_view user,
                    std::optional<protocol::Access> level);

  // ---- Calls of the sync server ----

  // Checks the manifests and chunks that the batch's file revisions name
  // (see check_commit_chunks in repo_sync.h), holding no lock while it reads
  // them, then applies the batch in a group with the commits of other
  // threads that queue beside it (commit_queue.h): Store::commit_group under
  // the store mutex, one transaction and one sync for the group. Returns once
  // the group is durable, with the outcome the batch would have had alone.
  // A missing or unusable manifest or chunk, or a refused operation, is a
  // rejection in the result with nothing written; errors (the folder's
  // chunk store cannot be had, a chunk file that cannot be read or is
  // damaged, the store's own) come back unchanged. The calling thread may
  // write other threads' groups meanwhile (commit_queue.h). condition, when
  // given, is asked under the store mutex inside the group's transaction
  // before the batch is applied: its error is the call's, with nothing
  // written. It runs on whichever thread writes the group.
  Result<CommitAnswer> commit(std::string_view folder, protocol::CommitRequest request,
                              int64_t time, std::optional<std::string_view> user,
                              const CommitCondition* condition = nullptr);

  // commit without the wait: the checks run on the calling thread, then the
  // batch is queued and done gets what commit would have returned, once,
  // on the thread that wrote its group (or on this one, before the call
  // returns, for a rejection by the checks, an error, or a group this
  // thread wrote). done must not throw and should be short, as a post to
  // another thread is: the next group waits for it. As commit, the calling
  // thread may write other threads' groups before it returns. trace, when
  // given, notes the commit's stages and must live until done is called.
  using CommitDone = std::function<void(Result<CommitAnswer>)>;
  void commit_async(std::string folder, protocol::CommitRequest request, int64_t time,
                    std::optional<std::string> user, CommitDone done,
                    CommitTrace* trace = nullptr);

  // The commits after `after` with their operations (Store::changes, bounded
  // by limit and budget as it is), then the folder's head, under one
  // holding: the head is never older than the page.
  Result<protocol::ChangesPage> changes(std::string_view folder, uint64_t after, uint32_t limit,
                                        uint64_t budget);

  // The same page without operations (every ops list empty) and without a
  // budget, with the head read after it under the same holding.
  Result<protocol::ChangesPage> change_headers(std::string_view folder, uint64_t after,
                                               uint32_t limit);

  // The hashes whose chunk is absent or does not hash to its name, in the
  // order given, a hash asked twice listed twice. Every present chunk is
  // read whole. The store mutex is taken only to open the folder's chunk
  // store the first time.
  Result<std::vector<protocol::Hash>> missing_chunks(std::string_view folder,
                                                     const std::vector<protocol::Hash>& hashes);

  // Thin calls, each one store call under one holding.
  Result<uint64_t> head(std::string_view folder);
  Result<std::vector<ConflictRow>> conflicts(std::string_view folder);
  Result<std::vector<std::string>> folder_names();
  Result<std::vector<std::string>> former_names(std::string_view folder);
  Result<std::vector<UserRow>> users();
  Result<std::vector<TokenRow>> tokens();
  Result<std::vector<UserAccess>> grants(std::string_view folder);
  // created = now.
  Status add_user(std::string_view name);
  Status remove_user(std::string_view name);
  // Stores the digest of token_text (never the text) with created = now.
  Status add_token(std::string_view user, std::string_view token_text, std::string_view label);
  Status remove_token(const TokenRow& row);

 private:
  Repo(std::string data, std::unique_ptr<Store> store, UniqueFd lock, const Clock* clock);

  int64_t now() const;

  // Moves the WAL's checkpoints off the commits (checkpointer.h), the first
  // time a group is written, when this Repo holds the directory's lock and
  // its store is SQLite's. Requires the store mutex.
  void start_checkpointer(Store& store);

  // check_commit_chunks on the folder's chunk store.
  Result<std::optional<protocol::CommitRejection>> check_chunks(
      std::string_view folder, const protocol::CommitRequest& request);

  // Destroyed in reverse order: the queue, the checkpointer (its thread and
  // connection), the store (closing the writer's connection), then the
  // cache, the lock file last.
  UniqueFd lock_;
  const std::string data_;
  const Clock* const clock_;
  ChunkStoreCache chunk_stores_;
  Guarded<std::unique_ptr<Store>> store_;
  // Set once under the store mutex; gone before the store closes.
  bool checkpointer_tried_ = false;
  std::unique_ptr<Checkpointer> checkpointer_;
  // Writes its groups through store_.
  CommitQueue commit_queue_;
};

}  // namespace tolvo::store

#endif  // TOLVO_STORE_REPO_H_
