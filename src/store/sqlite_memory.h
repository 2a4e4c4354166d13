// SQLite's memory allocator, with the buffers of very large records mapped
// on huge pages.
//
// Wherever SQLite compares a key with a record that overflows its b-tree
// page (a row of a WITHOUT ROWID table, such as a journal row holding a
// large commit's operations), it reads the whole record into one fresh
// buffer first. A buffer that large is above any size glibc keeps for
// reuse, so each comes from a new mapping whose 4 KiB pages fault in one by
// one as the record is copied in, and goes back to the kernel when freed:
// for a 100 MB row that is some 25,000 faults, most of the cost of the
// comparison. A commit whose key search passes such a row, or a read of a
// folder next to it in key order, pays that every time.
//
// Here a buffer of kLargeBuffer bytes or more is mapped on its own, advised
// to huge pages and populated in one call (a few hundred faults at most),
// and unmapped when freed: nothing is kept. Smaller buffers come from malloc
// as with SQLite's own allocator.
#ifndef TOLVO_STORE_SQLITE_MEMORY_H_
#define TOLVO_STORE_SQLITE_MEMORY_H_

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>

#include "util/error.h"

namespace tolvo::store {

// glibc's largest threshold for serving malloc from memory it keeps: any
// larger allocation is a fresh mapping of 4 KiB pages.
inline constexpr size_t kLargeBuffer = size_t{32} << 20;

// The allocator described above, for SQLITE_CONFIG_MALLOC.
const sqlite3_mem_methods& large_record_memory();

// Installs large_record_memory() as SQLite's allocator. Must come before
// any other SQLite call of the process (SQLite refuses it later).
Status use_large_record_memory();

// How many buffers of kLargeBuffer bytes or more were mapped so far, for
// tests and benchmarks.
uint64_t large_buffers_mapped();

}  // namespace tolvo::store

#endif  // TOLVO_STORE_SQLITE_MEMORY_H_
