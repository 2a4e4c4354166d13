/*
 * Implements the request checks declared in the header. Rejection kinds map to status codes and
 * reply texts; the code also recognises JSON Content-Type values, reads whole JSON bodies, and
 * decodes query strings into the five query records. Query parsing runs from each record's
 * from_query into read_query_fields. That function splits and decodes pieces with
 * decode_query_component, looks each key up in the record's FieldTable, and hands the value to a
 * per-record lambda that converts it with parse_query_unsigned or parse_query_bool. Each lambda's
 * switch over field indices depends on the entry order of its FieldTable in the anonymous
 * namespace below.
 */
#include "protocol/request.h"

#include <fmt/format.h>

#include "protocol/hex.h"

namespace tolvo::protocol {

namespace {

// Adding 32 maps 'A'..'Z' onto 'a'..'z'; every other byte, non-ASCII included, is unchanged, so
// only ASCII case is ignored.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool iequals(std::string_view a, std::string_view b) {
  // Unequal lengths can never match, so they are refused before any byte is compared.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// RFC 7230 token characters.
bool is_tchar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // The fixed punctuation set completes the token alphabet; anything else, including space, '/',
  // ';' and '=', ends a token.
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  // An empty string is not a token, which is why "application/" with an empty subtype is refused.
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_tchar(c)) return false;
  }
  return true;
}

// Invalid UTF-8 becomes U+FFFD, one per maximal subpart of an ill-formed
// sequence.
std::string lossy_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  // Bytes are read as unsigned so the lead-byte ranges below compare correctly.
  const auto* p = reinterpret_cast<const uint8_t*>(in.data());
  size_t n = in.size();
  size_t i = 0;
  while (i < n) {
    uint8_t c = p[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t need;
    uint8_t lo = 0x80, hi = 0xBF;
    // Lead bytes C2..DF need one continuation byte. C0, C1, F5..FF and lone continuation bytes
    // 80..BF reach the else branch and each become one U+FFFD.
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      // E0 raises the first continuation floor to A0, refusing overlong three-byte forms. ED
      // lowers its ceiling to 9F, refusing surrogates.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      // F0 raises the floor to 90, refusing overlong four-byte forms. F4 lowers the ceiling to 8F,
      // refusing code points above U+10FFFF.
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool ok = true;
    for (size_t k = 0; k < need; ++k, ++j) {
      // A sequence cut off by the end of input becomes a single U+FFFD for all its remaining
      // bytes.
      if (j >= n) {
        ok = false;
        break;
      }
      uint8_t b = p[j];
      // Only the first continuation byte uses the narrowed range; later ones accept the plain
      // 80..BF.
      uint8_t l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
      if (b < l || b > h) {
        ok = false;
        break;
      }
    }
    if (ok) {
      // Valid sequences are copied through unchanged as their original bytes.
      out.append(in.data() + i, j - i);
    } else {
      out += "\xEF\xBF\xBD";
    }
    // On failure j stops at the offending byte without consuming it, so that byte starts the next
    // round. For ED A0 80, ED fails at A0, then A0 and 80 are each lone continuations, giving
    // three U+FFFD.
    i = j;
  }
  return out;
}

// Returns an empty string on success so as_error can turn it into nullopt. The parse messages are
// never empty, so no failure is lost.
std::string set_unsigned(std::string_view value, uint64_t max, uint64_t& out) {
  auto r = parse_query_unsigned(value, max);
  if (!r) return r.error();
  out = *r;
  return "";
}

std::optional<std::string> as_error(std::string msg) {
  if (msg.empty()) return std::nullopt;
  return msg;
}

}  // namespace

// ---- RequestRejection ----

RequestRejection RequestRejection::from_json_error(const JsonError& e) {
  // Only the syntax class is a grammar fault (400); every other JSON error class counts as shape
  // (422).
  return {e.cls == JsonError::Class::kSyntax ? Kind::kMalformedJson : Kind::kJsonShape, e.fmt()};
}

int RequestRejection::status() const {
  switch (kind_) {
    case Kind::kNotJsonContentType: return 415;
    case Kind::kBodyTooLarge: return 413;
    case Kind::kJsonShape: return 422;
    // The default covers kBodyUnreadable, kMalformedJson and kQueryInvalid.
    default: return 400;
  }
}

std::string RequestRejection::text() const {
  switch (kind_) {
    case Kind::kNotJsonContentType:
      return "Expected request with `Content-Type: application/json`";
    case Kind::kBodyTooLarge:
      return "Failed to buffer the request body: length limit exceeded";
    case Kind::kBodyUnreadable:
      return "Failed to buffer the request body: " + description_;
    case Kind::kMalformedJson:
      return "Failed to parse the request body as JSON: " + description_;
    case Kind::kJsonShape:
      return "Failed to deserialize the JSON body into the target type: " + description_;
    case Kind::kQueryInvalid:
      return "Failed to deserialize query string: " + description_;
  }
  // Reached only for a value outside the enumerators, since the switch names every kind.
  return "";
}

RequestRejection::Response RequestRejection::into_response() const {
  return Response{status(), "text/plain; charset=utf-8", text()};
}

// ---- Content type ----

bool is_json_content_type_value(std::string_view value) {
  for (char c : value) {
    auto u = static_cast<uint8_t>(c);
    // The whole value, parameters included, must be tab or visible ASCII. So "charset=" followed
    // by a non-ASCII byte refuses the value even though the media type itself is JSON.
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7E))) return false;
  }
  // type "/" subtype, then parameters after ";" (their syntax plays no part
  // in the answer beyond the media type itself being readable).
  size_t semi = value.find(';');
  // With no ';', semi is npos and substr takes the whole value.
  std::string_view media = value.substr(0, semi);
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  media = trim(media);
  size_t slash = media.find('/');
  // "application json" has no slash and fails here.
  if (slash == std::string_view::npos) return false;
  std::string_view type = media.substr(0, slash);
  std::string_view subtype = media.substr(slash + 1);
  if (!is_token(type) || !is_token(subtype)) return false;
  if (!iequals(type, "application")) return false;
  // The last '+' splits a structured suffix. "merge-patch+json" matches on its suffix, "json+zip"
  // matches on its prefix, and "jsonl" has no '+' and is not equal to "json".
  size_t plus = subtype.rfind('+');
  if (plus == std::string_view::npos) return iequals(subtype, "json");
  return iequals(subtype.substr(0, plus), "json") || iequals(subtype.substr(plus + 1), "json");
}

bool is_json_content_type(const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    // The first Content-Type header found returns at once; any later ones are never looked at.
    if (iequals(name, "content-type")) return is_json_content_type_value(value);
  }
  return false;
}

std::expected<void, RequestRejection> from_json_body(std::string_view body, ElementFn read) {
  if (auto s = read_json_text(body, read); !s) {
    return std::unexpected(RequestRejection::from_json_error(s.error()));
  }
  return {};
}

// ---- Query strings ----

std::string decode_query_component(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  // This is one pass over the text, so '+' becomes a space only when it appears literally. An
  // escaped "%2B" still yields a literal '+'.
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() &&
               hex_digit_value(static_cast<uint8_t>(text[i + 1])) >= 0 &&
               hex_digit_value(static_cast<uint8_t>(text[i + 2])) >= 0) {
      // Reached only when two hex digits follow the '%'. For example "%2f" gives 2*16+15 = 47,
      // which is '/'. A '%' with fewer than two characters left, or with non-hex digits, falls to
      // the else branch and stays literal.
      const int high = hex_digit_value(static_cast<uint8_t>(text[i + 1]));
      const int low = hex_digit_value(static_cast<uint8_t>(text[i + 2]));
      bytes.push_back(static_cast<char>(high * 16 + low));
      // Skips the two digits just consumed; the loop's ++i moves past the '%'.
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  // UTF-8 is repaired only after all escapes are joined, so "%C3%A9" becomes one valid two-byte
  // character.
  return lossy_utf8(bytes);
}

std::expected<uint64_t, std::string> parse_query_unsigned(std::string_view text, uint64_t max) {
  // The empty case is checked first, so a key given without '=' fails with this message.
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  // One '+' is stripped only when something follows it. A lone "+" and "++5" both fail as invalid
  // digits.
  if (text.size() > 1 && text[0] == '+') text.remove_prefix(1);
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Avoids overflow by testing n <= (max - d) / 10 before multiplying. With max 4294967295 and
    // text "4294967296", n is 429496729 and d is 6 at the last digit. The bound is 4294967289/10 =
    // 429496728, so the value is refused; with d = 5 the bound is 429496729 and the value fits.
    if (n > (max - d) / 10) return std::unexpected("number too large to fit in target type");
    n = n * 10 + d;
  }
  return n;
}

std::expected<bool, std::string> parse_query_bool(std::string_view text) {
  // Case matters: "TRUE" and "1" are refused.
  if (text == "true") return true;
  if (text == "false") return false;
  return std::unexpected("provided string was not `true` or `false`");
}

std::expected<void, RequestRejection> read_query_fields(
    std::string_view query, const FieldTable& table,
    FunctionRef<std::optional<std::string>(size_t, std::string_view)> set) {
  // One bit per field index, so tables read here must have fewer than 64 fields.
  uint64_t seen = 0;
  size_t start = 0;
  // The condition uses <= so the piece after the last '&' is handled. An empty query yields one
  // empty piece, which is skipped.
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view piece = query.substr(start, amp - start);
    start = amp + 1;
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    // The key is decoded before lookup, so an escaped key matches its plain name. With no '=',
    // substr(0, npos) takes the whole piece and the value stays empty.
    std::string key = decode_query_component(piece.substr(0, eq));
    std::string value =
        eq == std::string_view::npos ? std::string() : decode_query_component(piece.substr(eq + 1));
    auto idx = table.field_of(key);
    // Unknown keys are skipped even when repeated, and their values are never converted.
    if (!idx) continue;
    // The duplicate test comes before conversion. A repeated key fails as a duplicate even if its
    // second value is bad, while a bad first value fails before the repeat is reached.
    if (seen >> *idx & 1) {
      return std::unexpected(
          RequestRejection::query_invalid(fmt::format("duplicate field `{}`", key)));
    }
    seen |= uint64_t{1} << *idx;
    if (auto msg = set(*idx, value)) {
      return std::unexpected(RequestRejection::query_invalid(fmt::format("{}: {}", key, *msg)));
    }
  }
  // Runs only after every piece is handled and reports the first unseen required field in table
  // order. Optional and defaulted fields simply keep the record's initial values.
  for (size_t i = 0; i < table.size(); ++i) {
    if (!(seen >> i & 1) && table.field(i).presence == FieldTable::Presence::kRequired) {
      return std::unexpected(RequestRejection::query_invalid(
          fmt::format("missing field `{}`", table.field(i).key)));
    }
  }
  return {};
}

namespace {

using P = FieldTable::Presence;
// Entry order fixes the indices in ChangesQuery's lambda: 0 after, 1 limit, 2 wait, 3 ops.
const FieldTable kChangesFields("struct ChangesQuery", {{"after", P::kDefaulted},
                                                        {"limit", P::kOptional},
                                                        {"wait", P::kDefaulted},
                                                        {"ops", P::kDefaulted}});
const FieldTable kSharesFields("struct SharesQuery", {{"object", P::kOptional}});
const FieldTable kPartFields("struct PartQuery", {{"offset", P::kRequired}});
const FieldTable kContentFields("struct ContentQuery",
                                {{"revision", P::kOptional}, {"download", P::kOptional}});
const FieldTable kDeletedFields("struct DeletedQuery", {{"days", P::kOptional}});

}  // namespace

std::optional<size_t> ChangesQuery::field_of(std::string_view key) {
  return kChangesFields.field_of(key);
}

std::expected<ChangesQuery, RequestRejection> ChangesQuery::from_query(std::string_view query) {
  ChangesQuery q;
  auto r = read_query_fields(query, kChangesFields,
                             [&](size_t field, std::string_view v) -> std::optional<std::string> {
                               switch (field) {
                                 case 0: return as_error(set_unsigned(v, UINT64_MAX, q.after));
                                 case 1: {
                                   uint64_t n = 0;
                                   std::string e = set_unsigned(v, UINT32_MAX, n);
                                   // Parsing against UINT32_MAX makes the cast exact. The
                                   // assignment happens even on failure, but a failure discards q.
                                   q.limit = static_cast<uint32_t>(n);
                                   return as_error(std::move(e));
                                 }
                                 case 2: return as_error(set_unsigned(v, UINT64_MAX, q.wait));
                                 // Index 3, ops, is the only field read as a boolean.
                                 default: {
                                   auto b = parse_query_bool(v);
                                   if (!b) return b.error();
                                   q.ops = *b;
                                   return std::nullopt;
                                 }
                               }
                             });
  if (!r) return std::unexpected(std::move(r.error()));
  return q;
}

std::optional<size_t> SharesQuery::field_of(std::string_view key) {
  return kSharesFields.field_of(key);
}

std::expected<SharesQuery, RequestRejection> SharesQuery::from_query(std::string_view query) {
  SharesQuery q;
  auto r = read_query_fields(query, kSharesFields,
                             [&](size_t, std::string_view v) -> std::optional<std::string> {
                               q.object = std::string(v);
                               return std::nullopt;
                             });
  if (!r) return std::unexpected(std::move(r.error()));
  return q;
}

std::optional<size_t> PartQuery::field_of(std::string_view key) {
  return kPartFields.field_of(key);
}

std::expected<PartQuery, RequestRejection> PartQuery::from_query(std::string_view query) {
  PartQuery q;
  auto r = read_query_fields(query, kPartFields,
                             [&](size_t, std::string_view v) -> std::optional<std::string> {
                               return as_error(set_unsigned(v, UINT64_MAX, q.offset));
                             });
  if (!r) return std::unexpected(std::move(r.error()));
  return q;
}

std::optional<size_t> ContentQuery::field_of(std::string_view key) {
  return kContentFields.field_of(key);
}

std::expected<ContentQuery, RequestRejection> ContentQuery::from_query(std::string_view query) {
  ContentQuery q;
  auto r = read_query_fields(query, kContentFields,
                             [&](size_t field, std::string_view v) -> std::optional<std::string> {
                               (field == 0 ? q.revision : q.download) = std::string(v);
                               return std::nullopt;
                             });
  if (!r) return std::unexpected(std::move(r.error()));
  return q;
}

std::optional<size_t> DeletedQuery::field_of(std::string_view key) {
  return kDeletedFields.field_of(key);
}

std::expected<DeletedQuery, RequestRejection> DeletedQuery::from_query(std::string_view query) {
  DeletedQuery q;
  auto r = read_query_fields(query, kDeletedFields,
                             [&](size_t, std::string_view v) -> std::optional<std::string> {
                               uint64_t n = 0;
                               std::string e = set_unsigned(v, UINT32_MAX, n);
                               // Same UINT32_MAX bound as limit, so the cast to uint32_t cannot
                               // truncate.
                               q.days = static_cast<uint32_t>(n);
                               return as_error(std::move(e));
                             });
  if (!r) return std::unexpected(std::move(r.error()));
  return q;
}

}  // namespace tolvo::protocol
