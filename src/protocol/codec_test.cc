/*
 * Checks the codec's byte forms against hand-written expectations and round trips: varints,
 * zigzag, timestamps, ns codes, contents, links and, above all, metadata. Small helpers build
 * inputs from byte lists and render bytes as hex so that failure messages are readable.
 * decode_exact runs read_metadata on a heap copy of the input and reports how much input remained.
 * Table tests fix exact encodings and refusals, and CanonicalRewrite checks that lenient input is
 * rewritten in canonical form. A seeded generator drives a write-read-write property test and a
 * sweep showing that no strict prefix of an encoding reads as a whole value.
 */
#include "protocol/codec.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <memory>
#include <random>

namespace tolvo::protocol {
namespace {

// Each int becomes one byte; values 128 to 255 pass through the char conversion, so 0xFF comes out
// as the byte FF.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

// Lowercase hex pairs separated by spaces, so AC 02 becomes "ac 02"; comparing these texts instead
// of raw strings makes a mismatch readable in the failure message.
std::string hex_of(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : s) {
    auto b = static_cast<uint8_t>(c);
    if (!out.empty()) out.push_back(' ');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

Hash hash_of(uint8_t b) {
  Hash h;
  h.bytes.fill(b);
  return h;
}

std::string encode(const Metadata& m) {
  std::string out;
  write_metadata(out, m);
  return out;
}

// Reads from a heap copy of exactly the input, so that ASan sees any read
// past its end.
std::optional<Metadata> decode_exact(std::string_view input, size_t* left = nullptr) {
  std::unique_ptr<char[]> copy(new char[input.size() + 1]);
  std::memcpy(copy.get(), input.data(), input.size());
  std::string_view in(copy.get(), input.size());
  auto m = read_metadata(in);
  // left reports the unread input so a caller can check that read_metadata took exactly the whole
  // encoding; it is also written on failure, when its value means little.
  if (left) *left = in.size();
  return m;
}

// Members keep their given order, duplicates included; callers call normalized() when they need
// the key-ordered form that the reader produces.
JsonValue obj(std::vector<std::pair<std::string, JsonValue>> members) {
  JsonValue::Object o;
  for (auto& [k, v] : members) o.push_back(JsonMember{k, std::move(v)});
  return JsonValue::object(std::move(o));
}

TEST(Varint, WritesShortestForm) {
  struct Case {
    uint64_t n;
    std::string want;
  };
  // 300 is 100101100 in binary: the low seven bits with the continuation bit give AC, and the
  // remaining 10 gives 02. UINT64_MAX needs nine full groups of seven bits plus a tenth byte
  // holding the last bit.
  const Case cases[] = {
      {0, bytes({0x00})},
      {127, bytes({0x7F})},
      {128, bytes({0x80, 0x01})},
      {300, bytes({0xAC, 0x02})},
      {UINT32_MAX, bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F})},
      {UINT64_MAX, bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
  };
  for (const Case& c : cases) {
    std::string out;
    write_varint(out, c.n);
    EXPECT_EQ(hex_of(out), hex_of(c.want)) << c.n;
    std::string_view in = out;
    EXPECT_EQ(read_varint(in), c.n);
    EXPECT_TRUE(in.empty());
  }
}

TEST(Varint, ReadTable) {
  const std::string ff9(9, '\xFF');
  struct Case {
    std::string in;
    std::optional<uint64_t> want;
    size_t left;
  };
  // Nine FF bytes give 63 one bits, so a tenth 00 yields 2^63-1. A tenth 02 would set bit 64 and
  // 81 would ask for an eleventh byte, so both fail, as does any input that ends while the
  // continuation bit is set.
  const Case cases[] = {
      {bytes({0x80, 0x00}), 0, 0},  // longer than needed is accepted
      {bytes({0xAC, 0x02, 0x55}), 300, 1},
      {ff9 + bytes({0x00}), (uint64_t{1} << 63) - 1, 0},
      {ff9 + bytes({0x02}), std::nullopt, 0},
      {ff9 + bytes({0x81}), std::nullopt, 0},
      {ff9, std::nullopt, 0},
      {"", std::nullopt, 0},
      {bytes({0x80}), std::nullopt, 0},
      {bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}), 0, 0},
  };
  for (const Case& c : cases) {
    std::string_view in = c.in;
    auto got = read_varint(in);
    EXPECT_EQ(got, c.want) << hex_of(c.in);
    // The remaining length is checked only on success, since a failed reader leaves the input at
    // an unspecified point.
    if (got) {
      EXPECT_EQ(in.size(), c.left) << hex_of(c.in);
    }
  }
}

TEST(Varint, ThirtyTwoBit) {
  std::string out;
  write_varint(out, UINT32_MAX);
  std::string_view in = out;
  EXPECT_EQ(read_varint32(in), UINT32_MAX);
  out.clear();
  // 2^32 is one past the 32-bit range, so read_varint32 refuses it even though read_varint would
  // take it.
  write_varint(out, uint64_t{1} << 32);
  in = out;
  EXPECT_EQ(read_varint32(in), std::nullopt);
}

TEST(Zigzag, Table) {
  // INT64_MAX maps to 2*INT64_MAX, which is UINT64_MAX-1, and INT64_MIN maps to UINT64_MAX, so the
  // two ends of the signed range land on the two top unsigned values.
  const std::pair<int64_t, uint64_t> cases[] = {
      {0, 0}, {-1, 1}, {1, 2}, {-2, 3}, {INT64_MAX, UINT64_MAX - 1}, {INT64_MIN, UINT64_MAX}};
  for (auto [s, n] : cases) {
    EXPECT_EQ(zigzag_encode(s), n) << s;
    EXPECT_EQ(zigzag_decode(n), s) << n;
  }
}

TEST(Timestamp, Forms) {
  std::string out;
  // -1 zigzags to 1, so the seconds take the single byte 01 and nsec 7 follows as 07.
  write_timestamp(out, Timestamp{-1, 7});
  EXPECT_EQ(out, bytes({0x01, 0x07}));
  out.clear();
  // INT64_MIN zigzags to UINT64_MAX, which takes ten bytes; 4000000000 lies between 2^28 and 2^32,
  // so it takes five.
  write_timestamp(out, Timestamp{INT64_MIN, 4000000000u});
  EXPECT_EQ(out.size(), 10u + 5u);
  std::string_view in = out;
  EXPECT_EQ(read_timestamp(in), (Timestamp{INT64_MIN, 4000000000u}));
  // nsec beyond 32 bits fails.
  out = bytes({0x00});
  write_varint(out, uint64_t{1} << 32);
  in = out;
  EXPECT_EQ(read_timestamp(in), std::nullopt);
}

TEST(Ns, WriteAndRead) {
  struct Case {
    std::string ns;
    std::string want;
  };
  // Matching is bytewise and exact, so a capital letter or a trailing space sends the text through
  // code 0 with its length; the empty text becomes 00 00.
  const Case cases[] = {
      {"linux.xattr", bytes({1})},
      {"macos.xattr", bytes({2})},
      {"macos.finder_info", bytes({3})},
      {"macos.resource_fork", bytes({4})},
      {"windows.acl", bytes({5})},
      {"windows.attributes", bytes({6})},
      {"windows.ads", bytes({7})},
      {"Linux.xattr", bytes({0, 11}) + "Linux.xattr"},
      {"linux.xattr ", bytes({0, 12}) + "linux.xattr "},
      {"", bytes({0, 0})},
  };
  for (const Case& c : cases) {
    std::string out;
    write_ns(out, c.ns);
    EXPECT_EQ(hex_of(out), hex_of(c.want)) << c.ns;
    std::string_view in = out;
    EXPECT_EQ(read_ns(in), c.ns);
    EXPECT_TRUE(in.empty());
  }
}

TEST(Ns, ReadRefusals) {
  // 8 and FF are unknown codes, and a lone 00 lacks its length. C3 28 is a UTF-8 lead byte
  // followed by a byte that is not a continuation byte.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {bytes({0, 11}) + "linux.xattr", "linux.xattr"},  // a known text after code 0
      {bytes({8}), std::nullopt},
      {bytes({0xFF}), std::nullopt},
      {"", std::nullopt},
      {bytes({0}), std::nullopt},
      {bytes({0, 2, 0xC3, 0x28}), std::nullopt},  // not UTF-8
      {bytes({0, 3, 'a'}), std::nullopt},         // shorter than its length
  };
  for (const auto& [input, want] : cases) {
    std::string_view in = input;
    EXPECT_EQ(read_ns(in), want) << hex_of(input);
  }
}

TEST(Content, Forms) {
  std::string out;
  write_content(out, Content::dir());
  // A dir carries no fields, so its form is the tag byte alone.
  EXPECT_EQ(out, bytes({0x01}));

  // The symlink target holds a NUL, a slash, dots and a non-UTF-8 byte and still reads back
  // unchanged. The two file sizes cover the one-byte and the ten-byte varint.
  const Content values[] = {Content::dir(), Content::symlink(""),
                            Content::symlink(std::string("\0/..\xff", 5)),
                            Content::file(hash_of(0xAB), 0),
                            Content::file(hash_of(0xAB), UINT64_MAX)};
  for (const Content& c : values) {
    std::string enc;
    write_content(enc, c);
    EXPECT_EQ(static_cast<uint8_t>(enc[0]), c.kind().value());
    // The trailing bytes show that read_content stops at its own end and leaves the rest of the
    // input.
    enc += "rest";
    std::string_view in = enc;
    EXPECT_EQ(read_content(in), c);
    EXPECT_EQ(in, "rest");
  }
}

TEST(Content, Refusals) {
  // Tag 3 is unknown. A file needs 32 hash bytes and then a size, and a symlink needs a length and
  // then that many bytes.
  const std::string cases[] = {
      "",
      bytes({3}),
      bytes({0xFF}),
      bytes({0}) + std::string(31, 'h'),
      bytes({0}) + std::string(32, 'h'),  // no size
      bytes({2}),
      bytes({2, 5, 'a'}),
  };
  for (const std::string& input : cases) {
    std::string_view in = input;
    EXPECT_EQ(read_content(in), std::nullopt) << hex_of(input);
  }
}

TEST(Link, Forms) {
  Id parent;
  parent.bytes.fill(7);
  Link link{parent, *Name::make("a b")};
  std::string out;
  write_link(out, link);
  EXPECT_EQ(out, std::string(16, '\x07') + bytes({3}) + "a b");
  std::string_view in = out;
  EXPECT_EQ(read_link(in), link);
  EXPECT_TRUE(in.empty());

  // Fifteen bytes are too few for a parent Id. "..", "a/b" and the empty name fail the name rule,
  // and the last input gives a length of three but holds only two bytes.
  const std::string refused[] = {
      std::string(15, '\0'),
      std::string(16, '\0') + bytes({2}) + "..",
      std::string(16, '\0') + bytes({3}) + "a/b",
      std::string(16, '\0') + bytes({0}),
      std::string(16, '\0') + bytes({3}) + "ab",
  };
  for (const std::string& input : refused) {
    std::string_view r = input;
    EXPECT_EQ(read_link(r), std::nullopt) << hex_of(input);
  }
}

TEST(Metadata, KnownBytes) {
  Metadata m;
  m.mode = 420;
  m.mtime = Timestamp{1, 0};
  m.time_precision_ns = 1;
  // Flags 00; 420 is 1A4 hex, which encodes as A4 03. The mtime second 1 zigzags to 02 and nsec 0
  // is 00, and precision 1 is the default, so it is left out.
  EXPECT_EQ(hex_of(encode(m)), "00 a4 03 02 00");
  // A default Metadata (precision 0), as a new folder's root is stored.
  EXPECT_EQ(hex_of(encode(Metadata{})), "10 00 00 00 00");
  // Precision 0 is not the default, so flag 10 appears and a trailing 00 carries the value.
  m.time_precision_ns = 0;
  EXPECT_EQ(hex_of(encode(m)), "10 a4 03 02 00 00");

  Metadata e;
  e.time_precision_ns = 1;
  // Floats keep a fraction or sign (1.0, -0.0) that sets them apart from integers in the text, and
  // the outer key needs escapes for a quote, a newline and a control byte.
  e.extra["b"] = JsonValue::array({JsonValue::f64(1.0), JsonValue::f64(-0.0),
                                   JsonValue::i64(-3), JsonValue::boolean(true)});
  e.extra["a\"\n\x01"] = obj({{"y", JsonValue::null()}, {"x", JsonValue::string("\xc3\xa9/")}})
                             .normalized();
  const std::string json =
      "{\"a\\\"\\n\\u0001\":{\"x\":\"\xc3\xa9/\",\"y\":null},\"b\":[1.0,-0.0,-3,true]}";
  // The JSON text is under 128 bytes, so its length is the single byte cast here; it follows flags
  // 80 and the zero mode and mtime.
  EXPECT_EQ(encode(e), bytes({0x80, 0, 0, 0}) + static_cast<char>(json.size()) + json);
}

TEST(Metadata, FloatText) {
  // Whole values below 10^16 print with .0 and larger ones in exponent form. Small values print as
  // decimals down to 0.00001 and as exponents from 10^-6. Every text keeps a point or an exponent,
  // so it reads back as f64, sign of zero included.
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},       {-0.0, "-0.0"},
      {0.5, "0.5"},       {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {18446744073709551616.0, "1.8446744073709552e19"},
      {0.0001, "0.0001"}, {0.00001, "0.00001"}, {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"}, {123.456, "123.456"},
      {-2.5e300, "-2.5e300"},
  };
  for (auto [d, text] : cases) {
    Metadata m;
    m.extra["k"] = JsonValue::f64(d);
    std::string enc = encode(m);
    EXPECT_NE(enc.find(std::string("{\"k\":") + text + "}"), std::string::npos) << text;
    std::string_view in = enc;
    auto back = read_metadata(in);
    ASSERT_TRUE(back) << text;
    ASSERT_TRUE(back->extra.at("k").is_f64());
    EXPECT_EQ(std::signbit(back->extra.at("k").as_f64()), std::signbit(d));
    EXPECT_EQ(back->extra.at("k").as_f64(), d) << text;
  }
}

// A metadata header: flags, mode 0, mtime 0.0.
std::string head(uint8_t flags) { return bytes({flags, 0, 0, 0}); }

std::string extra_part(std::string_view json) {
  std::string out;
  write_bytes(out, json);
  return out;
}

TEST(Metadata, ReadRefusals) {
  // The two zeros after the mode form a whole mtime, so only the over-wide mode is at fault.
  std::string over_wide_mode = bytes({0x00});
  write_varint(over_wide_mode, uint64_t{1} << 32);
  over_wide_mode += bytes({0, 0});
  struct Case {
    const char* what;
    std::string in;
  };
  // These cases show the flag bits: 01 owner, 02 and 04 its user and group, 08 btime, 10
  // precision, 20 records, 40 streams and 80 extra. Each case announces a part that is missing or
  // malformed.
  const Case cases[] = {
      {"empty", ""},
      {"no mode", bytes({0x00})},
      {"mode beyond 32 bits", over_wide_mode},
      {"user without owner", head(0x02)},
      {"group without owner", head(0x04)},
      {"owner cut short", bytes({0x01, 0, 5})},
      {"no mtime", bytes({0x00, 0})},
      {"btime missing", head(0x08)},
      {"precision missing", head(0x10)},
      // Three records announced with eight bytes left: over the bound of 8/3.
      {"record count over the bound", head(0x20) + bytes({3, 1, 0, 0, 1, 0, 0, 1, 0})},
      {"records run past the end", head(0x20) + bytes({2, 1, 0, 0, 1, 0, 5})},
      {"record ns code 9", head(0x20) + bytes({1, 9, 0, 0})},
      {"stream count over the bound",
       head(0x40) + bytes({2, 1, 0}) + std::string(32, 'h') + bytes({1, 0})},
      {"stream hash short", head(0x40) + bytes({1, 1, 3, 'a', 'b', 'c'}) + std::string(31, 'h')},
      {"extra not an object", head(0x80) + extra_part("[]")},
      {"extra empty text", head(0x80) + extra_part("")},
      {"extra trailing bytes", head(0x80) + extra_part("{} x")},
      {"extra two objects", head(0x80) + extra_part("{}{}")},
      {"extra bad JSON", head(0x80) + extra_part("{\"a\":}")},
      {"extra trailing comma", head(0x80) + extra_part("{\"a\":1,}")},
      {"extra not UTF-8", head(0x80) + extra_part("{\"\xff\":1}")},
      {"extra lone surrogate", head(0x80) + extra_part("{\"a\":\"\\ud800\"}")},
      {"extra control character", head(0x80) + extra_part("{\"a\":\"\x01\"}")},
      {"extra known key", head(0x80) + extra_part("{\"mode\":1}")},
      {"extra known key escaped", head(0x80) + extra_part("{\"x\":1,\"m\\u006fde\":1}")},
      {"extra number out of range", head(0x80) + extra_part("{\"a\":1e400}")},
      {"extra text longer than input", head(0x80) + bytes({9}) + "{}"},
  };
  // Each input must fail as a whole; no partial Metadata comes back.
  for (const Case& c : cases) {
    EXPECT_EQ(decode_exact(c.in), std::nullopt) << c.what;
  }
}

TEST(Metadata, ExtraNestingLimit) {
  // depth counts the outer object plus depth-1 nested arrays, so nested(2) is {"k":[]}.
  auto nested = [](int depth) {
    // The outer object is the first level.
    std::string s = "{\"k\":";
    s += std::string(static_cast<size_t>(depth - 1), '[');
    s += std::string(static_cast<size_t>(depth - 1), ']');
    return s + "}";
  };
  // 127 levels are accepted and 128 refused; the very deep input must fail as well.
  EXPECT_TRUE(decode_exact(head(0x80) + extra_part(nested(127))));
  EXPECT_FALSE(decode_exact(head(0x80) + extra_part(nested(128))));
  EXPECT_FALSE(decode_exact(head(0x80) + extra_part(nested(100000))));
}

TEST(Metadata, ExtraReading) {
  // Leading and trailing whitespace is accepted. "a" appears twice at the top and "z" twice inside
  // "b". 2^64 is too large for every integer kind, and "Mode" differs from a known key only in
  // case.
  auto m = decode_exact(head(0x80) + extra_part(
      " {\"b\":{\"z\":1,\"a\":2,\"z\":3},\"a\":-0,\"b2\":18446744073709551616,"
      "\"c\":-9223372036854775808,\"a\":null,\"Mode\":\"\\ud83d\\ude00\\/\"}\n"));
  ASSERT_TRUE(m);
  // No precision flag is set, so the default 1 applies.
  EXPECT_EQ(m->time_precision_ns, 1u);
  ASSERT_EQ(m->extra.size(), 5u);
  EXPECT_TRUE(m->extra.at("a").is_null());  // the last occurrence wins
  // 2^64 exceeds UINT64_MAX, so it is kept as a float.
  EXPECT_TRUE(m->extra.at("b2").is_f64());
  EXPECT_EQ(m->extra.at("c"), JsonValue::i64(INT64_MIN));
  // The surrogate pair becomes one four-byte UTF-8 character, and \/ becomes a plain slash.
  EXPECT_EQ(m->extra.at("Mode"), JsonValue::string("\xf0\x9f\x98\x80/"));
  // Nested objects come out normalized, written in key order with the last
  // value kept.
  const auto& b = m->extra.at("b").as_object();
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].key, "a");
  EXPECT_EQ(b[1].value, JsonValue::u64(3));
  // Keys are written in bytewise order, so "Mode" with its capital comes before "a", and 2^64 is
  // written in float form.
  std::string enc = encode(*m);
  EXPECT_NE(enc.find("{\"Mode\":\"\xf0\x9f\x98\x80/\",\"a\":null,\"b\":{\"a\":2,\"z\":3},"
                     "\"b2\":1.8446744073709552e19,\"c\":-9223372036854775808}"),
            std::string::npos);
}

TEST(Metadata, CanonicalRewrite) {
  Hash h = hash_of(0x11);
  std::string h_bytes(reinterpret_cast<const char*>(h.bytes.data()), 32);
  struct Case {
    const char* what;
    std::string in;
    std::string canonical;
  };
  // A4 83 00 is 420 in three bytes, 82 00 is second 1, and 80 00 is nsec 0. Flags 70 announce
  // precision 1 and zero records and streams; all are defaults, so all vanish. The first and third
  // records share ns and name, so the later value 3 wins and they come out ordered a then b. Flags
  // 57 carry owner numbers 5 and 6, user "u" and an empty group, which is kept because it is
  // present. Dropping the precision flag gives 47, and the repeated stream stays.
  const Case cases[] = {
      {"non-minimal numbers", bytes({0x00, 0xA4, 0x83, 0x00, 0x82, 0x00, 0x80, 0x00}),
       bytes({0x00, 0xA4, 0x03, 0x02, 0x00})},
      {"precision 1 given", bytes({0x10, 0, 0, 0, 1}), bytes({0x00, 0, 0, 0})},
      {"flags for empty parts", bytes({0x70, 0, 0, 0, 1, 0, 0}), bytes({0x00, 0, 0, 0})},
      {"empty extra object", head(0x80) + extra_part(" { } "), head(0x00)},
      {"known ns after code 0, records out of order and repeated",
       head(0x20) + bytes({3, 0, 11}) + "linux.xattr" + bytes({1, 'b', 1, '1'}) +
           bytes({1, 1, 'a', 1, '2'}) + bytes({1, 1, 'b', 1, '3'}),
       head(0x20) + bytes({2, 1, 1, 'a', 1, '2', 1, 1, 'b', 1, '3'})},
      {"owner with user and empty group, precision 1 given, streams repeated",
       bytes({0x57, 0, 5, 6, 1, 'u', 0, 0, 0, 1, 2, 7, 0}) + h_bytes + bytes({7, 0}) + h_bytes,
       bytes({0x47, 0, 5, 6, 1, 'u', 0, 0, 0, 2, 7, 0}) + h_bytes + bytes({7, 0}) + h_bytes},
  };
  for (const Case& c : cases) {
    size_t left = 99;
    auto m = decode_exact(c.in, &left);
    ASSERT_TRUE(m) << c.what;
    // left must be zero: the reader takes the whole lenient encoding, no more and no less.
    EXPECT_EQ(left, 0u) << c.what;
    EXPECT_EQ(hex_of(encode(*m)), hex_of(c.canonical)) << c.what;
  }
}

TEST(Metadata, BytesAfterAreLeft) {
  // The value is complete after four bytes, so read_metadata must stop there and leave EE FF.
  std::string in_bytes = bytes({0x00, 0, 0, 0, 0xEE, 0xFF});
  std::string_view in = in_bytes;
  ASSERT_TRUE(read_metadata(in));
  EXPECT_EQ(in, bytes({0xEE, 0xFF}));
}

// Generated metadata covering every part, with texts that need escapes and
// extra values of every kind, nested.
class Gen {
 public:
  // A fixed seed makes every run produce the same values, so a failing index can be reproduced.
  explicit Gen(uint64_t seed) : rng_(seed) {}

  // Uniform in [0, n); n must be at least 1.
  uint64_t below(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }
  bool coin() { return below(2) == 0; }

  // Mixes tiny values, values around the varint boundary at 128, values near UINT64_MAX that need
  // ten bytes, and arbitrary 64-bit values.
  uint64_t wide() {
    switch (below(4)) {
      case 0: return below(3);
      case 1: return below(300);
      case 2: return UINT64_MAX - below(3);
      default: return rng_();
    }
  }
  uint32_t u32() { return static_cast<uint32_t>(coin() ? below(3) : wide()); }

  std::string raw(size_t max) {
    std::string s(below(max + 1), '\0');
    for (char& c : s) c = static_cast<char>(below(256));
    return s;
  }

  // Up to three pieces are joined. They include texts that need JSON escapes, multibyte UTF-8,
  // well-known ns texts and a known key, so one generator serves ns texts, names and extra keys.
  std::string text() {
    static const char* const pieces[] = {"a", "b", "\"", "\\", "\n", "\x01", "\x1f", "\x7f",
                                         "/", "\xc3\xa9", "\xf0\x9f\x98\x80", "linux.xattr",
                                         "windows.ads", "mode"};
    std::string s;
    for (uint64_t i = below(4); i > 0; --i) s += pieces[below(std::size(pieces))];
    return s;
  }

  Timestamp timestamp() { return Timestamp{static_cast<int64_t>(wide()), u32()}; }

  // Past depth 3, below(7) leaves out the array and object cases, so nesting stays bounded.
  JsonValue json(int depth) {
    switch (below(depth > 3 ? 7 : 9)) {
      case 0: return JsonValue::null();
      case 1: return JsonValue::boolean(coin());
      case 2: return JsonValue::u64(wide());
      // The result is always negative, from -1 down to -INT64_MAX.
      case 3: return JsonValue::i64(-static_cast<int64_t>(below(INT64_MAX)) - 1);
      case 4: {
        // A value below 2^53 scaled by a power of two from 2^-100 to 2^99, so d is exact. About
        // one value in eight is replaced by a signed zero.
        double d = std::ldexp(static_cast<double>(rng_() >> 11), static_cast<int>(below(200)) - 100);
        if (coin()) d = -d;
        if (below(8) == 0) d = coin() ? 0.0 : -0.0;
        return JsonValue::f64(d);
      }
      case 5:
      case 6: return JsonValue::string(text());
      case 7: {
        JsonValue::Array a;
        for (uint64_t i = below(4); i > 0; --i) a.push_back(json(depth + 1));
        return JsonValue::array(std::move(a));
      }
      default: {
        JsonValue::Object o;
        for (uint64_t i = below(4); i > 0; --i) o.push_back({text(), json(depth + 1)});
        // Normalized because the reader returns nested objects normalized, and the property test
        // compares with ==.
        return JsonValue::object(std::move(o)).normalized();
      }
    }
  }

  Metadata metadata() {
    Metadata m;
    m.mode = u32();
    if (coin()) {
      Owner o{u32(), u32(), std::nullopt, std::nullopt};
      if (coin()) o.user = raw(4);
      if (coin()) o.group = raw(4);
      m.owner = o;
    }
    m.mtime = timestamp();
    if (coin()) m.btime = timestamp();
    // Half the time this is the default precision 1, which the writer leaves out.
    m.time_precision_ns = coin() ? 1 : u32();
    for (uint64_t i = below(4); i > 0; --i) m.records[{text(), raw(3)}] = raw(5);
    for (uint64_t i = below(3); i > 0; --i) {
      m.streams.push_back(NamedStream{text(), raw(3), hash_of(static_cast<uint8_t>(below(256)))});
    }
    // A repeated stream checks that streams are kept as a list, duplicates included.
    if (coin() && !m.streams.empty()) m.streams.push_back(m.streams.front());
    for (uint64_t i = below(4); i > 0; --i) {
      std::string key = text();
      // Known keys are skipped because write_metadata requires extra to hold none.
      if (!Metadata::is_known_key(key)) m.extra[key] = json(1);
    }
    return m;
  }

 private:
  std::mt19937_64 rng_;
};

TEST(Metadata, WriteReadWriteProperty) {
  // Each generated value must read back equal, use every byte, and write back to the same bytes.
  Gen gen(20240601);
  for (int i = 0; i < 2000; ++i) {
    Metadata m = gen.metadata();
    std::string enc = encode(m);
    size_t left = 99;
    auto back = decode_exact(enc, &left);
    ASSERT_TRUE(back) << i << ": " << hex_of(enc);
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(*back, m) << i;
    EXPECT_EQ(encode(*back), enc) << i;
  }
}

TEST(Metadata, TruncationSweep) {
  Gen gen(7);
  for (int i = 0; i < 200; ++i) {
    std::string enc = encode(gen.metadata());
    // Every strict prefix is tried, from empty up to one byte short.
    for (size_t len = 0; len < enc.size(); ++len) {
      size_t left = 0;
      auto m = decode_exact(std::string_view(enc).substr(0, len), &left);
      // The flags fix every part, so a prefix can never hold a whole value.
      EXPECT_FALSE(m) << i << " at " << len << ": " << hex_of(enc);
    }
  }
  // Contents and links cut short fail as well; a varint prefix never reads.
  std::string c;
  // The file content takes 1 tag byte, 32 hash bytes and ten bytes for UINT64_MAX, 43 in all; the
  // symlink follows it.
  write_content(c, Content::file(hash_of(1), UINT64_MAX));
  write_content(c, Content::symlink("target"));
  for (size_t len = 0; len < c.size(); ++len) {
    std::string part = c.substr(0, len);
    std::string_view in = part;
    auto first = read_content(in);
    // Below 43 bytes the first value is cut short. From 43 on it reads, and the symlink after it
    // is cut short, since len stays below the full size.
    if (len < 43) {
      EXPECT_FALSE(first) << len;
    } else {
      ASSERT_TRUE(first);
      EXPECT_FALSE(read_content(in)) << len;
    }
  }
}

}  // namespace
}  // namespace tolvo::protocol
