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

#include "store/shim_vfs_testing.h"

namespace tolvo::server::testing {

class BusyVfs final : public store::testing::ShimVfs {
 public:
  BusyVfs() : ShimVfs("tolvo-busy") {}

  void arm(bool on) { armed_ = on; }
  // How many reads were refused so far.
  uint64_t refusals() const { return refusals_; }

 private:
  int refuse_read(int) override {
    if (!armed_) return SQLITE_OK;
    ++refusals_;
    return SQLITE_BUSY;
  }

  std::atomic<bool> armed_{false};
  std::atomic<uint64_t> refusals_{0};
};

}  // namespace tolvo::server::testing

#endif  // TOLVO_SERVER_BUSY_VFS_TESTING_H_
