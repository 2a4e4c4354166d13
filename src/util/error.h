// One error type for the whole program.
//
// An Error is a typed cause (an OS error, a SQLite error or a fixed message)
// under a chain of context frames added by the callers on the way up, e.g.
// "create /data/ns/ab" over "No space left on device (os error 28)". fmt()
// joins the frames, outermost first, and the cause with ": ".
//
// Fallible operations return Result<T>. Parsers and checks whose refusals are
// part of the protocol return refusal values of their own instead.
#ifndef TOLVO_UTIL_ERROR_H_
#define TOLVO_UTIL_ERROR_H_

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvo {

class Error {
 public:
  enum class Kind { kMessage, kOs, kSqlite };

  // A fixed message.
  static Error msg(std::string text);
  // An OS error; shown as strerror's text and " (os error N)".
  static Error os(int errnum);
  // The calling thread's errno, as os().
  static Error last_os();
  // A SQLite error: primary and extended result code and the library's text.
  static Error sqlite(int extended_code, std::string text);

  // Adds an outer frame.
  Error& context(std::string text) &;
  Error&& context(std::string text) &&;

  Kind kind() const { return kind_; }
  // errno for kOs, the extended result code for kSqlite, 0 otherwise.
  int code() const { return code_; }
  // The primary SQLite result code (extended & 0xff) for kSqlite, else 0.
  int sqlite_primary() const { return kind_ == Kind::kSqlite ? (code_ & 0xff) : 0; }
  // The cause's own text, without frames.
  const std::string& cause() const { return cause_; }
  // Context frames, outermost first.
  const std::vector<std::string>& frames() const { return frames_; }

  // The whole chain: frames outermost first, then the cause, joined by ": ".
  std::string fmt() const;

  // True when the cause is ENOSPC, EDQUOT or SQLITE_FULL.
  bool is_disk_full() const;

 private:
  Error(Kind kind, int code, std::string cause)
      : kind_(kind), code_(code), cause_(std::move(cause)) {}

  Kind kind_;
  int code_;
  std::string cause_;
  std::vector<std::string> frames_;  // outermost first
};

template <typename T>
using Result = std::expected<T, Error>;

// The result of an operation that yields nothing but may fail.
using Status = Result<void>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string text) { return fail(Error::msg(std::move(text))); }

// Adds a context frame to the error of a failed result, passes success on.
template <typename T>
Result<T> with_context(Result<T> r, std::string text) {
  if (!r) r.error().context(std::move(text));
  return r;
}

// A broken invariant: writes the message to standard error and aborts at
// once, without unwinding, so that no lock is ever seen half-changed.
[[noreturn]] void fatal(std::string_view message);

}  // namespace tolvo

#endif  // TOLVO_UTIL_ERROR_H_
