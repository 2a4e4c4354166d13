// For the tests of sliced reads: a client that goes as a given row is
// asked for.
#ifndef TOLVO_WEB_SLICED_READ_TESTING_H_
#define TOLVO_WEB_SLICED_READ_TESTING_H_

#include <atomic>
#include <cstdint>
#include <memory>

#include "web/sliced_read.h"

namespace tolvo::web::testing {

// A probe (pass &probe and gone to the read) that sets gone as row `at`
// is asked for, counting from 1, and notes the slices run by then. A read
// that stops as it should has read at - 1 rows and run no slice after.
struct GoneAtRow {
  explicit GoneAtRow(uint64_t at) {
    probe.before_row = [this, at] {
      if (asked.fetch_add(1) + 1 == at) {
        gone->store(true);
        slices_then = probe.slices.load();
      }
    };
  }
  GoneAtRow(const GoneAtRow&) = delete;
  GoneAtRow& operator=(const GoneAtRow&) = delete;

  std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
  ListingProbe probe;
  std::atomic<uint64_t> asked = 0;
  std::atomic<uint64_t> slices_then = 0;
};

}  // namespace tolvo::web::testing

#endif  // TOLVO_WEB_SLICED_READ_TESTING_H_
