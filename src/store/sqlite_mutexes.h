// SQLite's mutexes made to spin a little before they sleep.
//
// The read connections of the I/O threads share, through SQLite, one mutex
// per database file: the one that guards its WAL index, taken as every read
// transaction begins and ends. It is held for a few instructions, but with
// SQLite's default mutexes a thread that finds it taken goes to sleep in the
// kernel and has to be woken again, which cost more than the reads
// themselves. These are the same POSIX mutexes with glibc's adaptive kind,
// which spins for about as long as such a holding lasts before sleeping.
// The kinds SQLite asks for keep their meaning: a fast mutex is not
// recursive, a recursive one is, and each static one is one mutex for the
// life of the process.
#ifndef TOLVO_STORE_SQLITE_MUTEXES_H_
#define TOLVO_STORE_SQLITE_MUTEXES_H_

#include <sqlite3.h>

#include "util/error.h"

namespace tolvo::store {

// The mutex implementation described above, for SQLITE_CONFIG_MUTEX. Its
// xMutexHeld and xMutexNotheld are null, as in SQLite's own implementation
// outside debug builds.
const sqlite3_mutex_methods& spinning_mutexes();

// Installs spinning_mutexes() as SQLite's mutexes. Must come before any
// other SQLite call of the process (SQLite refuses it later).
Status use_spinning_mutexes();

}  // namespace tolvo::store

#endif  // TOLVO_STORE_SQLITE_MUTEXES_H_
