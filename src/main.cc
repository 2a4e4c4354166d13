#include <malloc.h>
#include <sqlite3.h>

#include <csignal>
#include <iostream>

#include "app/serve_command.h"
#include "cli/run.h"
#include "store/sqlite_mutexes.h"
#include "util/error.h"

namespace {

// glibc's allocator raises its mmap threshold to the size of each large
// block freed (up to 32 MiB), and its trim threshold to twice that: after
// one read that passes a journal row of tens of MB, every arena a pool
// thread used keeps such a block, and the server stays a GB or more above
// what it holds once the readers are gone. A fixed threshold keeps blocks
// of 1 MiB and more on mmap, given back as they are freed, and keeps the
// trim threshold at its default; fewer arenas leave fewer free lists to
// keep smaller blocks in. The sanitizers bring allocators of their own.
void tune_allocator() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_ARENA_MAX, 8);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts: threads take their arenas on first use.
  tune_allocator();
  // Before any other SQLite call, as SQLite requires. Nothing here reads
  // SQLite's allocation statistics or sets its heap limit, and keeping them
  // takes one process-wide mutex on every allocation: the read connections
  // of the I/O threads would all queue on it.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  // Likewise before any other call: the read connections of the I/O threads
  // take one shared mutex per read transaction (see sqlite_mutexes.h).
  if (auto st = tolvo::store::use_spinning_mutexes(); !st) tolvo::fatal(st.error().fmt());
  // A peer that goes away must not end the server: writes report EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);
  return tolvo::cli::run(argc, argv, std::cout, std::cerr, tolvo::app::serve_command);
}
