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
// A value moved from is null.
//
// Depth is bounded by the reader's nesting limit, so the recursive functions
// here (equality, copying, normalizing, destruction) are safe on read values.
#ifndef TOLVO_PROTOCOL_JSON_VALUE_H_
#define TOLVO_PROTOCOL_JSON_VALUE_H_

#include <bit>
#include <cstdint>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace tolvo::protocol {

struct JsonMember;

class JsonValue {
 public:
  enum class Kind : uint8_t { kNull, kBool, kU64, kI64, kF64, kString, kArray, kObject };
  using Array = std::vector<JsonValue>;
  using Object = std::vector<JsonMember>;

  JsonValue() noexcept : kind_(Kind::kNull), bits_(0) {}  // null
  JsonValue(const JsonValue& other);
  JsonValue(JsonValue&& other) noexcept;
  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&& other) noexcept;
  ~JsonValue() {
    if (kind_ >= Kind::kString) destroy();
  }

  static JsonValue null() { return JsonValue(); }
  static JsonValue boolean(bool b) { return JsonValue(Kind::kBool, b ? 1 : 0); }
  static JsonValue u64(uint64_t n) { return JsonValue(Kind::kU64, n); }
  // Negative integers; a non-negative n is stored as u64(n).
  static JsonValue i64(int64_t n) {
    return JsonValue(n >= 0 ? Kind::kU64 : Kind::kI64, static_cast<uint64_t>(n));
  }
  static JsonValue f64(double d) { return JsonValue(Kind::kF64, std::bit_cast<uint64_t>(d)); }
  static JsonValue string(std::string s) {
    JsonValue v;
    v.kind_ = Kind::kString;
    new (&v.string_) std::string(std::move(s));
    return v;
  }
  static JsonValue array(Array a) {
    JsonValue v;
    v.kind_ = Kind::kArray;
    new (&v.array_) Array(std::move(a));
    return v;
  }
  static JsonValue object(Object o);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_u64() const { return kind() == Kind::kU64; }
  bool is_i64() const { return kind() == Kind::kI64; }
  bool is_f64() const { return kind() == Kind::kF64; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_object() const { return kind() == Kind::kObject; }

  // Accessors; calling one for another kind is a broken invariant (fatal).
  bool as_bool() const { return check(Kind::kBool, "bool").bits_ != 0; }
  uint64_t as_u64() const { return check(Kind::kU64, "u64").bits_; }
  int64_t as_i64() const { return static_cast<int64_t>(check(Kind::kI64, "i64").bits_); }
  double as_f64() const { return std::bit_cast<double>(check(Kind::kF64, "f64").bits_); }
  const std::string& as_string() const { return check(Kind::kString, "string").string_; }
  std::string& as_string() { return check(Kind::kString, "string").string_; }
  const Array& as_array() const { return check(Kind::kArray, "array").array_; }
  Array& as_array() { return check(Kind::kArray, "array").array_; }
  const Object& as_object() const { return check(Kind::kObject, "object").object_; }
  Object& as_object() { return check(Kind::kObject, "object").object_; }

  // Objects sorted by key bytes with each key once (last occurrence wins),
  // recursively through arrays and objects.
  JsonValue normalized() const;

  // Same kind and same value. Floats compare by value (so -0.0 == 0.0 and a
  // NaN, which no reader produces, equals nothing). Arrays compare element by
  // element; objects compare as key -> value maps, that is as their
  // normalized forms.
  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  JsonValue(Kind kind, uint64_t bits) noexcept : kind_(kind), bits_(bits) {}

  const JsonValue& check(Kind want, const char* name) const {
    if (kind_ != want) wrong_kind(name);
    return *this;
  }
  JsonValue& check(Kind want, const char* name) {
    if (kind_ != want) wrong_kind(name);
    return *this;
  }
  [[noreturn]] static void wrong_kind(const char* name);

  // Takes other's contents into this, which holds nothing to destroy.
  void take(JsonValue&& other) noexcept;
  // Ends the string, array or object held.
  void destroy() noexcept;

  Kind kind_;
  // Scalars live in bits_: a bool as 0 or 1, an i64 as its two's complement,
  // an f64 as its bit pattern.
  union {
    uint64_t bits_;
    std::string string_;
    Array array_;
    Object object_;
  };
};

struct JsonMember {
  std::string key;  // unescaped bytes
  JsonValue value;

  friend bool operator==(const JsonMember&, const JsonMember&) = default;
};

inline JsonValue JsonValue::object(Object o) {
  JsonValue v;
  v.kind_ = Kind::kObject;
  new (&v.object_) Object(std::move(o));
  return v;
}

// A moved-from value is null. The string or vector left behind in it owns
// no memory once moved from, so it is dropped without its destructor.
inline void JsonValue::take(JsonValue&& other) noexcept {
  kind_ = other.kind_;
  switch (kind_) {
    case Kind::kString: new (&string_) std::string(std::move(other.string_)); break;
    case Kind::kArray: new (&array_) Array(std::move(other.array_)); break;
    case Kind::kObject: new (&object_) Object(std::move(other.object_)); break;
    default: bits_ = other.bits_; break;
  }
  other.kind_ = Kind::kNull;
  other.bits_ = 0;
}

inline JsonValue::JsonValue(JsonValue&& other) noexcept { take(std::move(other)); }

inline JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
  if (this == &other) return *this;
  if (kind_ < Kind::kString) {
    take(std::move(other));
  } else {
    // other may live inside this value: take it out before ending ours.
    JsonValue held(std::move(other));
    destroy();
    take(std::move(held));
  }
  return *this;
}

}  // namespace tolvo::protocol

#endif  // TOLVO_PROTOCOL_JSON_VALUE_H_
