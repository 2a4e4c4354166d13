// Temporary copy of the access level until the protocol module has it.
#ifndef TOLVO_CLI_ACCESS_STAND_IN_H_
#define TOLVO_CLI_ACCESS_STAND_IN_H_

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tolvo::cli {

// An access level whose three values grow in power, read < write < manage, so the defaulted
// comparison orders levels by what they allow.
class Access {
 public:
  enum Value : uint8_t { kRead = 0, kWrite = 1, kManage = 2 };
  constexpr Access(Value v) : value_(v) {}
  constexpr Value value() const { return value_; }
  // Only the exact lowercase words parse; anything else, the empty text included, gives a message
  // that quotes the input.
  static std::expected<Access, std::string> from_str(std::string_view text) {
    if (text == "read") return Access(kRead);
    if (text == "write") return Access(kWrite);
    if (text == "manage") return Access(kManage);
    return std::unexpected(fmt::format("{} is not an access level: read, write or manage", text));
  }
  std::string fmt() const {
    switch (value_) {
      case kRead: return "read";
      case kWrite: return "write";
      case kManage: return "manage";
    }
    // Only for a value outside the three.
    return "";
  }
  auto operator<=>(const Access&) const = default;

 private:
  Value value_;
};

}  // namespace tolvo::cli

#endif  // TOLVO_CLI_ACCESS_STAND_IN_H_
