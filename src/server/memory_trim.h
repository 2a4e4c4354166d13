// Gives the memory that large replies freed back to the kernel.
//
// glibc keeps what a thread frees in that thread's arena, and returns an
// arena's free pages only when they lie at its top. The pool's many
// threads each build and drop replies and row copies of tens of MiB, so
// after a crowd of large reads every arena keeps such blocks: resident
// memory stays far past the reply bound long after the readers are gone.
// Tuning glibc to hand large blocks back at once (a low mmap threshold, few
// arenas) or another allocator cost changes pages four to seven times their
// CPU (CONTRIBUTING.md), so the free pages are asked back instead, now and
// then: malloc_trim(0), which walks every arena.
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

namespace tolvo::server {

// Room given back in pieces smaller than this is not counted. A stream's
// blocks (208 KiB) are counted: a crowd of slow readers holds thousands of
// them, each freed as its reader ends or stops, and glibc keeps such
// blocks in its arenas as it keeps a large reply's. Smaller pieces are the
// allocator's to reuse.
inline constexpr uint64_t kTrimPiece = uint64_t{128} << 10;
inline constexpr uint64_t kTrimAfter = uint64_t{64} << 20;
inline constexpr std::chrono::milliseconds kTrimEvery{1000};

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
