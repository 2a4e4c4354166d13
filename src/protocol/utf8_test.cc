#include "protocol/utf8.h"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tolvo::protocol {
namespace {

// Each lead-byte branch of next_utf8_char is hit at the edges of its allowed range, once just
// inside and once just outside.
TEST(Utf8Test, Validity) {
  struct Case {
    std::string bytes;
    bool valid;
  } const cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xc3\xa9", true},              // é
      {"\xe2\x82\xac", true},          // €
      {"\xf0\x9f\x98\x80", true},      // U+1F600
      {"\xf4\x8f\xbf\xbf", true},      // U+10FFFF
      {"\xef\xbf\xbf", true},          // U+FFFF is a scalar value
      {"\xff", false},
      {"\x80", false},                 // lone continuation
      {"\xc0\xaf", false},             // overlong '/'
      {"\xc1\xbf", false},             // overlong
      {"\xe0\x9f\xbf", false},         // overlong 3-byte
      {"\xf0\x8f\xbf\xbf", false},     // overlong 4-byte
      {"\xed\xa0\x80", false},         // surrogate U+D800
      {"\xed\x9f\xbf", true},          // U+D7FF
      {"\xf4\x90\x80\x80", false},     // above U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\xe2\x82", false},             // truncated at the end
      {"\xe2\x82x", false},            // truncated in the middle
      {std::string("a\0b", 3), true},  // NUL is a character
  };
  // The failure message goes through debug_str because it writes a stray byte as \x.. and never
  // emits raw invalid bytes.
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << debug_str(c.bytes);
}

TEST(Utf8Test, NextCharDecodesCodePoint) {
  // The trailing "rest" shows that only the first character is taken: len is 4, not the length of
  // the whole view.
  auto c = next_utf8_char("\xf0\x9f\x98\x80rest");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->code_point, 0x1F600u);
  EXPECT_EQ(c->len, 4u);
  EXPECT_FALSE(next_utf8_char("").has_value());
}

TEST(Utf8Test, AppendRoundTrips) {
  // The first and last code point of each encoded length (0x7F and 0x80 split 1 and 2 bytes, 0x7FF
  // and 0x800 split 2 and 3, 0xFFFF and 0x10000 split 3 and 4, 0x10FFFF is the highest), so each
  // branch of append_utf8 is run at both of its ends.
  for (uint32_t cp : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    std::string s;
    append_utf8(s, cp);
    auto c = next_utf8_char(s);
    ASSERT_TRUE(c.has_value()) << cp;
    EXPECT_EQ(c->code_point, cp);
    // len equal to the whole string proves that append_utf8 wrote exactly one character and
    // nothing after it.
    EXPECT_EQ(c->len, s.size());
  }
}

TEST(Utf8Test, DebugCharOfEveryByteValue) {
  struct Case {
    uint32_t cp;
    const char* text;
  } const cases[] = {
      {'x', "'x'"},          {'\'', "'\\''"},        {'\\', "'\\\\'"},
      {'"', "'\"'"},         {0, "'\\0'"},           {'\t', "'\\t'"},
      {'\n', "'\\n'"},       {'\r', "'\\r'"},        {0x01, "'\\u{1}'"},
      {0x1b, "'\\u{1b}'"},   {0x1f, "'\\u{1f}'"},    {' ', "' '"},
      {'~', "'~'"},          {0x7f, "'\\u{7f}'"},    {0x80, "'\\u{80}'"},
      {0x9f, "'\\u{9f}'"},   {0xa0, "'\\u{a0}'"},    {0xa1, "'\xc2\xa1'"},
      {0xad, "'\\u{ad}'"},   {0xc3, "'\xc3\x83'"},   {0xff, "'\xc3\xbf'"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_char(c.cp), c.text) << c.cp;
}

// Code points past U+00FF: a printable one stays raw in its multi-byte form, and an invisible,
// separator, private-use or noncharacter one is escaped.
TEST(Utf8Test, DebugCharBeyondLatin1) {
  EXPECT_EQ(debug_char(0x20AC), "'\xe2\x82\xac'");  // €
  EXPECT_EQ(debug_char(0x200B), "'\\u{200b}'");      // zero width space
  EXPECT_EQ(debug_char(0x2028), "'\\u{2028}'");      // line separator
  EXPECT_EQ(debug_char(0xFEFF), "'\\u{feff}'");
  EXPECT_EQ(debug_char(0xE000), "'\\u{e000}'");      // private use
  EXPECT_EQ(debug_char(0xFFFF), "'\\u{ffff}'");      // noncharacter
  EXPECT_EQ(debug_char(0x1F600), "'\xf0\x9f\x98\x80'");
}

// One rule: whatever is not an assigned, printable, non-combining character
// is written \u{hex}, wherever it stands in the text.
TEST(Utf8Test, DebugFormsEscapeMarksUnassignedAndInvisibleCharacters) {
  // what names the code point in the failure message only.
  struct Case {
    uint32_t cp;
    bool escaped;
    const char* what;
  } const cases[] = {
      {0x00AD, true, "soft hyphen (Cf)"},
      {0x200B, true, "zero width space (Cf)"},
      {0xFEFF, true, "byte order mark (Cf)"},
      {0xE0001, true, "language tag (Cf)"},
      {0x0300, true, "combining grave accent (Mn)"},
      {0x036F, true, "last of the combining diacritical marks (Mn)"},
      {0x0483, true, "combining cyrillic titlo (Mn)"},
      {0x0E31, true, "thai mai han-akat (Mn)"},
      {0x3099, true, "combining katakana-hiragana voiced sound mark (Mn)"},
      {0xFE0F, true, "variation selector-16 (Mn)"},
      {0xE0100, true, "variation selector-17 (Mn)"},
      {0x0903, true, "devanagari sign visarga (Mc)"},
      {0x20DD, true, "combining enclosing circle (Me)"},
      {0x0378, true, "unassigned"},
      {0x0379, true, "unassigned"},
      {0x2FFFD, true, "unassigned, plane 2"},
      {0xFFFE, true, "noncharacter"},
      {0x10FFFF, true, "noncharacter, the last code point"},
      {0x00A0, true, "no-break space (Zs)"},
      {0x3000, true, "ideographic space (Zs)"},
      {0x2029, true, "paragraph separator (Zp)"},
      {0xF0000, true, "private use, plane 15 (Co)"},
      {0xDFFF, true, "surrogate (Cs)"},
      {0x110000, true, "beyond Unicode"},
      {' ', false, "space"},
      {0x00E9, false, "e with acute, precomposed"},
      {0x0377, false, "last assigned before U+0378"},
      {0x037A, false, "greek ypogegrammeni (Lm)"},
      {0x0E01, false, "thai ko kai (Lo)"},
      {0x3042, false, "hiragana a"},
      {0x309B, false, "katakana-hiragana voiced sound mark, spacing (Sk)"},
      {0x2764, false, "heavy black heart"},
      {0x1F600, false, "grinning face"},
      {0x1FAE8, false, "shaking face, new in Unicode 15.0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_debug_escaped(c.cp), c.escaped) << c.what;
    // append_utf8 takes only scalar values, so surrogates and 0x110000 skip the debug_str check;
    // they are tested through is_debug_escaped and debug_char alone.
    if (c.cp <= 0x10FFFF && (c.cp < 0xD800 || c.cp > 0xDFFF)) {
      std::string raw;
      append_utf8(raw, c.cp);
      EXPECT_EQ(debug_str(raw), c.escaped ? fmt::format("\"\\u{{{:x}}}\"", c.cp) : "\"" + raw + "\"")
          << c.what;
    }
    if (c.escaped) {
      EXPECT_EQ(debug_char(c.cp), fmt::format("'\\u{{{:x}}}'", c.cp)) << c.what;
    }
  }
  // After a letter too: the mark is escaped, not left to fuse.
  EXPECT_EQ(debug_str("e\xcc\x81"), "\"e\\u{301}\"");
  // The heart before variation selector-16 stays raw, and only the selector is escaped.
  EXPECT_EQ(debug_str("\xe2\x9d\xa4\xef\xb8\x8f"), "\"\xe2\x9d\xa4\\u{fe0f}\"");
}

TEST(Utf8Test, DebugStr) {
  struct Case {
    std::string text;
    const char* debug;
  } const cases[] = {
      {"", "\"\""},
      {"Write", "\"Write\""},
      {"a\"b", "\"a\\\"b\""},
      {"it's", "\"it's\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"tab\there\n", "\"tab\\there\\n\""},
      {std::string("nul\0", 4), "\"nul\\0\""},
      {"\x7f\xc3\xa9", "\"\\u{7f}\xc3\xa9\""},
      {"bad\xff", "\"bad\\xff\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_str(c.text), c.debug);
}

}  // namespace
}  // namespace tolvo::protocol
