/*
 * Reads records and scalar values from either of two inputs, JSON text through a JsonReader or an
 * already parsed JsonValue, with matching rules and messages. read_record sends object and array
 * forms to record_from_text or record_from_value, which record each field they read as a bit in a
 * 64-bit mask indexed by the FieldTable position, and then report duplicate and missing required
 * fields. On text, unknown members go through pass_over, which checks only their syntax unless a
 * ParseSkippedValues scope is open on the thread. Scalar readers go through read_scalar: the
 * scalar is read first and then handed to a check lambda. String-based readers share a
 * thread-local buffer in read_text_as. On text, each reader pushes and pops the member's key or
 * index on the reader's path, and a failure from below is stamped with the reader's position by
 * place.
 */
#include "protocol/json_record.h"

#include <fmt/format.h>

#include <array>
#include <span>

#include "protocol/base64.h"
#include "protocol/hex.h"
#include "protocol/json_writer.h"
#include "protocol/utf8.h"
#include "util/error.h"

namespace tolvo::protocol {

namespace {

// Depth of ParseSkippedValues scopes alive on this thread.
thread_local int parse_skipped_values = 0;

// A value the record frame does not want, on text: checked for its syntax
// only, or parsed whole inside a ParseSkippedValues scope.
JsonStatus pass_over(JsonReader& r) {
  // With the counter at zero, only syntax is checked, so there is no nesting limit and no UTF-8
  // check; inside a scope the value is parsed into a throwaway JsonValue.
  if (parse_skipped_values == 0) return r.skip_value();
  JsonValue v;
  return r.parse_value(v);
}

// Maps each byte to its digit value, 0-15 for either letter case, and to -1 for every other byte.
constexpr auto kHexValues = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<int8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<int8_t>(c - 'A' + 10);
  return t;
}();

// Exactly the texts hex_decode_into() accepts for out, decoded a byte at a
// time; false for any other, which is left to it for its message. Ids and
// hashes make up much of a commit body.
bool decode_hex_quickly(std::string_view text, std::span<uint8_t> out) {
  // The text must have exactly two digits per byte; a 16-byte Id needs 32 characters.
  if (text.size() != 2 * out.size()) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  // In two's complement -1 has every bit set, so a single invalid digit leaves bad negative, while
  // valid digits of 0-15 keep it non-negative. The check then runs once at the end, with no branch
  // per byte.
  int bad = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = kHexValues[p[2 * i]];
    const int lo = kHexValues[p[2 * i + 1]];
    bad |= hi | lo;
    // For example "a1" gives hi 10 and lo 1, so the byte is 0xA1.
    out[i] = static_cast<uint8_t>(hi << 4 | (lo & 0x0F));
  }
  return bad >= 0;
}

// Only text input has a position to stamp; parsed-value failures carry none.
JsonStatus fail_here(JsonIn in, JsonError e) {
  if (in.is_text()) in.reader().place(e);
  return json_fail(std::move(e));
}

JsonStatus record_from_text(JsonReader& r, const FieldTable& table, FieldFn field) {
  auto c = r.peek();
  if (!c) return json_fail(r.syntax_at_peek("EOF while parsing a value"));
  if (*c == '{') {
    if (auto s = r.begin_object(); !s) return s;
    // Bit i marks field i as read; the constructor caps tables at 64 keys, so every index fits.
    uint64_t seen = 0;
    std::string key;
    for (bool first = true;; first = false) {
      auto more = r.next_key(first, key);
      if (!more) return json_fail(std::move(more.error()));
      if (!*more) break;
      auto idx = table.field_of(key);
      // Unknown keys get no index and are not tracked, so repeating one is not an error. The
      // duplicate is reported before the colon, so the error points at the key.
      if (idx && (seen >> *idx & 1)) {
        return json_fail(r.shape_here(fmt::format("duplicate field `{}`", key)));
      }
      if (auto s = r.expect_colon(); !s) return s;
      // Pushing the key makes errors inside the member name it in the path; the key is popped only
      // after a successful read.
      r.path().push_key(key);
      if (idx) {
        seen |= uint64_t{1} << *idx;
        if (auto s = field(*idx, JsonIn::text(r)); !s) {
          // Stamps the reader's position on a failure the field reader did not place itself.
          r.place(s.error());
          return s;
        }
      } else if (auto s = pass_over(r); !s) {
        return s;
      }
      r.path().pop();
    }
    r.end_object();
    // Runs after the closing brace. Fields that were not seen and are optional or defaulted keep
    // whatever value they started with.
    for (size_t i = 0; i < table.size(); ++i) {
      if (!(seen >> i & 1) && table.field(i).presence == FieldTable::Presence::kRequired) {
        return json_fail(r.shape_here(fmt::format("missing field `{}`", table.field(i).key)));
      }
    }
    return {};
  }
  if (*c == '[') {
    if (auto s = r.begin_array(); !s) return s;
    // Element i fills field i, and at most table.size() elements are read here.
    for (size_t i = 0; i < table.size(); ++i) {
      auto more = r.next_element(i == 0);
      if (!more) return json_fail(std::move(more.error()));
      // An early ']' is accepted only if every remaining field is not required. For a 3-field
      // table whose second field is required, "[x]" fails with "invalid length 1, expected struct
      // X with 3 elements".
      if (!*more) {
        r.end_array();
        for (size_t j = i; j < table.size(); ++j) {
          if (table.field(j).presence == FieldTable::Presence::kRequired) {
            return json_fail(r.shape_here(
                fmt::format("invalid length {}, expected {}", i, table.length_expectation())));
          }
        }
        return {};
      }
      r.path().push_index(i);
      if (auto s = field(i, JsonIn::text(r)); !s) {
        r.place(s.error());
        return s;
      }
      r.path().pop();
    }
    // After all fields are read, the closing of the array is left to end_fixed_array.
    return r.end_fixed_array();
  }
  // The scalar is read whole first, so its own syntax error is reported ahead of the type
  // mismatch.
  JsonValue v;
  if (auto s = r.read_scalar(v); !s) return s;
  return json_fail(r.shape_here(invalid_type(v, table.name()).message));
}

// The count picks the plural: "1 element in sequence", "2 elements in sequence".
std::string elements_in_sequence(size_t n) {
  return fmt::format("{} element{} in sequence", n, n == 1 ? "" : "s");
}

JsonStatus record_from_value(const JsonValue& v, const FieldTable& table, FieldFn field) {
  if (v.is_object()) {
    uint64_t seen = 0;
    for (const JsonMember& m : v.as_object()) {
      auto idx = table.field_of(m.key);
      // Unknown keys are ignored without being checked, since the value is already parsed.
      if (!idx) continue;
      if (seen >> *idx & 1) {
        return json_fail(JsonError::shape(fmt::format("duplicate field `{}`", m.key)));
      }
      seen |= uint64_t{1} << *idx;
      if (auto s = field(*idx, JsonIn::value(m.value)); !s) return s;
    }
    for (size_t i = 0; i < table.size(); ++i) {
      if (!(seen >> i & 1) && table.field(i).presence == FieldTable::Presence::kRequired) {
        return json_fail(JsonError::shape(fmt::format("missing field `{}`", table.field(i).key)));
      }
    }
    return {};
  }
  if (v.is_array()) {
    const auto& items = v.as_array();
    size_t n = items.size();
    // A short array fails only if a required field is missing, and reports the actual length n.
    for (size_t i = 0; i < table.size(); ++i) {
      if (i >= n) {
        if (table.field(i).presence == FieldTable::Presence::kRequired) {
          return json_fail(JsonError::shape(
              fmt::format("invalid length {}, expected {}", n, table.length_expectation())));
        }
        continue;
      }
      if (auto s = field(i, JsonIn::value(items[i])); !s) return s;
    }
    // Extra elements are reported only after every field has been read, e.g. 3 elements for 2
    // fields gives "invalid length 3, expected 2 elements in sequence".
    if (n > table.size()) {
      return json_fail(JsonError::shape(fmt::format("invalid length {}, expected {}", n,
                                                    elements_in_sequence(table.size()))));
    }
    return {};
  }
  return json_fail(invalid_type(v, table.name()));
}

}  // namespace

FieldTable::FieldTable(std::string_view name, std::initializer_list<Field> fields)
    : name_(name), fields_(fields) {
  // The limit matches the 64 bits of the seen masks.
  if (fields_.size() > 64) fatal("a JSON record has more than 64 keys");
}

// A linear search that returns the first field with this key.
std::optional<size_t> FieldTable::field_of(std::string_view key) const {
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].key == key) return i;
  }
  return std::nullopt;
}

std::string FieldTable::length_expectation() const {
  return fmt::format("{} with {} element{}", name_, fields_.size(),
                     fields_.size() == 1 ? "" : "s");
}

std::string describe_found(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::kNull: return "null";
    case JsonValue::Kind::kBool: return fmt::format("boolean `{}`", v.as_bool());
    case JsonValue::Kind::kU64: return fmt::format("integer `{}`", v.as_u64());
    case JsonValue::Kind::kI64: return fmt::format("integer `{}`", v.as_i64());
    case JsonValue::Kind::kF64:
      return fmt::format("floating point `{}`", format_json_float(v.as_f64()));
    case JsonValue::Kind::kString: return "string " + debug_str(v.as_string());
    case JsonValue::Kind::kArray: return "sequence";
    case JsonValue::Kind::kObject: return "map";
  }
  // Reached only for a kind not listed in the switch.
  return "";
}

std::string expected_variants(std::initializer_list<std::string_view> names) {
  std::vector<std::string_view> v(names);
  // Two names are joined with "or"; three or more take the "one of" list form.
  if (v.size() == 1) return fmt::format("`{}`", v[0]);
  if (v.size() == 2) return fmt::format("`{}` or `{}`", v[0], v[1]);
  std::string out = "one of ";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", v[i]);
  }
  return out;
}

JsonError invalid_type(const JsonValue& found, std::string_view expectation) {
  return JsonError::shape(
      fmt::format("invalid type: {}, expected {}", describe_found(found), expectation));
}

JsonError invalid_value(const JsonValue& found, std::string_view expectation) {
  return JsonError::shape(
      fmt::format("invalid value: {}, expected {}", describe_found(found), expectation));
}

JsonError unknown_variant(std::string_view text, std::initializer_list<std::string_view> names) {
  return JsonError::shape(
      fmt::format("unknown variant `{}`, expected {}", text, expected_variants(names)));
}

// A counter rather than a flag, so nested scopes on one thread stay in force until the outermost
// ends.
ParseSkippedValues::ParseSkippedValues() { ++parse_skipped_values; }
ParseSkippedValues::~ParseSkippedValues() { --parse_skipped_values; }

JsonStatus read_record(JsonIn in, const FieldTable& table, FieldFn field) {
  if (in.is_text()) return record_from_text(in.reader(), table, field);
  return record_from_value(in.value(), table, field);
}

JsonStatus read_list(JsonIn in, ElementFn element) {
  if (!in.is_text()) {
    const JsonValue& v = in.value();
    if (!v.is_array()) return json_fail(invalid_type(v, "a sequence"));
    // Elements are read in order, and the first failure stops the list.
    for (const JsonValue& e : v.as_array()) {
      if (auto s = element(JsonIn::value(e)); !s) return s;
    }
    return {};
  }
  JsonReader& r = in.reader();
  auto c = r.peek();
  if (c && *c == '[') {
    if (auto s = r.begin_array(); !s) return s;
    // The index is pushed on the path so errors inside an element name their position.
    for (uint64_t i = 0;; ++i) {
      auto more = r.next_element(i == 0);
      if (!more) return json_fail(std::move(more.error()));
      if (!*more) break;
      r.path().push_index(i);
      if (auto s = element(JsonIn::text(r)); !s) {
        r.place(s.error());
        return s;
      }
      r.path().pop();
    }
    r.end_array();
    return {};
  }
  // A non-array on text goes through read_scalar, so '{' gives "invalid type: map" and a malformed
  // scalar reports its own syntax error first.
  return read_scalar(in, "a sequence", [](const JsonValue& v) -> JsonStatus {
    return json_fail(invalid_type(v, "a sequence"));
  });
}

JsonStatus read_option(JsonIn in, bool& present, ElementFn inner) {
  if (in.is_text()) {
    JsonReader& r = in.reader();
    auto c = r.peek();
    // Only "null" starts with 'n' among JSON values, so read_scalar either reads null or reports
    // the broken literal.
    if (c && *c == 'n') {
      JsonValue v;
      if (auto s = r.read_scalar(v); !s) return s;
      present = false;
      return {};
    }
  } else if (in.value().is_null()) {
    present = false;
    return {};
  }
  // present is set before inner runs, so it stays true even if inner fails.
  present = true;
  return inner(in);
}

JsonStatus read_scalar(JsonIn in, std::string_view expectation,
                       FunctionRef<JsonStatus(const JsonValue&)> check) {
  if (!in.is_text()) return check(in.value());
  JsonReader& r = in.reader();
  auto c = r.peek();
  if (!c) return json_fail(r.syntax_at_peek("EOF while parsing a value"));
  // A container is refused without being read, so the error is placed at its opening bracket.
  if (*c == '[') return json_fail(r.shape_here(invalid_type(JsonValue::array({}), expectation).message));
  if (*c == '{') {
    return json_fail(r.shape_here(invalid_type(JsonValue::object({}), expectation).message));
  }
  JsonValue v;
  if (auto s = r.read_scalar(v); !s) return s;
  auto s = check(v);
  // The check's failure carries no position, so the reader's position after the scalar is stamped
  // on it.
  if (!s) r.place(s.error());
  return s;
}

JsonStatus read_u32(JsonIn in, uint32_t& out) {
  return read_scalar(in, "u32", [&](const JsonValue& v) -> JsonStatus {
    if (v.is_u64()) {
      // An out-of-range integer is an invalid value and a float is an invalid type, so
      // "4294967296" gives "invalid value: integer `4294967296`, expected u32".
      if (v.as_u64() > UINT32_MAX) return json_fail(invalid_value(v, "u32"));
      out = static_cast<uint32_t>(v.as_u64());
      return {};
    }
    if (v.is_i64()) return json_fail(invalid_value(v, "u32"));
    return json_fail(invalid_type(v, "u32"));
  });
}

JsonStatus read_u64(JsonIn in, uint64_t& out) {
  return read_scalar(in, "u64", [&](const JsonValue& v) -> JsonStatus {
    if (v.is_u64()) {
      out = v.as_u64();
      return {};
    }
    if (v.is_i64()) return json_fail(invalid_value(v, "u64"));
    return json_fail(invalid_type(v, "u64"));
  });
}

JsonStatus read_i64(JsonIn in, int64_t& out) {
  return read_scalar(in, "i64", [&](const JsonValue& v) -> JsonStatus {
    if (v.is_i64()) {
      out = v.as_i64();
      return {};
    }
    if (v.is_u64()) {
      // u64 values up to INT64_MAX fit; 9223372036854775808 is refused as an invalid value.
      if (v.as_u64() > static_cast<uint64_t>(INT64_MAX)) return json_fail(invalid_value(v, "i64"));
      out = static_cast<int64_t>(v.as_u64());
      return {};
    }
    return json_fail(invalid_type(v, "i64"));
  });
}

JsonStatus read_bool(JsonIn in, bool& out) {
  return read_scalar(in, "a boolean", [&](const JsonValue& v) -> JsonStatus {
    if (!v.is_bool()) return json_fail(invalid_type(v, "a boolean"));
    out = v.as_bool();
    return {};
  });
}

JsonStatus read_text(JsonIn in, std::string& out) {
  if (in.is_text()) {
    JsonReader& r = in.reader();
    auto c = r.peek();
    // A string on text is read straight into out without building a JsonValue; everything else
    // goes through read_scalar for its messages.
    if (c && *c == '"') return r.read_string(out);
  }
  return read_scalar(in, "a string", [&](const JsonValue& v) -> JsonStatus {
    if (!v.is_string()) return json_fail(invalid_type(v, "a string"));
    out = v.as_string();
    return {};
  });
}

JsonStatus read_text_as(JsonIn in,
                        FunctionRef<std::optional<std::string>(std::string&)> convert) {
  // Reused from string to string on this thread: no allocation for each.
  // convert never reads JSON, so nothing else uses it meanwhile.
  thread_local std::string s;
  // On failure, s may hold a partial string; it is overwritten on the next call.
  if (auto r = read_text(in, s); !r) return r;
  // A conversion message becomes a shape failure; on text it is placed at the reader's position
  // after the string.
  if (auto msg = convert(s)) return fail_here(in, JsonError::shape(std::move(*msg)));
  return {};
}

JsonStatus read_base64(JsonIn in, std::string& out) {
  return read_text_as(in, [&](std::string& s) -> std::optional<std::string> {
    auto r = base64_decode(s);
    if (!r) return std::move(r.error());
    out = std::move(*r);
    return std::nullopt;
  });
}

JsonStatus read_id(JsonIn in, Id& out) {
  return read_text_as(in, [&](std::string& s) -> std::optional<std::string> {
    // The fast path covers the valid, correctly sized texts; any other text goes to from_hex for
    // its error message.
    if (decode_hex_quickly(s, out.bytes)) return std::nullopt;
    auto r = Id::from_hex(s);
    if (!r) return std::move(r.error());
    out = *r;
    return std::nullopt;
  });
}

JsonStatus read_hash(JsonIn in, Hash& out) {
  return read_text_as(in, [&](std::string& s) -> std::optional<std::string> {
    if (decode_hex_quickly(s, out.bytes)) return std::nullopt;
    auto r = Hash::from_hex(s);
    if (!r) return std::move(r.error());
    out = *r;
    return std::nullopt;
  });
}

JsonStatus read_name(JsonIn in, Name& out) {
  std::optional<Name> n;
  // On success the convert lambda has set n, so it is safe to dereference.
  if (auto s = read_name(in, n); !s) return s;
  out = std::move(*n);
  return {};
}

JsonStatus read_name(JsonIn in, std::optional<Name>& out) {
  return read_text_as(in, [&](std::string& s) -> std::optional<std::string> {
    auto r = Name::from_base64(s);
    if (!r) return std::move(r.error());
    out = std::move(*r);
    return std::nullopt;
  });
}

JsonStatus read_any(JsonIn in, JsonValue& out) {
  // On text the value is parsed under the nesting limit and string checks; a parsed value is
  // copied.
  if (in.is_text()) return in.reader().parse_value(out);
  out = in.value();
  return {};
}

JsonStatus capture_tagged(JsonIn in, std::string_view tag_key, std::string_view enum_expectation,
                          ElementFn read_tag, TaggedCapture& out) {
  // Formatted only when needed: a capture is made for every operation and
  // every Content.
  auto missing = [&] { return fmt::format("missing field `{}`", tag_key); };
  auto duplicate = [&] { return fmt::format("duplicate field `{}`", tag_key); };
  if (!in.is_text()) {
    const JsonValue& v = in.value();
    if (v.is_object()) {
      JsonValue::Object rest;
      bool have_tag = false;
      for (const JsonMember& m : v.as_object()) {
        // Members other than the tag are copied in their original order.
        if (m.key != tag_key) {
          rest.push_back(m);
          continue;
        }
        // Only a repeated tag key is an error here; other repeats are left for the variant's field
        // reader to judge.
        if (have_tag) return json_fail(JsonError::shape(duplicate()));
        have_tag = true;
        if (auto s = read_tag(JsonIn::value(m.value)); !s) return s;
      }
      if (!have_tag) return json_fail(JsonError::shape(missing()));
      out.array_form = false;
      out.rest = JsonValue::object(std::move(rest));
      return {};
    }
    if (v.is_array()) {
      const auto& items = v.as_array();
      // An empty array has no first element to act as the tag, so it counts as a missing tag.
      if (items.empty()) return json_fail(JsonError::shape(missing()));
      if (auto s = read_tag(JsonIn::value(items[0])); !s) return s;
      out.array_form = true;
      // Every element after the first is kept for the variant's fields.
      out.rest = JsonValue::array(JsonValue::Array(items.begin() + 1, items.end()));
      return {};
    }
    return json_fail(invalid_type(v, enum_expectation));
  }
  JsonReader& r = in.reader();
  auto c = r.peek();
  if (!c) return json_fail(r.syntax_at_peek("EOF while parsing a value"));
  if (*c == '{') {
    if (auto s = r.begin_object(); !s) return s;
    JsonValue::Object rest;
    bool have_tag = false;
    std::string key;
    for (bool first = true;; first = false) {
      auto more = r.next_key(first, key);
      if (!more) return json_fail(std::move(more.error()));
      if (!*more) break;
      // A repeated tag is reported before the colon, so the error is placed at the key.
      if (key == tag_key && have_tag) return json_fail(r.shape_here(duplicate()));
      if (auto s = r.expect_colon(); !s) return s;
      r.path().push_key(key);
      if (key == tag_key) {
        have_tag = true;
        if (auto s = read_tag(JsonIn::text(r)); !s) {
          r.place(s.error());
          return s;
        }
      } else {
        // Other members are parsed whole, with the nesting limit and string checks, so later
        // parsed-value reads see complete values.
        rest.push_back(JsonMember{key, JsonValue()});
        if (auto s = r.parse_value(rest.back().value); !s) return s;
      }
      r.path().pop();
    }
    r.end_object();
    if (!have_tag) return json_fail(r.shape_here(missing()));
    out.array_form = false;
    out.rest = JsonValue::object(std::move(rest));
    return {};
  }
  if (*c == '[') {
    if (auto s = r.begin_array(); !s) return s;
    JsonValue::Array rest;
    bool have_tag = false;
    for (uint64_t i = 0;; ++i) {
      auto more = r.next_element(i == 0);
      if (!more) return json_fail(std::move(more.error()));
      if (!*more) break;
      r.path().push_index(i);
      // The first element is the tag; every later element is parsed whole into rest.
      if (i == 0) {
        have_tag = true;
        if (auto s = read_tag(JsonIn::text(r)); !s) {
          r.place(s.error());
          return s;
        }
      } else {
        rest.emplace_back();
        if (auto s = r.parse_value(rest.back()); !s) return s;
      }
      r.path().pop();
    }
    r.end_array();
    // Only an empty array leaves have_tag false here.
    if (!have_tag) return json_fail(r.shape_here(missing()));
    out.array_form = true;
    out.rest = JsonValue::array(std::move(rest));
    return {};
  }
  JsonValue v;
  if (auto s = r.read_scalar(v); !s) return s;
  return json_fail(r.shape_here(invalid_type(v, enum_expectation).message));
}

JsonStatus read_json_text(std::string_view text, ElementFn read) {
  JsonReader r(text);
  if (auto s = read(JsonIn::text(r)); !s) {
    // A failure from read is placed before returning; finish then reports any characters after the
    // value.
    r.place(s.error());
    return s;
  }
  return r.finish();
}

}  // namespace tolvo::protocol
