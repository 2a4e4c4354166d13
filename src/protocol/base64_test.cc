/*
 * Tests the Base64 codecs against fixed texts. The standard encodings must also decode back to
 * their bytes. Each decode refusal is checked with its exact message, every byte value must
 * round-trip, and the URL-safe alphabet's unpadded output and refusals are checked too. Each table
 * row is checked on its own, and a failing row reports its input text.
 */
#include "protocol/base64.h"

#include <string>

#include <gtest/gtest.h>

namespace tolvo::protocol {
namespace {

// Lengths 0 to 6 cover each remainder of the length modulo three twice, giving two, one and no '='
// of padding. The last row's expected text holds the alphabet's two top symbols, '+' and '/'.
TEST(Base64Test, EncodeStandardPadded) {
  struct Case {
    std::string bytes;
    const char* text;
  } const cases[] = {
      {"", ""},           {"f", "Zg=="},       {"fo", "Zm8="},     {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    auto back = base64_decode(c.text);
    ASSERT_TRUE(back.has_value()) << c.text << ": " << back.error();
    EXPECT_EQ(*back, c.bytes);
  }
}

// These rows pin which refusal wins when several apply. A misplaced '=' is reported as an invalid
// symbol at its own offset before any length or padding check. So "QQ==QQ==" fails at offset 2,
// and "QUJDQ=" fails at offset 5 rather than as bad padding.
TEST(Base64Test, DecodeRefusals) {
  struct Case {
    std::string text;
    const char* message;
  } const cases[] = {
      {"QQ", "Invalid padding"},
      {"QQ=", "Invalid padding"},
      {"QUI", "Invalid padding"},
      {"Q", "Invalid input length: 1"},
      {"QUJDR", "Invalid input length: 5"},
      {"QR==", "Invalid last symbol 82, offset 1."},
      {"QUJ=", "Invalid last symbol 74, offset 2."},
      {"QQ==\n", "Invalid symbol 10, offset 4."},
      {"QQ\r\n", "Invalid symbol 13, offset 2."},
      {"QQ-=", "Invalid symbol 45, offset 2."},
      {"_w==", "Invalid symbol 95, offset 0."},
      {"QQ==QQ==", "Invalid symbol 61, offset 2."},
      {"Q===", "Invalid symbol 61, offset 1."},
      {"====", "Invalid symbol 61, offset 0."},
      {"QQ=Q", "Invalid symbol 61, offset 2."},
      {"QQ=\xff", "Invalid symbol 255, offset 3."},
      {" QQ=", "Invalid symbol 32, offset 0."},
      {"QUJD QQ==", "Invalid symbol 32, offset 4."},
      {"QUJDQ=", "Invalid symbol 61, offset 5."},
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.message) << c.text;
  }
}

// Slices of length 0 to 6 end at byte 249; for len 3 they are the bytes 247, 248 and 249. This
// puts high byte values in every position of a group, and the full 256-byte string covers the
// rest.
TEST(Base64Test, EveryByteValueRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (size_t len = 0; len <= 6; ++len) {
    const std::string bytes = all.substr(250 - len, len);
    EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes);
  }
  EXPECT_EQ(base64_decode(base64_encode(all)), all);
}

TEST(Base64UrlTest, EncodeWithoutPadding) {
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
  EXPECT_EQ(base64url_encode("f"), "Zg");
  // 32 bytes are 256 bits, which need 43 six-bit symbols, since 42 carry only 252 bits. With no
  // padding the text is exactly 43 long.
  EXPECT_EQ(base64url_encode(std::string(32, '\xff')).size(), 43u);
  for (std::string bytes : {"", "f", "fo", "foo", "\xfb\xff\xbf"}) {
    EXPECT_EQ(base64url_decode(base64url_encode(bytes)), bytes);
  }
}

TEST(Base64UrlTest, DecodeRefusals) {
  struct Case {
    std::string text;
    const char* message;
  } const cases[] = {
      {"Zg==", "Invalid symbol 61, offset 2."},
      {"+_8", "Invalid symbol 43, offset 0."},
      {"Z", "Invalid input length: 1"},
      {"Zh", "Invalid last symbol 104, offset 1."},
  };
  for (const auto& c : cases) {
    auto r = base64url_decode(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace tolvo::protocol
