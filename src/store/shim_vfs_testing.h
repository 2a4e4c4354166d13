// For tests: a SQLite VFS over the process's default one, itself the default
// while it lives, whose files pass every call through to the default VFS's
// files, except that each read and each write first asks the shim: a result
// other than SQLITE_OK from refuse_read or refuse_write is returned instead
// of reading or writing. Memory-mapped reads are off, so that every page
// goes through read(). Connections opened while a shim lives go through it;
// they must be closed before it goes.
#ifndef TOLVO_STORE_SHIM_VFS_TESTING_H_
#define TOLVO_STORE_SHIM_VFS_TESTING_H_

#include <sqlite3.h>

#include "util/error.h"

namespace tolvo::store::testing {

class ShimVfs {
 public:
  ShimVfs(const ShimVfs&) = delete;
  ShimVfs& operator=(const ShimVfs&) = delete;

 protected:
  explicit ShimVfs(const char* name) {
    real_ = sqlite3_vfs_find(nullptr);
    if (real_ == nullptr) fatal("no default VFS");
    vfs_ = *real_;
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.zName = name;
    vfs_.pAppData = this;
    vfs_.xOpen = &open;
    vfs_.pNext = nullptr;
    sqlite3_vfs_register(&vfs_, 1);
  }
  virtual ~ShimVfs() {
    sqlite3_vfs_register(real_, 1);
    sqlite3_vfs_unregister(&vfs_);
  }

  // Called on the thread of the read or write, before it.
  virtual int refuse_read(int amount) {
    (void)amount;
    return SQLITE_OK;
  }
  virtual int refuse_write(int amount) {
    (void)amount;
    return SQLITE_OK;
  }

 private:
  struct File {
    sqlite3_file base;
    sqlite3_file* real;
    ShimVfs* owner;
  };

  static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }
  static ShimVfs* owner(sqlite3_file* f) { return reinterpret_cast<File*>(f)->owner; }

  static int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    auto* self = static_cast<ShimVfs*>(vfs->pAppData);
    File* f = reinterpret_cast<File*>(file);
    f->real = reinterpret_cast<sqlite3_file*>(f + 1);
    f->owner = self;
    f->base.pMethods = nullptr;
    const int rc = self->real_->xOpen(self->real_, name, f->real, flags, out_flags);
    if (f->real->pMethods != nullptr) f->base.pMethods = &kMethods;
    return rc;
  }

  static int read(sqlite3_file* f, void* data, int amount, sqlite3_int64 offset) {
    if (int rc = owner(f)->refuse_read(amount); rc != SQLITE_OK) return rc;
    return real(f)->pMethods->xRead(real(f), data, amount, offset);
  }
  static int write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
    if (int rc = owner(f)->refuse_write(amount); rc != SQLITE_OK) return rc;
    return real(f)->pMethods->xWrite(real(f), data, amount, offset);
  }
  static int close(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
  static int truncate(sqlite3_file* f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); }
  static int sync(sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); }
  static int file_size(sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); }
  static int lock(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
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
  static int fetch(sqlite3_file*, sqlite3_int64, int, void** out) {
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
};

}  // namespace tolvo::store::testing

#endif  // TOLVO_STORE_SHIM_VFS_TESTING_H_
