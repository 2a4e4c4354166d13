// The frame in which records are read from JSON, and the value readers they
// share.
//
// Every reader has two entries with the same rules: JSON text (a JsonReader
// standing before the value) and an already parsed JsonValue. JsonIn is one
// value to read from either; a record reader is written once against it:
//
//   const FieldTable kLinkFields("struct Link", {{"parent"}, {"name"}});
//   JsonStatus read_link(JsonIn in, Link& out) {
//     return read_record(in, kLinkFields, [&](size_t field, JsonIn v) -> JsonStatus {
//       switch (field) {
//         case 0: return read_id(v, out.parent);
//         default: return read_name(v, out.name);
//       }
//     });
//   }
//
// Fields start with their absent value (none, a default); the frame reports
// a missing required key, a repeated known key, a short array. Failures made
// on the parsed-value entry carry no position and no path; the text reader
// that handed the value over stamps its own (JsonReader::place()).
#ifndef TOLVO_PROTOCOL_JSON_RECORD_H_
#define TOLVO_PROTOCOL_JSON_RECORD_H_

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "protocol/id.h"
#include "protocol/json_reader.h"
#include "protocol/json_value.h"
#include "protocol/name.h"

namespace tolvo::protocol {

// A non-owning reference to a callable, cheaper than std::function.
template <typename Sig>
class FunctionRef;
template <typename R, typename... Args>
class FunctionRef<R(Args...)> {
 public:
  template <typename F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef>)
  FunctionRef(F&& f)  // NOLINT: implicit by design
      : obj_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, Args... a) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<Args>(a)...);
        }) {}
  R operator()(Args... a) const { return call_(obj_, std::forward<Args>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, Args...);
};

// One value to be read: from text or from a parsed value.
class JsonIn {
 public:
  static JsonIn text(JsonReader& r) { return JsonIn(&r, nullptr); }
  static JsonIn value(const JsonValue& v) { return JsonIn(nullptr, &v); }

  bool is_text() const { return reader_ != nullptr; }
  JsonReader& reader() const { return *reader_; }
  const JsonValue& value() const { return *value_; }

 private:
  JsonIn(JsonReader* r, const JsonValue* v) : reader_(r), value_(v) {}
  JsonReader* reader_;
  const JsonValue* value_;
};

// The keys of a record in declared order (also the order of its array form).
class FieldTable {
 public:
  enum class Presence : uint8_t {
    kRequired,
    // Absent or null: none (null is the field reader's business, see
    // read_option). Still counts as seen for the duplicate check.
    kOptional,
    // Absent: the default; null is refused like any wrong value.
    kDefaulted,
  };
  struct Field {
    std::string_view key;
    Presence presence = Presence::kRequired;
  };

  // name: the record's expectation text, such as "struct Link" or
  // "struct variant Op::Link". At most 64 keys.
  FieldTable(std::string_view name, std::initializer_list<Field> fields);

  std::string_view name() const { return name_; }
  size_t size() const { return fields_.size(); }
  const Field& field(size_t i) const { return fields_[i]; }
  // The index of the field that key names, or none: unknown, to be skipped.
  std::optional<size_t> field_of(std::string_view key) const;
  // "struct Link with 2 elements" ("with 1 element").
  std::string length_expectation() const;

 private:
  std::string_view name_;
  std::vector<Field> fields_;
};

using FieldFn = FunctionRef<JsonStatus(size_t, JsonIn)>;
using ElementFn = FunctionRef<JsonStatus(JsonIn)>;

// While one lives, on this thread, a value that read_record() skips on
// text (the value of a key the record does not have) is parsed whole instead
// of checked for its syntax only: it then counts against the nesting limit
// and meets the string checks, exactly as when an enclosing value was taken
// whole before the record was read from it. A reader that reads text in
// place of such a value, and falls back to it, uses this to accept exactly
// what the whole value accepts.
class ParseSkippedValues {
 public:
  ParseSkippedValues();
  ~ParseSkippedValues();
  ParseSkippedValues(const ParseSkippedValues&) = delete;
  ParseSkippedValues& operator=(const ParseSkippedValues&) = delete;
};

// A record in object or array form; any other value is refused with
// "invalid type: {found}, expected {table.name()}".
JsonStatus read_record(JsonIn in, const FieldTable& table, FieldFn field);

// A JSON array of values, each read by element; otherwise
// "invalid type: {found}, expected a sequence".
JsonStatus read_list(JsonIn in, ElementFn element);

// Null gives none (present = false); anything else is read by inner.
JsonStatus read_option(JsonIn in, bool& present, ElementFn inner);

// A scalar read by check from its parsed form. On text, a "[" or "{" is
// refused at once with "invalid type: sequence/map, expected {expectation}"
// before it; a scalar is read whole first so its own syntax fault wins.
JsonStatus read_scalar(JsonIn in, std::string_view expectation,
                       FunctionRef<JsonStatus(const JsonValue&)> check);

// Value readers. Integer expectations are named "u32", "u64", "i64".
JsonStatus read_u32(JsonIn in, uint32_t& out);
JsonStatus read_u64(JsonIn in, uint64_t& out);
JsonStatus read_i64(JsonIn in, int64_t& out);
JsonStatus read_bool(JsonIn in, bool& out);   // "a boolean"
JsonStatus read_text(JsonIn in, std::string& out);  // "a string"
// A string checked and converted by convert, whose message (such as a hex
// or base64 decoder's) becomes a shape failure.
JsonStatus read_text_as(JsonIn in,
                        FunctionRef<std::optional<std::string>(std::string&)> convert);
// A string of base64 (standard alphabet, padded) decoded into bytes; the
// decoder's messages.
JsonStatus read_base64(JsonIn in, std::string& out);
// Hex texts of fixed size (32 and 64 digits, either case), with the hex
// decoder's messages.
JsonStatus read_id(JsonIn in, Id& out);
JsonStatus read_hash(JsonIn in, Hash& out);
// Base64 bytes held to the entry-name rule.
JsonStatus read_name(JsonIn in, Name& out);
JsonStatus read_name(JsonIn in, std::optional<Name>& out);
// Any value, parsed whole (on text, under the nesting count).
JsonStatus read_any(JsonIn in, JsonValue& out);

// read_record() filling out, then out moved into the result.
template <typename T>
JsonResult<T> read_record_into(JsonIn in, const FieldTable& table, T& out, FieldFn field) {
  if (auto s = read_record(in, table, field); !s) return json_fail(std::move(s.error()));
  return std::move(out);
}

template <typename T, typename F>
JsonStatus read_list_of(JsonIn in, std::vector<T>& out, F&& read_one) {
  out.clear();
  return read_list(in, [&](JsonIn v) -> JsonStatus {
    out.emplace_back();
    return read_one(v, out.back());
  });
}

template <typename T, typename F>
JsonStatus read_optional(JsonIn in, std::optional<T>& out, F&& read_one) {
  bool present = false;
  if constexpr (std::is_default_constructible_v<T>) {
    T value{};
    auto s = read_option(in, present, [&](JsonIn v) { return read_one(v, value); });
    if (!s) return s;
    if (present) out = std::move(value);
    else out.reset();
  } else {
    // A type with no empty state is read straight into the optional.
    out.reset();
    auto s = read_option(in, present, [&](JsonIn v) { return read_one(v, out); });
    if (!s) return s;
  }
  return {};
}

// How a found value is named in "invalid type"/"invalid value" messages:
// null, boolean `true`, integer `-1`, floating point `5.0`, string "x",
// sequence, map.
std::string describe_found(const JsonValue& v);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_variants(std::initializer_list<std::string_view> names);
JsonError invalid_type(const JsonValue& found, std::string_view expectation);
JsonError invalid_value(const JsonValue& found, std::string_view expectation);
JsonError unknown_variant(std::string_view text, std::initializer_list<std::string_view> names);

// A tagged record (Op on "op", Content on "type") taken in whole: the tag's
// value is read by read_tag when it is met (anywhere in the object, first in
// the array form); the other members (or the elements after the tag) are set
// aside for the variant's fields, to be read through the parsed-value entry.
struct TaggedCapture {
  bool array_form = false;
  JsonValue rest;  // an object of the set-aside members, or an array
};
// enum_expectation: "internally tagged enum Op".
JsonStatus capture_tagged(JsonIn in, std::string_view tag_key, std::string_view enum_expectation,
                          ElementFn read_tag, TaggedCapture& out);

// A record read from a whole text: whitespace, the value, whitespace, and
// "trailing characters" if anything else remains. Failures are placed.
JsonStatus read_json_text(std::string_view text, ElementFn read);

}  // namespace tolvo::protocol

#endif  // TOLVO_PROTOCOL_JSON_RECORD_H_
