// BLAKE3 digests (standard 32-byte output) as Hash values: plain, keyed and
// incremental.
#ifndef TOLVO_PROTOCOL_BLAKE3_H_
#define TOLVO_PROTOCOL_BLAKE3_H_

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include <blake3.h>

#include "protocol/id.h"

namespace tolvo::protocol {

Hash blake3(std::span<const uint8_t> data);
Hash blake3(std::string_view data);

// The keyed mode: a 32-byte key makes the digest a MAC.
Hash blake3_keyed(const std::array<uint8_t, 32>& key, std::span<const uint8_t> data);
Hash blake3_keyed(const std::array<uint8_t, 32>& key, std::string_view data);

// Hashes data given in pieces; the result equals blake3 (or blake3_keyed) of
// the concatenation. finalize() leaves the state as it was, so more data may
// follow.
class Blake3Hasher {
 public:
  Blake3Hasher();
  explicit Blake3Hasher(const std::array<uint8_t, 32>& key);

  void update(std::span<const uint8_t> data);
  void update(std::string_view data);
  Hash finalize() const;

 private:
  blake3_hasher state_;
};

}  // namespace tolvo::protocol

#endif  // TOLVO_PROTOCOL_BLAKE3_H_
