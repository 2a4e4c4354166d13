/*
 * Builds Error values of three kinds, each holding a numeric code and cause text, and prints them
 * with their context frames. fatal() writes a last line to stderr and aborts.
 */
#include "util/error.h"

#include <errno.h>
#include <sqlite3.h>
#include <string.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

namespace tolvo {

Error Error::msg(std::string text) { return Error(Kind::kMessage, 0, std::move(text)); }

Error Error::os(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return Error(Kind::kOs, errnum, fmt::format("{} (os error {})", text, errnum));
}

Error Error::last_os() { return os(errno); }

Error Error::sqlite(int extended_code, std::string text) {
  return Error(Kind::kSqlite, extended_code, std::move(text));
}

Error& Error::context(std::string text) & {
  // Inserting at the front makes the newest frame print first: cause "no space", given "writing a"
  // then "saving b", prints "saving b: writing a: no space".
  frames_.insert(frames_.begin(), std::move(text));
  return *this;
}

Error&& Error::context(std::string text) && {
  frames_.insert(frames_.begin(), std::move(text));
  return std::move(*this);
}

std::string Error::fmt() const {
  std::string out;
  for (const auto& f : frames_) {
    out += f;
    out += ": ";
  }
  out += cause_;
  return out;
}

bool Error::is_disk_full() const {
  switch (kind_) {
    case Kind::kOs:
      return code_ == ENOSPC || code_ == EDQUOT;
    case Kind::kSqlite:
      // The low byte of an extended SQLite code is its primary code, so every extended variant of
      // SQLITE_FULL counts.
      return (code_ & 0xff) == SQLITE_FULL;
    case Kind::kMessage:
      return false;
  }
  return false;
}

void fatal(std::string_view message) {
  std::string line(message);
  line += '\n';
  // write(2) rather than stdio: nothing buffered, nothing allocated after this.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    // A failed or empty write ends the loop; the process aborts either way.
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  std::abort();
}

}  // namespace tolvo
