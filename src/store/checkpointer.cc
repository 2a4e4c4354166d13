#include "store/checkpointer.h"

#include <sqlite3.h>

#include <system_error>
#include <utility>

namespace tolvo::store {

Result<std::unique_ptr<Checkpointer>> Checkpointer::start(const std::string& path,
                                                          Connection& writer, int start_frames,
                                                          int max_frames) {
  auto own = Connection::open(path);
  if (!own) return fail(std::move(own.error()));
  auto c = std::unique_ptr<Checkpointer>(
      new Checkpointer(std::move(*own), writer.raw(), start_frames, max_frames));
  try {
    c->thread_ = std::thread([p = c.get()] { p->run(); });
  } catch (const std::system_error& e) {
    return fail(Error::msg(std::string("start the checkpoint thread: ") + e.what()));
  }
  // Replaces the auto-checkpoint, which is a WAL hook of SQLite's own.
  sqlite3_wal_hook(c->writer_, &Checkpointer::on_wal_commit, c.get());
  return c;
}

Checkpointer::Checkpointer(Connection own, sqlite3* writer, int start_frames, int max_frames)
    : own_(std::move(own)), writer_(writer), start_frames_(start_frames), max_frames_(max_frames) {}

Checkpointer::~Checkpointer() {
  // SQLite's own default.
  sqlite3_wal_autocheckpoint(writer_, 1000);
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

int Checkpointer::on_wal_commit(void* self, sqlite3* db, const char* name, int frames) {
  auto* c = static_cast<Checkpointer*>(self);
  if (frames > c->longest_.load(std::memory_order_relaxed)) {
    c->longest_.store(frames, std::memory_order_relaxed);
  }
  if (frames >= c->max_frames_) {
    // The bound: what SQLite's auto-checkpoint does, whose failure is no
    // failure of the COMMIT either. Busy while the thread checkpoints: the
    // next COMMIT tries again.
    (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  } else if (frames >= c->start_frames_) {
    {
      std::lock_guard lock(c->mu_);
      c->wanted_ = true;
    }
    c->wake_.notify_one();
  }
  return SQLITE_OK;
}

void Checkpointer::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return wanted_ || stopping_; });
    if (stopping_) return;
    wanted_ = false;
    lock.unlock();
    // A failure (a full disk, say) leaves the WAL as it was; the next
    // commit past start_frames asks again, and the writer's bound holds.
    int log = 0;
    int done = 0;
    if (sqlite3_wal_checkpoint_v2(own_.raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &done) ==
        SQLITE_OK) {
      background_.fetch_add(1);
    }
    lock.lock();
  }
}

}  // namespace tolvo::store
