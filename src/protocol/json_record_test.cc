#include "protocol/json_record.h"

#include <string>

#include <gtest/gtest.h>

namespace tolvo::protocol {
namespace {

// The found string as a refusal quotes it, from a body whose JSON escapes
// the reader undoes first: what would not show, or would fuse onto the
// quote before it, is written \u{hex}; the rest stands as it is.
TEST(JsonRecord, FoundStringDescription) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {R"("plain")", R"(invalid type: string "plain", expected a boolean at line 1 column 7)"},
      {R"("q\"b\\")", R"(invalid type: string "q\"b\\", expected a boolean at line 1 column 8)"},
      {R"("\t\n\u0000\u0007\u007f")",
       R"(invalid type: string "\t\n\0\u{7}\u{7f}", expected a boolean at line 1 column 24)"},
      {R"("\u0300x")", R"(invalid type: string "\u{300}x", expected a boolean at line 1 column 9)"},
      {"\"\xcc\x80x\"", R"(invalid type: string "\u{300}x", expected a boolean at line 1 column 5)"},
      {R"("e\u0301")", R"(invalid type: string "e\u{301}", expected a boolean at line 1 column 9)"},
      {R"("\u0483")", R"(invalid type: string "\u{483}", expected a boolean at line 1 column 8)"},
      {R"("\u0e31")", R"(invalid type: string "\u{e31}", expected a boolean at line 1 column 8)"},
      {R"("\u3099")", R"(invalid type: string "\u{3099}", expected a boolean at line 1 column 8)"},
      {R"("\u2764\ufe0f")",
       "invalid type: string \"\xe2\x9d\xa4\\u{fe0f}\", expected a boolean at line 1 column 14"},
      {R"("\u0378")", R"(invalid type: string "\u{378}", expected a boolean at line 1 column 8)"},
      {R"("\u00ad\u200b\ufeff")",
       R"(invalid type: string "\u{ad}\u{200b}\u{feff}", expected a boolean at line 1 column 20)"},
      {R"("\udb40\udc01")", R"(invalid type: string "\u{e0001}", expected a boolean at line 1 column 14)"},
      {R"("\u00e9\u0e01")", "invalid type: string \"\xc3\xa9\xe0\xb8\x81\", expected a boolean at line 1 column 14"},
  };
  for (const Case& c : cases) {
    bool b = false;
    auto s = read_json_text(c.text, [&](JsonIn in) { return read_bool(in, b); });
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().fmt(), c.want) << c.text;
  }
  // Invalid value messages quote the same way.
  EXPECT_EQ(invalid_value(JsonValue::string("\xcc\x81"), "x").message,
            R"(invalid value: string "\u{301}", expected x)");
}

}  // namespace
}  // namespace tolvo::protocol
