// For tests: a ShimVfs (shim_vfs_testing.h) that counts the bytes read from
// the files of connections opened while it lives, through xRead (it maps
// nothing), the database and its log alike. Thread-safe.
#ifndef TOLVO_STORE_COUNTING_VFS_TESTING_H_
#define TOLVO_STORE_COUNTING_VFS_TESTING_H_

#include <sqlite3.h>

#include <atomic>
#include <cstdint>

#include "store/shim_vfs_testing.h"

namespace tolvo::store::testing {

class CountingVfs final : public ShimVfs {
 public:
  CountingVfs() : ShimVfs("tolvo-counting") {}
  uint64_t bytes() const { return bytes_; }

 private:
  int refuse_read(int amount) override {
    bytes_ += static_cast<uint64_t>(amount);
    return SQLITE_OK;
  }
  std::atomic<uint64_t> bytes_{0};
};

}  // namespace tolvo::store::testing

#endif  // TOLVO_STORE_COUNTING_VFS_TESTING_H_
