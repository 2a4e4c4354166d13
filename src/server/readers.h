// Reads beside the writer: each I/O thread keeps a read-only connection to
// the metadata database of its own, and the short indexed point reads that
// nearly every request makes (the token lookup, the caller's folders, the
// folder-access check of a folder route, a folder's head) run inline on it,
// on the I/O thread, without the blocking pool and without the store mutex.
// Handing such a read to the pool and back cost more than the read itself,
// and one serial pool worker ran them for every connection.
//
// SQLite's WAL mode lets these connections read while the writer writes. A
// read starts a read transaction of its own, so it sees every commit that
// was answered before it began (a client's next read sees its commit, and a
// token removed or a grant revoked by a command beside the server counts
// from the next request on); nothing is cached across requests.
//
// A thread that runs its io_context through run_reading makes all the reads
// of one turn of its event loop (one completion handler: the stretch of a
// request between two waits, such as the token lookup and the caller's
// folders of a `/v1/me`) in one read transaction, begun at the first read
// and ended as the turn returns: beginning and ending a transaction is most
// of what such a read costs. A turn never waits, so its snapshot is taken
// after the request it serves arrived and after every commit that request
// waited for; the next turn takes a fresh one.
//
// A reader never waits: a busy database (recovery, a checkpoint restarting
// the log) or a reader that cannot be opened sends the read to the pool, as
// a store job on the writer under the store mutex, as every read went
// before. Anything that can be large or slow (changes pages, listings, file
// reads) stays on the pool.
#ifndef TOLVO_SERVER_READERS_H_
#define TOLVO_SERVER_READERS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/io_context.hpp>

#include "server/app_state.h"
#include "server/frame.h"
#include "store/db.h"
#include "store/repo.h"
#include "store/sqlite_store.h"
#include "util/error.h"

namespace tolvo::server {

// The readers of one database, one per thread that asks, opened on the
// thread's first read: after start-up has moved and compacted the database,
// since the state that owns them is built after that. They are closed when
// this is destroyed, which must come after the threads that used them have
// stopped reading and before the writer's Repo goes (AppState declares it
// after the repository).
class Readers {
 public:
  // A small page cache: the reads are point lookups on indexes, and one
  // cache per I/O thread must not add up to the writer's.
  static constexpr int kCacheKib = 2048;

  explicit Readers(std::string db_path);
  ~Readers();

  Readers(const Readers&) = delete;
  Readers& operator=(const Readers&) = delete;

  // The calling thread's reader, opened on its first call from the thread;
  // null when it cannot be opened (the read then goes to the pool; the open
  // is tried again at the thread's next read).
  store::SqliteStore* this_thread();

  // How many readers are open, for tests.
  size_t open_count() const;

 private:
  // Tells apart a thread's cached reader of a Readers gone from one of a
  // Readers made later at the same address.
  const uint64_t serial_;
  const std::string db_path_;
  mutable std::mutex mutex_;
  std::map<std::thread::id, std::unique_ptr<store::SqliteStore>> readers_;
};

// Runs io until it stops, as io.run() does, but one handler at a time,
// ending after each turn the read transaction its reads began (see above).
void run_reading(boost::asio::io_context& io);

namespace internal {

// Under run_reading: the read transaction of the turn at hand on reader,
// begun if it is not yet; false elsewhere, or when it cannot begin.
bool join_turn_read(store::SqliteStore& reader);
Status begin_read(store::SqliteStore& reader);
void end_read(store::SqliteStore& reader);

template <typename R>
bool goes_to_pool(const R& outcome) {
  return !outcome && store::is_busy(outcome.error());
}

// read on the reader, inside one read transaction when several.
template <typename F>
auto read_on(store::SqliteStore& reader, F& read, bool several) -> std::invoke_result_t<F&, store::Store&> {
  using R = std::invoke_result_t<F&, store::Store&>;
  if (join_turn_read(reader)) return read(static_cast<store::Store&>(reader));
  if (several) {
    if (auto st = begin_read(reader); !st) return R(fail(std::move(st.error())));
  }
  R outcome = read(static_cast<store::Store&>(reader));
  // A read transaction has nothing to keep: ending it can only let go of
  // the snapshot, whatever the outcome.
  if (several) end_read(reader);
  return outcome;
}

}  // namespace internal

// Runs read, a callable Result<T>(store::Store&) that makes only reads and
// owns what it needs, on the calling thread's reader; with several, its
// statements run in one read transaction so that they see one state. When
// the state has no readers (a test's bare state), the reader cannot be had
// or the database is busy, it runs as a store job on the pool instead
// (run_store_job, on the writer under the store mutex). Never sleeps on the
// calling thread.
template <typename F>
auto run_read(std::shared_ptr<AppState> state, F read, bool several = false)
    -> Task<std::invoke_result_t<F&, store::Store&>> {
  if (state->readers != nullptr) {
    if (store::SqliteStore* reader = state->readers->this_thread()) {
      auto outcome = internal::read_on(*reader, read, several);
      if (!internal::goes_to_pool(outcome)) co_return outcome;
    }
  }
  auto job = [state, read]() mutable {
    auto store = state->repo->store();
    return read(**store);
  };
  co_return co_await run_store_job(*state->blocking, std::move(job));
}

}  // namespace tolvo::server

#endif  // TOLVO_SERVER_READERS_H_
