// A parsed JSON value.
//
// Numbers keep the class the text gave them: a non-negative integer that fits
// in 64 bits is kU64, a negative one that fits is kI64, anything else (a
// fraction, an exponent, "-0", an integer beyond both ranges) is kF64. The
// classes never mix: 1 and 1.0 are different values, and i64() of a
// non-negative number yields a kU64 value so that one number has one form.
//
// Strings hold bytes, already unescaped (UTF-8 when they come from the
// reader). Objects keep their members in text order, repeated keys included;
// normalized() gives the form kept in metadata's `extra`: keys sorted
// bytewise, each once (the last occurrence wins), recursively.
//
// Depth is bounded by the reader's nesting limit, so the recursive functions
// here (equality, copying, normalizing, destruction) are safe on read values.
#ifndef TOLVO_PROTOCOL_JSON_VALUE_H_
#define TOLVO_PROTOCOL_JSON_VALUE_H_

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tolvo::protocol {

struct JsonMember;

class JsonValue {
 public:
  enum class Kind : uint8_t { kNull, kBool, kU64, kI64, kF64, kString, kArray, kObject };
  using Array = std::vector<JsonValue>;
  using Object = std::vector<JsonMember>;

  JsonValue() = default;  // null

  static JsonValue null() { return JsonValue(); }
  static JsonValue boolean(bool b) { return JsonValue(Rep(std::in_place_index<1>, b)); }
  static JsonValue u64(uint64_t n) { return JsonValue(Rep(std::in_place_index<2>, n)); }
  // Negative integers; a non-negative n is stored as u64(n).
  static JsonValue i64(int64_t n) {
    return n >= 0 ? u64(static_cast<uint64_t>(n)) : JsonValue(Rep(std::in_place_index<3>, n));
  }
  static JsonValue f64(double d) { return JsonValue(Rep(std::in_place_index<4>, d)); }
  static JsonValue string(std::string s) {
    return JsonValue(Rep(std::in_place_index<5>, std::move(s)));
  }
  static JsonValue array(Array a) { return JsonValue(Rep(std::in_place_index<6>, std::move(a))); }
  static JsonValue object(Object o) {
    return JsonValue(Rep(std::in_place_index<7>, std::move(o)));
  }

  Kind kind() const { return static_cast<Kind>(rep_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_u64() const { return kind() == Kind::kU64; }
  bool is_i64() const { return kind() == Kind::kI64; }
  bool is_f64() const { return kind() == Kind::kF64; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_object() const { return kind() == Kind::kObject; }

  // Accessors; calling one for another kind is a broken invariant (fatal).
  bool as_bool() const;
  uint64_t as_u64() const;
  int64_t as_i64() const;
  double as_f64() const;
  const std::string& as_string() const;
  std::string& as_string();
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();

  // Objects sorted by key bytes with each key once (last occurrence wins),
  // recursively through arrays and objects.
  JsonValue normalized() const;

  // Same kind and same value. Floats compare by value (so -0.0 == 0.0 and a
  // NaN, which no reader produces, equals nothing). Arrays compare element by
  // element; objects compare as key -> value maps, that is as their
  // normalized forms.
  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  using Rep = std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, Array,
                           Object>;
  explicit JsonValue(Rep rep) : rep_(std::move(rep)) {}

  Rep rep_;
};

struct JsonMember {
  std::string key;  // unescaped bytes
  JsonValue value;

  friend bool operator==(const JsonMember&, const JsonMember&) = default;
};

}  // namespace tolvo::protocol

#endif  // TOLVO_PROTOCOL_JSON_VALUE_H_
