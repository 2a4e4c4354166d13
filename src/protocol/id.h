// Id: a 16-byte identifier of an object, revision, commit, device or share.
// Hash: the 32-byte BLAKE3 digest of a chunk or a manifest.
//
// Both are raw bytes in binary forms and lower-case hex in text. Ids order
// bytewise unsigned, which is also the order of the same bytes as an SQLite
// BLOB. The all-zero Id is the root directory of every folder.
#ifndef TOLVO_PROTOCOL_ID_H_
#define TOLVO_PROTOCOL_ID_H_

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace tolvo::protocol {

struct Id {
  static constexpr size_t kSize = 16;
  std::array<uint8_t, kSize> bytes{};

  static Id zero() { return Id{}; }
  bool is_zero() const;

  // 32 lower-case hex digits.
  std::string fmt() const;
  // Reads the text of a JSON string (already unescaped); refusals carry the
  // messages of hex_decode_into.
  static std::expected<Id, std::string> from_hex(std::string_view text);

  auto operator<=>(const Id&) const = default;
};

struct Hash {
  static constexpr size_t kSize = 32;
  std::array<uint8_t, kSize> bytes{};

  // 64 lower-case hex digits; also the name of a chunk's file.
  std::string fmt() const;
  static std::expected<Hash, std::string> from_hex(std::string_view text);

  auto operator<=>(const Hash&) const = default;
};

}  // namespace tolvo::protocol

// Ids are random and hashes are digests, so their leading bytes are already
// well spread.
template <>
struct std::hash<tolvo::protocol::Id> {
  size_t operator()(const tolvo::protocol::Id& id) const noexcept {
    uint64_t a, b;
    std::memcpy(&a, id.bytes.data(), 8);
    std::memcpy(&b, id.bytes.data() + 8, 8);
    return static_cast<size_t>(a ^ (b * 0x9E3779B97F4A7C15ull));
  }
};

template <>
struct std::hash<tolvo::protocol::Hash> {
  size_t operator()(const tolvo::protocol::Hash& h) const noexcept {
    uint64_t a;
    std::memcpy(&a, h.bytes.data(), 8);
    return static_cast<size_t>(a);
  }
};

#endif  // TOLVO_PROTOCOL_ID_H_
