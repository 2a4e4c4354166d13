/*
 * Tests Manifest::from_json and to_json. A table of layouts is built with make(), written through
 * to_json and must be accepted or refused with the exact message. Hand-written texts check the
 * accepted JSON forms and the reader's messages with line and column. A million-deep nesting shows
 * that skipped values are handled without recursion. Generated manifests must come back as equal
 * values and identical text.
 */
#include "protocol/manifest.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolvo::protocol {
namespace {

// Serves both as a size and as an offset near the top of the 64-bit range, where a segment's end
// can overflow.
constexpr uint64_t kMax = UINT64_MAX;

// A hash whose bytes are all b.
Hash hash_of(uint8_t b) {
  Hash h;
  h.bytes.fill(b);
  return h;
}

// Segments given as offset and chunk lengths.
struct Seg {
  uint64_t offset;
  std::vector<uint32_t> lens;
};

// Chunk hashes come from one counter that starts at 1 and runs across all segments. The first
// chunk's bytes are all 01, the second's all 02, and so on. CanonicalText depends on this order.
Manifest make(uint64_t size, const std::vector<Seg>& segs, uint32_t v = 1) {
  Manifest m;
  m.v = v;
  m.size = size;
  uint8_t next = 1;
  for (const Seg& s : segs) {
    Segment seg;
    seg.offset = s.offset;
    for (uint32_t len : s.lens) seg.chunks.push_back(ChunkRef{hash_of(next++), len});
    m.segments.push_back(std::move(seg));
  }
  return m;
}

// The refusal's message, or "" when the text is accepted.
std::string refusal(std::string_view text) {
  // Returns the full fmt() text, so each table entry compares the kind's prefix and the detail at
  // once.
  auto r = Manifest::from_json(text);
  return r ? "" : r.error().fmt();
}

// 64 hex digits make the 32 bytes of a Hash. kChunkA is a 3-byte chunk in object form; it fits a
// segment at offset 0 in a manifest of size 3.
const std::string kHashA(64, 'a');
const std::string kChunkA = R"({"hash":")" + kHashA + R"(","len":3})";

TEST(ManifestTest, LayoutTable) {
  struct Case {
    const char* what;
    Manifest m;
    const char* want;  // "" for accepted
  };
  // These are the four inconsistent-layout messages, in the order from_json tests for them.
  const char* kOverlap = "manifest layout is inconsistent: segments overlap or are out of order";
  const char* kEmpty = "manifest layout is inconsistent: empty segment";
  const char* kOverflow = "manifest layout is inconsistent: segment overflows";
  const char* kPast = "manifest layout is inconsistent: segments extend past the file's size";
  // Worked ends: "lengths sum beyond 32 bits" is 2·(2^32−1)+2 = 2^33 from offset 0, which fits.
  // kMax−10+4+6 is exactly kMax and passes, while kMax−9+10 is 2^64 and overflows. In "overflow
  // found before a later overlap" the first segment fails before the second is ordered. In "size
  // checked against the last end only" the ends are 1 and then 9, and 9 > 5. In "empty second,
  // overlapping third" the second starts at 10, touches the first and stops at kEmpty before the
  // third is reached.
  const Case cases[] = {
      {"empty file", make(0, {}), ""},
      {"zeros only", make(100, {}), ""},
      {"huge sparse file", make(kMax, {}), ""},
      {"touching", make(15, {{0, {10}}, {10, {5}}}), ""},
      {"gaps before, between and after", make(40, {{5, {10}}, {20, {3, 2}}}), ""},
      {"zero-length chunk, next at the same offset", make(14, {{10, {0}}, {10, {4}}}), ""},
      {"ends exactly at size", make(20, {{4, {6, 10}}}), ""},
      {"lengths sum beyond 32 bits", make(kMax, {{0, {UINT32_MAX, UINT32_MAX, 2}}}), ""},
      {"ends at 2^64-1", make(kMax, {{kMax - 10, {4, 6}}}), ""},
      {"overlap by one byte", make(20, {{0, {10}}, {9, {1}}}), kOverlap},
      {"descending", make(20, {{10, {1}}, {0, {1}}}), kOverlap},
      {"empty first segment", make(20, {{0, {}}}), kEmpty},
      {"empty second, overlapping third", make(20, {{0, {10}}, {10, {}}, {5, {1}}}), kEmpty},
      {"ends at 2^64", make(kMax, {{kMax - 9, {10}}}), kOverflow},
      {"overflows on a later chunk", make(kMax, {{kMax - 9, {5, 0, 5}}}), kOverflow},
      {"overflow found before a later overlap", make(kMax, {{kMax, {1}}, {0, {1}}}), kOverflow},
      {"ends one past size", make(20, {{10, {11}}}), kPast},
      {"size checked against the last end only", make(5, {{0, {1}}, {9, {0}}}), kPast},
      {"version 2", make(0, {}, 2), "unsupported manifest version 2"},
      {"version 0", make(0, {}, 0), "unsupported manifest version 0"},
      {"largest version", make(0, {}, UINT32_MAX), "unsupported manifest version 4294967295"},
      {"version before layout", make(1, {{5, {10}}, {0, {}}}, 7), "unsupported manifest version 7"},
  };
  // Every case goes through to_json, so these cases also rely on the writer emitting refused
  // values as they stand.
  for (const Case& c : cases) {
    EXPECT_EQ(refusal(c.m.to_json()), c.want) << c.what;
  }
}

// Checks the fields of ManifestError directly, not just the fmt() text.
TEST(ManifestTest, RefusalKinds) {
  auto r = Manifest::from_json(make(0, {}, 3).to_json());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ManifestError::kUnsupportedVersion);
  EXPECT_EQ(r.error().version, 3u);

  r = Manifest::from_json(make(9, {{0, {}}}).to_json());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ManifestError::kInconsistent);
  EXPECT_EQ(r.error().detail, "empty segment");

  // A two-element array for a three-field record fails in the reader, so the kind is kInvalid, not
  // kInconsistent.
  r = Manifest::from_json("[1,0]");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ManifestError::kInvalid);
  EXPECT_EQ(r.error().detail,
            "invalid length 2, expected struct Manifest with 3 elements at line 1 column 5");
}

TEST(ManifestTest, AcceptedForms) {
  struct Case {
    const char* what;
    std::string text;
    Manifest want;
  };
  // The parsed hashes must match what make() gives the first chunk, so the texts use that chunk's
  // own formatted hash.
  const std::string h1 = make(0, {{0, {3}}}).segments[0].chunks[0].hash.fmt();
  const Case cases[] = {
      {"object form", R"({"v":1,"size":0,"segments":[]})", make(0, {})},
      {"keys in any order", R"({"segments":[],"size":7,"v":1})", make(7, {})},
      {"array form", "[1,7,[]]", make(7, {})},
      {"whitespace around every value",
       " \t\r\n{ \"v\" :\n1 , \"size\"\t:\r7,\"segments\" : [ ] }\n\t ", make(7, {})},
      {"nested records in array form", "[1,10,[[2,[[\"" + h1 + "\",3]]]]]", make(10, {{2, {3}}})},
      {"mixed forms",
       R"({"v":1,"size":10,"segments":[[2,[{"len":3,"hash":")" + h1 + R"("}]]]})",
       make(10, {{2, {3}}})},
      {"hash in upper case",
       R"({"v":1,"size":10,"segments":[{"offset":2,"chunks":[{"hash":")" +
           std::string(64, 'A').replace(0, 2, "01") + R"(","len":3}]}]})",
       [] {
         // An upper-case hex text reads as the same bytes as lower case: here 01 followed by 31
         // bytes of AA.
         Manifest m = make(10, {{2, {3}}});
         m.segments[0].chunks[0].hash = hash_of(0xAA);
         m.segments[0].chunks[0].hash.bytes[0] = 0x01;
         return m;
       }()},
      {"unknown keys with any value, keys byte-exact",
       R"({"V":2,"x":{"a":[1,{"b":null}],"c":"d"},"x":1.5e3,"v":1,"size":0,"segments":[],"z":true})",
       make(0, {})},
      {"unknown keys inside segments and chunks",
       R"({"v":1,"size":10,"segments":[{"n":[],"offset":2,"chunks":[{"hash":")" + h1 +
           R"(","extra":{},"len":3}]}]})",
       make(10, {{2, {3}}})},
      {"largest numbers",
       R"({"v":1,"size":18446744073709551615,"segments":[{"offset":18446744073709551615,"chunks":[{"hash":")" +
           h1 + R"(","len":0}]}]})",
       make(kMax, {{kMax, {0}}})},
  };
  // r.error() is read only when r has failed, inside the assertion's message.
  for (const Case& c : cases) {
    auto r = Manifest::from_json(c.text);
    ASSERT_TRUE(r) << c.what << ": " << r.error().fmt();
    EXPECT_EQ(*r, c.want) << c.what;
  }
}

// Each text fails while parsing, so the message carries the reader's position. Missing fields are
// reported where their object closes.
TEST(ManifestTest, JsonRefusalsWithPositions) {
  struct Case {
    std::string text;
    const char* want;  // after "manifest is not valid: "
  };
  // Further traces: {"v":2,"segments":[]} reports the missing size, not the version, because the
  // JSON must succeed first. -0, 1.0 and 1e0 are read as floats and refused for u32.
  // 18446744073709551616 is above u64 and reads as a float. Hashes of 62 digits, or with a 'g',
  // fail at the hash's string.
  const Case cases[] = {
      // Grammar.
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n\t ", "EOF while parsing a value at line 2 column 2"},
      {"x", "expected value at line 1 column 1"},
      {R"({"v":1 "size":0})", "expected `,` or `}` at line 1 column 8"},
      {R"({"v":1,"size":0,"segments":[)", "EOF while parsing a list at line 1 column 28"},
      {R"({"v":1,"size":0,"segments":[])", "EOF while parsing an object at line 1 column 29"},
      {R"({"x":[1 2],"v":1,"size":0,"segments":[]})", "expected `,` or `]` at line 1 column 9"},
      {"{\n  \"v\": 1,\n  \"size\": x\n}", "expected value at line 3 column 11"},
      {R"({"v":1,"size":0,"segments":[],"x":[[{]]]})", "key must be a string at line 1 column 38"},
      {R"({"v":1,"size":0,"segments":[]} {})", "trailing characters at line 1 column 32"},
      {"{\"v\":1,\"size\":0,\"segments\":[]}\n\n  1", "trailing characters at line 3 column 3"},
      // Missing and repeated keys.
      {"{}", "missing field `v` at line 1 column 2"},
      {R"({"v":1,"segments":[]})", "missing field `size` at line 1 column 21"},
      {R"({"v":2,"segments":[]})", "missing field `size` at line 1 column 21"},
      {R"({"size":0,"v":1})", "missing field `segments` at line 1 column 16"},
      {R"({"v":1,"size":0,"size":0,"segments":[]})", "duplicate field `size` at line 1 column 22"},
      {R"({"v":1,"size":0,"segments":[],"segments":[]})",
       "duplicate field `segments` at line 1 column 40"},
      {R"({"v":1,"size":0,"segments":[{"chunks":[]}]})",
       "missing field `offset` at line 1 column 41"},
      {R"({"v":1,"size":9,"segments":[{"offset":0,"chunks":[{"len":3}]}]})",
       "missing field `hash` at line 1 column 59"},
      // Array forms.
      {"[1,0]", "invalid length 2, expected struct Manifest with 3 elements at line 1 column 5"},
      {"[]", "invalid length 0, expected struct Manifest with 3 elements at line 1 column 2"},
      {"[1,0,[],4]", "trailing characters at line 1 column 9"},
      {"[1,0,[],]", "trailing comma at line 1 column 9"},
      {"[1,0,[[5]]]", "invalid length 1, expected struct Segment with 2 elements at line 1 column 9"},
      {"[1,0,[[5,[[\"" + kHashA + "\"]]]]]",
       "invalid length 1, expected struct ChunkRef with 2 elements at line 1 column 78"},
      // Wrong kinds.
      {R"("x")", "invalid type: string \"x\", expected struct Manifest at line 1 column 3"},
      {"null", "invalid type: null, expected struct Manifest at line 1 column 4"},
      {R"({"v":1,"size":0,"segments":{}})",
       "invalid type: map, expected a sequence at line 1 column 27"},
      {R"({"v":1,"size":0,"segments":[7]})",
       "invalid type: integer `7`, expected struct Segment at line 1 column 29"},
      {R"({"v":1,"size":0,"segments":[{"offset":0,"chunks":"no"}]})",
       "invalid type: string \"no\", expected a sequence at line 1 column 53"},
      // Numbers.
      {R"({"v":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 7"},
      {R"({"v":-0})", "invalid type: floating point `-0.0`, expected u32 at line 1 column 7"},
      {R"({"v":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 8"},
      {R"({"v":1e0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 8"},
      {R"({"v":"1"})", "invalid type: string \"1\", expected u32 at line 1 column 8"},
      {R"({"v":[1]})", "invalid type: sequence, expected u32 at line 1 column 5"},
      {R"({"v":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
      {R"({"v":1,"size":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 34"},
      {R"({"v":1,"size":-5})", "invalid value: integer `-5`, expected u64 at line 1 column 16"},
      {R"([1,0,[[0,[[")" + kHashA + R"(",4294967296]]]]])",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 88"},
      // Hashes.
      {"[1,0,[[0,[[\"abc\",1]]]]]", "Odd number of digits at line 1 column 16"},
      {"[1,0,[[0,[[\"" + std::string(62, 'a') + "\",1]]]]]",
       "Invalid string length at line 1 column 75"},
      {"[1,0,[[0,[[\"" + std::string(63, 'a') + "g\",1]]]]]",
       "Invalid character 'g' at position 63 at line 1 column 77"},
      {"[1,0,[[0,[[1,1]]]]]", "invalid type: integer `1`, expected a string at line 1 column 12"},
      {"[1,0,[[0,[[[" + std::string(200, '[') + "]]]]]]",
       "invalid type: sequence, expected a string at line 1 column 11"},
  };
  // Every want is given without its prefix; the prefix is added here.
  for (const Case& c : cases) {
    EXPECT_EQ(refusal(c.text), std::string("manifest is not valid: ") + c.want) << c.text;
  }
}

// A recursive skip would overflow the stack on this; the reader's skip keeps
// its own.
TEST(ManifestTest, DeeplyNestedUnknownValues) {
  // A million levels of arrays and of one-key objects are built to test skipping of unknown
  // values.
  const size_t kDepth = 1'000'000;
  std::string arrays = std::string(kDepth, '[') + std::string(kDepth, ']');
  std::string objects;
  for (size_t i = 0; i < kDepth; ++i) objects += R"({"a":)";
  objects += "0" + std::string(kDepth, '}');

  // The deep arrays sit under the unknown key x before the real fields, and the text is still
  // accepted.
  EXPECT_EQ(refusal(R"({"x":)" + arrays + R"(,"v":1,"size":0,"segments":[]})"), "");
  // Deep inside the manifest's own records: skipped values are not counted
  // against the nesting limit.
  EXPECT_EQ(refusal(R"({"v":1,"size":3,"segments":[{"offset":0,"y":)" + objects +
                    R"(,"chunks":[)" + kChunkA + "]}]}"),
            "");
  // Unclosed at the end of the text: refused, still without recursion.
  std::string open = R"({"x":)" + std::string(kDepth, '[');
  // An unclosed nest is refused at the end of the text, so the column equals the text's length.
  EXPECT_EQ(refusal(open), "manifest is not valid: EOF while parsing a list at line 1 column " +
                               std::to_string(open.size()));
}

// Checks the exact canonical bytes, including numbers above 32 bits.
TEST(ManifestTest, CanonicalText) {
  Manifest m = make(0, {{0, {3, 0}}, {10, {4294967295u}}});
  // 4294967305 is 2^32+9. The second segment starts at 10 with a chunk of 4294967295, so it ends
  // exactly at this size.
  m.size = 4294967305u;
  // The last hash byte differs from the rest, so the test shows each byte keeps its place and is
  // written in lower case.
  m.segments[0].chunks[0].hash.bytes[31] = 0xEF;
  auto repeat = [](const char* two, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += two;
    return s;
  };
  const std::string want =
      R"({"v":1,"size":4294967305,"segments":[{"offset":0,"chunks":[{"hash":")" +
      repeat("01", 31) + R"(ef","len":3},{"hash":")" + repeat("02", 32) +
      R"(","len":0}]},{"offset":10,"chunks":[{"hash":")" + repeat("03", 32) +
      R"(","len":4294967295}]}]})";
  EXPECT_EQ(m.to_json(), want);
  EXPECT_EQ(make(0, {}).to_json(), R"({"v":1,"size":0,"segments":[]})");
  // A value that would be refused is still written as it stands.
  EXPECT_EQ(make(0, {{5, {}}}, 9).to_json(),
            R"({"v":9,"size":0,"segments":[{"offset":5,"chunks":[]}]})");

  // Any accepted form comes back in the one canonical text.
  auto r = Manifest::from_json(" [1 , 0, [ ] ] ");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->to_json(), R"({"v":1,"size":0,"segments":[]})");
  // Upper-case hex, the array form, keys out of order and an unknown key all come back as the one
  // canonical text.
  r = Manifest::from_json("{\"x\":[],\"segments\":[[0,[[\"" + std::string(64, 'F') +
                          "\",7]]]],\"size\":7,\"v\":1}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->to_json(), R"({"v":1,"size":7,"segments":[{"offset":0,"chunks":[{"hash":")" +
                              std::string(64, 'f') + R"(","len":7}]}]})");
}

// Random manifests must survive to_json then from_json as equal values with identical text. The
// fixed seed makes every run check the same 200 manifests.
TEST(ManifestTest, RoundTripOfGeneratedManifests) {
  std::mt19937_64 rng(12345);
  for (int iter = 0; iter < 200; ++iter) {
    Manifest m;
    // About a third of the runs start within 1000 to 1999 bytes below kMax; the rest start below
    // 1000.
    uint64_t pos = rng() % 3 == 0 ? kMax - (rng() % 1000) - 1000 : rng() % 1000;
    const bool high = pos > kMax / 2;
    int nseg = static_cast<int>(rng() % 5);
    for (int s = 0; s < nseg; ++s) {
      Segment seg;
      // An offset equal to pos makes a segment touch the previous one; a larger offset leaves a
      // gap of up to 49 bytes.
      seg.offset = pos + (rng() % 2 == 0 ? 0 : rng() % 50);
      uint64_t end = seg.offset;
      int nchunks = 1 + static_cast<int>(rng() % 4);
      for (int c = 0; c < nchunks; ++c) {
        ChunkRef ref;
        for (auto& b : ref.hash.bytes) b = static_cast<uint8_t>(rng());
        // High runs keep lengths below 40. At most 4 segments of 49 gap plus 4·39 bytes add up to
        // 820, below the 1000 bytes of room, so no end overflows. Low runs take either a full
        // 32-bit length or 0 to 15.
        ref.len = high ? static_cast<uint32_t>(rng() % 40)
                       : static_cast<uint32_t>(rng() >> (rng() % 2 == 0 ? 32 : 60));
        end += ref.len;
        seg.chunks.push_back(ref);
      }
      pos = end;
      m.segments.push_back(std::move(seg));
    }
    // High runs set the size to the last end exactly, so the size cannot overflow. Low runs add up
    // to 99 bytes of trailing zeros.
    m.size = pos + (high ? 0 : rng() % 100);
    const std::string text = m.to_json();
    auto back = Manifest::from_json(text);
    ASSERT_TRUE(back) << text << ": " << back.error().fmt();
    EXPECT_EQ(*back, m);
    // Writing the value read back must reproduce the original bytes, which is what gives a stored
    // manifest a stable hash.
    EXPECT_EQ(back->to_json(), text);
  }
}

}  // namespace
}  // namespace tolvo::protocol
