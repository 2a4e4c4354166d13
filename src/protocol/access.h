// Access: a user's level on a folder; a level allows everything the levels
// below it allow (read < write < manage).
// ObjectKind: what an object is. Its number is the tag byte of a binary
// Content; its text is the JSON form and the store's kind column.
#ifndef TOLVO_PROTOCOL_ACCESS_H_
#define TOLVO_PROTOCOL_ACCESS_H_

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tolvo::protocol {

class Access {
 public:
  enum Value : uint8_t { kRead = 0, kWrite = 1, kManage = 2 };

  constexpr Access(Value v) : value_(v) {}
  constexpr Value value() const { return value_; }

  // Exactly "read", "write" or "manage", compared bytewise. Anything else
  // gives "{} is not an access level: read, write or manage" with the text
  // as given, unquoted.
  static std::expected<Access, std::string> from_str(std::string_view text);
  // "read", "write" or "manage".
  std::string fmt() const;

  auto operator<=>(const Access&) const = default;

 private:
  Value value_;
};

class ObjectKind {
 public:
  enum Value : uint8_t { kFile = 0, kDir = 1, kSymlink = 2 };

  constexpr ObjectKind(Value v) : value_(v) {}
  constexpr Value value() const { return value_; }

  // "file", "dir" or "symlink".
  std::string fmt() const;
  // The exact texts of fmt(); anything else is nullopt, worded by the caller.
  static std::optional<ObjectKind> from_str(std::string_view text);

  bool operator==(const ObjectKind&) const = default;

 private:
  Value value_;
};

}  // namespace tolvo::protocol

#endif  // TOLVO_PROTOCOL_ACCESS_H_
