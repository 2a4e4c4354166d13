/*
 * Encodes protocol values in a compact binary form and reads them back: unsigned varints of seven
 * bits per byte, zigzag for signed seconds, varint-prefixed byte strings, timestamps, attribute
 * namespaces as one-byte codes, file content, links and whole Metadata. Every reader takes the
 * input view by reference, advances it past what it consumed, and returns nullopt on malformed or
 * short input. Writers append to out. Metadata opens with a flag byte saying which optional parts
 * follow. Its extra members travel as compact JSON text, written by the helpers here and read back
 * by ExtraParser.
 */
#include "protocol/codec.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "protocol/utf8.h"
#include "util/error.h"

namespace tolvo::protocol {

namespace {

// The index is the one-byte namespace code written by write_ns. Slot 0 is kOther, after which the
// namespace text itself follows.
constexpr std::array<std::string_view, 8> kNsTexts = {
    "",  // kOther: the text follows
    "linux.xattr",       "macos.xattr", "macos.finder_info", "macos.resource_fork",
    "windows.acl",       "windows.attributes", "windows.ads",
};

// These are the bits of the flag byte that opens encoded metadata. Each set bit means the matching
// optional part is present, in the order write_metadata writes them.
enum : uint8_t {
  kFlagOwner = 0x01,
  kFlagUser = 0x02,
  kFlagGroup = 0x04,
  kFlagBtime = 0x08,
  kFlagPrecision = 0x10,
  kFlagRecords = 0x20,
  kFlagStreams = 0x40,
  kFlagExtra = 0x80,
};

// The smallest record is an ns code, an empty name and an empty value; the
// smallest stream an ns code, an empty name and a manifest.
constexpr uint64_t kMinRecordLen = 3;
// These minimums bound a claimed count by the bytes remaining. For example, 100 bytes can hold at
// most 33 records or 2 streams, so a huge count is refused before any loop or reserve.
constexpr uint64_t kMinStreamLen = 2 + Hash::kSize;

// Consumes a byte only when there is one; in stays untouched on failure.
std::optional<uint8_t> read_byte(std::string_view& in) {
  if (in.empty()) return std::nullopt;
  auto b = static_cast<uint8_t>(in.front());
  in.remove_prefix(1);
  return b;
}

// Copies exactly N bytes (a Hash or an Id), or fails without consuming anything.
template <size_t N>
bool read_fixed(std::string_view& in, std::array<uint8_t, N>& out) {
  if (in.size() < N) return false;
  std::memcpy(out.data(), in.data(), N);
  in.remove_prefix(N);
  return true;
}

// ---- extra as JSON text ------------------------------------------------
//
// TODO: once the shared JSON writer and text reader are in the tree, these
// two must call them (JsonAppender::value with the key writer; JsonReader
// parse_value + finish), so that the binary form carries extra exactly as the
// metadata's JSON writer writes it. Until then they follow the same rules:
// compact, escapes as the metadata writer's, floats in their shortest
// round-trip digits with a "." or an exponent; reading any JSON object with at
// most 127 arrays and objects open, strings checked for UTF-8.

void json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : s) {
    auto b = static_cast<uint8_t>(c);
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (b < 0x20) {
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

void json_float(std::string& out, double d) {
  // Zero keeps its sign and gains a ".0" so it reads back as a float: -0.0 or 0.0.
  if (d == 0) {
    out += std::signbit(d) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits; then placed as a plain decimal for moderate
  // magnitudes and with an exponent otherwise.
  char buf[64];
  // Scientific format without a precision gives the shortest digits that round-trip, with one
  // digit before the point; 1.5 becomes "1.5e+00".
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  if (res.ec != std::errc()) fatal("JSON values always encode");
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  // The digits are collected without the point, and the exponent after 'e' says where the point
  // belongs.
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  int n = static_cast<int>(digits.size());
  // Some worked cases. 100 gives digits "1" and point 3, so "100.0". 1.5 gives "15" and point 1,
  // so "1.5". 0.001 gives point -2, so "0.001". 1e20 gives point 21, past 16, so "1e20". 1.5e-7
  // gives point -6, so "1.5e-7".
  int point = exp10 + 1;  // digits before the decimal point
  // When all digits lie before the point, the text is padded with zeros and ends in ".0", so it
  // never reads back as an integer.
  if (point >= n && point <= 16) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, static_cast<size_t>(point));
    out.push_back('.');
    out += digits.substr(static_cast<size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(point - 1);
  }
}

// Depth is bounded by the reader's nesting limit, so recursion is safe.
void json_value(std::string& out, const JsonValue& v) {
  // Writes one value with no spaces: integers as decimal, floats through json_float, strings
  // through json_string. Arrays and objects recurse.
  switch (v.kind()) {
    case JsonValue::Kind::kNull: out += "null"; break;
    case JsonValue::Kind::kBool: out += v.as_bool() ? "true" : "false"; break;
    case JsonValue::Kind::kU64: out += std::to_string(v.as_u64()); break;
    case JsonValue::Kind::kI64: out += std::to_string(v.as_i64()); break;
    case JsonValue::Kind::kF64: json_float(out, v.as_f64()); break;
    case JsonValue::Kind::kString: json_string(out, v.as_string()); break;
    case JsonValue::Kind::kArray: {
      out.push_back('[');
      bool first = true;
      for (const JsonValue& e : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        json_value(out, e);
      }
      out.push_back(']');
      break;
    }
    case JsonValue::Kind::kObject: {
      // Values in extra are normalized, so members are already in key order
      // and unique.
      out.push_back('{');
      bool first = true;
      for (const JsonMember& m : v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        json_string(out, m.key);
        out.push_back(':');
        json_value(out, m.value);
      }
      out.push_back('}');
      break;
    }
  }
}

// Writes extra as one JSON object, with members in the container's iteration order and each value
// written by json_value.
void write_extra_json(std::string& out, const Metadata::Extra& extra) {
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : extra) {
    if (!first) out.push_back(',');
    first = false;
    json_string(out, key);
    out.push_back(':');
    json_value(out, value);
  }
  out.push_back('}');
}

// Reads extra with recursive descent. pos_ walks text_; each method starts at its token, advances
// past it, and returns false on any deviation. A false result abandons the whole parse, so state
// left behind by a failure is never reused.
class ExtraParser {
 public:
  static constexpr int kMaxDepth = 127;

  explicit ExtraParser(std::string_view text) : text_(text) {}

  std::optional<Metadata::Extra> parse() {
    skip_ws();
    // Only an object is accepted at the top, after optional whitespace.
    if (peek() != '{') return std::nullopt;
    JsonValue v;
    if (!value(v)) return std::nullopt;
    skip_ws();
    // Anything but whitespace after the object refuses the text.
    if (pos_ != text_.size()) return std::nullopt;
    Metadata::Extra extra;
    // normalized(): nested objects sorted, each key once, the last winning;
    // the assignment makes the outer object's last occurrence win too.
    for (JsonMember& m : v.as_object()) extra[m.key] = m.value.normalized();
    return extra;
  }

 private:
  // Returns -1 at the end of the text, so no switch case or digit test can match there.
  int peek() const { return pos_ < text_.size() ? static_cast<uint8_t>(text_[pos_]) : -1; }

  void skip_ws() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' ||
            text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // Compares a whole word; substr clips at the end, so a truncated "tru" fails.
  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // Dispatches on the first byte. Anything that is not a structure, string or literal is tried as
  // a number, and number refuses any byte that cannot start one.
  bool value(JsonValue& out) {
    skip_ws();
    switch (peek()) {
      case '{': return object(out);
      case '[': return array(out);
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = JsonValue::string(std::move(s));
        return true;
      }
      case 't': out = JsonValue::boolean(true); return literal("true");
      case 'f': out = JsonValue::boolean(false); return literal("false");
      case 'n': out = JsonValue::null(); return literal("null");
      default: return number(out);
    }
  }

  bool object(JsonValue& out) {
    // depth_ counts open arrays and objects together, so opening a 128th refuses the text.
    if (++depth_ > kMaxDepth) return false;
    ++pos_;  // '{'
    JsonValue::Object members;
    skip_ws();
    if (peek() == '}') {
      ++pos_;
    } else {
      for (;;) {
        skip_ws();
        if (peek() != '"') return false;
        JsonMember m;
        if (!string(m.key)) return false;
        skip_ws();
        if (peek() != ':') return false;
        ++pos_;
        if (!value(m.value)) return false;
        members.push_back(std::move(m));
        skip_ws();
        if (peek() == ',') {
          ++pos_;
          continue;
        }
        if (peek() != '}') return false;
        ++pos_;
        break;
      }
    }
    // depth_ is decremented only on success; a failed nested parse ends the whole parse anyway.
    --depth_;
    out = JsonValue::object(std::move(members));
    return true;
  }

  bool array(JsonValue& out) {
    if (++depth_ > kMaxDepth) return false;
    ++pos_;  // '['
    JsonValue::Array elements;
    skip_ws();
    if (peek() == ']') {
      ++pos_;
    } else {
      for (;;) {
        JsonValue e;
        if (!value(e)) return false;
        elements.push_back(std::move(e));
        skip_ws();
        if (peek() == ',') {
          ++pos_;
          continue;
        }
        if (peek() != ']') return false;
        ++pos_;
        break;
      }
    }
    --depth_;
    out = JsonValue::array(std::move(elements));
    return true;
  }

  // Reads exactly four hex digits of either case into a code unit. Fewer remaining bytes or a
  // non-hex digit fails.
  std::optional<uint32_t> hex4() {
    if (text_.size() - pos_ < 4) return std::nullopt;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
      else return std::nullopt;
    }
    return v;
  }

  // Raw bytes are copied after next_utf8_char accepts them as a character, and escapes are decoded
  // into UTF-8. On entry, pos_ is on the opening quote.
  bool string(std::string& out) {
    ++pos_;  // '"'
    for (;;) {
      if (pos_ >= text_.size()) return false;
      auto b = static_cast<uint8_t>(text_[pos_]);
      if (b == '"') {
        ++pos_;
        return true;
      }
      // Raw control bytes are refused; they must be escaped.
      if (b < 0x20) return false;
      if (b != '\\') {
        auto ch = next_utf8_char(text_.substr(pos_));
        if (!ch) return false;
        out.append(text_.substr(pos_, ch->len));
        pos_ += ch->len;
        continue;
      }
      ++pos_;
      if (pos_ >= text_.size()) return false;
      char e = text_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          auto cp = hex4();
          if (!cp) return false;
          if (*cp >= 0xDC00 && *cp <= 0xDFFF) return false;  // lone trailing surrogate
          if (*cp >= 0xD800 && *cp <= 0xDBFF) {
            if (!literal("\\u")) return false;
            auto low = hex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
            *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
          }
          append_utf8(out, *cp);
          break;
        }
        default:
          return false;
      }
    }
  }

  static bool is_digit(int c) { return c >= '0' && c <= '9'; }

  // First scans the JSON number grammar, then converts the scanned span. The grammar allows no '+'
  // sign and no leading zeros beyond a single 0, and requires digits after '.' and after an
  // exponent.
  bool number(JsonValue& out) {
    size_t start = pos_;
    bool negative = peek() == '-';
    if (negative) ++pos_;
    // After a leading 0 no more digits are consumed, so "01" stops at the 1 and the caller fails
    // there.
    if (peek() == '0') {
      ++pos_;
    } else if (is_digit(peek())) {
      while (is_digit(peek())) ++pos_;
    } else {
      return false;
    }
    bool integer = true;
    if (peek() == '.') {
      integer = false;
      ++pos_;
      if (!is_digit(peek())) return false;
      while (is_digit(peek())) ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      integer = false;
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!is_digit(peek())) return false;
      while (is_digit(peek())) ++pos_;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    // Plain integers become u64 when non-negative and i64 when negative, but only if they fit.
    // Out-of-range integers and "-0" fall through to a double, so 18446744073709551616 reads as a
    // float.
    if (integer) {
      // "-0" is a float; integers beyond both ranges become floats.
      if (!negative) {
        uint64_t u = 0;
        auto r = std::from_chars(first, last, u);
        if (r.ec == std::errc() && r.ptr == last) {
          out = JsonValue::u64(u);
          return true;
        }
      } else if (std::string_view(first, last) != "-0") {
        int64_t i = 0;
        auto r = std::from_chars(first, last, i);
        if (r.ec == std::errc() && r.ptr == last) {
          out = JsonValue::i64(i);
          return true;
        }
      }
    }
    double d = 0;
    auto r = std::from_chars(first, last, d);
    // Out-of-range and non-finite values such as 1e400 are refused rather than stored as infinity.
    if (r.ec != std::errc() || r.ptr != last || !std::isfinite(d)) return false;
    out = JsonValue::f64(d);
    return true;
  }

  // text_ is borrowed, so the parser must not outlive the text it reads.
  std::string_view text_;
  size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace

// ---- numbers -------------------------------------------------------------

uint64_t zigzag_encode(int64_t s) {
  // Maps signed to unsigned so that small magnitudes stay small: 0, -1, 1 and -2 give 0, 1, 2 and
  // 3. For negatives the arithmetic shift yields all ones, which flips the shifted bits.
  return (static_cast<uint64_t>(s) << 1) ^ static_cast<uint64_t>(s >> 63);
}

// The low bit selects whether the shifted value is complemented, so 3 gives -2.
int64_t zigzag_decode(uint64_t n) { return static_cast<int64_t>((n >> 1) ^ (0 - (n & 1))); }

// The encoding is little-endian base-128: seven bits per byte, with the high bit set on all but
// the last. 300 gives AC 02, and a uint64 takes at most 10 bytes.
void write_varint(std::string& out, uint64_t n) {
  while (n >= 0x80) {
    out.push_back(static_cast<char>(static_cast<uint8_t>(n) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
}

// Reads at most 10 bytes; input that ends on a byte with the continuation bit set fails.
std::optional<uint64_t> read_varint(std::string_view& in) {
  uint64_t n = 0;
  for (int i = 0; i < 10; ++i) {
    auto b = read_byte(in);
    if (!b) return std::nullopt;
    // Nine bytes supply 63 bits, so the tenth byte may only be 0 or 1. This also forbids a
    // continuation bit there and refuses any value past 2^64 - 1.
    if (i == 9) {
      // Only the value's top bit is left, and the number must end here.
      if (*b > 1) return std::nullopt;
      return n | (uint64_t{*b} << 63);
    }
    n |= uint64_t{static_cast<uint8_t>(*b & 0x7F)} << (7 * i);
    if ((*b & 0x80) == 0) return n;
  }
  return std::nullopt;  // not reached
}

// Refuses values above UINT32_MAX instead of truncating them.
std::optional<uint32_t> read_varint32(std::string_view& in) {
  auto n = read_varint(in);
  if (!n || *n > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(*n);
}

// ---- bytes, timestamps, ns -------------------------------------------------

void write_bytes(std::string& out, std::string_view bytes) {
  write_varint(out, bytes.size());
  out.append(bytes);
}

// The length is compared with what remains before anything is copied, so a huge claimed length
// fails without allocating.
std::optional<std::string> read_bytes(std::string_view& in) {
  auto n = read_varint(in);
  if (!n || *n > in.size()) return std::nullopt;
  std::string bytes(in.substr(0, static_cast<size_t>(*n)));
  in.remove_prefix(static_cast<size_t>(*n));
  return bytes;
}

// Seconds are signed and go through zigzag; nanoseconds are written unsigned.
void write_timestamp(std::string& out, const Timestamp& t) {
  write_varint(out, zigzag_encode(t.sec));
  write_varint(out, t.nsec);
}

std::optional<Timestamp> read_timestamp(std::string_view& in) {
  auto sec = read_varint(in);
  if (!sec) return std::nullopt;
  // Nanoseconds must fit in 32 bits.
  auto nsec = read_varint32(in);
  if (!nsec) return std::nullopt;
  return Timestamp{zigzag_decode(*sec), *nsec};
}

void write_ns(std::string& out, std::string_view ns) {
  // The loop starts at 1 because slot 0 is kOther. A namespace in the table costs one byte; any
  // other namespace is written as kOther followed by its text as length-prefixed bytes.
  for (size_t code = 1; code < kNsTexts.size(); ++code) {
    if (ns == kNsTexts[code]) {
      out.push_back(static_cast<char>(code));
      return;
    }
  }
  out.push_back(static_cast<char>(NsCode::kOther));
  write_bytes(out, ns);
}

std::optional<std::string> read_ns(std::string_view& in) {
  auto code = read_byte(in);
  // Codes past the table are refused, and a kOther text must also be valid UTF-8.
  if (!code || *code >= kNsTexts.size()) return std::nullopt;
  if (*code != static_cast<uint8_t>(NsCode::kOther)) return std::string(kNsTexts[*code]);
  auto text = read_bytes(in);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return text;
}

// ---- content, link ---------------------------------------------------------

void write_content(std::string& out, const Content& content) {
  // Writes a kind byte, then only what the kind needs: a file's 32-byte manifest and varint size,
  // a symlink's target bytes, and nothing for a directory.
  out.push_back(static_cast<char>(content.kind().value()));
  if (const auto* f = content.file_if()) {
    out.append(reinterpret_cast<const char*>(f->manifest.bytes.data()), Hash::kSize);
    write_varint(out, f->size);
  } else if (const auto* s = content.symlink_if()) {
    write_bytes(out, s->target);
  }
}

std::optional<Content> read_content(std::string_view& in) {
  auto tag = read_byte(in);
  if (!tag) return std::nullopt;
  switch (*tag) {
    case ObjectKind::kFile: {
      Hash manifest;
      if (!read_fixed(in, manifest.bytes)) return std::nullopt;
      auto size = read_varint(in);
      if (!size) return std::nullopt;
      return Content::file(manifest, *size);
    }
    case ObjectKind::kDir:
      return Content::dir();
    case ObjectKind::kSymlink: {
      auto target = read_bytes(in);
      if (!target) return std::nullopt;
      return Content::symlink(std::move(*target));
    }
    // Any other kind byte makes the content unreadable.
    default:
      return std::nullopt;
  }
}

// Writes the parent Id at its fixed size, then the name's bytes with a length prefix.
void write_link(std::string& out, const Link& link) {
  out.append(reinterpret_cast<const char*>(link.parent.bytes.data()), Id::kSize);
  write_bytes(out, link.name.bytes());
}

std::optional<Link> read_link(std::string_view& in) {
  Id parent;
  if (!read_fixed(in, parent.bytes)) return std::nullopt;
  auto bytes = read_bytes(in);
  if (!bytes) return std::nullopt;
  // The name goes through Name::make, so a name it refuses makes the link unreadable.
  auto name = Name::make(std::move(*bytes));
  if (!name) return std::nullopt;
  return Link{parent, std::move(*name)};
}

// ---- metadata ----------------------------------------------------------------

void write_metadata(std::string& out, const Metadata& m) {
  // The flags are computed first because their byte precedes every field. Each optional field
  // below is written only when its bit is set, and read_metadata tests the bits in the same order.
  uint8_t flags = 0;
  if (m.owner) {
    flags |= kFlagOwner;
    if (m.owner->user) flags |= kFlagUser;
    if (m.owner->group) flags |= kFlagGroup;
  }
  if (m.btime) flags |= kFlagBtime;
  // A precision of 1 is the reader's default, so it costs no bytes.
  if (m.time_precision_ns != 1) flags |= kFlagPrecision;
  if (!m.records.empty()) flags |= kFlagRecords;
  if (!m.streams.empty()) flags |= kFlagStreams;
  if (!m.extra.empty()) flags |= kFlagExtra;

  out.push_back(static_cast<char>(flags));
  write_varint(out, m.mode);
  if (m.owner) {
    write_varint(out, m.owner->uid);
    write_varint(out, m.owner->gid);
    if (m.owner->user) write_bytes(out, *m.owner->user);
    if (m.owner->group) write_bytes(out, *m.owner->group);
  }
  write_timestamp(out, m.mtime);
  if (m.btime) write_timestamp(out, *m.btime);
  if (flags & kFlagPrecision) write_varint(out, m.time_precision_ns);
  if (flags & kFlagRecords) {
    // Each record is written as its namespace, name and value, and the map holds each (namespace,
    // name) key once.
    write_varint(out, m.records.size());
    for (const auto& [key, value] : m.records) {
      write_ns(out, key.first);
      write_bytes(out, key.second);
      write_bytes(out, value);
    }
  }
  if (flags & kFlagStreams) {
    write_varint(out, m.streams.size());
    for (const NamedStream& s : m.streams) {
      write_ns(out, s.ns);
      write_bytes(out, s.name);
      out.append(reinterpret_cast<const char*>(s.manifest.bytes.data()), Hash::kSize);
    }
  }
  // Extra travels as length-prefixed JSON text rather than in a binary form.
  if (flags & kFlagExtra) {
    std::string text;
    write_extra_json(text, m.extra);
    write_bytes(out, text);
  }
}

// Reads the fields in write_metadata's order. A short or malformed field, user or group bits
// without the owner bit, or an unreadable extra refuses the whole metadata.
std::optional<Metadata> read_metadata(std::string_view& in) {
  auto flags = read_byte(in);
  if (!flags) return std::nullopt;
  Metadata m;
  auto mode = read_varint32(in);
  if (!mode) return std::nullopt;
  // The mode must fit in 32 bits when read.
  m.mode = *mode;

  if (*flags & kFlagOwner) {
    Owner owner;
    auto uid = read_varint32(in);
    if (!uid) return std::nullopt;
    auto gid = read_varint32(in);
    if (!gid) return std::nullopt;
    owner.uid = *uid;
    owner.gid = *gid;
    if (*flags & kFlagUser) {
      auto user = read_bytes(in);
      if (!user) return std::nullopt;
      owner.user = std::move(*user);
    }
    if (*flags & kFlagGroup) {
      auto group = read_bytes(in);
      if (!group) return std::nullopt;
      owner.group = std::move(*group);
    }
    m.owner = std::move(owner);
  } else if (*flags & (kFlagUser | kFlagGroup)) {
    // A user or group name needs the owner bit; either bit without it is refused.
    return std::nullopt;
  }

  auto mtime = read_timestamp(in);
  if (!mtime) return std::nullopt;
  m.mtime = *mtime;
  if (*flags & kFlagBtime) {
    auto btime = read_timestamp(in);
    if (!btime) return std::nullopt;
    m.btime = *btime;
  }
  // An absent precision means 1 ns, matching the writer's omission.
  m.time_precision_ns = 1;
  if (*flags & kFlagPrecision) {
    auto precision = read_varint32(in);
    if (!precision) return std::nullopt;
    m.time_precision_ns = *precision;
  }

  if (*flags & kFlagRecords) {
    auto count = read_varint(in);
    // The count is bounded by the remaining bytes over kMinRecordLen before the loop starts.
    if (!count || *count > in.size() / kMinRecordLen) return std::nullopt;
    for (uint64_t i = 0; i < *count; ++i) {
      auto ns = read_ns(in);
      if (!ns) return std::nullopt;
      auto name = read_bytes(in);
      if (!name) return std::nullopt;
      auto value = read_bytes(in);
      if (!value) return std::nullopt;
      // A repeated (namespace, name) pair is not refused; the later value replaces the earlier
      // one.
      m.records.insert_or_assign({std::move(*ns), std::move(*name)}, std::move(*value));
    }
  }

  if (*flags & kFlagStreams) {
    auto count = read_varint(in);
    if (!count || *count > in.size() / kMinStreamLen) return std::nullopt;
    // The reservation is bounded by the check above, at most one stream per 34 remaining bytes.
    m.streams.reserve(static_cast<size_t>(*count));
    for (uint64_t i = 0; i < *count; ++i) {
      NamedStream s;
      auto ns = read_ns(in);
      if (!ns) return std::nullopt;
      auto name = read_bytes(in);
      if (!name) return std::nullopt;
      if (!read_fixed(in, s.manifest.bytes)) return std::nullopt;
      s.ns = std::move(*ns);
      s.name = std::move(*name);
      m.streams.push_back(std::move(s));
    }
  }

  if (*flags & kFlagExtra) {
    auto text = read_bytes(in);
    if (!text) return std::nullopt;
    // ExtraParser accepts any JSON object and normalizes its values; duplicate top-level keys keep
    // the last value.
    auto extra = ExtraParser(*text).parse();
    if (!extra) return std::nullopt;
    for (const auto& [key, value] : *extra) {
      // A key that Metadata::is_known_key accepts may not appear in extra; one such key refuses
      // the metadata.
      if (Metadata::is_known_key(key)) return std::nullopt;
    }
    m.extra = std::move(*extra);
  }
  return m;
}

}  // namespace tolvo::protocol
