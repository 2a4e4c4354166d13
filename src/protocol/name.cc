/*
 * Checks entry names against the name rule, turns raw name bytes into readable text, and builds
 * replacement names for entries in conflict. Name::make is the one gate. from_base64 decodes and
 * then calls it. conflict_name assembles new bytes and calls it again, aborting on a refusal.
 * display_name accepts any bytes and never fails.
 */
#include "protocol/name.h"

#include <algorithm>

#include <fmt/format.h>

#include "protocol/base64.h"
#include "protocol/utf8.h"
#include "util/error.h"

namespace tolvo::protocol {

namespace {

// Conflict names stay within what common file systems take for one name.
constexpr size_t kConflictMaxLen = 255;

// min(len, limit - used), or 0 when used exceeds limit.
size_t cut_length(size_t len, size_t used) {
  // The >= makes used == 255 give 0, so nothing of the name is kept; e.g. len 300 with used 31
  // gives min(300, 224) = 224.
  return used >= kConflictMaxLen ? 0 : std::min(len, kConflictMaxLen - used);
}

// Only ASCII letters, digits, '-' and '_' pass, so '.', spaces and each byte of a multi-byte
// character get replaced.
bool is_plain_byte(uint8_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

std::string NameError::fmt() const {
  switch (kind) {
    case kEmpty:
      return "empty name";
    case kDot:
      return "`.` and `..` are not entry names";
    case kSeparator:
      return "name contains `/` or NUL";
    case kTooLong:
      return fmt::format("name longer than {} bytes", Name::kMaxLen);
  }
  fatal("a name error is one of four kinds");
}

const char* NameError::debug() const {
  switch (kind) {
    case kEmpty:
      return "Empty";
    case kDot:
      return "Dot";
    case kSeparator:
      return "Separator";
    case kTooLong:
      return "TooLong";
  }
  fatal("a name error is one of four kinds");
}

std::expected<Name, NameError> Name::make(std::string bytes) {
  if (bytes.empty()) return std::unexpected(NameError{NameError::kEmpty});
  if (bytes == "." || bytes == "..") return std::unexpected(NameError{NameError::kDot});
  // The two-byte view puts the NUL into the search set; a bare "/\0" literal would stop at the NUL
  // and search for '/' only.
  if (bytes.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    return std::unexpected(NameError{NameError::kSeparator});
  }
  // Length is checked last, so a 2000-byte name holding '/' reports kSeparator.
  if (bytes.size() > kMaxLen) return std::unexpected(NameError{NameError::kTooLong});
  return Name(std::move(bytes));
}

std::string Name::to_base64() const { return base64_encode(bytes_); }

std::expected<Name, std::string> Name::from_base64(std::string_view text) {
  auto decoded = base64_decode(text);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  auto name = make(std::move(*decoded));
  if (!name) return std::unexpected(name.error().fmt());
  return std::move(*name);
}

std::string display_name(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    if (auto c = next_utf8_char(bytes)) {
      out.append(bytes.substr(0, c->len));
      bytes.remove_prefix(c->len);
    } else {
      out += fmt::format("\\x{:02x}", static_cast<uint8_t>(bytes[0]));
      bytes.remove_prefix(1);
    }
  }
  return out;
}

Name conflict_name(const Name& name, std::string_view tag, std::string_view detail, uint32_t n,
                   ConflictForm form) {
  const std::string& bytes = name.bytes();
  std::string result;
  if (form == ConflictForm::kBracketed) {
    std::string suffix = fmt::format(" (conflict {} {}", tag, detail);
    // Widening to 64 bits keeps n + 1 from wrapping at UINT32_MAX.
    if (n != 0) suffix += fmt::format(" {}", uint64_t{n} + 1);
    suffix += ")";
    // A leading '.' (".profile") marks a hidden file, not an extension.
    const size_t dot = bytes.rfind('.');
    std::string_view stem = bytes, ext;
    // A leading-dot name stays whole, while "notes." still splits, leaving "." as ext after the
    // suffix.
    if (dot != std::string::npos && dot != 0) {
      stem = std::string_view(bytes).substr(0, dot);
      ext = std::string_view(bytes).substr(dot);
    }
    // With no room left for any stem, the extension is dropped and the whole name is cut instead.
    if (suffix.size() + ext.size() >= kConflictMaxLen) {
      stem = bytes;
      ext = {};
    }
    // The cut counts bytes, so it may split a multi-byte character.
    result.append(stem.substr(0, cut_length(stem.size(), suffix.size() + ext.size())));
    result += suffix;
    result.append(ext);
    std::replace(result.begin(), result.end(), '/', '_');
  } else {
    std::string text = fmt::format("conflict-{}-{}", tag, detail);
    if (n != 0) text += fmt::format("-{}", uint64_t{n} + 1);
    for (char& c : text) {
      if (!is_plain_byte(static_cast<uint8_t>(c))) c = '-';
    }
    const std::string suffix = "." + text;
    result.assign(bytes, 0, cut_length(bytes.size(), suffix.size()));
    result += suffix;
  }
  // A suffix of 255 bytes or more leaves the suffix alone; make can refuse that only for a NUL
  // kept in the bracketed form or a length over 1024.
  auto made = Name::make(std::move(result));
  if (!made) {
    fatal(fmt::format("a conflict name is built from a valid name: {}", made.error().debug()));
  }
  return std::move(*made);
}

}  // namespace tolvo::protocol
