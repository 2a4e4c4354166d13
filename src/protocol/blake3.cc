/*
 * Wraps the BLAKE3 C library's hasher. Each one-shot digest builds a Blake3Hasher, feeds the data
 * in a single update and finalizes, so plain and incremental hashing share one path. The string
 * overloads reinterpret the characters as bytes without copying them.
 */
#include "protocol/blake3.h"

namespace tolvo::protocol {

namespace {

// Views the same memory as unsigned bytes; the span is only valid as long as s is.
std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

Hash blake3(std::span<const uint8_t> data) {
  Blake3Hasher h;
  h.update(data);
  return h.finalize();
}

Hash blake3(std::string_view data) { return blake3(as_bytes(data)); }

Hash blake3_keyed(const std::array<uint8_t, 32>& key, std::span<const uint8_t> data) {
  Blake3Hasher h(key);
  h.update(data);
  return h.finalize();
}

Hash blake3_keyed(const std::array<uint8_t, 32>& key, std::string_view data) {
  return blake3_keyed(key, as_bytes(data));
}

Blake3Hasher::Blake3Hasher() { blake3_hasher_init(&state_); }

Blake3Hasher::Blake3Hasher(const std::array<uint8_t, 32>& key) {
  blake3_hasher_init_keyed(&state_, key.data());
}

void Blake3Hasher::update(std::span<const uint8_t> data) {
  blake3_hasher_update(&state_, data.data(), data.size());
}

void Blake3Hasher::update(std::string_view data) { update(as_bytes(data)); }

// The library's finalize reads the state without changing it, which is why this can be const and
// why later updates extend the same input. It writes as many output bytes as Hash::bytes holds.
Hash Blake3Hasher::finalize() const {
  Hash h;
  blake3_hasher_finalize(&state_, h.bytes.data(), h.bytes.size());
  return h;
}

}  // namespace tolvo::protocol
