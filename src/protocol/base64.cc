/*
 * Encodes and decodes Base64 in the standard alphabet with padding and in the URL-safe alphabet
 * without it, through one encoder and one decoder that take an alphabet or its reverse table. The
 * reverse tables are built at compile time, mapping each byte to its 6-bit value or to kNoSymbol.
 * Decoding checks the whole text before producing any bytes, and it refuses nonzero leftover bits
 * in a short final group.
 */
#include "protocol/base64.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace tolvo::protocol {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr uint8_t kNoSymbol = 0xFF;

using DecodeTable = std::array<uint8_t, 256>;

constexpr DecodeTable make_table(const char* alphabet) {
  DecodeTable t{};
  // Every byte starts unmapped, so any byte outside the 64 symbols, '=' included, fails the symbol
  // check.
  for (auto& v : t) v = kNoSymbol;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return t;
}

constexpr DecodeTable kStandardTable = make_table(kStandard);
constexpr DecodeTable kUrlSafeTable = make_table(kUrlSafe);

std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  // Four characters per started group of three bytes: 5 bytes reserve (5 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  auto at = [&](size_t i) -> uint32_t { return static_cast<uint8_t>(bytes[i]); };
  size_t i = 0;
  // Each full 3-byte group becomes a 24-bit value, cut into four 6-bit indexes from the top.
  for (; bytes.size() - i >= 3; i += 3) {
    const uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  // A one- or two-byte remainder is placed at the top of the 24 bits with zeros below. One byte
  // gives two characters, two give three. For example, M is 0x4D, so v is 0x4D0000, giving indexes
  // 19 and 16.
  const uint32_t v = (at(i) << 16) | (rest == 2 ? at(i + 1) << 8 : 0);
  out.push_back(alphabet[v >> 18]);
  out.push_back(alphabet[(v >> 12) & 63]);
  if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
  if (pad) out.append(rest == 1 ? "==" : "=");
  return out;
}

std::unexpected<std::string> invalid_symbol(uint8_t byte, size_t offset) {
  // The offset is the byte's index in the input, and the byte is printed as a number, not a
  // character.
  return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", byte, offset));
}

// The checks run in an order that decides which message a text with several
// faults gets: stray bytes in the full groups first, then the final group's
// symbols and padding, then its length, then the padding count, then the
// unused bits.
std::expected<std::string, std::string> decode(std::string_view text, const DecodeTable& table,
                                               bool padded) {
  const size_t len = text.size();
  auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  auto is_symbol = [&](size_t i) { return table[byte(i)] != kNoSymbol; };

  const size_t r = len % 4;
  // A lone byte after the full groups is checked first, so if it is neither a symbol nor '=', it
  // is reported before any earlier fault.
  if (r == 1 && byte(len - 1) != '=' && !is_symbol(len - 1)) {
    return invalid_symbol(byte(len - 1), len - 1);
  }
  // Padding can only stand in the last group, so a padded text's last full
  // group is read as the tail.
  const size_t tail_start = (r == 0 && len > 0 && padded) ? len - 4 : len - r;
  for (size_t i = 0; i < tail_start; ++i) {
    if (!is_symbol(i)) return invalid_symbol(byte(i), i);
  }
  size_t symbols = 0, padding = 0, first_pad = 0;
  for (size_t j = 0; tail_start + j < len; ++j) {
    const size_t i = tail_start + j;
    // '=' counts as padding only at the third or fourth place of the tail; in the first two places
    // it falls through to the symbol check and is refused.
    if (padded && byte(i) == '=' && j >= 2) {
      if (padding == 0) first_pad = i;
      ++padding;
    } else if (!is_symbol(i)) {
      return invalid_symbol(byte(i), i);
    } else if (padding > 0) {
      // A symbol after padding is reported at the first '=', not at itself.
      return invalid_symbol('=', first_pad);
    } else {
      ++symbols;
    }
  }
  // A tail with fewer than two symbols cannot hold a byte. The reported length counts the symbols
  // read, so QUJDQ reports 5.
  if (len > 0 && symbols < 2 && tail_start < len) {
    return std::unexpected(fmt::format("Invalid input length: {}", tail_start + symbols));
  }
  // Symbols and '=' together must fill the final group, so QQ= fails here while QQ== passes.
  if (padded && (symbols + padding) % 4 != 0) return std::unexpected(std::string("Invalid padding"));

  std::string out;
  out.reserve(tail_start / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  const size_t end = tail_start + symbols;
  for (size_t i = 0; i < end; ++i) {
    // Six bits are added per symbol, and a byte is emitted whenever eight are available; acc keeps
    // older high bits, which the mask drops.
    acc = (acc << 6) | table[byte(i)];
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // 2 or 4 bits are left over after a short final group; they must be zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return std::unexpected(
        fmt::format("Invalid last symbol {}, offset {}.", byte(end - 1), end - 1));
  }
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandard, true); }

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  return decode(text, kStandardTable, true);
}

// The URL-safe form has no padding, and its decoder refuses '=' as a stray byte.
std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrlSafe, false); }

std::expected<std::string, std::string> base64url_decode(std::string_view text) {
  return decode(text, kUrlSafeTable, false);
}

}  // namespace tolvo::protocol
