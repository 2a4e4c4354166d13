#include "protocol/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace tolvo::protocol {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0: as is; 1: two-character escape; 2: six-character escape.
constexpr uint8_t escape_class(uint8_t c) {
  if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
    return 1;
  }
  return c < 0x20 ? 2 : 0;
}

struct EscapeTable {
  uint8_t cls[256];
  constexpr EscapeTable() : cls() {
    for (int i = 0; i < 256; ++i) cls[i] = escape_class(static_cast<uint8_t>(i));
  }
};
constexpr EscapeTable kEscapes;

}  // namespace

std::string format_json_float(double d) {
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  // Shortest round-trip digits in scientific form: [-]D[.DDD]e[+-]XX.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  (void)ec;
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  bool negative = sci[0] == '-';
  if (negative) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
  int n = static_cast<int>(digits.size());
  int k = exp10 - (n - 1);  // value = digits * 10^k
  int kk = n + k;           // position of the decimal point
  std::string out = negative ? "-" : "";
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else if (n == 1) {
    out += digits;
    out += 'e';
    out += std::to_string(kk - 1);
  } else {
    out += digits[0];
    out += '.';
    out += digits.substr(1);
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

uint64_t json_string_len(std::string_view bytes) {
  uint64_t n = 2 + bytes.size();
  for (char c : bytes) {
    uint8_t cls = kEscapes.cls[static_cast<uint8_t>(c)];
    if (cls == 1) n += 1;
    else if (cls == 2) n += 5;
  }
  return n;
}

uint64_t json_u64_len(uint64_t n) {
  uint64_t len = 1;
  while (n >= 10) {
    n /= 10;
    ++len;
  }
  return len;
}

uint64_t json_i64_len(int64_t n) {
  if (n >= 0) return json_u64_len(static_cast<uint64_t>(n));
  return 1 + json_u64_len(0 - static_cast<uint64_t>(n));
}

void JsonAppender::string(std::string_view bytes) {
  out_.push_back('"');
  size_t run = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    uint8_t c = static_cast<uint8_t>(bytes[i]);
    uint8_t cls = kEscapes.cls[c];
    if (cls == 0) continue;
    out_.append(bytes.data() + run, i - run);
    run = i + 1;
    out_.push_back('\\');
    switch (c) {
      case '"': out_.push_back('"'); break;
      case '\\': out_.push_back('\\'); break;
      case '\b': out_.push_back('b'); break;
      case '\t': out_.push_back('t'); break;
      case '\n': out_.push_back('n'); break;
      case '\f': out_.push_back('f'); break;
      case '\r': out_.push_back('r'); break;
      default:
        out_.append("u00");
        out_.push_back(kHex[c >> 4]);
        out_.push_back(kHex[c & 0xF]);
    }
  }
  out_.append(bytes.data() + run, bytes.size() - run);
  out_.push_back('"');
}

void JsonAppender::u64(uint64_t n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  (void)ec;
  out_.append(buf, end);
}

void JsonAppender::i64(int64_t n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  (void)ec;
  out_.append(buf, end);
}

void JsonAppender::f64(double d) { out_ += format_json_float(d); }

void JsonCounter::f64(double d) { n_ += format_json_float(d).size(); }

void JsonAppender::hex(std::span<const uint8_t> bytes) {
  out_.push_back('"');
  for (uint8_t b : bytes) {
    out_.push_back(kHex[b >> 4]);
    out_.push_back(kHex[b & 0xF]);
  }
  out_.push_back('"');
}

void JsonAppender::base64(std::string_view bytes) {
  out_.push_back('"');
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t n = bytes.size();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    char q[4] = {kB64[v >> 18], kB64[(v >> 12) & 63], kB64[(v >> 6) & 63], kB64[v & 63]};
    out_.append(q, 4);
  }
  if (n - i == 1) {
    uint32_t v = uint32_t{p[i]} << 16;
    char q[4] = {kB64[v >> 18], kB64[(v >> 12) & 63], '=', '='};
    out_.append(q, 4);
  } else if (n - i == 2) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
    char q[4] = {kB64[v >> 18], kB64[(v >> 12) & 63], kB64[(v >> 6) & 63], '='};
    out_.append(q, 4);
  }
  out_.push_back('"');
}

namespace {

// Depth of a JsonValue is bounded by the reader's nesting limit.
template <typename W>
void write_value(W& w, const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::kNull: w.null(); return;
    case JsonValue::Kind::kBool: w.boolean(v.as_bool()); return;
    case JsonValue::Kind::kU64: w.u64(v.as_u64()); return;
    case JsonValue::Kind::kI64: w.i64(v.as_i64()); return;
    case JsonValue::Kind::kF64: w.f64(v.as_f64()); return;
    case JsonValue::Kind::kString: w.string(v.as_string()); return;
    case JsonValue::Kind::kArray: {
      w.punct('[');
      bool first = true;
      for (const JsonValue& e : v.as_array()) {
        if (!first) w.punct(',');
        first = false;
        write_value(w, e);
      }
      w.punct(']');
      return;
    }
    case JsonValue::Kind::kObject: {
      w.punct('{');
      bool first = true;
      for (const JsonMember& m : v.as_object()) {
        if (!first) w.punct(',');
        first = false;
        w.key(m.key);
        write_value(w, m.value);
      }
      w.punct('}');
      return;
    }
  }
}

}  // namespace

void JsonAppender::value(const JsonValue& v) { write_value(*this, v); }
void JsonCounter::value(const JsonValue& v) { write_value(*this, v); }

}  // namespace tolvo::protocol
