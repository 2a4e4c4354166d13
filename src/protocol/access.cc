/*
 * Converts Access levels and ObjectKinds to and from their fixed lowercase texts. Parsing compares
 * the whole text exactly. Formatting switches on the stored enum value and calls fatal for a value
 * that matches no case.
 */
#include "protocol/access.h"

#include <fmt/format.h>

#include "util/error.h"

namespace tolvo::protocol {

std::expected<Access, std::string> Access::from_str(std::string_view text) {
  if (text == "read") return Access(kRead);
  if (text == "write") return Access(kWrite);
  if (text == "manage") return Access(kManage);
  // The rejected text is quoted as given, unquoted and unchanged, so the caller needs no wording
  // of its own.
  return std::unexpected(fmt::format("{} is not an access level: read, write or manage", text));
}

std::string Access::fmt() const {
  switch (value_) {
    case kRead:
      return "read";
    case kWrite:
      return "write";
    case kManage:
      return "manage";
  }
  // Reached only when value_ holds a number outside the three enumerators, since each named case
  // returns.
  fatal("an access level is read, write or manage");
}

std::string ObjectKind::fmt() const {
  switch (value_) {
    case kFile:
      return "file";
    case kDir:
      return "dir";
    case kSymlink:
      return "symlink";
  }
  fatal("an object kind is file, dir or symlink");
}

std::optional<ObjectKind> ObjectKind::from_str(std::string_view text) {
  if (text == "file") return ObjectKind(kFile);
  if (text == "dir") return ObjectKind(kDir);
  if (text == "symlink") return ObjectKind(kSymlink);
  return std::nullopt;
}

}  // namespace tolvo::protocol
