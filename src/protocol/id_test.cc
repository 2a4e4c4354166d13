/*
 * Checks Id and Hash hex reading and writing: the exact refusal messages, reading either letter
 * case while always writing lower case, the all-zero root Id, the bytewise unsigned order, the
 * longer Hash length, and use of both as keys of unordered sets.
 */
#include "protocol/id.h"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

namespace tolvo::protocol {
namespace {

// A valid Id text, which every refusal case alters in one place or in length.
const std::string k32 = "0123456789abcdef0123456789abcdef";

TEST(IdTest, FromHexRefusals) {
  // Put a byte sequence at an offset of an otherwise valid 32-digit text.
  auto with = [](size_t at, std::string_view bytes) {
    std::string s = k32;
    // replace overwrites as many characters as it inserts, so the length stays 32 and only the
    // content fails.
    s.replace(at, bytes.size(), bytes);
    return s;
  };
  // The cases show the order of the checks: an odd digit count wins over both the length and a bad
  // character (33 digits ending in 'g' reports the count), an even wrong length comes next, and
  // positions count bytes from 0, as the 'x' of a leading "0x" stands at position 1.
  struct Case {
    std::string text;
    const char* message;
  } const cases[] = {
      {"", "Invalid string length"},
      {k32.substr(0, 31), "Odd number of digits"},
      {k32 + "g", "Odd number of digits"},
      {k32 + "00", "Invalid string length"},
      {with(0, "0x"), "Invalid character 'x' at position 1"},
      {with(5, "g"), "Invalid character 'g' at position 5"},
      {with(3, "\t"), "Invalid character '\\t' at position 3"},
      {with(3, "'"), "Invalid character '\\'' at position 3"},
      {with(3, "\""), "Invalid character '\"' at position 3"},
      {with(3, "\\"), "Invalid character '\\\\' at position 3"},
      {with(3, "\x7f"), "Invalid character '\\u{7f}' at position 3"},
      {with(3, std::string_view("\0", 1)), "Invalid character '\\0' at position 3"},
      // A non-ASCII character fails at its first byte, shown as the
      // character with that byte's value: 0xC3 of "é" is 'Ã'.
      {with(6, "\xc3\xa9"), "Invalid character '\xc3\x83' at position 6"},
      {with(8, " "), "Invalid character ' ' at position 8"},
  };
  for (const auto& c : cases) {
    auto r = Id::from_hex(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.message) << c.text;
  }
}

TEST(IdTest, EitherCaseReadsTheSameAndFormatsLower) {
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
  auto a = Id::from_hex(upper);
  auto b = Id::from_hex(k32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->fmt(), k32);
  // The digit pair "01" is byte 0 and "ef", digits 14 and 15, is byte 7: bytes follow the text
  // from left to right.
  EXPECT_EQ(a->bytes[0], 0x01);
  EXPECT_EQ(a->bytes[7], 0xef);
}

TEST(IdTest, ZeroIsRootAndWritesZeros) {
  EXPECT_TRUE(Id::zero().is_zero());
  EXPECT_EQ(Id::zero().fmt(), std::string(32, '0'));
  Id one;
  one.bytes[15] = 1;
  EXPECT_FALSE(one.is_zero());
}

TEST(IdTest, OrderIsBytewiseUnsigned) {
  Id low;  // 00 ff ff ...
  std::fill(low.bytes.begin() + 1, low.bytes.end(), 0xff);
  Id high;  // 01 00 00 ...
  high.bytes[0] = 0x01;
  Id top;  // 80 00 ...: a signed byte compare would put it first
  top.bytes[0] = 0x80;
  std::vector<Id> ids = {top, high, low, Id::zero()};
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<Id>{Id::zero(), low, high, top}));
}

TEST(HashTest, HexRoundTripAndLength) {
  const std::string text = k32 + k32;
  auto h = Hash::from_hex(text);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->fmt(), text);
  // A valid Id text is no Hash.
  auto short_hash = Hash::from_hex(k32);
  ASSERT_FALSE(short_hash.has_value());
  EXPECT_EQ(short_hash.error(), "Invalid string length");
  // Upper-case A to F are accepted, so this refusal shows that only the hex letters are, here at
  // the last position of a 64-digit text.
  auto bad = Hash::from_hex(std::string(63, 'a') + "G");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "Invalid character 'G' at position 63");
}

TEST(IdTest, UsableAsHashKey) {
  std::unordered_set<Id> ids;
  Id a, b;
  b.bytes[15] = 1;
  ids.insert(a);
  ids.insert(b);
  // Inserting an equal Id again leaves the size at 2, so equality and std::hash agree.
  ids.insert(a);
  EXPECT_EQ(ids.size(), 2u);
  std::unordered_set<Hash> hashes{Hash{}, Hash{}};
  EXPECT_EQ(hashes.size(), 1u);
}

}  // namespace
}  // namespace tolvo::protocol
