// For tests: a SQLite VFS over the default one that, while armed, fails
// every read of a file opened through it with SQLITE_BUSY, as a reader
// meets a database that is busy (recovery, a lock held on it): the
// statement fails with SQLITE_BUSY and the connection stays usable. A
// connection reads its files only for pages it does not hold: after
// another connection's commit, or at its first read.
//
// While a BusyVfs lives it is the process's default VFS: connections
// opened meanwhile (readers opened after the writer) go through it, those
// opened before do not. They must be closed before it goes.
#ifndef TOLVO_SERVER_BUSY_VFS_TESTING_H_
#define TOLVO_SERVER_BUSY_VFS_TESTING_H_

#include <sqlite3.h>

#include <atomic>
#include <cstdint>

#include "util/error.h"

namespace tolvo::server::testing {

class BusyVfs {
 public:
  BusyVfs() {
    real_ = sqlite3_vfs_find(nullptr);
    if (real_ == nullptr) fatal("no default VFS");
    vfs_ = *real_;
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.zName = "tolvo-busy";
    vfs_.pAppData = this;
    vfs_.xOpen = &open;
    vfs_.pNext = nullptr;
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~BusyVfs() {
    sqlite3_vfs_register(real_, 1);
    sqlite3_vfs_unregister(&vfs_);
  }
  BusyVfs(const BusyVfs&) = delete;
  BusyVfs& operator=(const BusyVfs&) = delete;

  void arm(bool on) { armed_ = on; }
  // How many reads were refused so far.
  uint64_t refusals() const { return refusals_; }

 private:
  struct File {
    sqlite3_file base;
    sqlite3_file* real;
    BusyVfs* owner;
  };

  static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

  static int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    auto* self = static_cast<BusyVfs*>(vfs->pAppData);
    File* f = reinterpret_cast<File*>(file);
    f->real = reinterpret_cast<sqlite3_file*>(f + 1);
    f->owner = self;
    f->base.pMethods = nullptr;
    const int rc = self->real_->xOpen(self->real_, name, f->real, flags, out_flags);
    if (f->real->pMethods != nullptr) f->base.pMethods = &kMethods;
    return rc;
  }

  static int read(sqlite3_file* f, void* data, int amount, sqlite3_int64 offset) {
    BusyVfs* self = reinterpret_cast<File*>(f)->owner;
    if (self->armed_) {
      ++self->refusals_;
      return SQLITE_BUSY;
    }
    return real(f)->pMethods->xRead(real(f), data, amount, offset);
  }

  static int close(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
  static int lock(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
  static int write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
    return real(f)->pMethods->xWrite(real(f), data, amount, offset);
  }
  static int truncate(sqlite3_file* f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); }
  static int sync(sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); }
  static int file_size(sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); }
  static int unlock(sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); }
  static int check_reserved(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
  static int file_control(sqlite3_file* f, int op, void* arg) {
    return real(f)->pMethods->xFileControl(real(f), op, arg);
  }
  static int sector_size(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
  static int device_characteristics(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
  static int shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
    return real(f)->pMethods->xShmMap(real(f), page, size, extend, out);
  }
  static int shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
  }
  static void shm_barrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
  static int shm_unmap(sqlite3_file* f, int remove) { return real(f)->pMethods->xShmUnmap(real(f), remove); }
  static int fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
    // No memory-mapped reads: every page goes through read().
    (void)f;
    (void)offset;
    (void)amount;
    *out = nullptr;
    return SQLITE_OK;
  }
  static int unfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

  static constexpr sqlite3_io_methods kMethods = {
      3,        &close,          &read,     &write,       &truncate,
      &sync,    &file_size,      &lock,     &unlock,      &check_reserved,
      &file_control, &sector_size, &device_characteristics, &shm_map, &shm_lock,
      &shm_barrier, &shm_unmap, &fetch, &unfetch};

  sqlite3_vfs* real_;
  sqlite3_vfs vfs_;
  std::atomic<bool> armed_{false};
  std::atomic<uint64_t> refusals_{0};
};

}  // namespace tolvo::server::testing

#endif  // TOLVO_SERVER_BUSY_VFS_TESTING_H_
