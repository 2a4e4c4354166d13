// Base64 (RFC 4648): the standard alphabet with '=' padding, read strictly,
// and the URL-safe alphabet without padding.
#ifndef TOLVO_PROTOCOL_BASE64_H_
#define TOLVO_PROTOCOL_BASE64_H_

#include <expected>
#include <string>
#include <string_view>

namespace tolvo::protocol {

// Standard alphabet, padded with '=' to a multiple of four, no line breaks.
std::string base64_encode(std::string_view bytes);

// Reads text written by base64_encode and nothing else: no whitespace, no
// URL-safe symbols, '=' only as the final padding, padding required, and the
// unused low bits of the last symbol zero. Refusals, the first that applies:
//   "Invalid symbol {}, offset {}." a byte that is no symbol or a misplaced
//     '=' (its value in decimal, its 0-based offset);
//   "Invalid input length: {}" a final group of a single symbol;
//   "Invalid padding" missing or surplus padding ("QQ", "QQ=");
//   "Invalid last symbol {}, offset {}." the last symbol carries unused bits.
std::expected<std::string, std::string> base64_decode(std::string_view text);

// URL-safe alphabet ('-' and '_' for '+' and '/'), no padding.
std::string base64url_encode(std::string_view bytes);

// The strict reader of base64url_encode's text, with the same messages as
// base64_decode; any '=' is an invalid symbol.
std::expected<std::string, std::string> base64url_decode(std::string_view text);

}  // namespace tolvo::protocol

#endif  // TOLVO_PROTOCOL_BASE64_H_
