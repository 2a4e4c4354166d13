/*
 * Moves the unsent rest of a reply body into a file taken from the spool, then streams that file
 * to a socket with sendfile. spool_rest reserves room for the bytes from `from` on and writes them
 * on the blocking pool, or inline when there is none. On a refusal or a failed write it hands the
 * body back whole. send_spooled makes one sendfile per call, so the caller carries offset from one
 * call to the next.
 */
#include "server/reply_spool.h"

#include <errno.h>
#include <sys/sendfile.h>

#include <algorithm>
#include <span>
#include <utility>

#include "server/frame.h"
#include "server/spool.h"

namespace tolvo::server {

Task<SpooledRest> spool_rest(Spool& spool, BlockingPool* pool, std::string party, std::string body, size_t from) {
  auto taken = spool.take(party, body.size() - from);
  if (!taken) {
    // A full spool is the expected refusal; anything else is worth a line.
    if (!taken.error().is_disk_full()) report_error(taken.error().fmt());
    co_return SpooledRest{nullptr, std::move(body)};
  }
  struct Moving {
    std::unique_ptr<SpoolFile> file;
    std::string body;
  };
  // Shared, so the task sent to the pool and this frame both keep the file and body alive; after a
  // failed write the body is still here to return.
  auto moving = std::make_shared<Moving>(Moving{std::move(*taken), std::move(body)});
  auto write = [moving, from]() -> Result<bool> {
    auto s = moving->file->append(std::span<const char>(moving->body).subspan(from));
    if (!s) return fail(std::move(s.error()));
    // Swapping with an empty string frees the body's capacity, which clear would keep.
    std::string().swap(moving->body);
    return true;
  };
  bool written = false;
  if (pool != nullptr) {
    auto done = co_await run_on_pool(*pool, write);
    written = done.has_value();
  } else {
    written = write().has_value();
  }
  // The pool's failure and the file's read the same: sent from memory.
  if (!written) co_return SpooledRest{nullptr, std::move(moving->body)};
  co_return SpooledRest{std::move(moving->file), {}};
}

Result<bool> send_spooled(int socket, const SpoolFile& file, uint64_t& offset, size_t most) {
  if (int fault = Spool::send_fault().load(); fault != 0) return fail(Error::os(fault));
  off_t at = static_cast<off_t>(offset);
  for (;;) {
    const size_t count = static_cast<size_t>(std::min<uint64_t>(file.size() - offset, most));
    ssize_t n = ::sendfile(socket, file.fd(), &at, count);
    if (n < 0 && errno == EINTR) continue;
    // A full socket is no error: true, with offset unchanged.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n < 0) return fail(Error::last_os());
    if (n == 0) return fail("the spooled reply ended before its length");
    offset = static_cast<uint64_t>(at);
    return true;
  }
}

}  // namespace tolvo::server
