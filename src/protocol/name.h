// Name: the name of one directory entry, raw bytes that satisfy the name rule:
// 1 to 1024 bytes, not "." or "..", no '/' and no NUL. Nothing else is
// required (not UTF-8, no normalisation, case kept); names order bytewise
// unsigned, a prefix first. A Name exists only after the rule was checked.
// The rule reserves no name: ".tolvo" is refused where entries are made.
#ifndef TOLVO_PROTOCOL_NAME_H_
#define TOLVO_PROTOCOL_NAME_H_

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tolvo::protocol {

// Why bytes are no Name.
class NameError {
 public:
  enum Kind { kEmpty, kDot, kSeparator, kTooLong };
  Kind kind;

  // "empty name", "`.` and `..` are not entry names",
  // "name contains `/` or NUL", "name longer than 1024 bytes".
  std::string fmt() const;
  // The kind's name: "Empty", "Dot", "Separator", "TooLong".
  const char* debug() const;

  bool operator==(const NameError&) const = default;
};

class Name {
 public:
  static constexpr size_t kMaxLen = 1024;

  // Checks empty, then "." / "..", then '/' or NUL anywhere, then the length;
  // the first failing check is the error.
  static std::expected<Name, NameError> make(std::string bytes);

  const std::string& bytes() const { return bytes_; }

  // Standard base64 with padding: the JSON string's text, without quotes.
  std::string to_base64() const;
  // Decodes the text of a JSON string (already unescaped) with base64_decode,
  // then checks the rule; the error is the decoder's message or the
  // NameError's.
  static std::expected<Name, std::string> from_base64(std::string_view text);

  auto operator<=>(const Name&) const = default;

 private:
  explicit Name(std::string bytes) : bytes_(std::move(bytes)) {}

  std::string bytes_;
};

// A UTF-8 text for people: well-formed UTF-8 copied, every other byte as
// \x{2 lower-case hex digits}. Never parsed back; it may hold any printable
// character, so HTML must insert it as text.
std::string display_name(std::string_view bytes);

enum class ConflictForm {
  // "report (conflict {tag} {detail}).pdf", the extension kept.
  kBracketed,
  // "report.pdf.conflict-{tag}-{detail}", for trees whose tools dislike
  // spaces and brackets (inside a git work tree).
  kPlain,
};

// A new name for an entry that must stand beside a competing one, at most
// 255 bytes for short tag and detail texts. n = 0 adds no counter, n > 0 adds
// n + 1. Tag and detail are fixed texts of the caller, never client input: a
// result that breaks the name rule (a NUL in them, or a suffix far over 1024
// bytes) is a broken invariant and aborts the process.
Name conflict_name(const Name& name, std::string_view tag, std::string_view detail, uint32_t n,
                   ConflictForm form);

}  // namespace tolvo::protocol

#endif  // TOLVO_PROTOCOL_NAME_H_
