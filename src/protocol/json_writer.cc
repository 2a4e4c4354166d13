/*
 * Writes JSON text: escaped strings, integers, floats in a fixed shortest form, hex and base64
 * byte strings, and whole JsonValue trees. JsonAppender writes into a caller's std::string, either
 * into room reserved up front by its constructor or by growing the string at its end.
 * JsonCounter's f64 adds the float's text length to n_ instead of writing it, and value() walks a
 * tree for both classes through the same write_value. String lengths and the escape loop share one
 * 256-entry class table and plain_prefix, which skips escape-free runs eight bytes at a time.
 */
#include "protocol/json_writer.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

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

struct HexPairs {
  char text[512];
  constexpr HexPairs() : text() {
    for (int i = 0; i < 256; ++i) {
      // Pair i holds i as two lowercase hex digits at text[2*i]; for i = 0xa7 that is 'a' then '7'
      // at offsets 334 and 335.
      text[2 * i] = kHex[i >> 4];
      text[2 * i + 1] = kHex[i & 0xF];
    }
  }
};
constexpr HexPairs kHexPairs;

// Whether any of the eight bytes of w is below 0x20, '"' or '\'. Each test
// is exact for "some byte is": a borrow can only spread above a byte that
// already matched.
constexpr bool word_needs_escape(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHigh = 0x8080808080808080;
  const uint64_t quote = w ^ (kOnes * '"');
  const uint64_t slash = w ^ (kOnes * '\\');
  // A byte below 0x20 borrows when 0x20 is taken off and gets its high bit set; & ~w clears that
  // bit for bytes already at 0x80 or above, so those are not flagged.
  const uint64_t below = (w - kOnes * 0x20) & ~w;
  // quote is zero exactly in the bytes where w held '"', and the same subtract-and-mask test flags
  // zero bytes.
  const uint64_t is_quote = (quote - kOnes) & ~quote;
  const uint64_t is_slash = (slash - kOnes) & ~slash;
  return ((below | is_quote | is_slash) & kHigh) != 0;
}

// The length of the longest prefix of bytes that is written as it is.
size_t plain_prefix(std::string_view bytes) {
  const char* p = bytes.data();
  const size_t n = bytes.size();
  size_t i = 0;
  // Whole words first; the word holding the first byte to escape ends this loop, and the byte loop
  // below finds the exact place within it and also handles a tail shorter than eight bytes.
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (word_needs_escape(w)) break;
  }
  while (i < n && kEscapes.cls[static_cast<uint8_t>(p[i])] == 0) ++i;
  return i;
}

}  // namespace

namespace {

// The float text into buf (64 bytes are ample); returns its length.
size_t format_float(double d, char* buf) {
  // Zero takes its own text so that negative zero keeps its sign as -0.0.
  if (d == 0) {
    if (std::signbit(d)) {
      std::memcpy(buf, "-0.0", 4);
      return 4;
    }
    std::memcpy(buf, "0.0", 3);
    return 3;
  }
  // Shortest round-trip digits in scientific form: [-]D[.DDD]e[+-]XX.
  char sci[40];
  // Without a precision to_chars gives the shortest digits that read back to d, e.g. 1234.5
  // becomes 1.2345e+03.
  char* sci_end = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific).ptr;
  const char* p = sci;
  char* o = buf;
  if (*p == '-') {
    *o++ = '-';
    ++p;
  }
  char digits[24];
  int n = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  ++p;  // 'e'
  int exp10 = 0;
  if (*p == '+') ++p;
  std::from_chars(p, sci_end, exp10);
  // For 1.2345e+03: digits is 12345 with n = 5, k = 3 - 4 = -1 and kk = 4, so the point goes after
  // four digits, giving 1234.5.
  int k = exp10 - (n - 1);  // value = digits * 10^k
  int kk = n + k;           // position of the decimal point
  auto put = [&o](const char* from, int count) {
    std::memcpy(o, from, static_cast<size_t>(count));
    o += count;
  };
  // Integers whose point falls at most 16 places in are written in full with .0: 1e+15 gives k =
  // 15, kk = 16 and 1000000000000000.0, while 1e+16 has kk = 17 and takes the exponent form.
  if (k >= 0 && kk <= 16) {
    put(digits, n);
    std::memset(o, '0', static_cast<size_t>(k));
    o += k;
    put(".0", 2);
  } else if (kk > 0 && kk <= 16) {
    put(digits, kk);
    *o++ = '.';
    put(digits + kk, n - kk);
  } else if (kk > -5 && kk <= 0) {
    put("0.", 2);
    std::memset(o, '0', static_cast<size_t>(-kk));
    o += -kk;
    put(digits, n);
  } else {
    *o++ = digits[0];
    if (n > 1) {
      *o++ = '.';
      put(digits + 1, n - 1);
    }
    *o++ = 'e';
    o = std::to_chars(o, o + 8, kk - 1).ptr;
  }
  return static_cast<size_t>(o - buf);
}

}  // namespace

std::string format_json_float(double d) {
  char buf[64];
  return std::string(buf, format_float(d, buf));
}

uint64_t json_internal::long_string_len(std::string_view bytes) {
  const size_t plain = plain_prefix(bytes);
  uint64_t n = 2 + bytes.size();
  for (size_t i = plain; i < bytes.size(); ++i) {
    uint8_t cls = kEscapes.cls[static_cast<uint8_t>(bytes[i])];
    if (cls == 1) n += 1;
    else if (cls == 2) n += 5;
  }
  return n;
}

uint64_t json_u64_len(uint64_t n) {
  static constexpr uint64_t kPowers[20] = {1,
                                           10,
                                           100,
                                           1000,
                                           10000,
                                           100000,
                                           1000000,
                                           10000000,
                                           100000000,
                                           1000000000,
                                           10000000000,
                                           100000000000,
                                           1000000000000,
                                           10000000000000,
                                           100000000000000,
                                           1000000000000000,
                                           10000000000000000,
                                           100000000000000000,
                                           1000000000000000000,
                                           10000000000000000000u};
  // log10(2) is about 1233 / 4096: the digits are t or t + 1. n | 1 keeps 0
  // at one digit and changes no other answer, the powers being even.
  const int bits = 64 - std::countl_zero(n | 1);
  // For n = 1000, bits = 10 and t = 12330 >> 12 = 3, and 1000 >= kPowers[3] adds one for 4 digits;
  // 999 has the same t but stays at 3. bits = 64 gives t = 19, so the index stays in range.
  const int t = (bits * 1233) >> 12;
  return static_cast<uint64_t>(t) + ((n | 1) >= kPowers[t] ? 1 : 0);
}

uint64_t json_i64_len(int64_t n) {
  if (n >= 0) return json_u64_len(static_cast<uint64_t>(n));
  // Negating as unsigned keeps INT64_MIN in range: its magnitude has 19 digits, so 20 with the
  // sign.
  return 1 + json_u64_len(0 - static_cast<uint64_t>(n));
}

JsonAppender::JsonAppender(std::string& out, uint64_t room) : out_(out) {
  const size_t old = out_.size();
  // Not zero-filled: every byte of the room is written before it is kept,
  // and leave_room cuts what was not. (The length meant is returned: g++
  // 12's library passes the grown capacity.)
  const size_t len = old + room;
  out_.resize_and_overwrite(len, [len](char*, size_t) { return len; });
  // cur_ and end_ point into out_'s buffer, so any reallocation of out_ while room is open would
  // leave them dangling.
  cur_ = out_.data() + old;
  end_ = cur_ + room;
}

void JsonAppender::leave_room() {
  out_.resize(static_cast<size_t>(cur_ - out_.data()));
  cur_ = nullptr;
  end_ = nullptr;
}

char* JsonAppender::place_at_end(size_t n) {
  // Open room is cut first so the new bytes follow what was written, not the unwritten gap.
  if (cur_ != nullptr) leave_room();
  const size_t old = out_.size();
  out_.resize(old + n);
  return out_.data() + old;
}

void JsonAppender::quoted(std::string_view bytes, bool colon) {
  const size_t plain = plain_prefix(bytes);
  // Counted first, so the text goes out in one place.
  const size_t len =
      (plain == bytes.size() ? 2 + bytes.size() : json_string_len(bytes)) + (colon ? 1 : 0);
  // When the plain prefix covers every byte the length is two quotes plus the bytes, and the
  // escape count is skipped.
  char* o = place(len);
  *o++ = '"';
  std::memcpy(o, bytes.data(), plain);
  o += plain;
  for (size_t i = plain; i < bytes.size(); ++i) {
    const auto c = static_cast<uint8_t>(bytes[i]);
    if (kEscapes.cls[c] == 0) {
      *o++ = static_cast<char>(c);
      continue;
    }
    *o++ = '\\';
    switch (c) {
      case '"': *o++ = '"'; break;
      case '\\': *o++ = '\\'; break;
      case '\b': *o++ = 'b'; break;
      case '\t': *o++ = 't'; break;
      case '\n': *o++ = 'n'; break;
      case '\f': *o++ = 'f'; break;
      case '\r': *o++ = 'r'; break;
      default:
        std::memcpy(o, "u00", 3);
        o[3] = kHex[c >> 4];
        o[4] = kHex[c & 0xF];
        o += 5;
    }
  }
  *o++ = '"';
  if (colon) *o = ':';
}

void JsonAppender::u64(uint64_t n) {
  char buf[24];
  // 24 bytes hold the 20 digits of UINT64_MAX, so the buffer is never too small for to_chars.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  (void)ec;
  const auto len = static_cast<size_t>(end - buf);
  std::memcpy(place(len), buf, len);
}

void JsonAppender::i64(int64_t n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  (void)ec;
  const auto len = static_cast<size_t>(end - buf);
  std::memcpy(place(len), buf, len);
}

void JsonAppender::f64(double d) {
  char buf[64];
  const size_t len = format_float(d, buf);
  std::memcpy(place(len), buf, len);
}

void JsonCounter::f64(double d) {
  char buf[64];
  n_ += format_float(d, buf);
}

void JsonAppender::hex(std::span<const uint8_t> bytes) {
  // Two quotes plus two lowercase hex digits per byte, copied from kHexPairs.
  char* o = place(2 + 2 * bytes.size());
  *o++ = '"';
  for (uint8_t b : bytes) {
    std::memcpy(o, kHexPairs.text + 2 * b, 2);
    o += 2;
  }
  *o = '"';
}

void JsonAppender::base64(std::string_view bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t n = bytes.size();
  // Each started group of three bytes gives four characters: n = 4 gives 2 + 4 * 2 = 10.
  char* o = place(2 + 4 * ((n + 2) / 3));
  *o++ = '"';
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    o[0] = kB64[v >> 18];
    o[1] = kB64[(v >> 12) & 63];
    o[2] = kB64[(v >> 6) & 63];
    o[3] = kB64[v & 63];
    o += 4;
  }
  // One leftover byte yields two characters and "=="; two leftover bytes yield three characters
  // and "=".
  if (n - i == 1) {
    uint32_t v = uint32_t{p[i]} << 16;
    o[0] = kB64[v >> 18];
    o[1] = kB64[(v >> 12) & 63];
    o[2] = '=';
    o[3] = '=';
    o += 4;
  } else if (n - i == 2) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
    o[0] = kB64[v >> 18];
    o[1] = kB64[(v >> 12) & 63];
    o[2] = kB64[(v >> 6) & 63];
    o[3] = '=';
    o += 4;
  }
  *o = '"';
}

namespace {

// Depth of a JsonValue is bounded by the reader's nesting limit.
template <typename W>
void write_value(W& w, const JsonValue& v) {
  // Objects go out in stored order with repeated keys kept; normalized() is not applied here.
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
