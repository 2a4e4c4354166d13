/*
 * Turns an unexpected error into a reply: a full disk is answered 507 with nothing logged, and
 * anything else is logged through report_error and answered 500 with the error chain. Also builds
 * the errors for a pool job that never ran or that threw.
 */
#include "server/frame.h"

#include <cstdio>
#include <stdexcept>
#include <string>

namespace tolvo::server {

Response internal_error(const Error& error) {
  if (error.is_disk_full()) return plain_text(507, "the server's disk is full");
  std::string chain = error.fmt();
  report_error(chain);
  return plain_text(500, chain);
}

void report_error(std::string_view text) {
  std::string line;
  // 8 leaves room for the 7 bytes of "error: " and the newline, so one allocation holds the whole
  // line.
  line.reserve(text.size() + 8);
  line += "error: ";
  line += text;
  line += '\n';
  // A standard error that cannot be written leaves nowhere to say so.
  (void)std::fwrite(line.data(), 1, line.size(), stderr);
}

namespace internal {

Error job_not_run() {
  return Error::msg("the blocking job did not run to its end: the server is shutting down");
}

Error job_threw(std::exception_ptr e) {
  // Rethrowing is the only way to reach the exception's message. A thrown value that is not a
  // std::exception gets a fixed text.
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return Error::msg(std::string("a blocking job failed: ") + ex.what());
  } catch (...) {
    return Error::msg("a blocking job failed");
  }
}

}  // namespace internal
}  // namespace tolvo::server
