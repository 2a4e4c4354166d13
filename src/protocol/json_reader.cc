/*
 * Reads JSON through a cursor, pos_, over one in-memory text: parse_value builds a whole JsonValue
 * tree, while record code can walk arrays and objects step by step with
 * begin_array/next_element/end_array and begin_object/next_key/expect_colon/end_object, ending
 * with finish(). peek() skips whitespace and leaves pos_ on the byte it returns, so most steps
 * peek first and then consume with ++pos_. depth_ counts containers opened by the step calls and
 * by parse_value, while skip_value() checks syntax with its own stack and leaves depth_ alone.
 * Every failure is built by at(), which turns a byte offset into a line and column and copies the
 * live ValuePath.
 */
#include "protocol/json_reader.h"

#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

#include "protocol/hex.h"
#include "protocol/utf8.h"

namespace tolvo::protocol {

namespace {

// Exactly the four JSON whitespace bytes; anything else, a form feed included, is returned by
// peek() as significant.
bool is_ws(uint8_t c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";

}  // namespace

// ---- ValuePath ----

void ValuePath::push_key(std::string_view key) {
  if (size_ == steps_.size()) steps_.emplace_back();
  Step& s = steps_[size_++];
  s.kind = Step::Kind::kKey;
  s.key.assign(key);
}

void ValuePath::push_index(uint64_t index) {
  if (size_ == steps_.size()) steps_.emplace_back();
  Step& s = steps_[size_++];
  s.kind = Step::Kind::kIndex;
  // A reused step may still hold an older key; fmt() reads key only for kKey steps, so that key is
  // never shown.
  s.index = index;
}

void ValuePath::push_unknown() {
  if (size_ == steps_.size()) steps_.emplace_back();
  steps_[size_++].kind = Step::Kind::kUnknown;
}

// A path made only of unknown steps, such as "?" from a fault in a top-level key, is not shown,
// while "ops[2].?" is.
bool ValuePath::shown() const {
  for (size_t i = 0; i < size_; ++i) {
    if (steps_[i].kind != Step::Kind::kUnknown) return true;
  }
  return false;
}

// Indices join without a dot, while keys and unknown steps join with one except at the start: key
// "ops", index 2, then unknown gives "ops" + "[2]" + ".?". Keys are written as read, with no
// quoting.
std::string ValuePath::fmt() const {
  std::string out;
  for (size_t i = 0; i < size_; ++i) {
    const Step& s = steps_[i];
    switch (s.kind) {
      case Step::Kind::kIndex:
        out += fmt::format("[{}]", s.index);
        break;
      case Step::Kind::kKey:
        if (i > 0) out += '.';
        out += s.key;
        break;
      case Step::Kind::kUnknown:
        if (i > 0) out += '.';
        out += '?';
        break;
    }
  }
  return out;
}

// Stale steps beyond size_ are left out, so an error keeps only the path as it stood.
ValuePath ValuePath::snapshot() const {
  ValuePath p;
  p.steps_.assign(steps_.begin(), steps_.begin() + static_cast<ptrdiff_t>(size_));
  p.size_ = size_;
  return p;
}

// ---- JsonError ----

JsonError JsonError::syntax(std::string message) {
  JsonError e;
  e.cls = Class::kSyntax;
  e.message = std::move(message);
  return e;
}

JsonError JsonError::shape(std::string message) {
  JsonError e;
  e.cls = Class::kShape;
  e.message = std::move(message);
  return e;
}

// A path made only of unknown steps is dropped, and so is the position unless has_position is set,
// so an unplaced failure shows its bare message.
std::string JsonError::fmt() const {
  std::string out;
  if (path.shown()) {
    out = path.fmt();
    out += ": ";
  }
  out += message;
  if (has_position) out += fmt::format(" at line {} column {}", line, column);
  return out;
}

// ---- JsonReader: failures ----

JsonError JsonReader::at(JsonError::Class cls, std::string message, size_t point,
                         bool with_path) const {
  JsonError e;
  e.cls = cls;
  e.message = std::move(message);
  // placed stops place() from later moving this failure to an outer point and path.
  e.placed = true;
  e.has_position = true;
  uint64_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < point; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  e.line = line;
  e.column = point - line_start;
  if (with_path) e.path = path_.snapshot();
  return e;
}

JsonError JsonReader::syntax_at_peek(std::string message) const {
  // Clamping puts the point at the end of the text when nothing is left; otherwise the point falls
  // just after the byte at pos_, where peek() has left the offending byte.
  return at(JsonError::Class::kSyntax, std::move(message), std::min(pos_ + 1, text_.size()), true);
}

JsonError JsonReader::syntax_at_peek_no_path(std::string message) const {
  return at(JsonError::Class::kSyntax, std::move(message), std::min(pos_ + 1, text_.size()),
            false);
}

JsonError JsonReader::syntax_here(std::string message) const {
  return at(JsonError::Class::kSyntax, std::move(message), pos_, true);
}

JsonError JsonReader::shape_here(std::string message) const {
  return at(JsonError::Class::kShape, std::move(message), pos_, true);
}

void JsonReader::place(JsonError& e) const {
  // An inner failure that already has its position and path is kept as it was made; only a failure
  // from an already parsed value takes the reader's current point.
  if (e.placed) return;
  JsonError p = at(e.cls, std::move(e.message), pos_, true);
  e = std::move(p);
}

// ---- JsonReader: grammar ----

std::optional<uint8_t> JsonReader::peek() {
  // pos_ is advanced over whitespace even though nothing significant is consumed, so after peek()
  // the caller can consume the returned byte with ++pos_.
  while (pos_ < text_.size()) {
    uint8_t c = static_cast<uint8_t>(text_[pos_]);
    if (!is_ws(c)) return c;
    ++pos_;
  }
  return std::nullopt;
}

// Each byte is consumed before it is compared, so a mismatch stands just after the wrong byte:
// "nulx" fails after the 'x', and "nul" at the end of the text fails with the EOF message. Bytes
// after a complete word, as in "nullx", are left to the caller.
JsonStatus JsonReader::parse_ident(const char* rest) {
  for (const char* p = rest; *p; ++p) {
    if (pos_ >= text_.size()) return json_fail(syntax_here(kEofValue));
    char c = text_[pos_++];
    if (c != *p) return json_fail(syntax_here("expected ident"));
  }
  return {};
}

// Follows the JSON number grammar: an optional '-', then a lone '0' or a digit 1-9 with more
// digits, an optional '.' with at least one digit, and an optional exponent with an optional sign
// and at least one digit. is_integer stays true only when there is neither a fraction nor an
// exponent.
JsonStatus JsonReader::scan_number(bool& is_integer) {
  is_integer = true;
  if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
  if (pos_ >= text_.size()) return json_fail(syntax_here(kEofValue));
  uint8_t c = static_cast<uint8_t>(text_[pos_++]);
  if (c == '0') {
    // A digit after a leading zero, as in "01", fails just after that digit.
    if (pos_ < text_.size() && is_digit(static_cast<uint8_t>(text_[pos_]))) {
      return json_fail(syntax_at_peek("invalid number"));
    }
  } else if (c >= '1' && c <= '9') {
    while (pos_ < text_.size() && is_digit(static_cast<uint8_t>(text_[pos_]))) ++pos_;
  } else {
    return json_fail(syntax_here("invalid number"));
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    is_integer = false;
    ++pos_;
    if (pos_ >= text_.size()) return json_fail(syntax_here(kEofValue));
    if (!is_digit(static_cast<uint8_t>(text_[pos_]))) {
      return json_fail(syntax_at_peek("invalid number"));
    }
    while (pos_ < text_.size() && is_digit(static_cast<uint8_t>(text_[pos_]))) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_integer = false;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= text_.size()) return json_fail(syntax_here(kEofValue));
    // The first exponent digit is consumed before the test, so "1e+x" fails just after the 'x'.
    if (!is_digit(static_cast<uint8_t>(text_[pos_++]))) {
      return json_fail(syntax_here("invalid number"));
    }
    while (pos_ < text_.size() && is_digit(static_cast<uint8_t>(text_[pos_]))) ++pos_;
  }
  return {};
}

JsonStatus JsonReader::parse_number(JsonValue& out) {
  // Most numbers are short integers: up to 18 digits without a leading zero
  // fit either class and need no second pass.
  {
    const char* const end = text_.data() + text_.size();
    const char* p = text_.data() + pos_;
    // pos_ is on '-' or a digit, as read_scalar checked, so *p is readable; a lone '-' at the end
    // fails d < end and goes to the full scan.
    const bool negative = *p == '-';
    const char* d = p + (negative ? 1 : 0);
    if (d < end && *d >= '1' && *d <= '9') {
      // At most 18 digits are taken: 999999999999999999 is below 2^63, so n fits both u64 and a
      // negated int64.
      const char* limit = end - d > 18 ? d + 18 : end;
      uint64_t n = 0;
      for (; d < limit && is_digit(static_cast<uint8_t>(*d)); ++d) {
        n = n * 10 + static_cast<uint64_t>(*d - '0');
      }
      // The fast path holds only when the digits end the number; a 19th digit, a '.', an 'e' or an
      // 'E' sends the text to scan_number from the unchanged pos_. Example: "-42," stops at ','
      // and gives i64(-42); "0" never enters, as it does not start with 1-9.
      if (d == end || (!is_digit(static_cast<uint8_t>(*d)) && *d != '.' && *d != 'e' && *d != 'E')) {
        pos_ = static_cast<size_t>(d - text_.data());
        out = negative ? JsonValue::i64(-static_cast<int64_t>(n)) : JsonValue::u64(n);
        return {};
      }
    }
  }
  size_t start = pos_;
  bool is_integer;
  if (auto s = scan_number(is_integer); !s) return s;
  std::string_view t = text_.substr(start, pos_ - start);
  if (is_integer) {
    bool negative = t[0] == '-';
    std::string_view digits = negative ? t.substr(1) : t;
    uint64_t n = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // from_chars fails with result_out_of_range above 2^64 - 1, and such an integer is then read
    // as a double.
    bool fits = r.ec == std::errc();
    if (fits && !negative) {
      out = JsonValue::u64(n);
      return {};
    }
    // "-0" is the float negative zero, not an integer.
    if (fits && negative && n != 0 && n <= (uint64_t{1} << 63)) {
      // n ranges over 1..2^63; 0 - n wraps in unsigned arithmetic and the cast gives the negative
      // value, so "-9223372036854775808" gives the int64 minimum. Larger negatives become doubles.
      out = JsonValue::i64(static_cast<int64_t>(0 - n));
      return {};
    }
  }
  double d = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  if (ec == std::errc::result_out_of_range || ptr != t.data() + t.size()) {
    // from_chars refuses underflow as well as overflow; strtod tells them
    // apart (HUGE_VAL against a zero or denormal result).
    std::string copy(t);
    // The copy gives strtod the terminating NUL that the view into the text lacks.
    d = std::strtod(copy.c_str(), nullptr);
    // Only overflow is refused; an underflowing number is kept with the zero or denormal that
    // strtod returned.
    if (std::isinf(d)) return json_fail(syntax_here("number out of range"));
  }
  out = JsonValue::f64(d);
  return {};
}

JsonResult<uint16_t> JsonReader::hex_escape() {
  // With fewer than four bytes left, the point moves to the end so that the EOF fault stands
  // there.
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return json_fail(syntax_here(kEofString));
  }
  uint16_t v = 0;
  bool ok = true;
  for (int i = 0; i < 4; ++i) {
    int h = hex_digit_value(static_cast<uint8_t>(text_[pos_ + i]));
    // All four digits are consumed before the verdict, so a bad digit fails just after the fourth.
    // Masking the -1 of a bad digit keeps the shift defined, and v is then dropped.
    if (h < 0) ok = false;
    v = static_cast<uint16_t>((v << 4) | (h & 0xF));
  }
  pos_ += 4;
  if (!ok) return json_fail(syntax_here("invalid escape"));
  return v;
}

// After a backslash. With out null only the syntax is checked, as the
// skipping of unknown values needs.
JsonStatus JsonReader::parse_escape(std::string* out) {
  if (pos_ >= text_.size()) return json_fail(syntax_here(kEofString));
  char c = text_[pos_++];
  char plain;
  switch (c) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': {
      auto n = hex_escape();
      if (!n) return json_fail(std::move(n.error()));
      // When skipping, the check stops after the four digits, so surrogate pairing is checked only
      // for strings being read.
      if (!out) return {};
      uint32_t cp = *n;
      // A value in DC00-DFFF standing first, with no high half before it, is refused.
      if (cp >= 0xDC00 && cp <= 0xDFFF) {
        return json_fail(syntax_here("lone leading surrogate in hex escape"));
      }
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        for (char want : {'\\', 'u'}) {
          if (pos_ >= text_.size()) return json_fail(syntax_here(kEofString));
          if (text_[pos_++] != want) {
            return json_fail(syntax_here("unexpected end of hex escape"));
          }
        }
        auto n2 = hex_escape();
        if (!n2) return json_fail(std::move(n2.error()));
        if (*n2 < 0xDC00 || *n2 > 0xDFFF) {
          return json_fail(syntax_here("lone leading surrogate in hex escape"));
        }
        cp = (((cp - 0xD800) << 10) | (*n2 - 0xDC00)) + 0x10000;
      }
      append_utf8(*out, cp);
      return {};
    }
    default:
      return json_fail(syntax_here("invalid escape"));
  }
  if (out) out->push_back(plain);
  return {};
}

namespace {

// kOnes times a byte repeats that byte in all eight lanes of a word; kHighs is the top bit of each
// lane.
constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

// Whether some byte of w is zero (exact for the question "any").
inline uint64_t any_zero(uint64_t w) { return (w - kOnes) & ~w & kHighs; }

// From p, the first byte that ends a run of plain string bytes: '"', '\\'
// or a control character; end if none. high collects the bits of every byte
// passed, so that all-ASCII runs need no UTF-8 check.
inline const char* scan_plain(const char* p, const char* end, uint64_t& high) {
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    // The lowest flagged byte is exact: a borrow only runs upwards from it.
    uint64_t stop = any_zero(w ^ (kOnes * '"')) | any_zero(w ^ (kOnes * '\\')) |
                    ((w - kOnes * 0x20) & ~w & kHighs);
    if (stop == 0) {
      high |= w;
      p += 8;
      continue;
    }
    // Only on little-endian hosts does the lowest-addressed byte sit in the lowest bits, so the
    // count of trailing zeros divided by 8 is its index: a stop at byte 3 sets bit 31, 31 / 8 = 3,
    // and the mask 0xFFFFFF folds the three bytes passed into high. Other hosts leave for the
    // bytewise loop.
    if constexpr (std::endian::native == std::endian::little) {
      int k = std::countr_zero(stop) / 8;
      high |= w & ((uint64_t{1} << (8 * k)) - 1);
      return p + k;
    }
    break;
  }
  // Bytewise for the last seven bytes or fewer, and on big-endian hosts from the first word that
  // holds a stop.
  while (p < end) {
    uint8_t c = static_cast<uint8_t>(*p);
    if (c == '"' || c == '\\' || c < 0x20) break;
    high |= c;
    ++p;
  }
  return p;
}

}  // namespace

JsonStatus JsonReader::parse_string_body(std::string* out) {
  const char* const base = text_.data();
  const char* const end = base + text_.size();
  uint64_t high = 0;
  // Each pass copies one run of plain bytes, then acts on the byte that stopped it: the closing
  // quote ends the string, a backslash adds one escape and loops, and a control byte or the end of
  // the text fails.
  for (;;) {
    const char* run = base + pos_;
    const char* stop = scan_plain(run, end, high);
    pos_ = static_cast<size_t>(stop - base);
    if (out) {
      // A whole string without escapes is made at its exact size; appending
      // would round its capacity up.
      if (out->empty() && stop != end && *stop == '"') {
        *out = std::string(run, stop);
      } else {
        out->append(run, stop);
      }
    }
    if (stop == end) return json_fail(syntax_here(kEofString));
    uint8_t c = static_cast<uint8_t>(*stop);
    if (c == '"') {
      ++pos_;
      // Escapes only ever add well-formed UTF-8, so only raw bytes above
      // 0x7F call for the check.
      if (out && (high & kHighs) != 0 && !is_valid_utf8(*out)) {
        // The fault stands just after the closing quote, because pos_ has already passed it.
        return json_fail(syntax_here("invalid unicode code point"));
      }
      return {};
    }
    if (c == '\\') {
      ++pos_;
      if (auto s = parse_escape(out); !s) return s;
      continue;
    }
    // A raw control character. A value being skipped reports it before the
    // byte, one being read after it.
    if (out) ++pos_;
    return json_fail(syntax_here("control character (\\u0000-\\u001F) found while parsing a string"));
  }
}

JsonStatus JsonReader::read_string(std::string& out) {
  // Clearing matters: parse_string_body appends, and it takes its exact-size branch only for an
  // empty out.
  out.clear();
  peek();
  // Consumed without a check: the caller must have seen '"' as the next byte.
  ++pos_;  // the opening quote
  return parse_string_body(&out);
}

JsonStatus JsonReader::read_scalar(JsonValue& out) {
  auto c = peek();
  if (!c) return json_fail(syntax_at_peek(kEofValue));
  switch (*c) {
    // The first letter is consumed here, and parse_ident matches the rest.
    case 'n':
      ++pos_;
      if (auto s = parse_ident("ull"); !s) return s;
      out = JsonValue::null();
      return {};
    case 't':
      ++pos_;
      if (auto s = parse_ident("rue"); !s) return s;
      out = JsonValue::boolean(true);
      return {};
    case 'f':
      ++pos_;
      if (auto s = parse_ident("alse"); !s) return s;
      out = JsonValue::boolean(false);
      return {};
    case '"': {
      std::string s;
      if (auto r = read_string(s); !r) return r;
      out = JsonValue::string(std::move(s));
      return {};
    }
    default:
      if (*c == '-' || is_digit(*c)) return parse_number(out);
      return json_fail(syntax_at_peek("expected value"));
  }
}

JsonStatus JsonReader::parse_value(JsonValue& out) {
  // The stack sizes at entry mark where this call's entries begin; trimming back to them on
  // failure leaves the stacks as the call found them.
  const size_t elements = elements_.size();
  const size_t members = members_.size();
  JsonStatus s = parse_value_deep(out);
  if (!s) {
    // A failure leaves partial containers on the scratch stacks.
    elements_.erase(elements_.begin() + static_cast<ptrdiff_t>(elements), elements_.end());
    members_.erase(members_.begin() + static_cast<ptrdiff_t>(members), members_.end());
  }
  return s;
}

// Recursion here is bounded by kMaxDepth. Members and elements gather on the
// reader's scratch stacks and move into containers of their exact size once
// complete: no growth on the way, no spare capacity kept.
JsonStatus JsonReader::parse_value_deep(JsonValue& out) {
  // No path steps are pushed on the way down, so failures inside carry the caller's path, plus an
  // unknown step for faults in a key.
  auto c = peek();
  if (!c) return json_fail(syntax_at_peek(kEofValue));
  if (*c == '[') {
    if (auto s = begin_array(); !s) return s;
    const size_t base = elements_.size();
    for (bool first = true;; first = false) {
      auto more = next_element(first);
      if (!more) return json_fail(std::move(more.error()));
      if (!*more) break;
      // A scalar goes straight into its slot; a container is read aside,
      // as reading it may move the scratch stacks.
      if (auto d = peek(); d && (*d == '[' || *d == '{')) {
        JsonValue v;
        if (auto s = parse_value_deep(v); !s) return s;
        elements_.push_back(std::move(v));
      } else {
        // Reading straight into the new last slot saves a move; read_scalar never touches the
        // scratch stacks.
        elements_.emplace_back();
        if (auto s = read_scalar(elements_.back()); !s) return s;
      }
    }
    end_array();
    // The finished elements move into an Array of their exact count, and the moved-from tail is
    // erased so the stack is back at base.
    auto from = elements_.begin() + static_cast<ptrdiff_t>(base);
    out = JsonValue::array(
        JsonValue::Array(std::make_move_iterator(from), std::make_move_iterator(elements_.end())));
    elements_.erase(from, elements_.end());
    return {};
  }
  if (*c == '{') {
    if (auto s = begin_object(); !s) return s;
    const size_t base = members_.size();
    for (bool first = true;; first = false) {
      // The member is added before its key is known so that next_key writes into its key directly;
      // it is removed again when the object ends.
      members_.emplace_back();
      auto more = next_key(first, members_.back().key);
      if (!more) return json_fail(std::move(more.error()));
      if (!*more) {
        members_.pop_back();
        break;
      }
      if (auto s = expect_colon(); !s) return s;
      if (auto d = peek(); d && (*d == '[' || *d == '{')) {
        // An index is kept, not a reference, because the nested read may reallocate members_.
        const size_t at = members_.size() - 1;
        JsonValue v;
        if (auto s = parse_value_deep(v); !s) return s;
        members_[at].value = std::move(v);
      } else if (auto s = read_scalar(members_.back().value); !s) {
        return s;
      }
    }
    end_object();
    auto from = members_.begin() + static_cast<ptrdiff_t>(base);
    out = JsonValue::object(
        JsonValue::Object(std::make_move_iterator(from), std::make_move_iterator(members_.end())));
    members_.erase(from, members_.end());
    return {};
  }
  return read_scalar(out);
}

JsonStatus JsonReader::begin_array() {
  peek();
  // peek() has put pos_ on the '[', so the limit fault stands just after it; the byte is consumed
  // only when the limit allows.
  if (depth_ >= kMaxDepth) return json_fail(syntax_at_peek("recursion limit exceeded"));
  ++depth_;
  ++pos_;
  return {};
}

JsonResult<bool> JsonReader::next_element(bool first) {
  auto c = peek();
  if (!c) return json_fail(syntax_at_peek(kEofList));
  if (*c == ']') return false;
  // Whatever byte starts the first element is left for the element's reader to judge.
  if (first) return true;
  // Example: "[1 2]" fails with "expected `,` or `]`" just after the '2', and "[1,]" fails with
  // "trailing comma" just after the ']'.
  if (*c != ',') return json_fail(syntax_at_peek("expected `,` or `]`"));
  ++pos_;
  auto d = peek();
  if (!d) return json_fail(syntax_at_peek(kEofValue));
  if (*d == ']') return json_fail(syntax_at_peek("trailing comma"));
  return true;
}

void JsonReader::end_array() {
  // Consumes the byte at pos_, which must be the ']' that next_element() or end_fixed_array()
  // peeked.
  --depth_;
  ++pos_;
}

JsonStatus JsonReader::end_fixed_array() {
  auto c = peek();
  if (!c) return json_fail(syntax_at_peek(kEofList));
  if (*c == ']') {
    end_array();
    return {};
  }
  // A comma followed by ']' is reported as a trailing comma; any other extra element, as in
  // "[1,2,3]" for a two-value record, gives "trailing characters" just after the byte that follows
  // the comma.
  if (*c == ',') {
    ++pos_;
    auto d = peek();
    if (d && *d == ']') return json_fail(syntax_at_peek("trailing comma"));
  }
  return json_fail(syntax_at_peek("trailing characters"));
}

JsonStatus JsonReader::begin_object() {
  peek();
  if (depth_ >= kMaxDepth) return json_fail(syntax_at_peek("recursion limit exceeded"));
  ++depth_;
  ++pos_;
  return {};
}

JsonResult<bool> JsonReader::next_key(bool first, std::string& key) {
  auto c = peek();
  // A '}' ends the object wherever a key or a separator could stand, except just after a comma.
  if (c && *c == '}') return false;
  const char* fault = nullptr;
  if (!c) {
    fault = kEofObject;
  } else if (first) {
    if (*c != '"') fault = "key must be a string";
  } else if (*c != ',') {
    fault = "expected `,` or `}`";
  } else {
    ++pos_;
    auto d = peek();
    if (!d) {
      fault = kEofValue;
    } else if (*d == '}') {
      fault = "trailing comma";
    } else if (*d != '"') {
      fault = "key must be a string";
    }
  }
  // The unknown step makes every key fault, whether from a misplaced byte or from inside the key
  // string, show "?" as the last step of its path; it is popped on success too.
  path_.push_unknown();
  JsonStatus s = fault ? json_fail(syntax_at_peek(fault)) : read_string(key);
  path_.pop();
  if (!s) return json_fail(std::move(s.error()));
  return true;
}

JsonStatus JsonReader::expect_colon() {
  auto c = peek();
  // The end of the text here is reported as the end of an object.
  if (!c) return json_fail(syntax_at_peek(kEofObject));
  if (*c != ':') return json_fail(syntax_at_peek("expected `:`"));
  ++pos_;
  return {};
}

void JsonReader::end_object() {
  --depth_;
  ++pos_;
}

JsonStatus JsonReader::finish() {
  // Any byte left after the whitespace fails just after itself; the top value is done, so no path
  // is shown.
  if (peek()) return json_fail(syntax_at_peek_no_path("trailing characters"));
  return {};
}

// Syntax only, with an explicit stack: an unknown value may nest without
// bound and costs no call stack. Frames: '[' or '{'.
JsonStatus JsonReader::skip_value() {
  // stack holds the outer containers; enclosing is the container around the value read next, set
  // once that value's comma, or key and colon, have been consumed.
  std::vector<char> stack;
  std::optional<char> enclosing;
  for (;;) {
    auto c = peek();
    if (!c) return json_fail(syntax_at_peek(kEofValue));
    std::optional<char> frame;
    switch (*c) {
      case 'n':
        ++pos_;
        if (auto s = parse_ident("ull"); !s) return s;
        break;
      case 't':
        ++pos_;
        if (auto s = parse_ident("rue"); !s) return s;
        break;
      case 'f':
        ++pos_;
        if (auto s = parse_ident("alse"); !s) return s;
        break;
      case '"':
        ++pos_;
        if (auto s = parse_string_body(nullptr); !s) return s;
        break;
      case '[':
      case '{':
        // Going inside a new container pushes the one around it, which becomes current again when
        // the new one closes.
        if (enclosing) stack.push_back(*enclosing);
        enclosing.reset();
        ++pos_;
        frame = static_cast<char>(*c);
        break;
      default:
        if (*c == '-' || is_digit(*c)) {
          bool is_integer;
          if (auto s = scan_number(is_integer); !s) return s;
          break;
        }
        return json_fail(syntax_at_peek("expected value"));
    }
    bool accept_comma;
    char cur;
    // Just opened, a container may be followed by its closer or its first value but not by a
    // comma; after a value, a comma or the closer of cur must follow.
    if (frame) {
      accept_comma = false;
      cur = *frame;
    } else if (enclosing) {
      accept_comma = true;
      cur = *enclosing;
      enclosing.reset();
    } else if (!stack.empty()) {
      accept_comma = true;
      cur = stack.back();
      stack.pop_back();
    } else {
      return {};
    }
    // Closers are consumed one after another until a comma is taken or the outermost container
    // closes. Example "[[1],2]": after the 1 the inner ']' closes, the outer '[' becomes cur, the
    // comma is taken and the 2 is read inside it; its ']' empties the stack and ends the skip.
    for (;;) {
      auto d = peek();
      if (!d) return json_fail(syntax_at_peek(cur == '[' ? kEofList : kEofObject));
      if (*d == ',' && accept_comma) {
        ++pos_;
        break;
      }
      if ((*d == ']' && cur == '[') || (*d == '}' && cur == '{')) {
        ++pos_;
        if (stack.empty()) return {};
        cur = stack.back();
        stack.pop_back();
        accept_comma = true;
        continue;
      }
      // A wrong closer, as in "[1}", fails here with "expected `,` or `]`".
      if (accept_comma) {
        return json_fail(syntax_at_peek(cur == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
      }
      break;
    }
    // Inside an object each value needs a key string and a colon before it.
    if (cur == '{') {
      auto d = peek();
      if (!d) return json_fail(syntax_at_peek(kEofObject));
      if (*d != '"') return json_fail(syntax_at_peek("key must be a string"));
      ++pos_;
      if (auto s = parse_string_body(nullptr); !s) return s;
      auto e = peek();
      if (!e) return json_fail(syntax_at_peek(kEofObject));
      if (*e != ':') return json_fail(syntax_at_peek("expected `:`"));
      ++pos_;
    }
    enclosing = cur;
  }
}

}  // namespace tolvo::protocol
