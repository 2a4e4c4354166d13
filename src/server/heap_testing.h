// The bytes the heap has handed out and not taken back, for tests that show
// a reply or a buffer is not held: the sanitizers' allocators count them
// themselves, glibc's through mallinfo2.
#ifndef TOLVO_SERVER_HEAP_TESTING_H_
#define TOLVO_SERVER_HEAP_TESTING_H_

#include <malloc.h>

#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Exported by the sanitizers' runtime; the compiler ships no header for it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace tolvo::server::testing {

inline uint64_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

}  // namespace tolvo::server::testing

#endif  // TOLVO_SERVER_HEAP_TESTING_H_
