// For tests: a SQLite VFS over the default one that reports a full disk
// (SQLITE_FULL) once a budget of written bytes is spent. While a
// FullDiskVfs lives it is the process's default VFS, so connections opened
// meanwhile write through it; they must be closed before it goes.
#ifndef TOLVO_STORE_FULL_DISK_VFS_H_
#define TOLVO_STORE_FULL_DISK_VFS_H_

#include <sqlite3.h>

#include <atomic>
#include <cstdint>

#include "util/error.h"

namespace tolvo::store::testing {

class FullDiskVfs {
 public:
  FullDiskVfs() {
    real_ = sqlite3_vfs_find(nullptr);
    if (real_ == nullptr) fatal("no default VFS");
    vfs_ = *real_;
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.zName = "tolvo-full-disk";
    vfs_.pAppData = this;
    vfs_.xOpen = &open;
    vfs_.pNext = nullptr;
    instance() = this;
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~FullDiskVfs() {
    sqlite3_vfs_register(real_, 1);
    sqlite3_vfs_unregister(&vfs_);
    instance() = nullptr;
  }
  FullDiskVfs(const FullDiskVfs&) = delete;
  FullDiskVfs& operator=(const FullDiskVfs&) = delete;

  // From now on, writes of more than `bytes` bytes in all fail.
  void fail_after(int64_t bytes) { left_ = bytes; }
  // Writes pass again.
  void unlimited() { left_ = -1; }

 private:
  struct File {
    sqlite3_file base;
    sqlite3_file* real;
  };

  static FullDiskVfs*& instance() {
    static FullDiskVfs* self = nullptr;
    return self;
  }
  static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

  static int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags,
                  int* out_flags) {
    auto* self = static_cast<FullDiskVfs*>(vfs->pAppData);
    File* f = reinterpret_cast<File*>(file);
    f->real = reinterpret_cast<sqlite3_file*>(f + 1);
    f->base.pMethods = nullptr;
    const int rc = self->real_->xOpen(self->real_, name, f->real, flags, out_flags);
    if (f->real->pMethods != nullptr) f->base.pMethods = &kMethods;
    return rc;
  }

  static int write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
    FullDiskVfs* self = instance();
    if (self != nullptr) {
      int64_t left = self->left_.load();
      if (left >= 0) {
        if (amount > left) return SQLITE_FULL;
        self->left_ = left - amount;
      }
    }
    return real(f)->pMethods->xWrite(real(f), data, amount, offset);
  }

  static int close(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
  static int read(sqlite3_file* f, void* data, int amount, sqlite3_int64 offset) {
    return real(f)->pMethods->xRead(real(f), data, amount, offset);
  }
  static int truncate(sqlite3_file* f, sqlite3_int64 size) {
    return real(f)->pMethods->xTruncate(real(f), size);
  }
  static int sync(sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); }
  static int file_size(sqlite3_file* f, sqlite3_int64* size) {
    return real(f)->pMethods->xFileSize(real(f), size);
  }
  static int lock(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
  static int unlock(sqlite3_file* f, int level) {
    return real(f)->pMethods->xUnlock(real(f), level);
  }
  static int check_reserved(sqlite3_file* f, int* out) {
    return real(f)->pMethods->xCheckReservedLock(real(f), out);
  }
  static int file_control(sqlite3_file* f, int op, void* arg) {
    return real(f)->pMethods->xFileControl(real(f), op, arg);
  }
  static int sector_size(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
  static int device_characteristics(sqlite3_file* f) {
    return real(f)->pMethods->xDeviceCharacteristics(real(f));
  }
  static int shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
    return real(f)->pMethods->xShmMap(real(f), page, size, extend, out);
  }
  static int shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
  }
  static void shm_barrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
  static int shm_unmap(sqlite3_file* f, int remove) {
    return real(f)->pMethods->xShmUnmap(real(f), remove);
  }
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
      3,         &close,     &read,          &write,         &truncate,
      &sync,     &file_size, &lock,          &unlock,        &check_reserved,
      &file_control, &sector_size, &device_characteristics, &shm_map, &shm_lock,
      &shm_barrier, &shm_unmap, &fetch, &unfetch};

  sqlite3_vfs* real_;
  sqlite3_vfs vfs_;
  std::atomic<int64_t> left_{-1};
};

}  // namespace tolvo::store::testing

#endif  // TOLVO_STORE_FULL_DISK_VFS_H_
