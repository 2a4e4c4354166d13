#include "protocol/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

namespace tolvo::protocol {

std::optional<Utf8Char> next_utf8_char(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  auto at = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
  const uint8_t b0 = at(0);
  if (b0 < 0x80) return Utf8Char{b0, 1};
  size_t len;
  uint32_t cp;
  // The allowed range of the second byte narrows for E0, ED, F0 and F4: that
  // is what shuts out overlong forms, surrogates and values above U+10FFFF.
  uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return std::nullopt;
  }
  if (bytes.size() < len) return std::nullopt;
  for (size_t i = 1; i < len; ++i) {
    const uint8_t b = at(i);
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  return Utf8Char{cp, len};
}

bool is_valid_utf8(std::string_view bytes) {
  // ASCII is stepped over here: the JSON reader and every TEXT column read
  // come through this loop.
  size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<uint8_t>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    auto c = next_utf8_char(bytes.substr(i));
    if (!c) return false;
    i += c->len;
  }
  return true;
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {

struct Range {
  uint32_t first, last;
};

// Everything but the assigned, printable, non-combining characters: a mark
// left raw would fuse onto the character before it (the opening quote, say),
// and an invisible or unassigned one would not show at all.
constexpr Range kEscapedRanges[] = {
#include "protocol/debug_escapes.inc"
};

void append_escaped(std::string& out, uint32_t cp, char quote) {
  switch (cp) {
    case 0:
      out += "\\0";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\\':
      out += "\\\\";
      return;
  }
  if (cp == static_cast<uint32_t>(quote)) {
    out.push_back('\\');
    out.push_back(quote);
  } else if (is_debug_escaped(cp)) {
    out += fmt::format("\\u{{{:x}}}", cp);
  } else {
    append_utf8(out, cp);
  }
}

}  // namespace

bool is_debug_escaped(uint32_t cp) {
  if (cp > 0x10FFFF) return true;
  auto after = std::upper_bound(std::begin(kEscapedRanges), std::end(kEscapedRanges), cp,
                                [](uint32_t c, const Range& r) { return c < r.first; });
  return after != std::begin(kEscapedRanges) && cp <= std::prev(after)->last;
}

std::string debug_char(uint32_t code_point) {
  std::string out = "'";
  append_escaped(out, code_point, '\'');
  out.push_back('\'');
  return out;
}

std::string debug_str(std::string_view utf8) {
  std::string out = "\"";
  while (!utf8.empty()) {
    if (auto c = next_utf8_char(utf8)) {
      append_escaped(out, c->code_point, '"');
      utf8.remove_prefix(c->len);
    } else {
      out += fmt::format("\\x{:02x}", static_cast<uint8_t>(utf8[0]));
      utf8.remove_prefix(1);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace tolvo::protocol
