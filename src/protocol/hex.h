// Hex text of byte strings: lower case out; strict, fixed-size in.
#ifndef TOLVO_PROTOCOL_HEX_H_
#define TOLVO_PROTOCOL_HEX_H_

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace tolvo::protocol {

// Two digits of "0123456789abcdef" per byte, high half first.
std::string hex_lower(std::span<const uint8_t> bytes);
std::string hex_lower(std::string_view bytes);

// The value of a hex digit of either case, or -1 for any other byte. Inline:
// the JSON reader's \u escapes go through it.
inline int hex_digit_value(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads exactly out.size() bytes from text (already JSON-unescaped). The
// first failing check gives the message:
//   an odd number of bytes: "Odd number of digits";
//   not 2 * out.size() bytes: "Invalid string length";
//   a byte that is no hex digit: "Invalid character {} at position {}", the
//   byte shown by debug_char of the code point equal to its value, then its
//   0-based offset.
// Digits of either case are accepted. On failure out holds no useful value.
std::expected<void, std::string> hex_decode_into(std::string_view text, std::span<uint8_t> out);

}  // namespace tolvo::protocol

#endif  // TOLVO_PROTOCOL_HEX_H_
