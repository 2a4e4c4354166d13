// Gives the memory that large replies freed back to the kernel, and bounds
// how much of it glibc's allocator may keep.
//
// glibc keeps what a thread frees in that thread's arena (it makes up to
// eight arenas a CPU). The pool's many threads each build and drop
// replies and row copies of tens of MiB, so after a crowd of large reads
// every arena keeps such blocks: resident memory stays far past the reply
// bound long after the readers are gone. Two kinds of free pages stay:
// - Pages inside an arena, between blocks still in use: malloc_trim(0)
//   gives them back, walking every arena. It runs now and then (below).
// - An arena's top, the free space at the end of its heap. malloc_trim
//   never shrinks the top of an arena other than the main one: glibc does
//   that only as a block is freed into it, and only past its trim
//   threshold, which it raises to twice the largest mapped block freed
//   (up to 64 MiB, the size of a heap: past any top). A reply below 32 MiB
//   comes from its thread's arena once one such block was freed, so each
//   arena keeps a top as large as what its thread last built. 64 arenas (8
//   CPUs) kept 0.4 to 0.6 GB after a crowd of 64 stalled readers of a 17 MB
//   changes page, and the stale tops of the others added to the peak while
//   it lasted (bench/large_read_memory.sh, ONLY=pages): bound_arenas caps
//   the arenas at kArenas, shared by the threads.
// Handing large blocks back at once instead (a fixed mmap or trim
// threshold) or another allocator cost changes pages four to seven times
// their CPU (CONTRIBUTING.md): each block taken anew faults its pages in
// one by one.
//
// The walk takes milliseconds and each arena's lock in turn, so it runs on
// a thread of its own, never on the thread that gave the room back: once
// kTrimAfter bytes of large room were given back since the last walk, at
// most once every kTrimEvery, and once more when the large reads have been
// over for kTrimEvery, so memory returns near its idle level after the
// last reader left.
//
// Thread-safe.
#ifndef TOLVO_SERVER_MEMORY_TRIM_H_
#define TOLVO_SERVER_MEMORY_TRIM_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "util/error.h"

namespace tolvo::server {

// Room given back in pieces smaller than this is not counted. A stream's
// blocks (208 KiB, and down to 32 KiB while thousands of connections
// write: stream_block) are counted: a crowd of slow readers holds
// thousands of them, each freed as its reader ends or stops, and glibc
// keeps such blocks in its arenas as it keeps a large reply's (with only
// whole blocks counted, 6,000 readers that stopped left 161 MiB behind
// them). Smaller pieces are the allocator's to reuse.
inline constexpr uint64_t kTrimPiece = uint64_t{32} << 10;
inline constexpr uint64_t kTrimAfter = uint64_t{64} << 20;
inline constexpr std::chrono::milliseconds kTrimEvery{1000};

// Threads share arenas beyond this many. Fewer made a thread building a
// page share its arena's top with another's build, whose blocks it then
// took anew: with four, four followers of a 17 MB page faulted 2.6 times
// the pages of each. Sixteen kept more between crowds and at their peak.
inline constexpr int kArenas = 8;

// Caps glibc's arenas at kArenas. Must run before the process has more
// than eight threads that allocate: glibc fixes its bound when it makes a
// ninth arena. Does nothing under a sanitizer, whose allocator is its own.
Status bound_arenas();

// Notes that bytes of reply room (a large reply's, a stream block's) were
// given back; may wake the trimming thread, which starts at the first such
// note.
void note_large_free(uint64_t bytes);

// Asks for a walk, with its hooks (on_memory_trim), once nothing more has
// been given back for kTrimEvery: for memory a hook lets go of that no
// large room counted.
void ask_memory_trim();

// For tests: the walks done so far.
uint64_t memory_trims();

// Adds hook, run on the trimming thread before each walk, for memory that
// an owner keeps for reuse only while it is in use (the database pages an
// idle reader mapped). The hook stays until the handle returned goes;
// letting go of the handle waits for a run of the hook in progress, so the
// hook must not wait for anything its owner holds while it lets go.
std::shared_ptr<void> on_memory_trim(std::function<void()> hook);

}  // namespace tolvo::server

#endif  // TOLVO_SERVER_MEMORY_TRIM_H_
