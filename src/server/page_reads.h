// Reads of a changes page shared by the long polls that want the same page
// at the same time.
//
// One commit wakes every waiting poll at once (the commit counter is one for
// all folders), and each must look at its folder again. Polls that ask for
// the same page share one store read (on a pool reader, readers.h) instead
// of running thousands of identical reads; the JSON of the page is made
// once too.
//
// Sharing never hides a commit from a poll: a poll gives the counter value
// it has seen, and joins only a read that began after the counter had
// reached that value. The counter moves only after a commit's store
// transaction has ended, so such a read holds every commit the poll was
// told of (a read transaction begun after a commit ended sees it, on any
// connection); a later commit moves the counter again and wakes the poll
// anew.
#ifndef TOLVO_SERVER_PAGE_READS_H_
#define TOLVO_SERVER_PAGE_READS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/blocking_pool.h"
#include "server/http.h"
#include "util/error.h"

namespace tolvo::server {

// Which page: the rows after `after` of the folder, at most limit of them,
// with or without their operations.
struct PageAsk {
  std::string folder;
  uint64_t after = 0;
  uint32_t limit = 0;
  bool ops = true;

  bool operator==(const PageAsk&) const = default;
};

// A page as its reply's body, and the head it shows; or, for a page that
// may be large, only the head (large, json empty), so that the page is read
// by those who answer with it, each within its room.
struct PageReply {
  uint64_t head = 0;
  std::string json;
  bool large = false;
};

// The outcome of one read, shared by everyone who joined it.
using SharedPage = std::shared_ptr<const Result<PageReply>>;

class PageReads {
 public:
  // Reads the page from the store; runs on the blocking pool.
  using Reader = std::function<Result<PageReply>()>;

  PageReads() = default;
  PageReads(const PageReads&) = delete;
  PageReads& operator=(const PageReads&) = delete;

  // The page of ask as read after the commit counter reached counter: joins
  // a read of the same ask in flight that began at that counter value or a
  // later one, or else runs reader as one job on pool and lets later callers
  // join it. Holds no lock and no pool thread while it waits. A reader that
  // throws, or a job dropped by the pool's shutdown, gives an error.
  Task<SharedPage> read(BlockingPool& pool, PageAsk ask, uint64_t counter, Reader reader);

  // Reads in flight, for tests.
  size_t in_flight() const;

  struct Flight;

 private:
  // Shared with the jobs, which may end after this object.
  struct Joinable {
    std::mutex mu;
    // At most one per ask; a read overtaken by a newer counter value leaves
    // this list but still answers those who joined it.
    std::vector<std::shared_ptr<Flight>> flights;
  };
  std::shared_ptr<Joinable> joinable_ = std::make_shared<Joinable>();
};

}  // namespace tolvo::server

#endif  // TOLVO_SERVER_PAGE_READS_H_
