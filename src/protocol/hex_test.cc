/*
 * Checks hex encoding, decoding in either case and into a zero-length buffer, and which refusal
 * message decoding picks.
 */
#include "protocol/hex.h"

#include <array>
#include <string>

#include <gtest/gtest.h>

namespace tolvo::protocol {
namespace {

TEST(HexTest, EncodesLowerCaseHighNibbleFirst) {
  const std::array<uint8_t, 4> bytes = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hex_lower(bytes), "000fa5ff");
  EXPECT_EQ(hex_lower(std::string_view("\x80\x01", 2)), "8001");
  EXPECT_EQ(hex_lower(std::string_view()), "");
}

TEST(HexTest, DecodesEitherCase) {
  std::array<uint8_t, 4> out{};
  for (const char* text : {"000fa5ff", "000FA5FF", "000fA5Ff"}) {
    ASSERT_TRUE(hex_decode_into(text, out).has_value()) << text;
    EXPECT_EQ(out, (std::array<uint8_t, 4>{0x00, 0x0f, 0xa5, 0xff})) << text;
  }
  std::array<uint8_t, 0> none{};
  EXPECT_TRUE(hex_decode_into("", none).has_value());
}

// Each case decodes into 4 bytes, so only 8 digits pass the length check: "" is even but too
// short, "abcdef0123" is too long, and a bad digit is reported only once the length is right.
TEST(HexTest, RefusalsFirstFailingStepWins) {
  struct Case {
    std::string text;
    const char* message;
  } const cases[] = {
      {"", "Invalid string length"},
      {"abc", "Odd number of digits"},
      {"abcdefg", "Odd number of digits"},  // odd length before a bad digit
      {"abcdef", "Invalid string length"},
      {"abcdef0123", "Invalid string length"},
      {"0x01abcd", "Invalid character 'x' at position 1"},
      {"01 2abcd", "Invalid character ' ' at position 2"},
      {"0123abcg", "Invalid character 'g' at position 7"},
      {"zg23abcd", "Invalid character 'z' at position 0"},
  };
  for (const auto& c : cases) {
    // A fresh buffer for each case, since a failed decode may leave bytes written.
    std::array<uint8_t, 4> out{};
    auto r = hex_decode_into(c.text, out);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace tolvo::protocol
