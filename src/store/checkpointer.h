// Checkpointer: the WAL's checkpoints, off the commits' path.
//
// SQLite's own auto-checkpoint runs inside the COMMIT that takes the WAL
// past 1000 pages: the copy into the database file and its sync are paid
// by that COMMIT, and every commit of its group waits for them (though
// they are durable already), and so does the next group. Here the writer's
// commits only note the WAL's length (a WAL hook on the writer, which takes
// the auto-checkpoint's place); once it reaches start_frames, a thread of
// its own runs a passive checkpoint on a connection of its own, beside the
// writer, which goes on committing. A passive checkpoint never waits for
// the writer nor stops it.
//
// The WAL keeps a bound: when it reaches max_frames anyway (the thread has
// fallen behind or its checkpoints fail), the writer checkpoints in its
// COMMIT, as SQLite's auto-checkpoint would, at each COMMIT until one goes
// through. Once a checkpoint has copied the whole WAL, the writer's next
// transaction starts the WAL from its beginning again.
//
// The hook runs on the writer, under the store mutex, and takes the
// checkpointer's own mutex only to signal its thread; the thread never
// takes the store mutex.
#ifndef TOLVO_STORE_CHECKPOINTER_H_
#define TOLVO_STORE_CHECKPOINTER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "store/db.h"
#include "util/error.h"

namespace tolvo::store {

class Checkpointer {
 public:
  // The WAL lengths, in pages, as SQLite's auto-checkpoint counts them.
  // Commits of many devices rewrite the same leaves (each index's insertion
  // points): 4,000 frames of groups of 16 hold about 350 distinct pages
  // where 1,000 frames hold 240, so a checkpoint every 4,000 frames copies
  // and syncs about a third of what four at 1,000 would, beside the group
  // syncs it competes with for the disk.
  static constexpr int kStartFrames = 4000;
  static constexpr int kMaxFrames = 12000;

  // Opens path (the writer's database) for its checkpoints, starts its
  // thread and hooks the writer's WAL. writer must stay open until the
  // Checkpointer is gone and be used by one thread at a time, as the store
  // mutex ensures. Errors: those of opening the connection, with nothing
  // changed on the writer.
  static Result<std::unique_ptr<Checkpointer>> start(const std::string& path, Connection& writer,
                                                     int start_frames = kStartFrames,
                                                     int max_frames = kMaxFrames);

  // Stops the thread, then gives the writer SQLite's auto-checkpoint back.
  // Requires that no thread uses the writer meanwhile.
  ~Checkpointer();

  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // For tests: checkpoints run by the thread that went through, and the
  // longest WAL the writer has seen.
  uint64_t background_checkpoints() const { return background_.load(); }
  int longest_wal() const { return longest_.load(); }

 private:
  Checkpointer(Connection own, sqlite3* writer, int start_frames, int max_frames);

  static int on_wal_commit(void* self, sqlite3* db, const char* name, int frames);
  void run();

  Connection own_;
  sqlite3* const writer_;
  const int start_frames_;
  const int max_frames_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool wanted_ = false;
  bool stopping_ = false;
  std::atomic<uint64_t> background_{0};
  std::atomic<int> longest_{0};
  std::thread thread_;
};

}  // namespace tolvo::store

#endif  // TOLVO_STORE_CHECKPOINTER_H_
