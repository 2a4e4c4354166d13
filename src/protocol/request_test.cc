/*
 * Tests the request layer through small record types built on read_record and FieldTable. Each
 * case compares the exact status, message, field path and line/column that a refusal carries. Body
 * cases go through from_json_body or read_json_text. Content-type and check-order cases use
 * is_json_content_type and read_json_body, with lambdas in place of a body reader. Query cases go
 * through read_query and the five query records. Helpers flatten results to strings, empty on
 * success, so table-driven cases can compare with EXPECT_EQ and print the failing input.
 */
#include "protocol/request.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tolvo::protocol {
namespace {

using P = FieldTable::Presence;

// Stand-ins for records of later modules: an Id as 32 hex digits, a name as a
// non-empty text.
JsonStatus read_id_standin(JsonIn in, std::string& out) {
  // Accepts any JSON string of exactly 32 characters without checking its digits. The returned
  // message becomes the fault text, so "ab" gives "Invalid string length". Non-strings are refused
  // by read_text_as itself, as the integer and sequence cases below show.
  return read_text_as(in, [&](std::string& s) -> std::optional<std::string> {
    if (s.size() != 32) return "Invalid string length";
    out = s;
    return std::nullopt;
  });
}

struct Link {
  std::string parent, name;
};
// Entry order gives the callback index: 0 is parent and 1 is name. Neither has a presence, and the
// cases show such fields are required.
const FieldTable kLinkFields("struct Link", {{"parent"}, {"name"}});
JsonStatus read_link(JsonIn in, Link& out) {
  return read_record(in, kLinkFields, [&](size_t f, JsonIn v) -> JsonStatus {
    if (f == 0) return read_id_standin(v, out.parent);
    // Any non-empty string is accepted as a name; the empty one is refused with the message the
    // to.name case expects.
    return read_text_as(v, [&](std::string& s) -> std::optional<std::string> {
      if (s.empty()) return "empty name";
      out.name = s;
      return std::nullopt;
    });
  });
}

struct MoveRequest {
  std::string object;
  Link from, to;
  // Has the static signature read_json_body requires of T. Index 0 reads the id, and 1 and 2 share
  // read_link but write to from or to.
  static std::expected<MoveRequest, RequestRejection> from_json_body(std::string_view body) {
    MoveRequest m;
    auto r = protocol::from_json_body(body, [&](JsonIn in) {
      return read_record(in, kFields, [&](size_t f, JsonIn v) -> JsonStatus {
        if (f == 0) return read_id_standin(v, m.object);
        return read_link(v, f == 1 ? m.from : m.to);
      });
    });
    if (!r) return std::unexpected(r.error());
    return m;
  }
  // Defined after the struct. Its order (object, from, to) is also the order a body given as a
  // positional array must follow.
  static const FieldTable kFields;
};
const FieldTable MoveRequest::kFields("struct MoveRequest", {{"object"}, {"from"}, {"to"}});

struct SignIn {
  std::optional<std::string> token, ticket;
  static std::expected<SignIn, RequestRejection> from_json_body(std::string_view body) {
    // Both fields are optional, so "{}" and "[]" succeed and a one-element array fills only token.
    static const FieldTable fields("struct SignIn", {{"token", P::kOptional}, {"ticket", P::kOptional}});
    SignIn s;
    auto r = protocol::from_json_body(body, [&](JsonIn in) {
      return read_record(in, fields, [&](size_t f, JsonIn v) -> JsonStatus {
        // read_optional turns JSON null into an empty optional, as the token:null case shows.
        return read_optional(v, f == 0 ? s.token : s.ticket, read_text);
      });
    });
    if (!r) return std::unexpected(r.error());
    return s;
  }
};

struct HashList {
  std::vector<std::string> hashes;
  std::vector<JsonValue> extra;
  static std::expected<HashList, RequestRejection> from_json_body(std::string_view body) {
    // hashes is required, and a null list is a shape fault rather than an empty list.
    static const FieldTable fields("struct HashList", {{"hashes"}});
    HashList h;
    auto r = protocol::from_json_body(body, [&](JsonIn in) {
      return read_record(in, fields, [&](size_t, JsonIn v) -> JsonStatus {
        return read_list_of(v, h.hashes, read_id_standin);
      });
    });
    if (!r) return std::unexpected(r.error());
    return h;
  }
};

struct Numbers {
  uint32_t a = 0;
  uint64_t b = 0;
  int64_t c = 0;
  bool d = false;
};
// Calls read_json_text directly, so the result is the bare JSON error text with no status or kind
// prefix.
std::string read_numbers(std::string_view text) {
  static const FieldTable fields("struct Numbers", {{"a"}, {"b"}, {"c"}, {"d"}});
  Numbers n;
  auto r = read_json_text(text, [&](JsonIn in) {
    return read_record(in, fields, [&](size_t f, JsonIn v) -> JsonStatus {
      switch (f) {
        case 0: return read_u32(v, n.a);
        case 1: return read_u64(v, n.b);
        case 2: return read_i64(v, n.c);
        default: return read_bool(v, n.d);
      }
    });
  });
  return r ? "" : r.error().fmt();
}

// Prefixes the status code to the full reply text, so the expected strings read like "422 Failed
// to ...".
std::string body_error(std::string_view body) {
  auto r = MoveRequest::from_json_body(body);
  if (r) return "";
  return fmt::format("{} {}", r.error().status(), r.error().text());
}

// Exactly 32 characters, the only length read_id_standin accepts.
constexpr const char* kId = "0123456789abcdef0123456789abcdef";

TEST(RecordFrame, MoveRequestFormsAndFaults) {
  // Keys arrive out of table order, an unknown "zz" holding nested arrays is skipped, and "from"
  // is given positionally as [parent, name]. All three forms must read successfully.
  std::string good = fmt::format(R"({{"to":{{"parent":"{0}","name":"b"}},"zz":[[[{{}}]]],)"
                                 R"("object":"{0}","from":["{0}","a"]}})",
                                 kId);
  auto m = MoveRequest::from_json_body(good);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->from.name, "a");
  EXPECT_EQ(m->to.name, "b");

  const std::string link = fmt::format(R"({{"parent":"{}","name":"n"}})", kId);
  const std::string obj = fmt::format("\"{}\"", kId);
  struct Case {
    std::string body;
    std::string want;
  };
  const std::string shape = "422 Failed to deserialize the JSON body into the target type: ";
  const std::string syntax = "400 Failed to parse the request body as JSON: ";
  // Faults are reported in reading order. "{} x" fails on the missing field at the closing brace,
  // column 2, before the x is reached. In the array cases an id string is 34 columns and a link is
  // 56. So "[obj,link]" fails on length at its ']' in column 93, a fourth element starts at column
  // 151, and "[obj,link,link" ends at column 149. A syntax fault inside a skipped unknown value,
  // as in "a", still fails with 400 and carries that key's path. A shape fault, as in to.parent,
  // wins over a later grammar fault. A path ending in "?" marks a comma followed by no key.
  const Case cases[] = {
      {"", syntax + "EOF while parsing a value at line 1 column 0"},
      {"{}", shape + "missing field `object` at line 1 column 2"},
      {"{} x", shape + "missing field `object` at line 1 column 2"},
      {"\"x\"", shape + "invalid type: string \"x\", expected struct MoveRequest at line 1 column 3"},
      {"nul", syntax + "EOF while parsing a value at line 1 column 3"},
      {"7", shape + "invalid type: integer `7`, expected struct MoveRequest at line 1 column 1"},
      {"{\"object\":" + obj + ",\"object\":1}",
       shape + "duplicate field `object` at line 1 column 53"},
      {"{\"object\":5}",
       shape + "object: invalid type: integer `5`, expected a string at line 1 column 11"},
      {"{\"object\":[1]}",
       shape + "object: invalid type: sequence, expected a string at line 1 column 10"},
      {"{\"object\":\"ab\"}", shape + "object: Invalid string length at line 1 column 14"},
      {"{\"object\":" + obj + ",\"from\":" + link + ",\"to\":{\"parent\":\"" + kId +
           "\",\"name\":\"\"}}",
       shape + "to.name: empty name at line 1 column 168"},
      {"{\"to\":{\"parent\":1,}}", shape + "to.parent: invalid type: integer `1`, expected a string at line 1 column 17"},
      {"{\"to\":{\"name\":\"x\",}}", syntax + "to.?: trailing comma at line 1 column 19"},
      {"{\"to\":{\"name\":\"x\"}}", shape + "to: missing field `parent` at line 1 column 18"},
      {"{\"to\" {}}", syntax + "expected `:` at line 1 column 7"},
      {"{\"a\":1,}", syntax + "trailing comma at line 1 column 8"},
      {"{\"a\":[1,}", syntax + "a: expected value at line 1 column 9"},
      {"[" + obj + ",[\"" + kId + "\"]]",
       shape + "[1]: invalid length 1, expected struct Link with 2 elements at line 1 column 72"},
      {"[" + obj + "," + link + "]",
       shape + "invalid length 2, expected struct MoveRequest with 3 elements at line 1 column 93"},
      {"[" + obj + "," + link + "," + link + "," + link + "]",
       syntax + "trailing characters at line 1 column 151"},
      {"[" + obj + "," + link + "," + link + ",]", syntax + "trailing comma at line 1 column 151"},
      {"[" + obj + "," + link + "," + link + " 1]",
       syntax + "trailing characters at line 1 column 151"},
      {"[" + obj + "," + link + "," + link, syntax + "EOF while parsing a list at line 1 column 149"},
      {"[" + obj + "1]", syntax + "expected `,` or `]` at line 1 column 36"},
  };
  // The body is streamed with each failure so the offending input is shown.
  for (const Case& c : cases) EXPECT_EQ(body_error(c.body), c.want) << c.body;
}

TEST(RecordFrame, NestingCountsReadValuesOnly) {
  // 200-deep arrays under an unknown key are skipped without the count.
  std::string skipped = "{\"zz\":" + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_EQ(body_error(skipped), "422 Failed to deserialize the JSON body into the target type: "
                                 "missing field `object` at line 1 column 407");
  // A read value: the record counts as 1, so 127 levels in total pass and
  // the 128th does not.
  static const FieldTable fields("struct Any", {{"v"}});
  // Reads the single field "v" with read_any, so every nested level is actually read and counted.
  auto read = [](const std::string& text) {
    JsonValue v;
    auto r = from_json_body(text, [&](JsonIn in) {
      return read_record(in, fields, [&](size_t, JsonIn x) { return read_any(x, v); });
    });
    return r ? std::string() : fmt::format("{} {}", r.error().status(), r.error().description());
  };
  // Subtracts one because the enclosing record counts as a level of its own.
  auto deep = [](int levels) {
    return "{\"v\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  EXPECT_EQ(read(deep(127)), "");
  // The 5 columns of "{\"v\":" plus 127 brackets put the refused 128th level at column 132.
  // Exceeding nesting is reported as a grammar fault, 400.
  EXPECT_EQ(read(deep(128)), "400 v: recursion limit exceeded at line 1 column 132");
}

TEST(RecordFrame, TrailingText) {
  // Trailing spaces, tabs, CR and LF are allowed after the record.
  EXPECT_TRUE(SignIn::from_json_body("{} \t\r\n"));
  for (auto [body, want] : {std::pair{"{} x", "trailing characters at line 1 column 4"},
                            std::pair{"{\n}\n  x", "trailing characters at line 3 column 3"},
                            std::pair{"{}{}", "trailing characters at line 1 column 3"}}) {
    auto r = SignIn::from_json_body(body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status(), 400);
    EXPECT_EQ(r.error().description(), want);
  }
}

TEST(RecordFrame, ListPaths) {
  std::string body = fmt::format(R"({{"hashes":["{0}","{0}","x"]}})", kId);
  auto r = HashList::from_json_body(body);
  ASSERT_FALSE(r);
  // An id is 34 columns, so the third element "x" ends at column 84, and the path gives its index
  // 2.
  EXPECT_EQ(r.error().text(), "Failed to deserialize the JSON body into the target type: "
                              "hashes[2]: Invalid string length at line 1 column 84");
  // The outer array is the record read positionally and the inner empty array is its hashes list.
  auto ok = HashList::from_json_body("[[]]");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->hashes.empty());
  auto null_list = HashList::from_json_body("{\"hashes\":null}");
  EXPECT_EQ(null_list.error().text(),
            "Failed to deserialize the JSON body into the target type: hashes: invalid type: null, "
            "expected a sequence at line 1 column 14");
}

TEST(RecordFrame, OptionalsAndEmptyRecords) {
  auto s = SignIn::from_json_body("{}");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->token);
  auto t = SignIn::from_json_body(" {\"token\":null,\"ticket\":\"x\"}\r\n\t ");
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->token);
  EXPECT_EQ(*t->ticket, "x");
  auto dup = SignIn::from_json_body("{\"token\":null,\"token\":\"a\"}");
  // A second key fails as a duplicate even when the first value was null. Column 21 is the end of
  // the second "token" key.
  EXPECT_EQ(dup.error().text(), "Failed to deserialize the JSON body into the target type: "
                                "duplicate field `token` at line 1 column 21");
  auto arr = SignIn::from_json_body("[\"a\"]");
  ASSERT_TRUE(arr);
  EXPECT_EQ(*arr->token, "a");
  EXPECT_FALSE(arr->ticket);
  EXPECT_EQ(SignIn::from_json_body("[]").has_value(), true);
}

TEST(RecordFrame, IntegerReaders) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"[4294967295,18446744073709551615,-9223372036854775808,true]", ""},
      {"[4294967296,0,0,true]", "[0]: invalid value: integer `4294967296`, expected u32 at line 1 column 11"},
      {"[-1,0,0,true]", "[0]: invalid value: integer `-1`, expected u32 at line 1 column 3"},
      {"[1.0,0,0,true]", "[0]: invalid type: floating point `1.0`, expected u32 at line 1 column 4"},
      {"[\"1\",0,0,true]", "[0]: invalid type: string \"1\", expected u32 at line 1 column 4"},
      {"[0,-1,0,true]", "[1]: invalid value: integer `-1`, expected u64 at line 1 column 5"},
      {"[0,1e2,0,true]", "[1]: invalid type: floating point `100.0`, expected u64 at line 1 column 6"},
      {"[0,0,9223372036854775808,true]",
       "[2]: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 24"},
      {"[0,0,-0,true]", "[2]: invalid type: floating point `-0.0`, expected i64 at line 1 column 7"},
      {"[0,0,0,null]", "[3]: invalid type: null, expected a boolean at line 1 column 11"},
      {"[0,0,0,{}]", "[3]: invalid type: map, expected a boolean at line 1 column 7"},
      {"[0,0,0,\"a\\u0001\\\"\"]",
       "[3]: invalid type: string \"a\\u{1}\\\"\", expected a boolean at line 1 column 18"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_numbers(c.text), c.want) << c.text;
}

// A tagged record in the manner of an operation: captured whole, fields read
// from the parsed value, faults of the fields placed at the operation.
struct Op {
  std::string kind;
  Link link;
};
const FieldTable kOpLinkFields("struct variant Op::Link", {{"object"}, {"link"}});
JsonStatus read_op(JsonIn in, Op& out) {
  TaggedCapture cap;
  // The tag "op" is read through the callback first, and the remaining fields are kept in cap.rest
  // for a second pass. As the cases show, the array form takes the tag as its first element.
  auto s = capture_tagged(in, "op", "internally tagged enum Op",
                          [&](JsonIn t) -> JsonStatus {
                            return read_scalar(t, "variant identifier",
                                               [&](const JsonValue& v) -> JsonStatus {
                                                 if (!v.is_string()) {
                                                   return json_fail(invalid_type(v, "variant identifier"));
                                                 }
                                                 // Only "link" is handled here, yet the fault lists
                                                 // all three variant names. Tags are case-sensitive,
                                                 // so "Create" is unknown.
                                                 if (v.as_string() != "link") {
                                                   return json_fail(unknown_variant(
                                                       v.as_string(), {"create", "link", "unlink"}));
                                                 }
                                                 out.kind = v.as_string();
                                                 return {};
                                               });
                          },
                          cap);
  // A bad or missing tag stops the read before any field is touched.
  if (!s) return s;
  std::string object;
  // The fields are read from the captured value rather than the text. The object id goes into a
  // local and is dropped, since Op has no slot for it.
  return read_record(JsonIn::value(cap.rest), kOpLinkFields, [&](size_t f, JsonIn v) -> JsonStatus {
    if (f == 0) return read_id_standin(v, object);
    return read_link(v, out.link);
  });
}

std::string read_ops(std::string_view text) {
  static const FieldTable fields("struct Commit", {{"ops"}});
  std::vector<Op> ops;
  auto r = read_json_text(text, [&](JsonIn in) {
    return read_record(in, fields, [&](size_t, JsonIn v) { return read_list_of(v, ops, read_op); });
  });
  return r ? "" : r.error().fmt();
}

TEST(RecordFrame, TaggedCapturePaths) {
  std::string link = fmt::format(R"({{"parent":"{}","name":"n"}})", kId);
  std::string good = fmt::format(R"({{"object":"{}","link":{},"op":"link"}})", kId, link);
  struct Case {
    std::string text;
    std::string want;
  };
  // Faults inside the captured fields, such as the empty name, carry only the operation's path
  // ops[0] and no field suffix. The positional form with three elements after the tag fails as a
  // plain sequence length, not as the struct variant's.
  const Case cases[] = {
      {"{\"ops\":[" + good + "," + good + "]}", ""},
      {"{\"ops\":[" + good + ",[\"link\",\"" + kId + "\"," + link + "]]}", ""},
      {"{\"ops\":[" + good + ",{\"op\":\"Create\"}]}",
       "ops[1].op: unknown variant `Create`, expected one of `create`, `link`, `unlink` at line 1 "
       "column 144"},
      {"{\"ops\":[{\"op\":0}]}",
       "ops[0].op: invalid type: integer `0`, expected variant identifier at line 1 column 15"},
      {"{\"ops\":[[\"Create\"]]}",
       "ops[0][0]: unknown variant `Create`, expected one of `create`, `link`, `unlink` at line 1 "
       "column 17"},
      {"{\"ops\":[{\"op\":\"link\",}]}", "ops[0].?: trailing comma at line 1 column 22"},
      {"{\"ops\":[{\"op\":\"link\",\"x\":[1,}]}", "ops[0].x: expected value at line 1 column 29"},
      {"{\"ops\":[{\"op\":\"link\",\"op\":\"link\"}]}",
       "ops[0]: duplicate field `op` at line 1 column 25"},
      {"{\"ops\":[{}]}", "ops[0]: missing field `op` at line 1 column 10"},
      {"{\"ops\":[[]]}", "ops[0]: missing field `op` at line 1 column 10"},
      {"{\"ops\":[{\"op\":\"link\"}]}", "ops[0]: missing field `object` at line 1 column 21"},
      {"{\"ops\":[{\"op\" \"link\"}]}", "ops[0]: expected `:` at line 1 column 15"},
      {std::string("{\"ops\":[[\"link\",\"") + kId + "\"]]}",
       "ops[0]: invalid length 1, expected struct variant Op::Link with 2 elements at line 1 column 51"},
      {std::string("{\"ops\":[[\"link\",\"") + kId + "\"," + link + ",1]]}",
       "ops[0]: invalid length 3, expected 2 elements in sequence at line 1 column 110"},
      {"{\"ops\":[\"link\"]}",
       "ops[0]: invalid type: string \"link\", expected internally tagged enum Op at line 1 column 14"},
      {"{\"ops\":[{\"op\":\"link\",\"link\":[\"" + std::string(kId) + "\",\"\"]," +
           "\"object\":\"" + kId + "\"}]}",
       "ops[0]: empty name at line 1 column 112"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_ops(c.text), c.want) << c.text;
}

TEST(Request, ContentTypes) {
  struct Case {
    const char* value;
    bool json;
  };
  // Type and subtype must be tokens separated by '/'. Either side of a '+' may be "json". Control
  // bytes and non-ASCII bytes anywhere in the value refuse it.
  const Case cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/Json", true},
      {"APPLICATION/JSON", true},
      {"application/merge-patch+json", true},
      {"application/json+zip", true},
      {"text/json", false},
      {"application/jsonl", false},
      {"application/x-www-form-urlencoded", false},
      {"application/", false},
      {"application json", false},
      {"application/json\x01", false},
      {"application/json; charset=\xc3\xa9", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_json_content_type({{"Content-Type", c.value}}), c.json) << c.value;
  }
  EXPECT_FALSE(is_json_content_type({}));
  // The first Content-Type header decides, even though a later one says text/plain.
  EXPECT_TRUE(is_json_content_type({{"content-type", "application/json"}, {"Content-Type", "text/plain"}}));
}

TEST(Request, CheckOrder) {
  HeaderList text_plain = {{"Content-Type", "text/plain"}};
  HeaderList json = {{"Content-Type", "application/json"}};
  bool body_read = false;
  auto reader = [&](uint64_t) -> std::expected<std::string_view, RequestRejection> {
    body_read = true;
    return std::unexpected(RequestRejection::body_too_large());
  };
  // The reader would fail with 413, but it must never run, because the content type is refused
  // first.
  auto r = read_json_body<SignIn>(text_plain, reader, kDefaultBodyLimit);
  ASSERT_FALSE(r);
  EXPECT_FALSE(body_read);  // 415 comes before any body byte
  auto resp = r.error().into_response();
  EXPECT_EQ(resp.status, 415);
  EXPECT_EQ(resp.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(resp.body, "Expected request with `Content-Type: application/json`");

  // Ten bytes pass a limit of 10, and eleven fail with 413. This buffered overload ignores the
  // limit when reading, so the size check after the read is what refuses it.
  std::string at_limit = "{}" + std::string(8, ' ');
  EXPECT_TRUE(read_json_body<SignIn>(json, std::string_view(at_limit), 10));
  auto over = read_json_body<SignIn>(json, std::string_view(at_limit + " "), 10);
  EXPECT_EQ(over.error().status(), 413);
  EXPECT_EQ(over.error().text(), "Failed to buffer the request body: length limit exceeded");
  auto broken = read_json_body<SignIn>(
      json, [](uint64_t) -> std::expected<std::string_view, RequestRejection> {
        return std::unexpected(RequestRejection::body_unreadable("connection reset"));
      }, 10);
  EXPECT_EQ(broken.error().status(), 400);
  EXPECT_EQ(broken.error().text(), "Failed to buffer the request body: connection reset");
}

std::string query_error(std::string_view q) {
  auto r = read_query<ChangesQuery>(q);
  return r ? "" : r.error().text();
}

// "wait" has no '=' and so an empty value. In "+5" the '+' decodes to a space before parsing,
// while "%2B" decodes to a lone '+', which parse_query_unsigned does not strip. "x=%zz" passes
// because unknown keys are never decoded into values. In "after=x&after=1" the first bad value
// fails before the duplicate is seen.
TEST(Request, QueryStrings) {
  const std::string p = "Failed to deserialize query string: ";
  struct Case {
    const char* query;
    std::string want;
  };
  const Case cases[] = {
      {"after=5&after=6", p + "duplicate field `after`"},
      {"after=x", p + "after: invalid digit found in string"},
      {"wait", p + "wait: cannot parse integer from empty string"},
      {"ops=TRUE", p + "ops: provided string was not `true` or `false`"},
      {"wait=+5", p + "wait: invalid digit found in string"},
      {"wait=%2B", p + "wait: invalid digit found in string"},
      {"wait=-1", p + "wait: invalid digit found in string"},
      {"limit=4294967296", p + "limit: number too large to fit in target type"},
      {"after=18446744073709551616", p + "after: number too large to fit in target type"},
      {"after=x&after=1", p + "after: invalid digit found in string"},
      {"a=1&&b=2&", ""},
      {"x=%zz", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(query_error(c.query), c.want) << c.query;

  // "%2B5" decodes to "+5", whose single leading '+' is stripped, so wait is 5.
  auto q = read_query<ChangesQuery>("after=18446744073709551615&wait=%2B5&ops=false&limit=7");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->after, UINT64_MAX);
  EXPECT_EQ(q->wait, 5u);
  EXPECT_FALSE(q->ops);
  EXPECT_EQ(*q->limit, 7u);
  auto d = read_query<ChangesQuery>("");
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->ops);
  EXPECT_FALSE(d->limit);

  auto part = read_query<PartQuery>("x=1");
  EXPECT_EQ(part.error().text(), p + "missing field `offset`");
  EXPECT_EQ(part.error().status(), 400);
  // An empty value sets the optional to an empty string rather than leaving it absent.
  auto content = read_query<ContentQuery>("revision=&download=1");
  ASSERT_TRUE(content);
  EXPECT_EQ(*content->revision, "");
  EXPECT_EQ(*content->download, "1");
  // Lowercase hex is accepted: "%2f" gives '/'.
  EXPECT_EQ(read_query<SharesQuery>("object=a+b%2fc")->object, "a b/c");
  EXPECT_FALSE(read_query<DeletedQuery>("")->days);
  EXPECT_EQ(*read_query<DeletedQuery>("days=30")->days, 30u);
}

TEST(Request, QueryDecoding) {
  // "%zz" stays because its digits are not hex, and the final "%4" stays because only one
  // character follows.
  EXPECT_EQ(decode_query_component("a+b%20c%2B%zz%4"), "a b c+%zz%4");
  EXPECT_EQ(decode_query_component("%C3%A9%c3%a9"), "\xc3\xa9\xc3\xa9");
  // Each maximal ill-formed subpart becomes one U+FFFD.
  EXPECT_EQ(decode_query_component("%FF%E2%82x"), "\xef\xbf\xbd\xef\xbf\xbdx");
  // ED allows a second byte only up to 9F, so ED, A0 and 80 each become their own U+FFFD.
  EXPECT_EQ(decode_query_component("%ED%A0%80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
}

}  // namespace
}  // namespace tolvo::protocol

namespace tolvo::protocol {
namespace {

TEST(ValueReaders, IdHashNameBase64) {
  Id id;
  Hash hash;
  std::string bytes;
  auto run = [](std::string_view text, auto read) {
    auto r = read_json_text(text, read);
    return r ? std::string() : r.error().fmt();
  };
  // Uppercase hex digits are accepted, and fmt prints the id in lowercase.
  EXPECT_EQ(run("\"0123456789ABCDEF0123456789abcdef\"", [&](JsonIn in) { return read_id(in, id); }), "");
  EXPECT_EQ(id.fmt(), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(run("\"ab\"", [&](JsonIn in) { return read_id(in, id); }),
            "Invalid string length at line 1 column 4");
  EXPECT_EQ(run("null", [&](JsonIn in) { return read_hash(in, hash); }),
            "invalid type: null, expected a string at line 1 column 4");
  EXPECT_EQ(run("\"YWI=\"", [&](JsonIn in) { return read_base64(in, bytes); }), "");
  EXPECT_EQ(bytes, "ab");
  std::optional<Name> name;
  // Wraps read_name in read_optional, so null clears the name while a non-empty decoded value sets
  // it.
  auto read_opt_name = [&](JsonIn in) {
    return read_optional(in, name, [](JsonIn v, std::optional<Name>& n) { return read_name(v, n); });
  };
  EXPECT_EQ(run("\"YWI=\"", read_opt_name), "");
  EXPECT_EQ(name->bytes(), "ab");
  EXPECT_EQ(run("null", read_opt_name), "");
  EXPECT_FALSE(name);
  EXPECT_NE(run("\"\"", read_opt_name), "");  // the empty name breaks the rule
}

}  // namespace
}  // namespace tolvo::protocol
