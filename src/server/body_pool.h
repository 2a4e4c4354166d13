// BodyPool: large request bodies' memory, kept for the next large body.
//
// A fresh allocation of tens of MiB comes straight from the kernel, which
// zeroes every page on first touch and takes them back on free: for a stream
// of chunk uploads that is more work than receiving the bytes. The pool
// keeps a few such strings' memory between requests instead.
//
// Only capacity is reused, never content that anyone sees: take() hands out
// a string whose bytes are unspecified, and its caller overwrites all of
// them (or drops the string) before the string is shown to anyone.
//
// Thread-safe.
#ifndef TOLVO_SERVER_BODY_POOL_H_
#define TOLVO_SERVER_BODY_POOL_H_

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace tolvo::server {

class BodyPool {
 public:
  // Strings below this capacity are left to the allocator, which is cheap
  // for them.
  static constexpr size_t kMinPooled = size_t{1} << 20;

  // max_bytes bounds the capacity kept idle in the pool.
  explicit BodyPool(size_t max_bytes) : max_bytes_(max_bytes) {}

  // A string of exactly length bytes, contents unspecified: a kept one large
  // enough when there is one (the smallest such), else a new one.
  // A kept one is taken only when its capacity is at most most.
  std::string take(size_t length, size_t most = SIZE_MAX);

  // Keeps s's memory for a later take() when it is large enough and the
  // pool has room; otherwise frees it.
  void give(std::string s);

  // The capacity kept idle, for tests.
  size_t idle_bytes() const;

 private:
  const size_t max_bytes_;
  mutable std::mutex mu_;
  std::vector<std::string> idle_;
  size_t idle_bytes_ = 0;
};

// The pool the HTTP engine reads bodies of a declared length into: room for
// four 64 MiB bodies (a sync client's packs on a few connections).
BodyPool& large_bodies();

}  // namespace tolvo::server

#endif  // TOLVO_SERVER_BODY_POOL_H_
