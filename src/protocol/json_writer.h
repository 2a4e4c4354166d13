// Writing compact JSON, and counting what would be written.
//
// Every record is written once, as a function template over a writer:
// JsonAppender appends the text to a string, JsonCounter only adds up its
// length. Both offer the same calls, so a record's writer and its counter
// are the same code and cannot drift apart:
//
//   template <typename W> void write_json(W& w, const Link& link) {
//     w.punct('{'); w.key("parent"); w.hex(link.parent.bytes);
//     w.punct(','); w.key("name"); w.base64(link.name.bytes()); w.punct('}');
//   }
//   std::string to_json(const Link& l) { return json_text([&](auto& w) { write_json(w, l); }); }
//   uint64_t json_len(const Link& l) { return json_count([&](auto& w) { write_json(w, l); }); }
//
// Strings: '"' and '\' get a backslash; 0x08, 0x09, 0x0A, 0x0C, 0x0D are
// written \b \t \n \f \r; other bytes below 0x20 as \u00 and two lower-case
// hex digits; every other byte (the slash, 0x7F, non-ASCII) as it is.
// Floats: the shortest text that reads back as the same double, always with
// a "." or an exponent (1.0, -0.0, 1e16, 1.8446744073709552e19, 0.0001).
#ifndef TOLVO_PROTOCOL_JSON_WRITER_H_
#define TOLVO_PROTOCOL_JSON_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/json_value.h"

namespace tolvo::protocol {

// The float text described above.
std::string format_json_float(double d);

namespace json_internal {
// Bytes an escape adds to one byte: 1 for \" \\ \b \t \n \f \r, 5 for \u00XX.
constexpr uint64_t escape_extra(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
    return 1;
  }
  return c < 0x20 ? 5 : 0;
}
uint64_t long_string_len(std::string_view bytes);
}  // namespace json_internal

// The most bytes one byte of a string takes once escaped (\u00XX): a string
// of n bytes takes at most 2 + kJsonTextExpansion * n, quotes included.
inline constexpr uint64_t kJsonTextExpansion = 6;

// Bytes a string takes once escaped, quotes included. Inline for short
// strings: keys are counted for every record of a page, and a key written
// as a literal is counted at compile time.
inline uint64_t json_string_len(std::string_view bytes) {
  if (bytes.size() > 24) return json_internal::long_string_len(bytes);
  uint64_t n = 2 + bytes.size();
  for (char c : bytes) n += json_internal::escape_extra(c);
  return n;
}
// Decimal digits of n; with the sign for i64.
uint64_t json_u64_len(uint64_t n);
uint64_t json_i64_len(int64_t n);

class JsonAppender {
 public:
  // Appends to out; out holds the whole text after every call.
  explicit JsonAppender(std::string& out) : out_(out) {}
  // For a text whose length is known before it is written (JsonCounter's
  // count of the same writes): out is lengthened by room bytes at once and
  // each write goes straight into place, not through an append of its own.
  // Until finish() (or the destructor) the end of out holds room not yet
  // written; writing more than the room still works.
  JsonAppender(std::string& out, uint64_t room);
  ~JsonAppender() { finish(); }
  JsonAppender(const JsonAppender&) = delete;
  JsonAppender& operator=(const JsonAppender&) = delete;

  // Cuts out to what was written. Only the room constructor makes it do
  // anything.
  void finish() {
    if (cur_ != nullptr) leave_room();
  }

  void punct(char c) { *place(1) = c; }
  // A key and its colon: "key":
  void key(std::string_view k) {
    if (!short_plain(k, true)) quoted(k, true);
  }
  void string(std::string_view bytes) {
    if (!short_plain(bytes, false)) quoted(bytes, false);
  }
  void u64(uint64_t n);
  void i64(int64_t n);
  void f64(double d);
  void boolean(bool b) {
    if (b) std::memcpy(place(4), "true", 4);
    else std::memcpy(place(5), "false", 5);
  }
  void null() { std::memcpy(place(4), "null", 4); }
  // Bytes as a string of lower-case hex digits (Id, Hash).
  void hex(std::span<const uint8_t> bytes);
  // Bytes as a string of standard base64 with padding.
  void base64(std::string_view bytes);
  // A parsed value; objects as they stand (normalize first where needed).
  void value(const JsonValue& v);

 private:
  static constexpr size_t kShort = 24;

  // Where the next n bytes go, for the caller to fill: the room while it
  // holds them, else the end of out, lengthened for them.
  char* place(size_t n) {
    if (static_cast<size_t>(end_ - cur_) >= n) {
      char* p = cur_;
      cur_ += n;
      return p;
    }
    return place_at_end(n);
  }
  char* place_at_end(size_t n);
  // Cuts out to what was written into the room and leaves it.
  void leave_room();

  // A short string that needs no escape (every key, most values), written
  // at once; false, having written nothing, for any other.
  bool short_plain(std::string_view bytes, bool colon) {
    if (bytes.size() > kShort) return false;
    for (char c : bytes) {
      if (json_internal::escape_extra(c) != 0) return false;
    }
    char* p = place(bytes.size() + (colon ? 3 : 2));
    *p++ = '"';
    std::memcpy(p, bytes.data(), bytes.size());
    p += bytes.size();
    *p++ = '"';
    if (colon) *p = ':';
    return true;
  }
  // The escaped string between quotes, and a colon after it when asked.
  void quoted(std::string_view bytes, bool colon);

  std::string& out_;
  // The room not yet written, in room mode; both null otherwise.
  char* cur_ = nullptr;
  char* end_ = nullptr;
};

class JsonCounter {
 public:
  void punct(char) { n_ += 1; }
  void key(std::string_view k) { n_ += json_string_len(k) + 1; }
  void string(std::string_view bytes) { n_ += json_string_len(bytes); }
  void u64(uint64_t n) { n_ += json_u64_len(n); }
  void i64(int64_t n) { n_ += json_i64_len(n); }
  void f64(double d);
  void boolean(bool b) { n_ += b ? 4 : 5; }
  void null() { n_ += 4; }
  void hex(std::span<const uint8_t> bytes) { n_ += 2 + 2 * bytes.size(); }
  void base64(std::string_view bytes) { n_ += 2 + 4 * ((bytes.size() + 2) / 3); }
  void value(const JsonValue& v);

  uint64_t count() const { return n_; }

 private:
  uint64_t n_ = 0;
};

// A JSON array of list's elements, each written by one(w, element).
template <typename W, typename T, typename F>
void write_json_list(W& w, const std::vector<T>& list, F&& one) {
  w.punct('[');
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) w.punct(',');
    one(w, list[i]);
  }
  w.punct(']');
}

// Writes a JSON object: the braces around it, and the commas between the
// keys, whichever of them are written.
//   { JsonObject o(w); o.key("seq").u64(seq); if (user) o.key("user").string(*user); }
template <typename W>
class JsonObject {
 public:
  explicit JsonObject(W& w) : w_(w) { w_.punct('{'); }
  ~JsonObject() { w_.punct('}'); }
  JsonObject(const JsonObject&) = delete;
  JsonObject& operator=(const JsonObject&) = delete;

  // Writes the key, after a comma unless it is the first; the value goes
  // to the writer returned.
  W& key(std::string_view k) {
    if (!first_) w_.punct(',');
    first_ = false;
    w_.key(k);
    return w_;
  }

 private:
  W& w_;
  bool first_ = true;
};

// Runs write(w) with an appender on out, after what out holds already.
template <typename F>
void json_append(std::string& out, F&& write) {
  JsonAppender w(out);
  write(w);
}

// Runs write(w) with an appender and returns the text.
template <typename F>
std::string json_text(F&& write) {
  std::string out;
  json_append(out, write);
  return out;
}

// Runs write(w) with a counter and returns the length.
template <typename F>
uint64_t json_count(F&& write) {
  JsonCounter c;
  write(c);
  return c.count();
}

}  // namespace tolvo::protocol

#endif  // TOLVO_PROTOCOL_JSON_WRITER_H_
