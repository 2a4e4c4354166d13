/*
 * Tests record_json's writers and readers. Generated records are written, their counted length is
 * compared with the text, and they are read back through both the text and the parsed-value entry;
 * rewriting must give the same text. Table-driven cases feed one input to both entries and compare
 * either the rewritten text or the error message. Further tests check error positions and key
 * paths, the nesting bound of a whole revision body, that known Metadata keys never land in extra,
 * and that ids and hashes decode as the hex decoder does.
 */
#include "protocol/record_json.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "protocol/base64.h"
#include "protocol/record_json_testing.h"

namespace tolvo::protocol {
namespace {

using testing::Gen;
using testing::parse_json;
using testing::read_text_entry;

// 64 hex digits for a hash and 32 for an id, the widths the fixed length counts below rely on.
constexpr char kHash[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr char kId[] = "0123456789abcdef0123456789abcdef";

// Writes x, checks the count, reads it back through both entries, and
// writes the result again.
template <typename T, typename Reader>
void check_round_trip(const T& x, Reader reader, bool text_entry = true) {
  // The counted length must equal the written length. The same value must come back from each
  // entry and re-encode unchanged, showing the written form is canonical.
  std::string text = to_json(x);
  ASSERT_EQ(json_len(x), text.size()) << text;
  if (text_entry) {
    // read_text_entry reads from JSON text. The text_entry flag skips this for readers that only
    // take a parsed value.
    auto got = read_text_entry<T>(text, reader);
    ASSERT_TRUE(got) << got.error().fmt() << "\n" << text;
    EXPECT_TRUE(*got == x) << text;
    EXPECT_EQ(to_json(*got), text);
  }
  // The parsed-value entry gets the same text, parsed first.
  JsonValue v = parse_json(text);
  auto got = reader(JsonIn::value(v));
  ASSERT_TRUE(got) << got.error().fmt() << "\n" << text;
  EXPECT_TRUE(*got == x) << text;
  EXPECT_EQ(to_json(*got), text);
}

// Padded base64 length: every started group of 3 bytes becomes 4 characters, e.g. n = 5 gives 4 *
// (7 / 3) = 8.
uint64_t b64_len(size_t n) { return 4 * ((n + 2) / 3); }

TEST(RecordJson, ContentRoundTripAndCount) {
  Gen g(1);
  for (int i = 0; i < 300; ++i) {
    Content c = g.content();
    check_round_trip(c, content_from_json);
    // 14 is the length of {"type":"dir"}. A symlink has 30 fixed bytes around its base64 target,
    // and a file 101 around the digits of its size.
    uint64_t want = 14;
    if (auto* s = c.symlink_if()) want = 30 + b64_len(s->target.size());
    if (auto* f = c.file_if()) want = 101 + json_u64_len(f->size);
    EXPECT_EQ(json_len(c), want);
  }
  // Edge values: an empty target, a default hash with size 0, and the largest size.
  for (const Content& c : {Content::symlink(""), Content::file(Hash{}, 0),
                           Content::file(Hash{}, UINT64_MAX)}) {
    check_round_trip(c, content_from_json);
  }
  EXPECT_EQ(to_json(Content::dir()), R"({"type":"dir"})");
}

TEST(RecordJson, MetadataRoundTripAndCount) {
  Gen g(2);
  for (int i = 0; i < 300; ++i) check_round_trip(g.metadata(), metadata_from_json);
  // A default-constructed Metadata must survive the round trip too.
  check_round_trip(Metadata{}, metadata_from_json);
}

TEST(RecordJson, PartsRoundTripAndCount) {
  Gen g(3);
  for (int i = 0; i < 100; ++i) {
    // uid and gid are cut to 32 bits to fit their fields. user and group are each set on a coin
    // toss, so both presence states occur.
    Owner o{static_cast<uint32_t>(g.number()), static_cast<uint32_t>(g.number()), {}, {}};
    if (g.coin()) o.user = g.bytes(7);
    if (g.coin()) o.group = g.bytes(7);
    check_round_trip(o, owner_from_json);
    check_round_trip(g.timestamp(), timestamp_from_json);
    check_round_trip(RecordWire{g.text(5), g.bytes(5), g.bytes(9)}, record_wire_from_json);
    check_round_trip(NamedStream{g.text(5), g.bytes(5), g.hash()}, named_stream_from_json);
  }
}

TEST(RecordJson, BodyLinkConflictRoundTripAndCount) {
  Gen g(4);
  for (int i = 0; i < 200; ++i) {
    RevisionBody b = g.body();
    check_round_trip(b, [](JsonIn in) { return revision_body_from_json(in); });
    // 24 bytes of framing around the content and metadata texts.
    EXPECT_EQ(json_len(b), 24 + json_len(b.content) + json_len(b.metadata));
    // The whole-text entry must read the body's own output as well.
    auto whole = revision_body_from_json(std::string_view(to_json(b)));
    ASSERT_TRUE(whole) << whole.error().fmt();
    EXPECT_TRUE(*whole == b);

    Link l = g.link();
    check_round_trip(l, link_from_json);
    // 55 fixed bytes around the base64 name.
    EXPECT_EQ(json_len(l), 55 + b64_len(l.name.bytes().size()));

    ConflictOf c = g.conflict_of();
    // false, because conflict references have only the parsed-value entry.
    check_round_trip(c, [](JsonIn in) { return conflict_of_from_json(in.value()); }, false);
    EXPECT_EQ(json_len(c), 101u);
  }
}

// Reads text through both entries. "=" + text: it reads and is written so;
// otherwise the expected message (without position).
struct ReadCase {
  std::string in;
  std::string want;             // both entries
  std::string want_value = "";  // the parsed-value entry, when it differs
};

// Each case runs twice, first as text, then as a parsed value. A result is rewritten with a
// leading "="; an error is reduced to its message without position. The optional also hook sees
// the input and a pointer to the result.
template <typename Reader>
void run_cases(const std::vector<ReadCase>& cases, Reader reader,
               std::function<void(const std::string&, const void*)> also = nullptr) {
  for (const ReadCase& c : cases) {
    for (bool text_entry : {true, false}) {
      // want_value, when set, replaces want for the parsed-value run only.
      std::string want = !text_entry && !c.want_value.empty() ? c.want_value : c.want;
      std::string got;
      JsonValue v;
      auto r = [&] {
        if (text_entry) {
          JsonReader jr(c.in);
          auto x = reader(JsonIn::text(jr));
          if (x) {
            // finish is checked only after a successful read, so leftover input becomes the case's
            // error without hiding the reader's own.
            auto f = jr.finish();
            if (!f) return decltype(x)(json_fail(std::move(f.error())));
          }
          return x;
        }
        v = parse_json(c.in);
        return reader(JsonIn::value(v));
      }();
      if (r) {
        got = "=" + to_json(*r);
        if (also) also(c.in, &*r);
      } else {
        got = r.error().message;
      }
      EXPECT_EQ(got, want) << (text_entry ? "text: " : "value: ") << c.in;
    }
  }
}

// A minimal valid Metadata with members appended, so each appended member must start with a comma.
std::string meta(std::string_view members) {
  return fmt::format(R"({{"mode":1,"mtime":{{"sec":0,"nsec":0}}{}}})", members);
}
// The expected output for meta: the writer adds time_precision_ns 1, and the appended members
// follow it in the writer's order.
std::string meta_out(std::string_view members) {
  return fmt::format(R"(={{"mode":1,"mtime":{{"sec":0,"nsec":0}},"time_precision_ns":1{}}})",
                     members);
}

// owner is expected between mode and mtime, where the writer places it.
std::string owner_out(std::string_view owner) {
  return fmt::format(R"(={{"mode":1,"owner":{},"mtime":{{"sec":0,"nsec":0}},"time_precision_ns":1}})",
                     owner);
}

TEST(RecordJson, MetadataReading) {
  const std::string ts = R"({"sec":0,"nsec":0})";
  // Each case gives the input, the rewritten text or message for both entries, and the
  // parsed-value result where the entries differ. The text-only difference here is extra data in
  // an array form, which the text entry reports as "trailing characters".
  std::vector<ReadCase> cases = {
      {R"({"mode":420,"mtime":{"sec":1,"nsec":2}})",
       R"(={"mode":420,"mtime":{"sec":1,"nsec":2},"time_precision_ns":1})"},
      // Optional, defaulted and list keys: absent, null, repeated.
      {meta(R"(,"owner":null,"btime":null)"), meta_out("")},
      {meta(R"(,"owner":null,"owner":{"uid":1,"gid":2})"), "duplicate field `owner`"},
      {meta(R"(,"records":null)"), "invalid type: null, expected a sequence"},
      {meta(R"(,"streams":null)"), "invalid type: null, expected a sequence"},
      {meta(R"(,"records":[],"streams":[])"), meta_out("")},
      {meta(R"(,"time_precision_ns":null)"), "invalid type: null, expected u32"},
      {meta(R"(,"time_precision_ns":0)"),
       R"(={"mode":1,"mtime":{"sec":0,"nsec":0},"time_precision_ns":0})"},
      {R"({"mode":1,"mtime":null})", "invalid type: null, expected struct Timestamp"},
      {R"({"mode":1,"mode":1,"mtime":{"sec":0,"nsec":0}})", "duplicate field `mode`"},
      {"{}", "missing field `mode`"},
      {R"({"mode":1})", "missing field `mtime`"},
      {R"({"Mode":1,"mtime":{"sec":0,"nsec":0}})", "missing field `mode`"},
      // A key spelled with an escape is the known key.
      {R"({"mod\u0065":1,"mtime":{"sec":0,"nsec":0}})", meta_out("")},
      {R"({"mod\u0065":1,"mode":1,"mtime":{"sec":0,"nsec":0}})", "duplicate field `mode`"},
      {"[1,{\"sec\":0,\"nsec\":0}]", "invalid type: sequence, expected struct Metadata"},
      {"null", "invalid type: null, expected struct Metadata"},
      // Integer edges.
      {R"({"mode":4294967295,"mtime":{"sec":-5,"nsec":1000000000}})",
       R"(={"mode":4294967295,"mtime":{"sec":-5,"nsec":1000000000},"time_precision_ns":1})"},
      {R"({"mode":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"mode":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"mode":420.0})", "invalid type: floating point `420.0`, expected u32"},
      {meta(R"(,"btime":{"sec":9223372036854775808,"nsec":0})"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {meta(R"(,"btime":{"sec":-0,"nsec":0})"),
       "invalid type: floating point `-0.0`, expected i64"},
      // Records: ordered by ns then name bytes, the last of equal keys wins.
      {meta(R"(,"records":[{"ns":"b","name":"","value":"AQ=="},{"ns":"ab","name":"","value":""},)"
            R"({"ns":"a","name":"AQA=","value":""},{"ns":"a","name":"AQ==","value":""},)"
            R"({"ns":"b","name":"","value":"Ag=="}])"),
       meta_out(R"(,"records":[{"ns":"a","name":"AQ==","value":""},)"
                R"({"ns":"a","name":"AQA=","value":""},{"ns":"ab","name":"","value":""},)"
                R"({"ns":"b","name":"","value":"Ag=="}])")},
      // Streams keep their order and repeats.
      {meta(fmt::format(R"(,"streams":[{{"ns":"x","name":"","manifest":"{0}"}},)"
                        R"(["x","","{0}"],{{"ns":"a","name":"","manifest":"{0}"}}])",
                        kHash)),
       meta_out(fmt::format(R"(,"streams":[{{"ns":"x","name":"","manifest":"{0}"}},)"
                            R"({{"ns":"x","name":"","manifest":"{0}"}},)"
                            R"({{"ns":"a","name":"","manifest":"{0}"}}])",
                            kHash))},
      // extra: after the known keys in key order; null kept; last wins;
      // nested maps sorted; numbers by class.
      {meta(R"(,"z":1,"b":null,"z":2,"m":{"y":1,"x":[{"d":1,"c":2}],"y":3})"),
       meta_out(R"(,"b":null,"m":{"x":[{"c":2,"d":1}],"y":3},"z":2)")},
      {meta(R"(,"f":1.0,"g":-0,"h":18446744073709551616,"i":-9223372036854775809,)"
            R"("j":1E2,"k":0.00001,"k2":1E-7,"l":-9223372036854775808)"),
       meta_out(R"(,"f":1.0,"g":-0.0,"h":1.8446744073709552e19,"i":-9.223372036854776e18,)"
                R"("j":100.0,"k":0.00001,"k2":1e-7,"l":-9223372036854775808)")},
      {meta(R"(,"\u0001\"":"a\nb\u0000")"), meta_out(R"(,"\u0001\"":"a\nb\u0000")")},
      // Parts.
      {meta(R"(,"owner":[1,2])"), owner_out(R"({"uid":1,"gid":2})")},
      {meta(R"(,"owner":[1,2,""])"), owner_out(R"({"uid":1,"gid":2,"user":""})")},
      {meta(R"(,"owner":[1,2,null,"YQ=="])"),
       owner_out(R"({"uid":1,"gid":2,"group":"YQ=="})")},
      {meta(R"(,"owner":[1])"), "invalid length 1, expected struct Owner with 4 elements"},
      {meta(R"(,"owner":[1,2,null,null,5])"), "trailing characters",
       "invalid length 5, expected 4 elements in sequence"},
      {meta(R"(,"owner":{"gid":2,"uid":1,"x":[[[]]],"user":null})"),
       owner_out(R"({"uid":1,"gid":2})")},
      {meta(R"(,"owner":{"uid":1})"), "missing field `gid`"},
      {meta(R"(,"owner":{"uid":1,"gid":2,"user":5})"),
       "invalid type: integer `5`, expected a string"},
      {meta(R"(,"btime":[1])"), "invalid length 1, expected struct Timestamp with 2 elements"},
      {meta(R"(,"btime":"x")"), "invalid type: string \"x\", expected struct Timestamp"},
      {meta(R"(,"records":[["a",""]])"),
       "invalid length 2, expected struct RecordWire with 3 elements"},
      {meta(R"(,"records":[["a","","AQ"]])"), "Invalid padding"},
      {meta(R"(,"records":[{"ns":"a","name":"","value":"","q":1}])"),
       meta_out(R"(,"records":[{"ns":"a","name":"","value":""}])")},
      {meta(R"(,"records":[{"ns":5,"name":"","value":""}])"),
       "invalid type: integer `5`, expected a string"},
      {meta(R"(,"streams":[["a",""]])"),
       "invalid length 2, expected struct NamedStream with 3 elements"},
      {meta(R"(,"streams":[["a","","00"]])"), "Invalid string length"},
  };
  // The hook checks every successful result: no key in extra may be one Metadata knows.
  run_cases(cases, [](JsonIn in) { return metadata_from_json(in); },
            [](const std::string& in, const void* p) {
              // A known key never lands in extra.
              for (const auto& [key, value] : static_cast<const Metadata*>(p)->extra) {
                EXPECT_FALSE(Metadata::is_known_key(key)) << key << " in " << in;
              }
            });
  // On text, a comma before the closing bracket of a part is its own fault.
  std::string trailing_comma = meta(R"(,"owner":[1,2,null,null,])");
  // Column 61 is the ']' right after the comma. The mode and mtime members take 36 bytes, then
  // ,"owner": (9) and [1,2,null,null, (15) bring the count to 60.
  JsonReader r(trailing_comma);
  auto bad = metadata_from_json(JsonIn::text(r));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().fmt(), "owner: trailing comma at line 1 column 61");
}

TEST(RecordJson, MetadataPositionsAndPaths) {
  // Reads through the text entry and formats errors with key path and position.
  auto err = [](std::string_view text) {
    auto r = read_text_entry<Metadata>(text, metadata_from_json);
    return r ? std::string("ok") : r.error().fmt();
  };
  // Column 43 is the closing quote of the second "mode" key, because the duplicate is caught
  // before its colon.
  EXPECT_EQ(err(R"({"mode":1,"mtime":{"sec":0,"nsec":0},"mode":2})"),
            "duplicate field `mode` at line 1 column 43");
  EXPECT_EQ(err("{\"mode\":1,\n\"mtime\":{\"sec\":0,\"nsec\":\"x\"}}"),
            "mtime.nsec: invalid type: string \"x\", expected u32 at line 2 column 27");
  // Column 10 is the closing brace, where a missing field is first known.
  EXPECT_EQ(err(R"({"mode":1})"), "missing field `mtime` at line 1 column 10");
  // A parse error inside an unknown key's value still carries that key as its path. Column 18 is
  // the '}' where a value was expected.
  EXPECT_EQ(err(R"({"mode":1,"x":[1,}])"), "x: expected value at line 1 column 18");
}

TEST(RecordJson, KnownKeysNeverReachExtra) {
  // Every known key, plain and with an escaped letter, beside unknown ones;
  // whatever reads must keep them out of extra.
  const char* known[] = {"mode", "owner", "mtime", "btime", "time_precision_ns", "records",
                         "streams"};
  for (const char* k : known) {
    std::string escaped = fmt::format("\\u{:04x}{}", static_cast<int>(k[0]), k + 1);
    for (const std::string& key : {std::string(k), escaped}) {
      // A valid value for each key; the optional keys take null.
      std::string value = std::string(k) == "mode"                ? "7"
                          : std::string(k) == "mtime"             ? R"({"sec":1,"nsec":1})"
                          : std::string(k) == "time_precision_ns" ? "3"
                          : std::string(k) == "records"           ? "[]"
                          : std::string(k) == "streams"           ? "[]"
                                                                  : "null";
      // The tested key comes after the unknown key "a" and before mode and mtime, so for those two
      // the later plain key is a second occurrence.
      std::string text = fmt::format(R"({{"a":1,"{}":{},"mode":1,"mtime":{{"sec":0,"nsec":0}}}})",
                                     key, value);
      for (bool text_entry : {true, false}) {
        JsonValue v = parse_json(text);
        auto m = text_entry ? read_text_entry<Metadata>(text, metadata_from_json)
                            : metadata_from_json(JsonIn::value(v));
        // mode and mtime must fail as duplicates. Every other key must read and leave only "a" in
        // extra.
        if (std::string(k) == "mode" || std::string(k) == "mtime") {
          ASSERT_FALSE(m) << text;
          EXPECT_EQ(m.error().message, fmt::format("duplicate field `{}`", k));
          continue;
        }
        ASSERT_TRUE(m) << m.error().fmt();
        EXPECT_EQ(m->extra.size(), 1u) << text;
        EXPECT_TRUE(m->extra.contains("a"));
      }
    }
  }
}

TEST(RecordJson, ContentReading) {
  const std::string h = kHash;
  // The canonical text of a file of size 5, which several cases reach from different forms.
  std::string file5 = R"(={"type":"file","manifest":")" + h + R"(","size":5})";
  // Covers object members in any order with the tag anywhere, array forms with the tag first, tag
  // errors winning over field errors, indexes only on a parsed value, and field errors.
  std::vector<ReadCase> cases = {
      {R"({"size":5,"manifest":")" + h + R"(","type":"file"})", file5},
      {R"({"type":"dir","target":"","size":1})", R"(={"type":"dir"})"},
      {R"({"target":"eA==","type":"symlink"})", R"(={"type":"symlink","target":"eA=="})"},
      {R"({"type":"symlink","target":""})", R"(={"type":"symlink","target":""})"},
      // Array forms.
      {R"(["file",")" + h + R"(",5])", file5},
      {R"(["dir"])", R"(={"type":"dir"})"},
      {R"(["symlink",""])", R"(={"type":"symlink","target":""})"},
      {R"(["dir",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["file",")" + h + R"("])",
       "invalid length 1, expected struct variant Content::File with 2 elements"},
      {R"(["file",")" + h + R"(",5,6])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["symlink","",1])", "invalid length 2, expected 1 element in sequence"},
      {R"(["symlink"])",
       "invalid length 0, expected struct variant Content::Symlink with 1 element"},
      {"[]", "missing field `type`"},
      {"{}", "missing field `type`"},
      {R"({"target":""})", "missing field `type`"},
      // Tag faults come before field faults.
      {R"({"size":"x","type":"File"})",
       "unknown variant `File`, expected one of `dir`, `symlink`, `file`"},
      {R"({"type":"DIR"})", "unknown variant `DIR`, expected one of `dir`, `symlink`, `file`"},
      {R"({"type":"dir","type":"dir"})", "duplicate field `type`"},
      {R"({"type":"x","type":"dir"})",
       "unknown variant `x`, expected one of `dir`, `symlink`, `file`"},
      {R"({"size":-1,"type":"file","type":"file"})", "duplicate field `type`"},
      {R"(["file",5])", "invalid type: integer `5`, expected a string"},
      // Tag values: an index only in a parsed value.
      {R"({"type":2,"manifest":")" + h + R"(","size":5})",
       "invalid type: integer `2`, expected variant identifier", file5},
      {R"({"type":0})", "invalid type: integer `0`, expected variant identifier",
       R"(={"type":"dir"})"},
      {R"({"type":3})", "invalid type: integer `3`, expected variant identifier",
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {R"([1,""])", "invalid type: integer `1`, expected variant identifier",
       R"(={"type":"symlink","target":""})"},
      {R"({"type":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"type":1.0})", "invalid type: floating point `1.0`, expected variant identifier"},
      {R"({"type":null})", "invalid type: null, expected variant identifier"},
      {R"({"type":["dir"]})", "invalid type: sequence, expected variant identifier"},
      // Wrong kinds of Content.
      {R"("dir")", "invalid type: string \"dir\", expected internally tagged enum Content"},
      {"null", "invalid type: null, expected internally tagged enum Content"},
      {"5", "invalid type: integer `5`, expected internally tagged enum Content"},
      // Fields.
      {R"({"type":"symlink"})", "missing field `target`"},
      {R"({"type":"symlink","target":"AA"})", "Invalid padding"},
      {R"({"type":"symlink","target":null})", "invalid type: null, expected a string"},
      {R"({"type":"file"})", "missing field `manifest`"},
      {R"({"type":"file","size":1})", "missing field `manifest`"},
      {R"({"type":"file","manifest":")" + h + R"("})", "missing field `size`"},
      {R"({"type":"file","manifest":")" + h + R"(","size":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"type":"file","manifest":")" + h + R"(","size":5.0})",
       "invalid type: floating point `5.0`, expected u64"},
      {R"({"type":"file","manifest":")" + h + R"(","size":-0})",
       "invalid type: floating point `-0.0`, expected u64"},
      {R"({"type":"file","manifest":")" + h + R"(","size":18446744073709551615})",
       R"(={"type":"file","manifest":")" + h + R"(","size":18446744073709551615})"},
      {R"({"type":"file","manifest":")" + h + R"(","size":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"type":"file","manifest":")" + h + R"(","size":1,"size":2})",
       "duplicate field `size`"},
  };
  run_cases(cases, content_from_json);
}

TEST(RecordJson, RevisionBodyReading) {
  const std::string dir = R"({"type":"dir"})";
  const std::string m = R"({"mode":1,"mtime":{"sec":0,"nsec":0}})";
  // Every successful case rewrites to this text, whatever the input order or form.
  const std::string out =
      R"(={"content":{"type":"dir"},"metadata":{"mode":1,"mtime":{"sec":0,"nsec":0},)"
      R"("time_precision_ns":1}})";
  // Unknown keys of the body are skipped. content's integer tag 0 is accepted only on the
  // parsed-value run.
  std::vector<ReadCase> cases = {
      {"{\"metadata\":" + m + ",\"content\":" + dir + "}", out},
      {"{\"content\":" + dir + ",\"metadata\":" + m + ",\"x\":[{}]}", out},
      {"[" + dir + "," + m + "]", out},
      {"{\"content\":" + dir + "}", "missing field `metadata`"},
      {"{}", "missing field `content`"},
      {"{\"content\":" + dir + ",\"content\":" + dir + "}", "duplicate field `content`"},
      {"[" + dir + "]", "invalid length 1, expected struct RevisionBody with 2 elements"},
      {"[" + dir + "," + m + ",1]", "trailing characters",
       "invalid length 3, expected 2 elements in sequence"},
      {"\"x\"", "invalid type: string \"x\", expected struct RevisionBody"},
      {"{\"content\":\"dir\",\"metadata\":" + m + "}",
       "invalid type: string \"dir\", expected internally tagged enum Content"},
      {"{\"content\":{\"type\":0},\"metadata\":" + m + "}",
       "invalid type: integer `0`, expected variant identifier", out},
  };
  run_cases(cases, [](JsonIn in) { return revision_body_from_json(in); });
}

TEST(RecordJson, RevisionBodyWholeText) {
  auto err = [](std::string_view text) {
    auto r = revision_body_from_json(text);
    return r ? std::string("ok") : r.error().fmt();
  };
  const std::string body =
      R"({"content":{"type":"dir"},"metadata":{"mode":1,"mtime":{"sec":0,"nsec":0}}})";
  // Whitespace, including CR and tab, is allowed on both sides.
  EXPECT_EQ(err(" \n" + body + " \r\n\t"), "ok");
  // The body is 75 bytes, so after the space the x stands at column 77.
  EXPECT_EQ(err(body + " x"), "trailing characters at line 1 column 77");
  // Empty input reports column 0; two spaces report column 2, after the whitespace.
  EXPECT_EQ(err(""), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(err("  "), "EOF while parsing a value at line 1 column 2");
  // A variant's field fault stands after the whole Content value.
  EXPECT_EQ(err(R"({"content":{"target":"AA","type":"symlink"},"metadata":{}})"),
            "content: Invalid padding at line 1 column 43");
  // A tag error is placed at the tag itself: column 20 is the 2. The metadata {} is never read, as
  // the first error ends reading.
  EXPECT_EQ(err(R"({"content":{"type":2},"metadata":{}})"),
            "content.type: invalid type: integer `2`, expected variant identifier at line 1 "
            "column 20");

  // Nesting: the body is level 1; the content's set-aside members and the
  // metadata's unknown keys count, skipped values do not.
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  auto with_extra = [&](int n) {
    return R"({"content":{"type":"dir"},"metadata":{"mode":1,"mtime":{"sec":0,"nsec":0},"x":)" +
           nested(n) + "}}";
  };
  // Inside metadata, an unknown key holding 125 nested arrays reads, and 126 exceed the limit.
  EXPECT_EQ(err(with_extra(125)), "ok");
  EXPECT_EQ(err(with_extra(126)).substr(0, 36), "metadata.x: recursion limit exceeded");
  auto with_set_aside = [&](int n) {
    return R"({"content":{"type":"dir","x":)" + nested(n) +
           R"(},"metadata":{"mode":1,"mtime":{"sec":0,"nsec":0}}})";
  };
  // The same bound holds for a member the content capture sets aside, since it is kept as a value.
  EXPECT_EQ(err(with_set_aside(125)), "ok");
  EXPECT_EQ(err(with_set_aside(126)).substr(0, 35), "content.x: recursion limit exceeded");
  // 5000 levels pass where the value is skipped: an unknown key of the body itself, or of a
  // Timestamp.
  EXPECT_EQ(err(R"({"x":)" + nested(5000) + "," + body.substr(1)), "ok");
  EXPECT_EQ(err(R"({"content":{"type":"dir"},"metadata":{"mode":1,"mtime":{"sec":0,"nsec":0,"x":)" +
                nested(5000) + "}}}"),
            "ok");
}

TEST(RecordJson, LinkAndConflictOf) {
  // The name errors come from read_name and appear the same on both entries.
  std::vector<ReadCase> links = {
      {"{}", "missing field `parent`"},
      {fmt::format(R"(["{}","YQ=="])", kId), fmt::format(R"(={{"parent":"{}","name":"YQ=="}})", kId)},
      {fmt::format(R"({{"name":"YQ==","parent":"{}"}})", kId),
       fmt::format(R"(={{"parent":"{}","name":"YQ=="}})", kId)},
      {fmt::format(R"(["{}"])", kId), "invalid length 1, expected struct Link with 2 elements"},
      {fmt::format(R"(["{}","YQ==",1])", kId), "trailing characters",
       "invalid length 3, expected 2 elements in sequence"},
      {fmt::format(R"({{"parent":"{}","name":""}})", kId), "empty name"},
      {fmt::format(R"({{"parent":"{}","name":"Lg=="}})", kId),
       "`.` and `..` are not entry names"},
      {"5", "invalid type: integer `5`, expected struct Link"},
  };
  run_cases(links, link_from_json);

  // Only the parsed-value entry exists, so the text is parsed first.
  auto conflict = [](std::string_view text) {
    JsonValue v = parse_json(text);
    auto r = conflict_of_from_json(v);
    return r ? to_json(*r) : r.error().message;
  };
  EXPECT_EQ(conflict("{}"), "missing field `object`");
  EXPECT_EQ(conflict(fmt::format(R"({{"object":"{}"}})", kId)),
            "missing field `competing_revision`");
  EXPECT_EQ(conflict(fmt::format(R"(["{0}","{0}",1])", kId)),
            "invalid length 3, expected 2 elements in sequence");
  EXPECT_EQ(conflict("null"), "invalid type: null, expected struct ConflictOf");
  EXPECT_EQ(conflict(fmt::format(R"(["{0}","{0}"])", kId)),
            fmt::format(R"({{"object":"{0}","competing_revision":"{0}"}})", kId));
}

// Ids and hashes are decoded quickly when well formed; every text must still
// give exactly the hex decoder's result, on both entries.
TEST(RecordJson, IdsAndHashesDecodeAsTheHexDecoder) {
  // 32 hex digits mixing lower and upper case.
  const std::string id = "0123456789abcdefABCDEF0123456789";
  // Lengths 31, 33, 34 and 0 around the valid 32.
  std::vector<std::string> texts = {id, id.substr(1), id + "0", id + "00", ""};
  // One bad character at the first, second, a middle and the last two positions. The set includes
  // characters just outside the digit and letter ranges.
  for (size_t at : {size_t{0}, size_t{1}, size_t{17}, size_t{30}, size_t{31}}) {
    for (char bad : {'g', 'G', '/', ':', '@', '`', ' ', 'x'}) {
      std::string t = id;
      t[at] = bad;
      texts.push_back(t);
    }
  }
  for (const std::string& t : texts) {
    // Doubling also gives 64-digit texts, the length of a hash, so each text is checked against
    // both decoders.
    for (const std::string& text : {t, t + t}) {
      auto want_id = Id::from_hex(text);
      auto want_hash = Hash::from_hex(text);
      std::string json = "\"" + text + "\"";
      JsonValue v = JsonValue::string(text);
      Id got_id;
      Hash got_hash;
      // The text entry reads a quoted JSON string; the parsed entry reads a string value.
      auto from_text = testing::read_text_entry<Id>(json, [&](JsonIn in) -> JsonResult<Id> {
        if (auto s = read_id(in, got_id); !s) return json_fail(std::move(s.error()));
        return got_id;
      });
      auto from_value = read_id(JsonIn::value(v), got_id);
      ASSERT_EQ(from_text.has_value(), want_id.has_value()) << text;
      ASSERT_EQ(from_value.has_value(), want_id.has_value()) << text;
      if (want_id) {
        EXPECT_EQ(*from_text, *want_id) << text;
        EXPECT_EQ(got_id, *want_id) << text;
      } else {
        // On failure, both messages must match the hex decoder's exactly.
        EXPECT_EQ(from_text.error().message, want_id.error()) << text;
        EXPECT_EQ(from_value.error().message, want_id.error()) << text;
      }
      // Hashes are checked only on the parsed-value entry.
      auto hash_status = read_hash(JsonIn::value(v), got_hash);
      ASSERT_EQ(hash_status.has_value(), want_hash.has_value()) << text;
      if (want_hash) EXPECT_EQ(got_hash, *want_hash) << text;
      else EXPECT_EQ(hash_status.error().message, want_hash.error()) << text;
    }
  }
}

}  // namespace
}  // namespace tolvo::protocol
