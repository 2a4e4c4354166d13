#include "protocol/json_value.h"

#include <algorithm>
#include <map>

#include "util/error.h"

namespace tolvo::protocol {

namespace {

[[noreturn]] void wrong_kind(const char* wanted) {
  fatal(std::string("JSON value accessed as ") + wanted + " but is of another kind");
}

}  // namespace

bool JsonValue::as_bool() const {
  if (!is_bool()) wrong_kind("bool");
  return std::get<1>(rep_);
}
uint64_t JsonValue::as_u64() const {
  if (!is_u64()) wrong_kind("u64");
  return std::get<2>(rep_);
}
int64_t JsonValue::as_i64() const {
  if (!is_i64()) wrong_kind("i64");
  return std::get<3>(rep_);
}
double JsonValue::as_f64() const {
  if (!is_f64()) wrong_kind("f64");
  return std::get<4>(rep_);
}
const std::string& JsonValue::as_string() const {
  if (!is_string()) wrong_kind("string");
  return std::get<5>(rep_);
}
std::string& JsonValue::as_string() {
  if (!is_string()) wrong_kind("string");
  return std::get<5>(rep_);
}
const JsonValue::Array& JsonValue::as_array() const {
  if (!is_array()) wrong_kind("array");
  return std::get<6>(rep_);
}
JsonValue::Array& JsonValue::as_array() {
  if (!is_array()) wrong_kind("array");
  return std::get<6>(rep_);
}
const JsonValue::Object& JsonValue::as_object() const {
  if (!is_object()) wrong_kind("object");
  return std::get<7>(rep_);
}
JsonValue::Object& JsonValue::as_object() {
  if (!is_object()) wrong_kind("object");
  return std::get<7>(rep_);
}

JsonValue JsonValue::normalized() const {
  switch (kind()) {
    case Kind::kArray: {
      Array out;
      out.reserve(as_array().size());
      for (const JsonValue& v : as_array()) out.push_back(v.normalized());
      return array(std::move(out));
    }
    case Kind::kObject: {
      // Later members overwrite earlier ones, so the last occurrence wins.
      std::map<std::string_view, const JsonValue*> last;
      for (const JsonMember& m : as_object()) last[m.key] = &m.value;
      Object out;
      out.reserve(last.size());
      for (const auto& [key, value] : last) {
        out.push_back(JsonMember{std::string(key), value->normalized()});
      }
      return object(std::move(out));
    }
    default:
      return *this;
  }
}

bool operator==(const JsonValue& a, const JsonValue& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case JsonValue::Kind::kNull:
      return true;
    case JsonValue::Kind::kBool:
      return a.as_bool() == b.as_bool();
    case JsonValue::Kind::kU64:
      return a.as_u64() == b.as_u64();
    case JsonValue::Kind::kI64:
      return a.as_i64() == b.as_i64();
    case JsonValue::Kind::kF64:
      return a.as_f64() == b.as_f64();
    case JsonValue::Kind::kString:
      return a.as_string() == b.as_string();
    case JsonValue::Kind::kArray:
      return a.as_array() == b.as_array();
    case JsonValue::Kind::kObject: {
      JsonValue na = a.normalized();
      JsonValue nb = b.normalized();
      const JsonValue::Object& x = na.as_object();
      const JsonValue::Object& y = nb.as_object();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (x[i].key != y[i].key || !(x[i].value == y[i].value)) return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace tolvo::protocol
