#include "protocol/json_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "protocol/base64.h"
#include "protocol/hex.h"
#include "protocol/json_value.h"

namespace tolvo::protocol {
namespace {

// The escaping rule byte by byte, as the writer's contract states it.
std::string escaped(std::string_view bytes) {
  std::string out = "\"";
  for (char ch : bytes) {
    const auto c = static_cast<uint8_t>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += "0123456789abcdef"[c >> 4];
          out += "0123456789abcdef"[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// Strings are scanned eight bytes at a time: a byte that needs an escape
// must be found at every position of a word and of the tail, and bytes just
// beside those classes must pass untouched.
TEST(JsonWriter, EscapesFoundAtEveryPosition) {
  const std::vector<uint8_t> specials = {'"', '\\', '\n', 0x00, 0x01, 0x1f};
  const std::vector<uint8_t> plain = {0x20, '!', '#', '[', ']', 0x7f, 0x80, 0xdc, 0xff};
  for (size_t len = 1; len <= 26; ++len) {
    for (size_t at = 0; at < len; ++at) {
      for (uint8_t s : specials) {
        std::string in(len, 'a');
        in[at] = static_cast<char>(s);
        // A second special further on: the scan resumes after the first.
        if (at + 9 < len) in[at + 9] = '"';
        const std::string want = escaped(in);
        EXPECT_EQ(json_text([&](auto& w) { w.string(in); }), want)
            << len << " " << at << " " << int{s};
        EXPECT_EQ(json_string_len(in), want.size()) << len << " " << at << " " << int{s};
        EXPECT_EQ(json_text([&](auto& w) { w.key(in); }), want + ":");
      }
    }
    for (uint8_t p : plain) {
      const std::string in(len, static_cast<char>(p));
      EXPECT_EQ(json_text([&](auto& w) { w.string(in); }), "\"" + in + "\"")
          << len << " " << int{p};
      EXPECT_EQ(json_string_len(in), len + 2);
    }
  }
}

// hex and base64 are written in blocks: every length across a block's end.
TEST(JsonWriter, HexAndBase64AtEveryLength) {
  std::string bytes;
  for (size_t n = 0; n <= 200; ++n) {
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    const std::span<const uint8_t> span(data, bytes.size());
    const std::string hex = json_text([&](auto& w) { w.hex(span); });
    EXPECT_EQ(hex, "\"" + hex_lower(span) + "\"") << n;
    EXPECT_EQ(hex.size(), json_count([&](auto& w) { w.hex(span); })) << n;
    const std::string b64 = json_text([&](auto& w) { w.base64(bytes); });
    EXPECT_EQ(b64, "\"" + base64_encode(bytes) + "\"") << n;
    EXPECT_EQ(b64.size(), json_count([&](auto& w) { w.base64(bytes); })) << n;
    bytes.push_back(static_cast<char>(n * 37 + 11));
  }
}

TEST(JsonWriter, NumberLengthsAtEveryPowerOfTen) {
  std::vector<uint64_t> values = {0, UINT64_MAX};
  for (uint64_t p = 1; p <= UINT64_MAX / 10; p *= 10) {
    for (uint64_t v : {p - 1, p, p + 1, p * 10 - 1}) values.push_back(v);
  }
  values.push_back(10000000000000000000u);
  for (uint64_t v : values) {
    EXPECT_EQ(json_u64_len(v), std::to_string(v).size()) << v;
    if (v <= INT64_MAX) {
      const auto i = static_cast<int64_t>(v);
      EXPECT_EQ(json_i64_len(i), std::to_string(i).size()) << i;
      EXPECT_EQ(json_i64_len(-i), std::to_string(-i).size()) << -i;
    }
  }
  EXPECT_EQ(json_i64_len(INT64_MIN), 20u);
}

// Writing into room made beforehand gives the same text as appending,
// whether the room is exact, short (the rest is appended) or long (the rest
// is cut), after whatever out already held.
TEST(JsonWriter, RoomGivesTheSameText) {
  const uint8_t id[16] = {0xab, 0x01, 0xff};
  const auto write = [&](auto& w) {
    w.punct('{');
    w.key("key");
    w.string("plain");
    w.punct(',');
    w.key(std::string(30, 'k'));
    w.string(std::string("esc\"aped\x01", 10));
    w.punct(',');
    w.key("n");
    w.punct('[');
    w.u64(18446744073709551615u);
    w.punct(',');
    w.i64(-42);
    w.punct(',');
    w.f64(1.5);
    w.punct(',');
    w.boolean(true);
    w.punct(',');
    w.boolean(false);
    w.punct(',');
    w.null();
    w.punct(',');
    w.hex(id);
    w.punct(',');
    w.base64("abcd");
    w.punct(',');
    w.value(JsonValue::string("v"));
    w.punct(']');
    w.punct('}');
  };
  const std::string want = json_text(write);
  ASSERT_EQ(want.size(), json_count(write));
  for (size_t room : {size_t{0}, size_t{1}, want.size() - 7, want.size(), want.size() + 9}) {
    std::string out = "prefix";
    {
      JsonAppender w(out, room);
      write(w);
    }
    EXPECT_EQ(out, "prefix" + want) << room;
    std::string again;
    JsonAppender w(again, room);
    write(w);
    w.finish();
    EXPECT_EQ(again, want) << room;
    // Writing on after finish() appends as usual.
    w.punct('!');
    EXPECT_EQ(again, want + "!") << room;
  }
}

// A room large enough to be given huge pages holds the same text.
TEST(JsonWriter, LargeRoomGivesTheSameText) {
  std::vector<uint8_t> bytes(5 << 20);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 131 + 7);
  const auto write = [&](auto& w) {
    w.punct('[');
    w.hex(bytes);
    w.punct(']');
  };
  const std::string want = json_text(write);
  std::string out = "x";
  {
    JsonAppender w(out, json_count(write));
    write(w);
  }
  EXPECT_TRUE(out == "x" + want);
}

}  // namespace
}  // namespace tolvo::protocol
