/*
 * Encodes bytes as lower-case hex and decodes hex text into a buffer of fixed size, one digit at a
 * time. Decoding reads digit values through hex_digit_value and names a bad byte with debug_char.
 */
#include "protocol/hex.h"

#include <fmt/format.h>

#include "protocol/utf8.h"

namespace tolvo::protocol {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

}  // namespace

std::string hex_lower(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // High nibble first: 0xa5 gives 'a' and then '5'.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::string hex_lower(std::string_view bytes) {
  // Views the characters as bytes, so char values above 127 encode as 80 to ff.
  return hex_lower(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()),
                                            bytes.size()));
}

std::expected<void, std::string> hex_decode_into(std::string_view text, std::span<uint8_t> out) {
  if (text.size() % 2 != 0) return std::unexpected(std::string("Odd number of digits"));
  if (text.size() / 2 != out.size()) return std::unexpected(std::string("Invalid string length"));
  for (size_t i = 0; i < text.size(); ++i) {
    const uint8_t c = static_cast<uint8_t>(text[i]);
    const int v = hex_digit_value(c);
    if (v < 0) {
      return std::unexpected(fmt::format("Invalid character {} at position {}", debug_char(c), i));
    }
    uint8_t& o = out[i / 2];
    // An even position sets the byte to the high nibble and the odd one after it ORs in the low
    // nibble: "a5" gives 0xa0, then 0xa5. A failure part way leaves the earlier bytes written.
    o = (i % 2 == 0) ? static_cast<uint8_t>(v << 4) : static_cast<uint8_t>(o | v);
  }
  return {};
}

}  // namespace tolvo::protocol
