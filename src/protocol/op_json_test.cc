/*
 * Tests the JSON form of operations: the exact length json_len predicts against the written text,
 * round trips through the parsed-value and list entries, the message for each kind of malformed
 * operation, the path a fault gets inside a commit body, and whether op_from_json's direct reading
 * of text matches op_from_json_whole case by case. Fixed tables check hand-counted lengths and
 * messages, while seeded Gen generators and OpMutator supply random and damaged operations.
 * read_as_text, read_as_value, commit_error and read_commit are the harnesses, each turning one
 * read into a single comparable string.
 */
#include "protocol/op_json.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "protocol/record_json_testing.h"

namespace tolvo::protocol {
namespace {

using testing::Gen;
using testing::parse_json;

// The text forms the reader takes for an Id (32 hex digits) and for a Hash (64), used inside
// hand-written operations.
constexpr char kId[] = "0123456789abcdef0123456789abcdef";
constexpr char kHash[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// An Id with every byte set to b, so each test id has a fixed, recognisable text form.
Id id(uint8_t b) {
  Id x;
  x.bytes.fill(b);
  return x;
}
// A link under id(9); the result of Name::make is dereferenced unchecked, so callers pass only
// names it accepts.
Link link(std::string name) { return Link{id(9), *Name::make(std::move(name))}; }
// A file body with a default Hash, size 12345 and default Metadata; the tests add json_len(body)
// rather than count it by hand.
RevisionBody body() { return RevisionBody{Content::file(Hash{}, 12345), Metadata{}}; }

TEST(OpJson, CountTable) {
  const RevisionBody b = body();
  const Link l = link("a");
  const Link l2 = link("longer name");
  // Records are counted by their own json_len, so the fixed numbers below cover only each
  // operation's own keys and punctuation.
  const uint64_t B = json_len(b), L = json_len(l), L2 = json_len(l2);
  struct Case {
    Op op;
    uint64_t want;
  };
  // Fixed parts traced from the text: a link op is {"op":"link", (13), "object":" (10), 32 digits,
  // ", (2), "link": (7) and } (1), giving 65. An unlink base adds ,"base":" (9) + 32 + " (1) = 42,
  // and restored_from and conflict_of are counted the same way. A note's also adds ,"also":[ and ]
  // (10) plus 34 per quoted id and a comma between ids, so 9 + 35n.
  const Case cases[] = {
      {Op{OpCreate{id(1), id(2), b, l, std::nullopt}}, 121 + B + L},
      {Op{OpCreate{id(1), id(2), b, l, ConflictOf{id(3), id(4)}}}, 121 + B + L + 116},
      {Op{OpLink{id(1), l}}, 65 + L},
      {Op{OpUnlink{id(1), l, std::nullopt}}, 67 + L},
      {Op{OpUnlink{id(1), l, id(5)}}, 67 + L + 42},
      {Op{OpMove{id(1), l, l2}}, 71 + L + L2},
      {Op{OpUpdate{id(1), id(2), id(3), b, std::nullopt}}, 155 + B},
      {Op{OpUpdate{id(1), id(2), id(3), b, id(4)}}, 155 + B + 51},
      {Op{OpNote{id(1), "", {}}}, 67},
      {Op{OpNote{id(1), "hello", {id(2)}}}, 67 + 5 + 35 + 9},
      {Op{OpNote{id(1), "hello", {id(2), id(3)}}}, 67 + 5 + 2 * 35 + 9},
      // A line feed and a quote add one each, the byte 0x01 five.
      {Op{OpNote{id(1), "\n\"\x01", {}}}, 67 + 3 + 1 + 1 + 5},
  };
  // Both the counter and the writer must reach the table's value, so a drift in either one shows
  // which side moved.
  for (const Case& c : cases) {
    std::string text = to_json(c.op);
    EXPECT_EQ(json_len(c.op), c.want) << text;
    EXPECT_EQ(text.size(), c.want) << text;
  }
  // With the name "a" written as base64 "YQ==", a link record is 59 bytes, so this pins 65 + 59 as
  // an absolute number rather than as a sum of json_len calls.
  EXPECT_EQ(json_len(Op{OpLink{id(1), l}}), 124u);
  EXPECT_EQ(to_json(Op{OpNote{id(1), "\n\"\x01", {}}}),
            fmt::format(R"({{"op":"note","object":"{}","text":"\n\"\u0001"}})", id(1).fmt()));
  // The optional base is written last, after the link, in declared order.
  EXPECT_EQ(to_json(Op{OpUnlink{id(1), l, id(5)}}),
            fmt::format(R"({{"op":"unlink","object":"{}","link":{},"base":"{}"}})", id(1).fmt(),
                        to_json(l), id(5).fmt()));

  // An empty list is "[]", length 2; for two operations the lengths add up, with 2 for the
  // brackets and 1 for the comma between them.
  std::vector<Op> none;
  EXPECT_EQ(ops_to_json(none), "[]");
  EXPECT_EQ(ops_json_len(none), 2u);
  std::vector<Op> two = {cases[0].op, cases[9].op};
  EXPECT_EQ(ops_json_len(two), cases[0].want + cases[9].want + 3);
  EXPECT_EQ(ops_to_json(two).size(), ops_json_len(two));
}

TEST(OpJson, RoundTripAndCount) {
  // A fixed seed keeps the 400 generated operations the same on every run.
  Gen g(7);
  std::vector<Op> all;
  for (int i = 0; i < 400; ++i) {
    Op op = g.op();
    std::string text = to_json(op);
    ASSERT_EQ(json_len(op), text.size()) << text;
    // Reads through the parsed-value entry; the list read below goes through text, so both entries
    // are exercised on the same operations.
    JsonValue v = parse_json(text);
    auto from_value = op_from_json(JsonIn::value(v));
    ASSERT_TRUE(from_value) << from_value.error().fmt() << "\n" << text;
    EXPECT_TRUE(*from_value == op) << text;
    // Writing the read operation again must give identical bytes, not just an equal Op.
    EXPECT_EQ(to_json(*from_value), text);
    all.push_back(std::move(op));
  }
  std::string list = ops_to_json(all);
  EXPECT_EQ(ops_json_len(all), list.size());
  auto back = ops_from_json(list);
  ASSERT_TRUE(back) << back.error().fmt();
  EXPECT_TRUE(*back == all);
  EXPECT_EQ(ops_to_json(*back), list);
}

TEST(OpJson, RejectionText) {
  // A rejection carries only its kind's name and the object, never the message that OpReject::fmt
  // builds.
  EXPECT_EQ(to_json(OpReject{OpReject::Kind::kStaleBase, id(0xab)}),
            fmt::format(R"({{"reject":"stale_base","object":"{}"}})", id(0xab).fmt()));
  EXPECT_EQ(to_json(OpReject{OpReject::Kind::kReservedName, id(0)}),
            R"({"reject":"reserved_name","object":"00000000000000000000000000000000"})");
}

// One operation read as the only element of a list (text) and from its
// parsed value. "=" + text: it reads and is written so; otherwise the
// message.
struct ReadCase {
  std::string in;
  std::string want;
  // Empty means the value entry must give the same result as the text entry; no case in Reading
  // sets it.
  std::string want_value = "";  // when the parsed-value entry differs
};

// Reads op as the only element of a list through ops_from_json and returns the message alone,
// without path or position, so that both entries can be compared against one expected string.
std::string read_as_text(const std::string& op) {
  auto r = ops_from_json("[" + op + "]");
  if (!r) return r.error().message;
  return "=" + to_json(r->at(0));
}

// Parses op first and then reads the value, so syntax is settled before the operation reader ever
// sees it.
std::string read_as_value(const std::string& op) {
  JsonValue v = parse_json(op);
  auto r = op_from_json(JsonIn::value(v));
  if (!r) return r.error().message;
  return "=" + to_json(*r);
}

TEST(OpJson, Reading) {
  const std::string L = fmt::format(R"({{"parent":"{}","name":"YQ=="}})", kId);
  const std::string M = R"({"mode":1,"mtime":{"sec":0,"nsec":0}})";
  // B leaves time_precision_ns out, so the readers give it 1; Bout is the written form that shows
  // that field, and every accepted case with a body expects Bout.
  const std::string B = R"({"content":{"type":"dir"},"metadata":)" + M + "}";
  const std::string Bout =
      R"({"content":{"type":"dir"},"metadata":{"mode":1,"mtime":{"sec":0,"nsec":0},)"
      R"("time_precision_ns":1}})";
  // Fills the named holes in a pattern; doubled braces stand for literal ones.
  auto f = [&](std::string_view pattern) {
    return fmt::format(fmt::runtime(pattern), fmt::arg("id", kId), fmt::arg("L", L),
                       fmt::arg("B", B), fmt::arg("Bout", Bout), fmt::arg("h", kHash));
  };
  const std::string link_out = f(R"(={{"op":"link","object":"{id}","link":{L}}})");
  // The tail of every unknown-tag message, listing the kinds in Kind's order.
  const std::string variants = "expected one of `create`, `link`, `unlink`, `move`, `update`, `note`";
  std::vector<ReadCase> cases = {
      // Tag handling.
      {f(R"({{"object":"{id}","link":{L},"op":"link"}})"), link_out},
      {R"({"op":"Create"})", "unknown variant `Create`, " + variants},
      {R"({"op":"NOTE"})", "unknown variant `NOTE`, " + variants},
      {R"({"op":"lin\u006b","object":5})", "invalid type: integer `5`, expected a string"},
      {R"({"op":0})", "invalid type: integer `0`, expected variant identifier"},
      {R"({"op":null})", "invalid type: null, expected variant identifier"},
      {R"({"op":{}})", "invalid type: map, expected variant identifier"},
      {R"({"op":"link","op":"link"})", "duplicate field `op`"},
      {R"({"op":"x","op":"link"})", "unknown variant `x`, " + variants},
      {R"({"object":5,"op":"nope"})", "unknown variant `nope`, " + variants},
      {R"({"object":5,"op":"link","op":"link"})", "duplicate field `op`"},
      {"{}", "missing field `op`"},
      {"[]", "missing field `op`"},
      {R"({"Op":"link"})", "missing field `op`"},
      {R"("create")", "invalid type: string \"create\", expected internally tagged enum Op"},
      {"null", "invalid type: null, expected internally tagged enum Op"},
      {"5", "invalid type: integer `5`, expected internally tagged enum Op"},
      // Fields in object form.
      {f(R"({{"op":"create","object":"{id}"}})"), "missing field `revision`"},
      {f(R"({{"op":"create","body":{B},"link":{L}}})"), "missing field `object`"},
      {f(R"({{"op":"update","object":"{id}","revision":"{id}","body":{B}}})"),
       "missing field `base`"},
      {f(R"({{"op":"move","object":"{id}","to":{L}}})"), "missing field `from`"},
      {f(R"({{"op":"note","object":"{id}"}})"), "missing field `text`"},
      {f(R"({{"op":"link","object":"{id}","object":"{id}","link":{L}}})"),
       "duplicate field `object`"},
      {f(R"({{"op":"link","object":"{id}","text":"x","zz":[[1,{{}}]],"text":1,"link":{L}}})"),
       link_out},
      // Null semantics.
      {f(R"({{"op":"unlink","object":"{id}","link":{L},"base":null}})"),
       f(R"(={{"op":"unlink","object":"{id}","link":{L}}})")},
      {f(R"({{"op":"update","object":"{id}","base":null,"revision":"{id}","body":{B}}})"),
       "invalid type: null, expected a string"},
      {f(R"({{"op":"note","object":"{id}","text":"t","also":null}})"),
       "invalid type: null, expected a sequence"},
      {f(R"({{"op":"note","object":"{id}","text":"t"}})"),
       f(R"(={{"op":"note","object":"{id}","text":"t"}})")},
      {f(R"({{"op":"note","object":"{id}","text":"t","also":[]}})"),
       f(R"(={{"op":"note","object":"{id}","text":"t"}})")},
      {f(R"({{"op":"note","object":"{id}","text":"t","also":["{id}",5]}})"),
       "invalid type: integer `5`, expected a string"},
      {f(R"({{"op":"note","object":"{id}","text":5}})"),
       "invalid type: integer `5`, expected a string"},
      {f(R"({{"op":"create","object":"{id}","revision":"{id}","body":{B},"link":{L},)"
         R"("conflict_of":null}})"),
       f(R"(={{"op":"create","object":"{id}","revision":"{id}","body":{Bout},"link":{L}}})")},
      {f(R"({{"op":"update","object":"{id}","base":"{id}","revision":"{id}","body":{B},)"
         R"("restored_from":null}})"),
       f(R"(={{"op":"update","object":"{id}","base":"{id}","revision":"{id}","body":{Bout}}})")},
      // Array forms, optional tails.
      {f(R"(["link","{id}",{L}])"), link_out},
      {f(R"(["link","{id}"])"), "invalid length 1, expected struct variant Op::Link with 2 elements"},
      {f(R"(["link","{id}",{L},1])"), "invalid length 3, expected 2 elements in sequence"},
      {f(R"(["create","{id}","{id}",{B},{L}])"),
       f(R"(={{"op":"create","object":"{id}","revision":"{id}","body":{Bout},"link":{L}}})")},
      {f(R"(["create","{id}","{id}",{B},{L},null])"),
       f(R"(={{"op":"create","object":"{id}","revision":"{id}","body":{Bout},"link":{L}}})")},
      {f(R"(["create","{id}","{id}",{B},{L},["{id}","{id}"]])"),
       f(R"(={{"op":"create","object":"{id}","revision":"{id}","body":{Bout},"link":{L},)"
         R"("conflict_of":{{"object":"{id}","competing_revision":"{id}"}}}})")},
      {f(R"(["create","{id}","{id}",{B}])"),
       "invalid length 3, expected struct variant Op::Create with 5 elements"},
      {f(R"(["unlink","{id}",{L}])"), f(R"(={{"op":"unlink","object":"{id}","link":{L}}})")},
      {f(R"(["unlink","{id}",{L},null])"), f(R"(={{"op":"unlink","object":"{id}","link":{L}}})")},
      {f(R"(["unlink","{id}"])"),
       "invalid length 1, expected struct variant Op::Unlink with 3 elements"},
      {f(R"(["move","{id}",{L}])"),
       "invalid length 2, expected struct variant Op::Move with 3 elements"},
      {f(R"(["update","{id}","{id}","{id}",{B}])"),
       f(R"(={{"op":"update","object":"{id}","base":"{id}","revision":"{id}","body":{Bout}}})")},
      {f(R"(["update","{id}",null,"{id}",{B}])"), "invalid type: null, expected a string"},
      {f(R"(["update","{id}"])"),
       "invalid length 1, expected struct variant Op::Update with 5 elements"},
      {f(R"(["note","{id}","t"])"), f(R"(={{"op":"note","object":"{id}","text":"t"}})")},
      {f(R"(["note","{id}","t",null])"), "invalid type: null, expected a sequence"},
      {f(R"(["note","{id}","t",[],1])"), "invalid length 4, expected 3 elements in sequence"},
      {f(R"(["note","{id}"])"), "invalid length 1, expected struct variant Op::Note with 3 elements"},
      {R"(["Create"])", "unknown variant `Create`, " + variants},
      {R"([0])", "invalid type: integer `0`, expected variant identifier"},
      // Records inside go through their parsed-value entries.
      {f(R"(["update","{id}","{id}","{id}",[{{"type":2,"manifest":"{h}","size":1}},{{"mode":1,)"
         R"("mtime":[0,0]}}]])"),
       f(R"(={{"op":"update","object":"{id}","base":"{id}","revision":"{id}","body":{{)"
         R"("content":{{"type":"file","manifest":"{h}","size":1}},"metadata":{{"mode":1,)"
         R"("mtime":{{"sec":0,"nsec":0}},"time_precision_ns":1}}}}}})")},
      {f(R"(["update","{id}","{id}","{id}",[{{"type":"dir"}},{{"mode":1,"mtime":[0,0]}},1]])"),
       "invalid length 3, expected 2 elements in sequence"},
      {f(R"(["link","{id}",["{id}","YQ==",1]])"),
       "invalid length 3, expected 2 elements in sequence"},
      {f(R"(["link","{id}",["{id}",""]])"), "empty name"},
  };
  // Every case is read both ways; the cases with records inside (content tag 2 read as file, mtime
  // as [sec,nsec], an empty name) show that the text and value entries share the parsed-value
  // record readers.
  for (const ReadCase& c : cases) {
    EXPECT_EQ(read_as_text(c.in), c.want) << "text: " << c.in;
    EXPECT_EQ(read_as_value(c.in), c.want_value.empty() ? c.want : c.want_value)
        << "value: " << c.in;
  }
}

TEST(OpJson, ListReading) {
  // Formats the full error, path and position included, unlike read_as_text.
  auto err = [](std::string_view text) {
    auto r = ops_from_json(text);
    return r ? fmt::format("ok {}", r->size()) : r.error().fmt();
  };
  EXPECT_EQ(err("[]"), "ok 0");
  EXPECT_EQ(err(" \n\t[ ]\r\n "), "ok 0");
  // The column counts the bytes read on the line: "[] x" fails on its fourth byte, an empty text
  // at 0 and three spaces at 3.
  EXPECT_EQ(err("[] x"), "trailing characters at line 1 column 4");
  EXPECT_EQ(err(""), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(err("   "), "EOF while parsing a value at line 1 column 3");
  EXPECT_EQ(err("{}"), "invalid type: map, expected a sequence at line 1 column 0");
  // The unknown tag is refused as soon as its string ends, at byte 10, before the unfinished list
  // is noticed; the path [0].op names the element and the key.
  EXPECT_EQ(err("[{\"op\":\"x\"},"), "[0].op: unknown variant `x`, expected one of `create`, "
                                     "`link`, `unlink`, `move`, `update`, `note` at line 1 column 10");

  // Nesting counts everything inside an operation, skipped members too: the
  // list is level 1, the operation level 2.
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  // A note whose unknown key zz holds the nested arrays, closed by the "}]" appended below.
  std::string op = fmt::format(R"({{"op":"note","object":"{}","text":"","zz":)", kId);
  // List and operation are levels 1 and 2, so 125 arrays make 127 levels and pass, while 126 make
  // 128 and fail; only the first 30 characters are compared, which leaves out the position.
  EXPECT_EQ(err("[" + op + nested(125) + "}]"), "ok 1");
  EXPECT_EQ(err("[" + op + nested(126) + "}]").substr(0, 30), "[0].zz: recursion limit exceed");
}

// The paths of faults in a commit body, where operations sit under "ops".
std::string commit_error(std::string_view third) {
  // A record reader for a body with the single key "ops", under the type name the messages use.
  static const FieldTable fields("struct CommitRequest", {{"ops"}});
  std::string link = fmt::format(R"({{"parent":"{}","name":"YQ=="}})", kId);
  std::string good = fmt::format(R"({{"op":"link","object":"{}","link":{}}})", kId, link);
  // Two good link operations come first, so the index 2 in a fault's path shows the fault is
  // placed at the third.
  std::string text = fmt::format(R"({{"ops":[{0},{0},{1}]}})", good, third);
  std::vector<Op> ops;
  // read_json_text, read_record and read_list nest as a commit handler's reader would, with
  // op_from_json reading each element from the text.
  auto s = read_json_text(text, [&](JsonIn in) {
    return read_record(in, fields, [&](size_t, JsonIn v) {
      return read_list(v, [&](JsonIn e) -> JsonStatus {
        auto op = op_from_json(e);
        // The operation's error is handed back unchanged, so its path and position survive.
        if (!op) return json_fail(std::move(op.error()));
        ops.push_back(std::move(*op));
        return {};
      });
    });
  });
  if (s) return "ok";
  std::string out = s.error().fmt();
  // Cuts off the position, leaving the path and the message.
  return out.substr(0, out.find(" at line"));
}

TEST(OpJson, CommitBodyPaths) {
  struct Case {
    std::string third;
    std::string want;
  };
  const std::string variants = "expected one of `create`, `link`, `unlink`, `move`, `update`, `note`";
  // A fault met while a key or element is being read stands under it: ".?" before a key is known,
  // ".op" for the tag, "[0]" for an array tag, ".x" inside a skipped value. Field faults, and the
  // framing faults listed, stand at ops[2] itself.
  const Case cases[] = {
      {R"({"op":"link",})", "ops[2].?: trailing comma"},
      {R"({"op":"link" "object":1})", "ops[2].?: expected `,` or `}`"},
      {R"({"op":"link",5:1})", "ops[2].?: key must be a string"},
      {R"({"op":"Create"})", "ops[2].op: unknown variant `Create`, " + variants},
      {R"({"x":1,"op":7})", "ops[2].op: invalid type: integer `7`, expected variant identifier"},
      {R"(["Create"])", "ops[2][0]: unknown variant `Create`, " + variants},
      {R"(["link",[1,}])", "ops[2][1]: expected value"},
      {R"({"op":"link","x":[1,}})", "ops[2].x: expected value"},
      {R"({"op":"link"})", "ops[2]: missing field `object`"},
      {R"({"op" "link"})", "ops[2]: expected `:`"},
      {R"({"op":"link","op":"link"})", "ops[2]: duplicate field `op`"},
      {R"({"object":1})", "ops[2]: missing field `op`"},
      {R"(["link" 1])", "ops[2]: expected `,` or `]`"},
      {R"({"op":"link","object":5})", "ops[2]: invalid type: integer `5`, expected a string"},
      {fmt::format(R"(["link","{}"])", kId), "ops[2]: invalid length 1, expected struct variant Op::Link with 2 elements"},
  };
  for (const Case& c : cases) EXPECT_EQ(commit_error(c.third), c.want) << c.third;
}

// The direct reading of operations on text must give what capturing each
// operation whole gives: the same Op, or the same refusal with the same
// message, position and path. Operations generated and written, then
// mutated in their parsed form (keys dropped, repeated, moved, renamed,
// values of the wrong kind, nulls, array forms, tags as integers, deep
// unknown values) and in their bytes, are read both ways as the third of
// three operations in a commit body.
class OpMutator {
 public:
  explicit OpMutator(Gen& g) : g_(g) {}

  // Starts from the written form of a valid op, applies zero to three changes to its parsed form
  // and writes it back; one time in six it also damages the bytes, so that syntax faults get
  // compared too.
  std::string mutate(const Op& op) {
    JsonValue v = parse_json(to_json(op));
    for (uint64_t n = g_.below(4); n > 0; --n) mutate_somewhere(v, 0);
    std::string text;
    JsonAppender w(text);
    w.value(v);
    if (g_.below(6) == 0) mutate_bytes(text);
    return text;
  }

 private:
  // Values of every JSON kind, plus strings that pass or nearly pass as a tag, an id or a name;
  // the last one is 32 characters but holds a 'g', so it is no hex id.
  JsonValue odd_value() {
    switch (g_.below(12)) {
      case 0: return JsonValue::null();
      case 1: return JsonValue::boolean(g_.coin());
      case 2: return JsonValue::u64(g_.below(4));
      case 3: return JsonValue::i64(-1);
      case 4: return JsonValue::f64(1.5);
      case 5: return JsonValue::string("Create");
      case 6: return JsonValue::string(kId);
      case 7: return JsonValue::string("YQ==");
      case 8: return JsonValue::array({});
      case 9: return JsonValue::object({});
      // 130 nested arrays go past the nesting limit that ListReading shows, while 3 stay well
      // under it.
      case 10: return nested(g_.below(3) == 0 ? 130 : 3);
      default: return JsonValue::string("0123456789abcdefg123456789abcdef");
    }
  }

  // Wraps the integer 1 in depth single-element arrays.
  static JsonValue nested(int depth) {
    JsonValue v = JsonValue::u64(1);
    for (int i = 0; i < depth; ++i) v = JsonValue::array(JsonValue::Array{std::move(v)});
    return v;
  }

  // One change at this value or, as often, somewhere below it.
  void mutate_somewhere(JsonValue& v, int depth) {
    // A coin flip decides whether to descend; the depth cap of 8 and empty containers stop the
    // descent, and then the current value is changed.
    if ((v.is_object() || v.is_array()) && depth < 8 && g_.coin()) {
      size_t n = v.is_object() ? v.as_object().size() : v.as_array().size();
      if (n > 0) {
        size_t i = g_.below(n);
        mutate_somewhere(v.is_object() ? v.as_object()[i].value : v.as_array()[i], depth + 1);
        return;
      }
    }
    mutate_here(v);
  }

  void mutate_here(JsonValue& v) {
    if (v.is_object()) {
      auto& o = v.as_object();
      // For an empty object only case 5, the insertion, is taken, since every other case indexes
      // o[i].
      size_t i = o.empty() ? 0 : g_.below(o.size());
      switch (o.empty() ? 5 : g_.below(8)) {
        case 0: o.erase(o.begin() + static_cast<ptrdiff_t>(i)); return;
        // Repeats a member, which yields duplicate-key faults when the key is a known one.
        case 1: o.insert(o.begin() + static_cast<ptrdiff_t>(g_.below(o.size() + 1)), o[i]); return;
        case 2: {  // move a member elsewhere
          JsonMember m = o[i];
          o.erase(o.begin() + static_cast<ptrdiff_t>(i));
          o.insert(o.begin() + static_cast<ptrdiff_t>(g_.below(o.size() + 1)), std::move(m));
          return;
        }
        // "Op" is a wrongly cased tag key, so the real tag goes missing; "zz" is an unknown key.
        case 3: o[i].key = g_.coin() ? "zz" : "Op"; return;
        case 4: o[i].value = odd_value(); return;
        case 5:
          o.insert(o.begin() + static_cast<ptrdiff_t>(g_.below(o.size() + 1)),
                   JsonMember{g_.coin() ? "zz" : "type", odd_value()});
          return;
        // Takes the values in their current order, so the result has a tag first only when op was
        // still the first member.
        case 6: {  // the array form: the values in order
          JsonValue::Array a;
          for (JsonMember& m : o) a.push_back(std::move(m.value));
          v = JsonValue::array(std::move(a));
          return;
        }
        default: o[i].value = JsonValue::null(); return;
      }
    }
    if (v.is_array()) {
      auto& a = v.as_array();
      // An empty array can only grow.
      switch (a.empty() ? 1 : g_.below(4)) {
        case 0: a.pop_back(); return;
        case 1: a.push_back(odd_value()); return;
        case 2: a[g_.below(a.size())] = JsonValue::null(); return;
        default: a[g_.below(a.size())] = odd_value(); return;
      }
    }
    // Scalars are replaced outright.
    v = odd_value();
  }

  void mutate_bytes(std::string& text) {
    // Bytes that matter to JSON syntax; sizeof less one leaves out the terminating NUL.
    static const char kBytes[] = ",:[]{}\"0n\\ ";
    // at may equal the size, so an insertion may append and a truncation may keep everything.
    size_t at = g_.below(text.size() + 1);
    switch (g_.below(3)) {
      case 0: if (at < text.size()) text.erase(at, 1); return;
      case 1: text.insert(at, 1, kBytes[g_.below(sizeof kBytes - 1)]); return;
      default: text.resize(at); return;
    }
  }

  Gen& g_;
};

// "ok" and the operations written back, or the refusal in full.
std::string read_commit(std::string_view text, bool whole) {
  // The same commit-body reader as in commit_error, so both operation readers meet identical
  // surroundings.
  static const FieldTable fields("struct CommitRequest", {{"ops"}});
  std::vector<Op> ops;
  auto s = read_json_text(text, [&](JsonIn in) {
    return read_record(in, fields, [&](size_t, JsonIn v) {
      return read_list(v, [&](JsonIn e) -> JsonStatus {
        // whole picks the reference reader; everything else about the read stays the same.
        auto op = whole ? op_from_json_whole(e) : op_from_json(e);
        if (!op) return json_fail(std::move(op.error()));
        ops.push_back(std::move(*op));
        return {};
      });
    });
  });
  if (!s) {
    const JsonError& e = s.error();
    // The class, the full message with position, and the path all go into the string, so a
    // difference in any of them fails the comparison.
    return fmt::format("{} {} {}", e.cls == JsonError::Class::kSyntax ? "syntax" : "shape", e.fmt(),
                       e.path.fmt());
  }
  // Accepted lists are compared by their written form.
  return "ok " + ops_to_json(ops);
}

TEST(OpJson, DirectReadingMatchesWholeCapture) {
  Gen g(11);
  OpMutator mutator(g);
  int accepted = 0;
  for (int i = 0; i < 4000; ++i) {
    Op first = g.op();
    // One in eight third operations is left intact; the first two are always valid, so any fault
    // comes from the third.
    std::string third = i % 8 == 0 ? to_json(g.op()) : mutator.mutate(g.op());
    std::string text = "{\"ops\":[" + to_json(first) + "," + to_json(g.op()) + "," + third + "]}";
    std::string direct = read_commit(text, false);
    // ASSERT stops at the first mismatch and prints the text that caused it.
    ASSERT_EQ(direct, read_commit(text, true)) << text;
    accepted += direct.starts_with("ok");
  }
  // Both outcomes must be well represented for the comparison to mean much.
  EXPECT_GT(accepted, 800) << accepted;
  EXPECT_LT(accepted, 3200) << accepted;
}

// Values nested in keys that are skipped count against the nesting limit as
// they do when the operation is captured whole, at every level of it.
TEST(OpJson, DirectReadingNestingLimit) {
  const std::string L = fmt::format(R"({{"parent":"{}","name":"YQ=="}})", kId);
  // Depths on both sides of the limit, for a deep value placed directly in the operation and for
  // one placed a level further down, inside its link.
  for (int depth : {120, 122, 123, 124, 125, 126}) {
    std::string deep = std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']');
    for (std::string op : {
             fmt::format(R"({{"op":"link","object":"{}","link":{},"zz":{}}})", kId, L, deep),
             fmt::format(R"({{"op":"link","object":"{}","link":{{"parent":"{}","zz":{},"name":"YQ=="}}}})",
                         kId, kId, deep),
         }) {
      std::string text = "{\"ops\":[" + op + "]}";
      EXPECT_EQ(read_commit(text, false), read_commit(text, true)) << depth;
    }
  }
  // Bytes that are no UTF-8 in a skipped value: refused as by the capture.
  std::string text = fmt::format(
      "{{\"ops\":[{{\"op\":\"link\",\"object\":\"{}\",\"link\":{{\"parent\":\"{}\",\"zz\":\"\xff\",\"name\":\"YQ==\"}}}}]}}",
      kId, kId);
  // A lone 0xff byte in a skipped string must be refused as a syntax fault by both readers.
  EXPECT_EQ(read_commit(text, false), read_commit(text, true));
  EXPECT_TRUE(read_commit(text, false).starts_with("syntax")) << read_commit(text, false);
}

}  // namespace
}  // namespace tolvo::protocol
