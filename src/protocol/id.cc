/*
 * Formats Id and Hash as lower-case hex and parses them back through hex_decode_into, passing its
 * message on unchanged; Id can also be compared with its value-initialised form.
 */
#include "protocol/id.h"

#include "protocol/hex.h"

namespace tolvo::protocol {

// True when equal to a value-initialised Id.
bool Id::is_zero() const { return *this == Id{}; }

std::string Id::fmt() const { return hex_lower(bytes); }

std::expected<Id, std::string> Id::from_hex(std::string_view text) {
  Id id;
  // On failure the partly written id is dropped.
  if (auto r = hex_decode_into(text, id.bytes); !r) return std::unexpected(std::move(r.error()));
  return id;
}

std::string Hash::fmt() const { return hex_lower(bytes); }

std::expected<Hash, std::string> Hash::from_hex(std::string_view text) {
  Hash h;
  if (auto r = hex_decode_into(text, h.bytes); !r) return std::unexpected(std::move(r.error()));
  return h;
}

}  // namespace tolvo::protocol
