// UTF-8 as RFC 3629 defines it (no overlong forms, no surrogates, nothing
// above U+10FFFF), and the escaped "debug" forms of characters and texts that
// messages quote.
#ifndef TOLVO_PROTOCOL_UTF8_H_
#define TOLVO_PROTOCOL_UTF8_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvo::protocol {

struct Utf8Char {
  uint32_t code_point;
  size_t len;  // 1 to 4 bytes
};

// The well-formed character at the start of bytes, or nullopt when bytes is
// empty or does not start with one.
std::optional<Utf8Char> next_utf8_char(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// Appends the UTF-8 form of a code point (which must be a scalar value).
void append_utf8(std::string& out, uint32_t code_point);

// True for the code points the debug forms escape as \u{...}: every one that
// is not an assigned, printable, non-combining character. That is control,
// format, private-use and surrogate code points, unassigned ones
// (noncharacters included), separators and spaces other than U+0020, and
// combining marks, as Unicode 15.0 classes them (debug_escapes.inc, made by
// scripts/gen-debug-escapes).
bool is_debug_escaped(uint32_t code_point);

// The character between single quotes. The single quote, the backslash,
// NUL, tab, LF and CR are written \' \\ \0 \t \n \r; the characters of
// is_debug_escaped as \u{hex} (lower case, no leading zeros), e.g. '\u{7f}'.
// The double quote stands as it is.
std::string debug_char(uint32_t code_point);

// The text between double quotes, escaped as debug_char does except that the
// double quote is escaped and the single quote is not. A byte that is not part
// of a well-formed character is written as \x{2 lower-case hex digits}.
std::string debug_str(std::string_view utf8);

}  // namespace tolvo::protocol

#endif  // TOLVO_PROTOCOL_UTF8_H_
