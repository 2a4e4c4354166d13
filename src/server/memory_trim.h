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
// The walk holds each arena's lock while it walks that arena, and every
// free page it hands back is a TLB shootdown that stops each core running
// the process: a thread allocating meanwhile waits. On a quiet heap a walk
// takes a few milliseconds. While 10,000 slow readers' blocks lay scattered
// through the arenas, walks took 0.1 to 1.7 s, one a second, and every
// request waited through them. So it runs on a thread of its own, never on
// the thread that gave the room back, paced by TrimPacing: once kTrimAfter
// bytes of large room were given back since the last walk, but no sooner
// after a walk than a thousand times its length; and once nothing has been
// given back for kTrimEvery (the last walk after a crowd), so memory
// returns near its idle level after the last reader left.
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

// Room given back in pieces of kTrimPiece or more (a large reply's, a
// stream's whole 208 KiB block) counts towards kTrimAfter. Pieces of
// kQuietPiece or more (a stream's smaller blocks while thousands of
// connections write: stream_block) only ask for the walk once the giving
// back is over: a crowd's blocks are taken again as soon as they are given
// back, so a walk meanwhile hands back little for its cost, but after it
// glibc keeps them (with those blocks not counted, 6,000 readers that
// stopped left 161 MiB behind them). Smaller pieces are the allocator's to
// reuse.
inline constexpr uint64_t kTrimPiece = uint64_t{128} << 10;
inline constexpr uint64_t kQuietPiece = uint64_t{32} << 10;
inline constexpr uint64_t kTrimAfter = uint64_t{64} << 20;
inline constexpr std::chrono::milliseconds kTrimEvery{1000};
// A walk that is not the last after a crowd waits this many times the
// length of the walk before it, so walks hold the allocating threads up for
// at most about a thousandth of the time.
inline constexpr int kWalkSpacing = 1000;

// When the walks are due, from what was given back and how long the last
// walk took. Not thread-safe: the trimming thread keeps one under its lock.
class TrimPacing {
 public:
  using Clock = std::chrono::steady_clock;

  // Room given back at now, in a piece of bytes (0: a walk asked for once
  // the giving back is over). True when the walk may be due sooner than
  // due() said before.
  bool given_back(uint64_t bytes, Clock::time_point now);
  // When the next walk is due; Clock::time_point::max() when nothing was
  // given back since the last one began.
  Clock::time_point due() const;
  // A walk begins: what was given back so far is its.
  void begin();
  // The walk begun last ended at end, after took.
  void walked(Clock::time_point end, Clock::duration took);

 private:
  uint64_t large_ = 0;
  // When large_ reached kTrimAfter.
  Clock::time_point full_at_ = Clock::time_point::max();
  // The last piece counted since the last walk began.
  Clock::time_point last_at_ = Clock::time_point::max();
  // The end of the last walk, and the earliest a walk for large_ may start.
  Clock::time_point walked_at_ = Clock::time_point::min();
  Clock::time_point spaced_until_ = Clock::time_point::min();
};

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
