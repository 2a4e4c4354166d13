#include "store/sqlite_memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tolvo::store {
namespace {

// Each buffer is preceded by its size, as in SQLite's own allocator; 16
// bytes keep malloc's alignment for what follows. A size of kLargeBuffer or
// more says the buffer is a mapping of its own.
constexpr size_t kHeader = 16;

std::atomic<uint64_t> mapped_count{0};

size_t& size_of(void* p) { return *reinterpret_cast<size_t*>(static_cast<char*>(p) - kHeader); }

size_t mapping_length(size_t size) {
  constexpr size_t kPage = 4096;
  return (size + kHeader + kPage - 1) / kPage * kPage;
}

void* map_large(size_t size) {
  const size_t length = mapping_length(size);
  void* base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return nullptr;
  // Both are advice: a kernel without transparent huge pages, or without
  // populating (before Linux 5.14), leaves the pages to fault in as usual.
  ::madvise(base, length, MADV_HUGEPAGE);
  int populated;
  do populated = ::madvise(base, length, MADV_POPULATE_WRITE);
  while (populated != 0 && errno == EINTR);
  if (populated != 0 && errno != EINVAL) {
    // Out of memory: SQLite reports SQLITE_NOMEM rather than the process
    // being killed on a page it touches later.
    ::munmap(base, length);
    return nullptr;
  }
  mapped_count.fetch_add(1, std::memory_order_relaxed);
  return base;
}

void* allocate(int n) {
  if (n <= 0) return nullptr;
  const auto size = static_cast<size_t>(n);
  void* base = size >= kLargeBuffer ? map_large(size) : std::malloc(size + kHeader);
  if (base == nullptr) return nullptr;
  void* p = static_cast<char*>(base) + kHeader;
  size_of(p) = size;
  return p;
}

void release(void* p) {
  if (p == nullptr) return;
  const size_t size = size_of(p);
  void* base = static_cast<char*>(p) - kHeader;
  if (size >= kLargeBuffer) {
    ::munmap(base, mapping_length(size));
  } else {
    std::free(base);
  }
}

int buffer_size(void* p) { return p == nullptr ? 0 : static_cast<int>(size_of(p)); }

void* reallocate(void* p, int n) {
  if (n <= 0) return nullptr;
  const auto size = static_cast<size_t>(n);
  const size_t old = size_of(p);
  if (old < kLargeBuffer && size < kLargeBuffer) {
    void* base = std::realloc(static_cast<char*>(p) - kHeader, size + kHeader);
    if (base == nullptr) return nullptr;
    void* q = static_cast<char*>(base) + kHeader;
    size_of(q) = size;
    return q;
  }
  void* q = allocate(n);
  if (q == nullptr) return nullptr;
  std::memcpy(q, p, std::min(old, size));
  release(p);
  return q;
}

// SQLite's own rounding: every size a multiple of 8.
int roundup(int n) { return (n + 7) & ~7; }

int init(void*) { return SQLITE_OK; }
void shutdown(void*) {}

const sqlite3_mem_methods kMethods = {allocate, release, reallocate, buffer_size, roundup, init, shutdown, nullptr};

}  // namespace

const sqlite3_mem_methods& large_record_memory() { return kMethods; }

Status use_large_record_memory() {
  int rc = sqlite3_config(SQLITE_CONFIG_MALLOC, &kMethods);
  if (rc != SQLITE_OK) return fail(Error::sqlite(rc, sqlite3_errstr(rc)).context("install SQLite's allocator"));
  return {};
}

uint64_t large_buffers_mapped() { return mapped_count.load(std::memory_order_relaxed); }

}  // namespace tolvo::store
