// Reading JSON text: the grammar, its messages and positions, paths.
//
// The reader works over a whole buffer held in memory. Clients see its
// messages, so they are fixed words: grammar faults ("expected value", "EOF
// while parsing a list", ...) are JsonError::Class::kSyntax; faults of shape
// (a value of the wrong kind, a missing key...) are kShape.
//
// Positions. A failure carries the line and column of a point, a byte
// offset: line = 1 + line feeds before the point; column = bytes between the
// start of that line and the point. A grammar fault at an unexpected byte
// stands just after that byte (so the column is the byte's place counted from
// 1), at the end of the text when it ends early. A shape fault stands just
// after the last byte consumed: the end of the value, key or object concerned;
// a wrong-kind array or object is never consumed, so such a fault stands just
// before its "[" or "{".
//
// Paths. The reader holds the ValuePath of the value being read; the record
// frame (json_record.h) pushes a key or an index as it descends. A failure
// takes the path at the moment it is made and no outer layer replaces it.
// A failure made while reading an already parsed value (JsonIn over a
// JsonValue) has neither position nor path; the text reader that passed the
// value on stamps its own path and current point onto it (place()).
//
// Nesting: at most kMaxDepth arrays and objects may be open at once over the
// whole text; opening one more fails with "recursion limit exceeded" at its
// opening byte. Skipped values are not counted and may nest without bound:
// skip_value() keeps its own stack.
#ifndef TOLVO_PROTOCOL_JSON_READER_H_
#define TOLVO_PROTOCOL_JSON_READER_H_

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/json_value.h"

namespace tolvo::protocol {

// Steps from the top of a body (or query string) to a value.
class ValuePath {
 public:
  struct Step {
    enum class Kind : uint8_t { kKey, kIndex, kUnknown };
    Kind kind = Kind::kUnknown;
    uint64_t index = 0;
    std::string key;
  };

  void push_key(std::string_view key);
  void push_index(uint64_t index);
  void push_unknown();
  void pop() { --size_; }
  size_t size() const { return size_; }
  const Step& step(size_t i) const { return steps_[i]; }

  // True when some step is a key or an index: only then does a description
  // show the path.
  bool shown() const;
  // "to.name", "ops[2]", "[1]", "ops[2].?".
  std::string fmt() const;

  // A copy holding only the live steps.
  ValuePath snapshot() const;

 private:
  // Steps beyond size_ are kept to reuse their key buffers.
  std::vector<Step> steps_;
  size_t size_ = 0;
};

struct JsonError {
  enum class Class : uint8_t { kSyntax, kShape };

  Class cls = Class::kShape;
  std::string message;
  // Set once a text reader has fixed the position and the path; a failure
  // from an already parsed value starts unplaced.
  bool placed = false;
  bool has_position = false;
  uint64_t line = 0;
  uint64_t column = 0;
  ValuePath path;

  static JsonError syntax(std::string message);
  static JsonError shape(std::string message);

  // "[path: ]message[ at line L column C]".
  std::string fmt() const;
};

template <typename T>
using JsonResult = std::expected<T, JsonError>;
using JsonStatus = JsonResult<void>;

inline std::unexpected<JsonError> json_fail(JsonError e) {
  return std::unexpected<JsonError>(std::move(e));
}

class JsonReader {
 public:
  static constexpr int kMaxDepth = 127;

  explicit JsonReader(std::string_view text) : text_(text) {}

  std::string_view text() const { return text_; }
  size_t pos() const { return pos_; }
  ValuePath& path() { return path_; }

  // Skips whitespace and returns the next byte without consuming it; none at
  // the end.
  std::optional<uint8_t> peek();

  // Reads one value into a JsonValue, counting its arrays and objects against
  // the nesting limit.
  JsonStatus parse_value(JsonValue& out);
  // Reads one scalar (string, number, true, false, null) whole; the next
  // byte must not be "[" or "{". An unexpected byte gives "expected value".
  JsonStatus read_scalar(JsonValue& out);
  // Reads a string whose opening quote is next (after whitespace) into out.
  JsonStatus read_string(std::string& out);
  // Checks one value for its syntax only and drops it.
  JsonStatus skip_value();

  // Arrays. begin_array() consumes "[" (the next byte must be "[");
  // next_element() says whether an element follows, consuming a separating
  // comma; end_array() consumes the "]" that next_element() saw.
  JsonStatus begin_array();
  JsonResult<bool> next_element(bool first);
  void end_array();
  // For a record of fixed length in array form, after its last value: the
  // closing "]", or "trailing comma" / "trailing characters" /
  // "EOF while parsing a list".
  JsonStatus end_fixed_array();

  // Objects, in the same manner: next_key() reads the next key into key
  // (unescaped) and says whether there was one; expect_colon() consumes ":".
  // Faults made while reading a key carry the path with an unknown step.
  JsonStatus begin_object();
  JsonResult<bool> next_key(bool first, std::string& key);
  JsonStatus expect_colon();
  void end_object();

  // After the top-level value: only whitespace may follow.
  JsonStatus finish();

  // Failures. syntax_at_peek: just after the byte at pos() (or at the end);
  // syntax_here / shape_here: at pos(). All take the current path.
  JsonError syntax_at_peek(std::string message) const;
  JsonError syntax_here(std::string message) const;
  JsonError shape_here(std::string message) const;
  // Stamps the current path and point onto a failure not yet placed.
  void place(JsonError& e) const;
  // The same without a path (faults outside the path keeping).
  JsonError syntax_at_peek_no_path(std::string message) const;

 private:
  JsonError at(JsonError::Class cls, std::string message, size_t point, bool with_path) const;
  JsonStatus parse_ident(const char* rest);  // after the first letter
  JsonStatus parse_number(JsonValue& out);
  JsonStatus scan_number(bool& is_integer);  // syntax only
  // The string after its opening quote. validate: undo escapes into out and
  // check UTF-8; otherwise only check syntax.
  JsonStatus parse_string_body(std::string* out);
  JsonStatus parse_escape(std::string* out);
  JsonResult<uint16_t> hex_escape();
  JsonStatus parse_value_deep(JsonValue& out);

  std::string_view text_;
  size_t pos_ = 0;
  int depth_ = 0;
  ValuePath path_;
  // Scratch stacks of parse_value(): the members and elements of the
  // containers still open.
  std::vector<JsonValue> elements_;
  std::vector<JsonMember> members_;
};

}  // namespace tolvo::protocol

#endif  // TOLVO_PROTOCOL_JSON_READER_H_
