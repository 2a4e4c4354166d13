// The journal routes of the sync API under /v1/ns/{ns}: the folder's facts
// and head (info), appending a batch (commit), following the journal with
// an optional long poll (changes) and the recorded conflict copies
// (conflicts). Each endpoint reads its inputs and binds them into the
// action that answers (pipeline.h); the route table gives the level each
// needs. The folder is always the View's, the folder's current name.
#ifndef TOLVO_SERVER_JOURNAL_API_H_
#define TOLVO_SERVER_JOURNAL_API_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/sync_api.h"
#include "server/app_state.h"
#include "server/pipeline.h"
#include "store/store.h"
#include "util/error.h"

namespace tolvo::server {

// Rows of a changes page when the query names no limit, and the most a
// page holds whatever it names.
inline constexpr uint32_t kDefaultChangesLimit = 1000;
inline constexpr uint32_t kMaxChangesLimit = 10000;
// The longest a changes request waits.
inline constexpr std::chrono::seconds kMaxChangesWait{120};
// The stored JSON length of operations at which a page ends.
inline constexpr uint64_t kChangesPageBudget = 16'777'216;

// 1000 when absent, else at most 10000; 0 stays 0.
uint32_t changes_limit(std::optional<uint32_t> limit);
// wait seconds, at most 120.
std::chrono::seconds changes_wait(uint64_t wait);

// GET info: 200 Info with the head, the caller's level and the folder's
// current name. Any member.
Task<Prepared> get_info(std::shared_ptr<AppState> state, Request& request);
// POST commit: body CommitRequest; 200 CommitResult whatever the store
// answers (a rejection too), after the commit counter advanced by one; a
// failed job leaves the counter. The journal's user is the caller; the
// request's device and device_name are labels. Write or manage.
Task<Prepared> post_commit(std::shared_ptr<AppState> state, Request& request);
// GET changes: query ChangesQuery; 200 ChangesPage with `cache-control`
// "no-store". With a wait, the request waits (holding no lock and no pool
// thread) until the head differs from `after`, the server stops, or the
// deadline fixed at its start passes; any folder's commit makes it read its
// own head again. Each read after a wait first checks the caller's access
// again: without it, the 404 "no folder {} for user {}" that the request
// would get now. Any member.
Task<Prepared> get_changes(std::shared_ptr<AppState> state, Request& request);
// GET conflicts: 200 bare JSON array of every ConflictRow. Any member.
// A changes page or conflict list takes room in the bound on large replies
// (reply_room.h) for an upper bound of its length before its rows are read
// (its rows' stored sizes: protocol::changes_page_json_bound), and gives
// back what its body does not use once it is built. A long poll's shared
// read of a page whose bound is 1 MiB or more reads only the head; the
// polls it answers read the page within the room.
Task<Prepared> get_conflicts(std::shared_ptr<AppState> state, Request& request);

// How much of the pages and conflict lists read for replies is decoded at
// once: the JSON length of each, from when it is read until its body is
// written (or it is let go). For tests, which also hook each page as it is
// counted in (on the pool thread that read it, holding it). Thread-safe.
class DecodedReplies {
 public:
  void add(uint64_t bytes);
  void remove(uint64_t bytes);
  uint64_t now() const;
  // The most counted at once since the last reset.
  uint64_t peak() const;
  // Starts the peak again from now, and calls on_decoded (when set) after
  // each page is counted in from then on.
  void reset(std::function<void()> on_decoded = nullptr);

 private:
  mutable std::mutex mu_;
  uint64_t now_ = 0;
  uint64_t peak_ = 0;
  std::function<void()> on_decoded_;
};
DecodedReplies& decoded_replies();

// "folder {} is read-only for user {}".
std::string read_only_refusal(std::string_view folder, std::string_view user);

// The blocking jobs. commit_job is a call of the repository (written in a
// group, commit_queue.h; the route itself uses the repository's
// commit_async, whose outcome is posted straight back to the request); changes_job and conflicts_job read on a pool
// reader (read_job, readers.h) and fall back to the writer as it does.
Result<protocol::CommitResult> commit_job(AppState& state, std::string_view folder,
                                          protocol::CommitRequest request, int64_t time,
                                          std::string_view user);
Result<protocol::ChangesPage> changes_job(AppState& state, std::string_view folder, uint64_t after,
                                          uint32_t limit, uint64_t budget, bool ops);
Result<std::vector<protocol::ConflictRow>> conflicts_job(AppState& state, std::string_view folder);

// The read under conflicts_job, on any store: the recorded conflict copies.
// (changes_job's is store::read_changes_page.)
Result<std::vector<protocol::ConflictRow>> conflicts_read(store::Store& store, std::string_view folder);

}  // namespace tolvo::server

#endif  // TOLVO_SERVER_JOURNAL_API_H_
