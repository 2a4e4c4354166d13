#include <sqlite3.h>

#include <csignal>
#include <iostream>

#include "app/serve_command.h"
#include "cli/run.h"
#include "store/sqlite_memory.h"
#include "store/sqlite_mutexes.h"
#include "util/error.h"

int main(int argc, char** argv) {
  // Before any other SQLite call, as SQLite requires. Nothing here reads
  // SQLite's allocation statistics or sets its heap limit, and keeping them
  // takes one process-wide mutex on every allocation: the read connections
  // of the I/O threads would all queue on it.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  // Likewise: the buffers SQLite reads whole records into when they are
  // very large (see sqlite_memory.h).
  if (auto st = tolvo::store::use_large_record_memory(); !st) tolvo::fatal(st.error().fmt());
  // Likewise before any other call: the read connections of the I/O threads
  // take one shared mutex per read transaction (see sqlite_mutexes.h).
  if (auto st = tolvo::store::use_spinning_mutexes(); !st) tolvo::fatal(st.error().fmt());
  // A peer that goes away must not end the server: writes report EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);
  return tolvo::cli::run(argc, argv, std::cout, std::cerr, tolvo::app::serve_command);
}
