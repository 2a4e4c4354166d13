// For tests: a SQLite VFS over the default one that reports a full disk
// (SQLITE_FULL) once a budget of written bytes is spent. While a
// FullDiskVfs lives it is the process's default VFS, so connections opened
// meanwhile write through it; they must be closed before it goes.
#ifndef TOLVO_STORE_FULL_DISK_VFS_H_
#define TOLVO_STORE_FULL_DISK_VFS_H_

#include <sqlite3.h>

#include <atomic>
#include <cstdint>

#include "store/shim_vfs_testing.h"

namespace tolvo::store::testing {

class FullDiskVfs final : public ShimVfs {
 public:
  FullDiskVfs() : ShimVfs("tolvo-full-disk") {}

  // From now on, writes of more than `bytes` bytes in all fail.
  void fail_after(int64_t bytes) { left_ = bytes; }
  // Writes pass again.
  void unlimited() { left_ = -1; }

 private:
  int refuse_write(int amount) override {
    int64_t left = left_.load();
    if (left < 0) return SQLITE_OK;
    if (amount > left) return SQLITE_FULL;
    left_ = left - amount;
    return SQLITE_OK;
  }

  std::atomic<int64_t> left_{-1};
};

}  // namespace tolvo::store::testing

#endif  // TOLVO_STORE_FULL_DISK_VFS_H_
