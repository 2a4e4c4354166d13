// The rest of a built reply that its reader did not take at once, moved
// into a spool file (spool.h) and sent from there with sendfile, so that a
// slow reader holds a file on disk, not the reply's memory and room.
#ifndef TOLVO_SERVER_REPLY_SPOOL_H_
#define TOLVO_SERVER_REPLY_SPOOL_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "server/http.h"
#include "util/error.h"

namespace tolvo::server {

class BlockingPool;
class SpoolFile;

// Built replies below this stay in memory until written.
inline constexpr size_t kSpooledReply = 256 * 1024;

// body from its byte from on, in a spool file taken against party; the
// body's memory is freed once it is in the file. When the spool cannot
// take it (full, or failing), file is none and body comes back whole.
struct SpooledRest {
  std::unique_ptr<SpoolFile> file;
  std::string body;
};
// The file is written on pool (here when none).
Task<SpooledRest> spool_rest(Spool& spool, BlockingPool* pool, std::string party, std::string body, size_t from);

// Sends what the non-blocking socket takes of file from offset on, at most
// most bytes, moving offset past it: false only on an error, which ends the
// reply. Spool::send_fault() stands for the error in tests.
Result<bool> send_spooled(int socket, const SpoolFile& file, uint64_t& offset, size_t most = SIZE_MAX);

}  // namespace tolvo::server

#endif  // TOLVO_SERVER_REPLY_SPOOL_H_
