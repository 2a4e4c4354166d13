/*
 * Tests the JSON reader's grammar errors with their line and column, its number classes, string
 * escapes, member order, nesting limit and skipping, then the writer's float layout, escaping,
 * fixed forms and a randomized round trip. parse_error runs parse_value and then finish, so
 * trailing text is reported too, and returns the formatted error or an empty string on success.
 * parse only expects success and returns the value. The writer tests check that json_count and
 * json_string_len predict the exact byte count json_text produces, and that reading the output
 * gives back the input.
 */
#include "protocol/json_reader.h"

#include <cmath>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "protocol/json_writer.h"

namespace tolvo::protocol {
namespace {

// Parses a whole text into a value; the error's full description or "".
std::string parse_error(std::string_view text) {
  // A failure is returned as soon as it happens, so finish only runs after a whole value has been
  // parsed.
  JsonReader r(text);
  JsonValue v;
  if (auto s = r.parse_value(v); !s) return s.error().fmt();
  if (auto s = r.finish(); !s) return s.error().fmt();
  return "";
}

// finish is not called here, so text after the value goes unchecked; on failure the test fails but
// the partly filled value is still returned.
JsonValue parse(std::string_view text) {
  JsonReader r(text);
  JsonValue v;
  auto s = r.parse_value(v);
  EXPECT_TRUE(s) << text << ": " << (s ? "" : s.error().fmt());
  return v;
}

TEST(JsonReader, GrammarMessagesAndPositions) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n ", "EOF while parsing a value at line 2 column 1"},
      {"x", "expected value at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[1,\n  2 x]", "expected `,` or `]` at line 2 column 5"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"{\"a\":1,2}", "key must be a string at line 1 column 8"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trUe", "expected ident at line 1 column 3"},
      {"nul l", "expected ident at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      // Long strings, whose plain runs are scanned a word at a time.
      {"\"abcdefghijklmnopqrstuvw", "EOF while parsing a string at line 1 column 24"},
      {"\"abcdefghijk\x1fmnopqrstuvw\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13"},
      {"\"abcdefghijklmnop\\qrstuvw\"", "invalid escape at line 1 column 19"},
      {"\"abcdefghijklmnop\xc3\"", "invalid unicode code point at line 1 column 19"},
      {"\"abcdefghijklmnop\\u00e9\xa9\"", "invalid unicode code point at line 1 column 25"},
  };
  // The text is streamed after a mismatch so the failing case can be identified.
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.text), c.want) << c.text;
}

TEST(JsonReader, NestingLimitIs127) {
  // The limit allows 127 open brackets; the 128th '[' sits at column 128, where the error is
  // placed.
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_EQ(parse_error(ok), "");
  std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReader, NumberClasses) {
  EXPECT_EQ(parse("0"), JsonValue::u64(0));
  // Non-negative integers keep the u64 class up to its maximum.
  EXPECT_EQ(parse("18446744073709551615"), JsonValue::u64(UINT64_MAX));
  EXPECT_EQ(parse("-1"), JsonValue::i64(-1));
  // Negative integers take the i64 class down to INT64_MIN.
  EXPECT_EQ(parse("-9223372036854775808"), JsonValue::i64(INT64_MIN));
  // Either side of the short-integer path's 18 digits, and where it hands over.
  EXPECT_EQ(parse("999999999999999999"), JsonValue::u64(999999999999999999u));
  EXPECT_EQ(parse("-999999999999999999"), JsonValue::i64(-999999999999999999));
  // 10^18 has 19 digits, one more than the short path takes, so it exercises the hand-over.
  EXPECT_EQ(parse("1000000000000000000"), JsonValue::u64(1000000000000000000u));
  EXPECT_EQ(parse("[12,-34]"), JsonValue::array({JsonValue::u64(12), JsonValue::i64(-34)}));
  EXPECT_EQ(parse("12.5"), JsonValue::f64(12.5));
  EXPECT_EQ(parse("-12e1"), JsonValue::f64(-120.0));
  // An i64 cannot hold negative zero, so "-0" must come back as an f64 with its sign bit set.
  JsonValue neg_zero = parse("-0");
  ASSERT_TRUE(neg_zero.is_f64());
  EXPECT_TRUE(std::signbit(neg_zero.as_f64()));
  // 2^64 is one past the u64 maximum, so it falls back to f64 instead of failing.
  EXPECT_EQ(parse("18446744073709551616"), JsonValue::f64(18446744073709551616.0));
  // One below INT64_MIN also falls back to f64.
  EXPECT_EQ(parse("-9223372036854775809"), JsonValue::f64(-9223372036854775809.0));
  EXPECT_EQ(parse("1.0"), JsonValue::f64(1.0));
  EXPECT_EQ(parse("1E2"), JsonValue::f64(100.0));
  // Underflow gives zero rather than an error, unlike the "1e400" overflow above.
  JsonValue tiny = parse("1e-400");
  ASSERT_TRUE(tiny.is_f64());
  EXPECT_EQ(tiny.as_f64(), 0.0);
  JsonValue neg_tiny = parse("-1e-400");
  EXPECT_TRUE(std::signbit(neg_tiny.as_f64()));
  // The smallest subnormal double has to survive parsing exactly.
  EXPECT_EQ(parse("4.9406564584124654e-324").as_f64(), 4.9406564584124654e-324);
  // Correct rounding.
  EXPECT_EQ(parse("0.1").as_f64(), 0.1);
  // This value lies next to the boundary of the smallest normal double, where an inexact
  // conversion would round to a neighbouring value.
  EXPECT_EQ(parse("2.2250738585072011e-308").as_f64(), 2.2250738585072011e-308);
}

TEST(JsonReader, StringEscapes) {
  EXPECT_EQ(parse(R"("a\"\\\/\b\f\n\r\t")").as_string(), "a\"\\/\b\f\n\r\t");
  // The surrogate pair is combined into one four-byte UTF-8 sequence and is not encoded as two
  // three-byte halves.
  EXPECT_EQ(parse(R"("\u00e9\uD83D\uDE00")").as_string(), "\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(parse("\"\xc3\xa9\"").as_string(), "\xc3\xa9");
  EXPECT_EQ(parse("\"abcdefgh\\\"ijklmnop\xc3\xa9qrstuvwxyz\"").as_string(),
            "abcdefgh\"ijklmnop\xc3\xa9qrstuvwxyz");
  // 0x7f is not in the 0x00-0x1F control range, so it passes through a long plain run unchanged.
  EXPECT_EQ(parse("\"\x7f~~~~~~~~ !#[]\"").as_string(), "\x7f~~~~~~~~ !#[]");
}

TEST(JsonReader, ObjectsKeepOrderAndRepeatedKeys) {
  // Members keep text order, and the repeated key "b" stays a separate third member; it does not
  // replace the first.
  JsonValue v = parse(R"({"b":1,"a":[true,null],"b":2})");
  const auto& o = v.as_object();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0].key, "b");
  EXPECT_EQ(o[1].key, "a");
  EXPECT_EQ(o[2].value, JsonValue::u64(2));
}

TEST(JsonReader, SkipsDeepValuesWithoutRecursion) {
  // 100000 levels is far beyond the 127 limit of parse_value, yet skip_value accepts it; this
  // shows skipping keeps no recursion and no nesting count.
  const size_t depth = 100000;
  std::string text = std::string(depth, '[') + std::string(depth, ']');
  JsonReader r(text);
  EXPECT_TRUE(r.skip_value());
  EXPECT_TRUE(r.finish());
  std::string objects;
  for (size_t i = 0; i < depth; ++i) objects += "{\"k\":";
  objects += "1";
  objects += std::string(depth, '}');
  JsonReader r2(objects);
  EXPECT_TRUE(r2.skip_value());
  EXPECT_TRUE(r2.finish());
}

TEST(JsonReader, SkipChecksSyntax) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"[1,{\"a\":[true,x]}]", "expected value at line 1 column 15"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[[1]", "EOF while parsing a list at line 1 column 4"},
      {"{\"a\":\"\\q\"}", "invalid escape at line 1 column 8"},
      {"[01]", "invalid number at line 1 column 3"},
  };
  for (const Case& c : cases) {
    JsonReader r(c.text);
    auto s = r.skip_value();
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().fmt(), c.want) << c.text;
  }
  // Skipped strings need not be valid UTF-8.
  JsonReader r("[\"\xff\"]");
  EXPECT_TRUE(r.skip_value());
}

TEST(JsonWriter, FloatLayout) {
  struct Case {
    double d;
    const char* want;
  };
  const Case cases[] = {
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {18446744073709551616.0, "1.8446744073709552e19"},
      {0.0001, "0.0001"},
      {1e-7, "1e-7"},
      {12.34, "12.34"},
      {-1.5e-10, "-1.5e-10"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {0.1, "0.1"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_json_float(c.d), c.want) << c.want;
}

TEST(JsonWriter, StringEscaping) {
  // The length 14 is given explicitly so the input holds exactly the bytes listed, each control,
  // DEL and UTF-8 byte included.
  std::string in = std::string("a\"\\/\b\t\n\f\r\x01\x1f\x7f\xc3\xa9", 14);
  // Only the quote, backslash and controls below 0x20 are escaped; '/' and DEL pass as they are,
  // and the UTF-8 bytes stay raw.
  std::string want = R"("a\"\\/\b\t\n\f\r\u0001\u001f)" "\x7f\xc3\xa9\"";
  std::string out = json_text([&](auto& w) { w.string(in); });
  EXPECT_EQ(out, want);
  // The predicted length has to match the written size byte for byte.
  EXPECT_EQ(json_string_len(in), out.size());
  JsonReader r(out);
  std::string back;
  ASSERT_TRUE(r.read_string(back));
  EXPECT_EQ(back, in);
}

TEST(JsonWriter, FixedForms) {
  // Only the first two of the 16 bytes are set; the rest are zero, giving 32 hex digits.
  uint8_t id[16] = {0xab, 0x01};
  EXPECT_EQ(json_text([&](auto& w) { w.hex(id); }), "\"ab010000000000000000000000000000\"");
  // 32 digits plus two quotes is 34.
  EXPECT_EQ(json_count([&](auto& w) { w.hex(id); }), 34u);
  // Lengths 0 to 4 cover each base64 padding case, so the counter must agree in each one.
  for (std::string_view b : {"", "a", "ab", "abc", "abcd"}) {
    std::string t = json_text([&](auto& w) { w.base64(b); });
    EXPECT_EQ(t.size(), json_count([&](auto& w) { w.base64(b); }));
  }
  EXPECT_EQ(json_text([&](auto& w) { w.base64("ab"); }), "\"YWI=\"");
  EXPECT_EQ(json_text([&](auto& w) { w.i64(INT64_MIN); }), "-9223372036854775808");
  // INT64_MIN takes 20 characters, a minus sign and 19 digits, the longest i64 text.
  EXPECT_EQ(json_count([&](auto& w) { w.i64(INT64_MIN); }), 20u);
}

// Random values: the counter agrees with the writer, and reading what was
// written gives the value back.
JsonValue random_value(std::mt19937_64& rng, int depth) {
  // Beyond depth 4 only kinds 0 to 5 are drawn, which are all scalars, so recursion always ends.
  int kind = static_cast<int>(rng() % (depth > 4 ? 6 : 8));
  auto random_bytes = [&]() {
    std::string s;
    size_t n = rng() % 8;
    for (size_t i = 0; i < n; ++i) {
      // Mostly valid UTF-8: ASCII including controls, plus a two-byte char.
      if (rng() % 5 == 0) s += "\xc3\xa9";
      else s.push_back(static_cast<char>(rng() % 128));
    }
    return s;
  };
  switch (kind) {
    case 0: return JsonValue::null();
    case 1: return JsonValue::boolean(rng() % 2);
    // Shifting by 0 to 63 bits spreads the magnitudes, so short and long integers both occur.
    case 2: return JsonValue::u64(rng() >> (rng() % 64));
    // A shift of 1 to 63 keeps the value at most INT64_MAX; negating and subtracting 1 then gives
    // a value from INT64_MIN to -1, always negative, so it reads back as an i64 and not as a u64.
    case 3: return JsonValue::i64(-static_cast<int64_t>(rng() >> (1 + rng() % 63)) - 1);
    case 4: {
      double d;
      // Random bit patterns cover subnormals, negative zero and integral doubles; NaN and
      // infinities are drawn again because they have no JSON form.
      do {
        uint64_t bits = rng();
        std::memcpy(&d, &bits, sizeof d);
      } while (!std::isfinite(d));
      return JsonValue::f64(d);
    }
    case 5: return JsonValue::string(random_bytes());
    case 6: {
      JsonValue::Array a;
      // From 0 to 3 elements, so empty arrays are covered as well.
      for (size_t i = rng() % 4; i > 0; --i) a.push_back(random_value(rng, depth + 1));
      return JsonValue::array(std::move(a));
    }
    default: {
      JsonValue::Object o;
      for (size_t i = rng() % 4; i > 0; --i) {
        // Random keys can repeat; the reader keeps repeated members, so equality still holds after
        // reading back.
        o.push_back(JsonMember{random_bytes(), random_value(rng, depth + 1)});
      }
      return JsonValue::object(std::move(o));
    }
  }
}

TEST(JsonWriter, RoundTripProperty) {
  // A fixed seed makes every run check the same 3000 values.
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 3000; ++i) {
    JsonValue v = random_value(rng, 0);
    std::string text = json_text([&](auto& w) { w.value(v); });
    // The counter must predict the writer's output length exactly for every value.
    ASSERT_EQ(json_count([&](auto& w) { w.value(v); }), text.size()) << text;
    JsonReader r(text);
    JsonValue back;
    auto s = r.parse_value(back);
    ASSERT_TRUE(s) << text << ": " << s.error().fmt();
    ASSERT_TRUE(r.finish());
    ASSERT_EQ(back, v) << text;
    // Writing again gives the same bytes (floats keep their class and value).
    ASSERT_EQ(json_text([&](auto& w) { w.value(back); }), text);
  }
}

}  // namespace
}  // namespace tolvo::protocol
